// The loopback Graph server; see fake_graph.h.
#include "testing/fake_graph/fake_graph.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/net/http_handler.h"
#include "core/net/http_router.h"
#include "core/net/http_server.h"

namespace kestiva::testing {

namespace {

struct Folder {
  std::string id;
  std::string parent;  // "" for the root
  std::string display;
  std::string well_known;
  int64_t total = 0;
};

struct Reply {
  int status = 200;
  std::map<std::string, std::string> headers;
  Json body;  // null: no body
  bool drop = false;
};

struct ScriptEntry {
  std::string method;
  std::string prefix;
  FakeGraphServer::Scripted s;
};

Json ErrorDoc(const std::string& code, const std::string& message) {
  return Json{{"error", {{"code", code}, {"message", message}}}};
}

Reply ErrorReply(int status, const std::string& code, const std::string& message) {
  return {status, {}, ErrorDoc(code, message), false};
}

std::string DefaultCode(int status) {
  switch (status) {
    case 400:
      return "BadRequest";
    case 401:
      return "InvalidAuthenticationToken";
    case 404:
      return "ErrorItemNotFound";
    case 429:
      return "ApplicationThrottled";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "GatewayTimeout";
    default:
      return status >= 500 ? "generalException" : "ErrorInvalidRequest";
  }
}

Reply FromScript(const FakeGraphServer::Scripted& s) {
  Reply r;
  r.status = s.status;
  r.headers = s.headers;
  r.drop = s.drop;
  if (s.body.empty()) {
    r.body = ErrorDoc(DefaultCode(s.status), "scripted failure");
  } else {
    auto j = ParseJSON(s.body);
    r.body = j ? *j : Json(s.body);  // a non-JSON body is sent as its text
    if (!j) r.headers["X-Raw-Body"] = "1";
  }
  return r;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

struct FakeGraphServer::State {
  mutable std::mutex mu;  // guards every field below
  std::string origin;
  std::string token = "graph-token";
  std::vector<Folder> folders;
  int next_id = 1;
  int page_size = 100;
  std::deque<ScriptEntry> scripts;
  std::map<std::string, std::deque<Scripted>> sub_scripts;
  std::map<std::string, int> omit_subs;
  Duration delay{0};
  std::vector<Recorded> requests;
  std::vector<std::vector<std::string>> batches;
  int in_flight = 0;
  int max_in_flight = 0;
  std::mt19937 rng{12345};

  std::string NewIDLocked() {
    // Graph ids are base64: a "/" in one catches a caller that does not
    // escape ids as path segments.
    return "AAMkAGI2/" + std::to_string(next_id++) + "AAA=";
  }
  Folder* FindLocked(const std::string& id_or_name) {
    for (auto& f : folders) {
      if (f.id == id_or_name || (!f.well_known.empty() && EqualFoldASCII(f.well_known, id_or_name))) return &f;
    }
    return nullptr;
  }
  int64_t ChildCountLocked(const std::string& id) const {
    return std::count_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.parent == id; });
  }
  Json FolderJSONLocked(const Folder& f) const {
    return Json{{"id", f.id},
                {"displayName", f.display},
                {"parentFolderId", f.parent.empty() ? "root" : f.parent},
                {"childFolderCount", ChildCountLocked(f.id)},
                {"unreadItemCount", 0},
                {"totalItemCount", f.total},
                {"isHidden", false}};
  }
  std::string AddLocked(const std::string& parent, const std::string& display, const std::string& wk, int64_t total) {
    Folder f;
    f.id = NewIDLocked();
    f.parent = parent;
    f.display = display;
    f.well_known = wk;
    f.total = total;
    folders.push_back(f);
    return f.id;
  }

  Reply ListLocked(const std::string& parent, const net::QueryValues& q, const std::string& self_path) {
    std::vector<const Folder*> kids;
    for (const auto& f : folders) {
      if (f.parent == parent) kids.push_back(&f);
    }
    int top = page_size;
    if (q.Has("$top")) top = std::clamp(std::atoi(q.Get("$top").c_str()), 1, page_size);
    size_t skip = q.Has("$skip") ? static_cast<size_t>(std::max(0, std::atoi(q.Get("$skip").c_str()))) : 0;
    Json value = Json::array();
    for (size_t i = skip; i < kids.size() && i < skip + static_cast<size_t>(top); ++i) {
      value.push_back(FolderJSONLocked(*kids[i]));
    }
    Json body{{"value", value}};
    if (skip + top < kids.size()) {
      std::string next =
          origin + "/v1.0" + self_path + "?$top=" + std::to_string(top) + "&$skip=" + std::to_string(skip + top);
      if (q.Has("$select")) next += "&$select=" + q.Get("$select");
      body["@odata.nextLink"] = next;
    }
    return {200, {}, body, false};
  }

