// The loopback MCP fake; see fake_mcp.h.
#include "testing/fake_mcp/fake_mcp.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/random.h"
#include "core/net/http_handler.h"
#include "core/net/http_server.h"

namespace kestiva::testing {

using nlohmann::json;

struct FakeMCPServer::State {
  mutable std::mutex mu;  // guards everything below
  std::vector<FakeTool> tools;
  Answer answer = Answer::kJSON;
  bool sse_noise = false;
  bool hold_open = false;
  bool split_data = false;
  bool init_202 = false;
  bool expire_sessions = false;
  std::string content_type;
  bool id_mismatch = false;
  int tool_pages = 0;
  size_t body_bytes = 0;
  std::optional<std::pair<int, std::string>> status;
  std::string redirect;
  std::string server_protocol = "2025-06-18";
  std::string canned_call;
  std::function<bool(const std::string&)> valid_bearer;
  std::string resource_metadata;
  bool require_bearer = false;
  std::map<std::string, std::string> documents;
  std::map<std::string, bool> sessions;  // live session ids
  std::vector<RecordedRequest> requests;
  int streams_left = 0;
};

namespace {

std::vector<FakeTool> DefaultTools() {
  return {
      {"echo", "Echoes the message back.", R"({"readOnlyHint":true})", "", false},
      {"store", "Stores a value.", R"({"readOnlyHint":false,"destructiveHint":false})", "stored", false},
      {"legacy", "A tool from before annotations.", "", "legacy ran", false},
  };
}

json ToolJSON(const FakeTool& t) {
  json j = {{"name", t.name},
            {"description", t.description},
            {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}};
  if (!t.annotations.empty()) j["annotations"] = json::parse(t.annotations);
  return j;
}

// The result of one request, or an error object.
json Handle(FakeMCPServer::State& st, const json& req, const std::string& session) {
  std::string method = req.value("method", "");
  json params = req.contains("params") ? req["params"] : json::object();
  if (method == "initialize") {
    return {{"protocolVersion", st.server_protocol},
            {"capabilities", {{"tools", {{"listChanged", true}}}}},
            {"serverInfo", {{"name", "fake-mcp"}, {"version", "1.2.3"}}}};
  }
  if (method == "tools/list") {
    if (st.tool_pages > 0) {
      int page = 0;
      if (params.contains("cursor")) page = std::stoi(params["cursor"].get<std::string>());
      json tools = json::array();
      if (!st.tools.empty()) tools.push_back(ToolJSON(st.tools[page % st.tools.size()]));
      json out = {{"tools", tools}};
      if (page + 1 < st.tool_pages || st.tool_pages > 20) out["nextCursor"] = std::to_string(page + 1);
      return out;
    }
    json tools = json::array();
    for (const auto& t : st.tools) tools.push_back(ToolJSON(t));
    return {{"tools", tools}};
  }
  if (method == "tools/call") {
    std::string name = params.value("name", "");
    for (const auto& t : st.tools) {
      if (t.name != name) continue;
      std::string text = t.result_text.empty() ? t.name : t.result_text;
      if (t.name == "echo" && params.contains("arguments") && params["arguments"].contains("message")) {
        text = "Echo: " + params["arguments"]["message"].get<std::string>();
      }
      json out = {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
      if (t.is_error) out["isError"] = true;
      if (!session.empty()) out["_meta"] = {{"session", session}};
      return out;
    }
    return {{"__error", {{"code", -32602}, {"message", "Unknown tool: " + name}}}};
  }
  if (method == "ping") return json::object();
  return {{"__error", {{"code", -32601}, {"message", "Method not found"}}}};
}

std::string Pad(std::string body, size_t bytes) {
  if (bytes > body.size()) {
    // Blanks before the closing brace keep it one valid JSON object.
    body.insert(body.size() - 1, std::string(bytes - body.size(), ' '));
  }
  return body;
}

}  // namespace

Result<std::unique_ptr<FakeMCPServer>> FakeMCPServer::Start() {
  std::unique_ptr<FakeMCPServer> s(new FakeMCPServer());
  s->state_ = std::make_shared<State>();
  s->state_->tools = DefaultTools();
  auto st = s->state_;
  auto handler = [st](net::ServerRequest& r, net::ResponseWriter& w) {
    RecordedRequest rec;
    rec.method = r.method;
    rec.path = r.path;
    rec.authorization = r.headers.Get("Authorization");
    rec.session_id = r.headers.Get("Mcp-Session-Id");
    rec.protocol_version = r.headers.Get("MCP-Protocol-Version");
    rec.body = r.body;
    json req = json::parse(r.body, nullptr, false);
    if (req.is_object()) rec.rpc_method = req.value("method", "");
    std::unique_lock lk(st->mu);
    st->requests.push_back(rec);

    if (r.method == "GET") {
      auto it = st->documents.find(r.path);
      if (it == st->documents.end()) return net::NotFound(r, w);
      w.SetHeader("Content-Type", "application/json");
      Ignore(w.Write(it->second));
      return;
    }
    if (r.path != "/mcp") return net::NotFound(r, w);
    if (st->require_bearer) {
      std::string auth = rec.authorization;
      bool ok = auth.rfind("Bearer ", 0) == 0 && st->valid_bearer && st->valid_bearer(auth.substr(7));
      if (!ok) {
        std::string challenge = "Bearer error=\"invalid_token\"";
        if (!st->resource_metadata.empty()) {
          challenge += ", resource_metadata=\"" + st->resource_metadata + "\"";
        }
        w.SetHeader("WWW-Authenticate", challenge);
        w.SetHeader("Content-Type", "application/json");
        w.SetStatus(401);
        Ignore(w.Write(R"({"error":"invalid_token"})"));
        return;
      }
    }
    if (!st->redirect.empty()) {
      w.SetHeader("Location", st->redirect);
      w.SetStatus(307);
      return;
    }
    if (st->status) {
      w.SetStatus(st->status->first);
      w.SetHeader("Content-Type", "text/plain");
      Ignore(w.Write(st->status->second));
      return;
    }
    if (r.method == "DELETE") {
      st->sessions.erase(rec.session_id);
      w.SetStatus(200);
      return;
    }
    if (r.method != "POST") {
      w.SetStatus(405);
      return;
    }
    if (st->expire_sessions && !rec.session_id.empty()) {
      w.SetStatus(404);
      return;
    }
    if (!req.is_object()) {
      w.SetStatus(400);
      return;
    }
    std::string method = req.value("method", "");
    std::string session = rec.session_id;
    if (method == "initialize") {
      session = RandomHex(8);
      st->sessions[session] = true;
      w.SetHeader("Mcp-Session-Id", session);
      if (st->init_202) {
        w.SetStatus(202);
        return;
      }
    }
    if (!req.contains("id")) {  // a notification
      w.SetStatus(202);
      return;
    }
    int64_t id = req["id"].get<int64_t>();
    if (method == "tools/call" && !st->canned_call.empty()) {
      std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + st->canned_call + "}";
      if (st->answer == Answer::kJSON) {
        w.SetHeader("Content-Type", "application/json");
        Ignore(w.Write(body));
      } else {
        w.SetHeader("Content-Type", "text/event-stream");
        Ignore(w.Write("event: message\ndata: " + body + "\n\n"));
      }
      return;
    }
    json result = Handle(*st, req, session);
    json answer = {{"jsonrpc", "2.0"}, {"id", st->id_mismatch ? id + 1 : id}};
    if (result.contains("__error")) {
      answer["error"] = result["__error"];
    } else {
      answer["result"] = result;
    }
    std::string body = Pad(answer.dump(), st->body_bytes);
    if (st->answer == Answer::kJSON) {
      w.SetHeader("Content-Type", st->content_type.empty() ? "application/json" : st->content_type);
      Ignore(w.Write(body));
      return;
    }
    w.SetHeader("Content-Type", st->content_type.empty() ? "text/event-stream" : st->content_type);
    w.SetHeader("Cache-Control", "no-cache");
    std::string events;
    if (st->sse_noise) {
      events += ": keep-alive comment\n\n";
      events += "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n";
      events += "data: {\"jsonrpc\":\"2.0\",\"id\":900,\"method\":\"roots/list\"}\n\n";
      events += "data: {\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id + 1000) +
                ",\"error\":{\"code\":1,\"message\":\"not yours\"}}\n\n";
      events += "data: not json at all\n\n";
    }
    if (st->split_data && body.size() > 2) {
      events += "event: message\nid: 1\ndata:" + body.substr(0, 1) + "\ndata: " + body.substr(1) + "\n\n";
    } else {
      events += "event: message\ndata: " + body + "\n\n";
    }
    bool hold = st->hold_open;
    lk.unlock();
    if (Error e = w.Write(events); e) return;
    Ignore(w.Flush());
    if (hold) {
      r.ctx.Wait();
      std::lock_guard again(st->mu);
      st->streams_left++;
    }
  };
  net::HttpServerOptions opts;
  opts.host = "127.0.0.1";
  opts.log_prefix = "fake mcp: ";
  opts.max_body_bytes = 16 * 1024 * 1024;
  auto server = net::HttpServer::Start(opts, handler);
  if (!server) return Fail(Wrap("fake mcp: listen", server.error()));
  s->server_ = std::move(*server);
  return s;
}

FakeMCPServer::~FakeMCPServer() {
  if (server_) Ignore(server_->Stop(std::chrono::seconds(1)));
}

std::string FakeMCPServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

#define FAKE_SET(name, type, field)              \
  void FakeMCPServer::name(type v) {             \
    std::lock_guard lk(state_->mu);              \
    state_->field = std::move(v);                \
  }
FAKE_SET(SetTools, std::vector<FakeTool>, tools)
FAKE_SET(SetAnswer, Answer, answer)
FAKE_SET(SetSSENoise, bool, sse_noise)
FAKE_SET(SetHoldStreamOpen, bool, hold_open)
FAKE_SET(SetSplitData, bool, split_data)
FAKE_SET(SetInitialize202, bool, init_202)
FAKE_SET(SetExpireSessions, bool, expire_sessions)
FAKE_SET(SetContentType, std::string, content_type)
FAKE_SET(SetIDMismatch, bool, id_mismatch)
FAKE_SET(SetToolPages, int, tool_pages)
FAKE_SET(SetBodyBytes, size_t, body_bytes)
FAKE_SET(SetRedirect, std::string, redirect)
FAKE_SET(SetServerProtocolVersion, std::string, server_protocol)
FAKE_SET(SetCannedCallResult, std::string, canned_call)
#undef FAKE_SET

void FakeMCPServer::SetManyTools(int n) {
  std::vector<FakeTool> tools;
  for (int i = 0; i < n; ++i) {
    tools.push_back({"tool-" + std::to_string(i), "Reads item " + std::to_string(i) + " of the store.",
                     R"({"readOnlyHint":true})", "", false});
  }
  SetTools(std::move(tools));
}

void FakeMCPServer::SetStatus(int status, std::string body) {
  std::lock_guard lk(state_->mu);
  state_->status = std::make_pair(status, std::move(body));
}

void FakeMCPServer::RequireBearer(std::function<bool(const std::string&)> valid, std::string resource_metadata) {
  std::lock_guard lk(state_->mu);
  state_->require_bearer = true;
  state_->valid_bearer = std::move(valid);
  state_->resource_metadata = std::move(resource_metadata);
}

void FakeMCPServer::ServeDocument(std::string path, std::string json_text) {
  std::lock_guard lk(state_->mu);
  state_->documents[std::move(path)] = std::move(json_text);
}

std::vector<RecordedRequest> FakeMCPServer::Requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}

int FakeMCPServer::Count(const std::string& method) const {
  std::lock_guard lk(state_->mu);
  int n = 0;
  for (const auto& r : state_->requests) {
    if (r.rpc_method == method || (r.rpc_method.empty() && r.method == method)) ++n;
  }
  return n;
}

void FakeMCPServer::ClearRequests() {
  std::lock_guard lk(state_->mu);
  state_->requests.clear();
}

int FakeMCPServer::StreamsLeftByClient() const {
  std::lock_guard lk(state_->mu);
  return state_->streams_left;
}

}  // namespace kestiva::testing