  // Serves one request of the mailbox (outer or inside $batch); target is
  // the path and query under the service root.
  Reply ServeLocked(const std::string& method, const std::string& target, const std::string& body) {
    std::string raw_path = target.substr(0, target.find('?'));
    std::string raw_query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    net::QueryValues q = net::QueryValues::Parse(raw_query);
    std::vector<std::string> seg;
    size_t start = 1;
    while (start <= raw_path.size()) {
      size_t slash = raw_path.find('/', start);
      if (slash == std::string::npos) slash = raw_path.size();
      auto d = net::PercentDecode(raw_path.substr(start, slash - start), false);
      if (!d) return ErrorReply(400, "BadRequest", "bad escape");
      seg.push_back(*d);
      start = slash + 1;
    }
    if (seg.empty() || seg[0] != "me") return ErrorReply(400, "BadRequest", "Resource not found for the segment.");
    if (seg.size() == 1 && method == "GET") {
      return {200, {}, Json{{"id", "user-1"}, {"userPrincipalName", "user@example.com"}, {"mail", "user@example.com"}}};
    }
    if (seg[1] != "mailFolders") return ErrorReply(400, "BadRequest", "Resource not found for the segment.");
    std::string parent;
    Folder* f = nullptr;
    if (seg.size() >= 3) {
      f = FindLocked(seg[2]);
      if (!f) return ErrorReply(404, "ErrorItemNotFound", "The specified object was not found in the store.");
    }
    auto parsed = [&]() -> std::optional<Json> {
      auto j = ParseJSON(body);
      if (!j || !j->is_object()) return std::nullopt;
      return *j;
    };
    if (seg.size() == 2 || (seg.size() == 4 && seg[3] == "childFolders")) {
      parent = f ? f->id : "";
      std::string self_path = f ? "/me/mailFolders/" + seg[2] + "/childFolders" : "/me/mailFolders";
      if (method == "GET") return ListLocked(parent, q, self_path);
      if (method == "POST") {
        auto j = parsed();
        if (!j || !j->contains("displayName") || !(*j)["displayName"].is_string()) {
          return ErrorReply(400, "ErrorInvalidRequest", "displayName is required");
        }
        std::string name = (*j)["displayName"].get<std::string>();
        for (const auto& g : folders) {
          if (g.parent == parent && EqualFoldASCII(g.display, name)) {
            return ErrorReply(409, "ErrorFolderExists", "A folder with the specified name already exists.");
          }
        }
        std::string id = AddLocked(parent, name, "", 0);
        return {201, {}, FolderJSONLocked(*FindLocked(id)), false};
      }
      return ErrorReply(405, "BadRequest", "method not allowed");
    }
    if (seg.size() == 3) {
      if (method == "GET") return {200, {}, FolderJSONLocked(*f), false};
      if (method == "PATCH") {
        auto j = parsed();
        if (!j) return ErrorReply(400, "ErrorInvalidRequest", "bad body");
        if (j->contains("displayName") && (*j)["displayName"].is_string()) f->display = (*j)["displayName"];
        return {200, {}, FolderJSONLocked(*f), false};
      }
      return ErrorReply(405, "BadRequest", "method not allowed");
    }
    return ErrorReply(400, "BadRequest", "Resource not found for the segment.");
  }
};

namespace {

void WriteReply(net::ResponseWriter& w, const Reply& r) {
  if (r.drop) {
    w.Abort();
    return;
  }
  bool raw = r.headers.count("X-Raw-Body") > 0;
  for (const auto& [k, v] : r.headers) {
    if (k != "X-Raw-Body") w.SetHeader(k, v);
  }
  w.SetStatus(r.status);
  if (r.body.is_null()) return;
  w.SetHeader("Content-Type", raw ? "text/plain" : "application/json");
  Ignore(w.Write(raw ? r.body.get<std::string>() : DumpJSON(r.body)));
}

Json ReplyJSON(const std::string& id, const Reply& r) {
  Json headers = Json::object();
  for (const auto& [k, v] : r.headers) {
    if (k != "X-Raw-Body") headers[k] = v;
  }
  if (!r.body.is_null()) headers["Content-Type"] = "application/json";
  Json j{{"id", id}, {"status", r.status}, {"headers", headers}};
  if (!r.body.is_null()) j["body"] = r.body;
  return j;
}

}  // namespace

Result<std::unique_ptr<FakeGraphServer>> FakeGraphServer::Start() {
  std::unique_ptr<FakeGraphServer> s(new FakeGraphServer());
  s->state_ = std::make_shared<State>();
  auto st = s->state_;
  {
    std::lock_guard lock(st->mu);
    static const std::pair<const char*, const char*> kWellKnown[] = {
        {"Inbox", "inbox"},          {"Drafts", "drafts"},
        {"Sent Items", "sentitems"}, {"Deleted Items", "deleteditems"},
        {"Junk Email", "junkemail"}, {"Archive", "archive"},
        {"Outbox", "outbox"},        {"Conversation History", "conversationhistory"}};
    for (const auto& [display, wk] : kWellKnown) st->AddLocked("", display, wk, 0);
    std::string conv = st->FindLocked("conversationhistory")->id;
    st->AddLocked(conv, "Team Chat", "", 0);
    st->AddLocked("", "Sync Issues", "syncissues", 0);
  }

  net::Router router;
  router.Handle("/", [st](net::ServerRequest& req, net::ResponseWriter& w) {
    std::string target = req.target;
    if (!StartsWith(target, "/v1.0/")) {
      WriteReply(w, ErrorReply(400, "BadRequest", "Invalid version."));
      return;
    }
    target = target.substr(5);
    const bool is_batch = req.method == "POST" && StartsWith(target, "/$batch");
    Json batch;
    int weight = 1;
    if (is_batch) {
      auto j = ParseJSON(req.body);
      if (j && j->is_object() && j->contains("requests") && (*j)["requests"].is_array()) {
        batch = *j;
        weight = std::max<int>(1, static_cast<int>((*j)["requests"].size()));
      }
    }
    Duration delay;
    std::optional<Reply> scripted;
    {
      std::lock_guard lock(st->mu);
      Recorded rec{req.method, target, req.headers.Get("Authorization"), req.headers.Values("Prefer"), req.body};
      st->requests.push_back(rec);
      st->in_flight += weight;
      st->max_in_flight = std::max(st->max_in_flight, st->in_flight);
      delay = st->delay;
      for (auto it = st->scripts.begin(); it != st->scripts.end(); ++it) {
        if ((it->method.empty() || it->method == req.method) && StartsWith(target, it->prefix)) {
          scripted = FromScript(it->s);
          st->scripts.erase(it);
          break;
        }
      }
    }
    if (delay > Duration::zero()) std::this_thread::sleep_for(delay);
    auto done = [&] {
      std::lock_guard lock(st->mu);
      st->in_flight -= weight;
    };
    if (scripted) {
      done();
      WriteReply(w, *scripted);
      return;
    }
    std::string token;
    {
      std::lock_guard lock(st->mu);
      token = st->token;
    }
    if (req.headers.Get("Authorization") != "Bearer " + token) {
      done();
      WriteReply(w, ErrorReply(401, "InvalidAuthenticationToken", "Access token validation failure."));
      return;
    }
    if (!is_batch) {
      Reply r;
      {
        std::lock_guard lock(st->mu);
        r = st->ServeLocked(req.method, target, req.body);
      }
      done();
      WriteReply(w, r);
      return;
    }
    if (batch.is_null()) {
      done();
      WriteReply(w, ErrorReply(400, "BadRequest", "Invalid batch payload format."));
      return;
    }
    const Json& subs = batch["requests"];
    if (subs.size() > 20) {
      done();
      WriteReply(w, ErrorReply(400, "BadRequest", "The number of batch requests exceeds the limit of 20."));
      return;
    }
    Json responses = Json::array();
    {
      std::lock_guard lock(st->mu);
      std::vector<std::string> ids;
      for (const auto& sub : subs) {
        std::string id = sub.value("id", "");
        ids.push_back(id);
        std::string method = sub.value("method", "GET");
        std::string url = sub.value("url", "");
        if (auto o = st->omit_subs.find(id); o != st->omit_subs.end() && o->second > 0) {
          --o->second;
          continue;
        }
        if (auto sc = st->sub_scripts.find(id); sc != st->sub_scripts.end() && !sc->second.empty()) {
          Reply r = FromScript(sc->second.front());
          sc->second.pop_front();
          responses.push_back(ReplyJSON(id, r));
          continue;
        }
        if (!StartsWith(url, "/")) url = "/" + url;
        std::string sub_body = sub.contains("body") ? DumpJSON(sub["body"]) : "";
        responses.push_back(ReplyJSON(id, st->ServeLocked(method, url, sub_body)));
      }
      st->batches.push_back(ids);
      std::shuffle(responses.begin(), responses.end(), st->rng);
    }
    done();
    WriteReply(w, Reply{200, {}, Json{{"responses", responses}}, false});
  });

  net::HttpServerOptions opts;
  opts.host = "127.0.0.1";
  opts.log_prefix = "fake graph: ";
  opts.max_connections_per_client = 0;
  auto server = net::HttpServer::Start(opts, router.AsHandler());
  if (!server) return Fail(Wrap("fake graph: listen", server.error()));
  s->server_ = std::move(*server);
  {
    std::lock_guard lock(st->mu);
    st->origin = "http://127.0.0.1:" + std::to_string(s->server_->port());
  }
  return s;
}

FakeGraphServer::~FakeGraphServer() {
  if (server_) Ignore(server_->Stop(std::chrono::seconds(1)));
}

std::string FakeGraphServer::Origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
std::string FakeGraphServer::BaseURL() const { return Origin() + "/v1.0"; }

void FakeGraphServer::SetAccessToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->token = std::move(token);
}

std::string FakeGraphServer::AddFolder(const std::string& parent, const std::string& display_name, int64_t total) {
  std::lock_guard lock(state_->mu);
  std::string pid;
  if (!parent.empty()) {
    Folder* p = state_->FindLocked(parent);
    if (!p) return "";
    pid = p->id;
  }
  return state_->AddLocked(pid, display_name, "", total);
}

std::string FakeGraphServer::WellKnownID(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  for (const auto& f : state_->folders) {
    if (f.well_known == name) return f.id;
  }
  return "";
}

void FakeGraphServer::RemoveFolder(const std::string& id_or_name) {
  std::lock_guard lock(state_->mu);
  Folder* f = state_->FindLocked(id_or_name);
  if (!f) return;
  std::vector<std::string> doomed{f->id};
  for (size_t i = 0; i < doomed.size(); ++i) {
    for (const auto& g : state_->folders) {
      if (g.parent == doomed[i]) doomed.push_back(g.id);
    }
  }
  std::erase_if(state_->folders,
                [&](const Folder& g) { return std::find(doomed.begin(), doomed.end(), g.id) != doomed.end(); });
}

std::string FakeGraphServer::DisplayName(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  Folder* f = state_->FindLocked(id);
  return f ? f->display : "";
}

std::string FakeGraphServer::ParentOf(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  Folder* f = state_->FindLocked(id);
  return f ? f->parent : "";
}

std::vector<std::string> FakeGraphServer::FindFolders(const std::string& display_name) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& f : state_->folders) {
    if (f.display == display_name) out.push_back(f.id);
  }
  return out;
}

void FakeGraphServer::SetPageSize(int n) {
  std::lock_guard lock(state_->mu);
  state_->page_size = std::max(1, n);
}

void FakeGraphServer::FailNext(const std::string& method, const std::string& path_prefix, Scripted s) {
  std::lock_guard lock(state_->mu);
  state_->scripts.push_back({method, path_prefix, std::move(s)});
}

void FakeGraphServer::FailNextSub(const std::string& id, Scripted s) {
  std::lock_guard lock(state_->mu);
  state_->sub_scripts[id].push_back(std::move(s));
}

void FakeGraphServer::OmitNextSub(const std::string& id) {
  std::lock_guard lock(state_->mu);
  ++state_->omit_subs[id];
}

void FakeGraphServer::SetDelay(Duration d) {
  std::lock_guard lock(state_->mu);
  state_->delay = d;
}

std::vector<FakeGraphServer::Recorded> FakeGraphServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t FakeGraphServer::Count(const std::string& method, const std::string& path_prefix) const {
  std::lock_guard lock(state_->mu);
  return std::count_if(state_->requests.begin(), state_->requests.end(), [&](const Recorded& r) {
    return (method.empty() || r.method == method) && StartsWith(r.target, path_prefix);
  });
}

std::vector<std::vector<std::string>> FakeGraphServer::Batches() const {
  std::lock_guard lock(state_->mu);
  return state_->batches;
}

int FakeGraphServer::MaxInFlight() const {
  std::lock_guard lock(state_->mu);
  return state_->max_in_flight;
}

void FakeGraphServer::ResetRecords() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
  state_->batches.clear();
  state_->max_in_flight = 0;
}

}  // namespace kestiva::testing
