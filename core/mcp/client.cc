// The HTTP transport: every message is POSTed to the endpoint, and the
// server answers with a JSON body or a server-sent event stream.
//
// Answers are read as they arrive (streaming mode of net::Client), so that
// a call ends as soon as its outcome is known: an event stream is closed
// once it has carried the matching answer, even when the server keeps it
// open, and nothing past 8 MiB is ever held.
#include <optional>
#include <utility>

#include "core/base/text.h"
#include "core/mcp/internal.h"
#include "core/mcp/mcp.h"
#include "core/mcp/sse.h"

namespace kestiva::mcp {

using internal::Envelope;

namespace {

// Ends a transfer from inside its callbacks once the outcome is known.
const Error kStop = Error::New("mcp: stop reading");

enum class Mode { kNone, kStatusError, kJSON, kSSE };

// The state of one exchange, shared by the transfer's callbacks.
struct Exchange {
  std::string method;
  bool notification = false;
  bool initialize = false;
  bool session_held = false;
  int64_t id = 0;

  bool head_seen = false;
  int status = 0;
  std::string session_id;  // from the initialize answer
  Mode mode = Mode::kNone;
  std::string body;  // status-error text or JSON body
  std::optional<SSEReader> sse;
  // Set once the outcome is known; `empty` marks a 202 to a request.
  std::optional<Result<Json>> outcome;
  bool empty = false;
};

Error StatusError(const Exchange& x) {
  std::string text = internal::PeerText(TrimSpace(x.body), kMaxErrorBodyBytes);
  std::string prefix = "mcp: " + x.method + ": http " + std::to_string(x.status);
  return Error::New(text.empty() ? prefix : prefix + ": " + text);
}

// Decides from the status and headers what the body is; kStop when the
// outcome is already known.
Error OnHead(Exchange& x, int status, const net::Headers& headers) {
  x.head_seen = true;
  x.status = status;
  if (x.initialize) x.session_id = std::string(TrimSpace(headers.Get("Mcp-Session-Id")));
  if (status == 401 || status == 403) {
    x.outcome = Fail(ErrUnauthorized);
    return kStop;
  }
  if (status == 404) {
    x.outcome = x.session_held ? Fail(ErrSessionExpired) : Fail(Error::New("mcp: " + x.method + ": http 404"));
    return kStop;
  }
  if (status < 200 || status >= 300) {
    x.mode = Mode::kStatusError;
    return {};
  }
  if (x.notification) {
    x.outcome = Json(nullptr);
    return kStop;
  }
  if (status == 202) {
    x.outcome = Json(nullptr);
    x.empty = true;
    return kStop;
  }
  std::string raw_type = headers.Get("Content-Type");
  std::string type = ToLowerASCII(raw_type);
  if (size_t semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  type = std::string(TrimSpace(type));
  if (type.empty() || type == "application/json") {
    x.mode = Mode::kJSON;
    return {};
  }
  if (type == "text/event-stream") {
    x.mode = Mode::kSSE;
    x.sse.emplace(
        [&x](std::string_view data) {
          // Notifications, server requests and answers to other calls are
          // passed over; server requests get no answer.
          auto env = internal::DecodeEnvelope(data);
          if (!env || !env->ID || *env->ID != x.id) return false;
          x.outcome = internal::ResultFrom(std::move(*env), x.id, x.method);
          return true;
        },
        kMaxBodyBytes);
    return {};
  }
  x.outcome = Fail(Error::New("mcp: " + x.method + ": unexpected content-type " + Quote(raw_type)));
  return kStop;
}

Error OnChunk(Exchange& x, std::string_view chunk) {
  switch (x.mode) {
    case Mode::kStatusError: {
      x.body.append(chunk.substr(0, kMaxErrorBodyBytes - x.body.size()));
      return x.body.size() >= kMaxErrorBodyBytes ? kStop : Error();
    }
    case Mode::kJSON: {
      // What lies past the cap is not read, so a larger body fails to
      // decode.
      size_t room = kMaxBodyBytes - x.body.size();
      if (chunk.size() > room) {
        x.body.append(chunk.substr(0, room));
        return kStop;
      }
      x.body.append(chunk);
      return {};
    }
    case Mode::kSSE:
      return x.sse->Feed(chunk) ? Error() : kStop;
    case Mode::kNone:
      break;
  }
  return kStop;
}

// The outcome once the transfer has ended (or been stopped).
Result<Json> Finish(Exchange& x) {
  if (x.outcome) return std::move(*x.outcome);
  switch (x.mode) {
    case Mode::kStatusError:
      return Fail(StatusError(x));
    case Mode::kJSON: {
      auto j = internal::ParseAnswerJSON(x.body);
      if (!j) return Fail(Wrap("mcp: " + x.method + ": decode response", j.error()));
      auto env = internal::EnvelopeFromJSON(std::move(*j));
      if (!env) {
        return Fail(Error::New("mcp: " + x.method + ": decode response: the body is not a JSON-RPC message"));
      }
      return internal::ResultFrom(std::move(*env), x.id, x.method);
    }
    case Mode::kSSE:
      x.sse->Finish();
      if (x.outcome) return std::move(*x.outcome);
      if (x.sse->cut()) {
        return Fail(Error::New("mcp: " + x.method + ": read sse: the stream passed " + std::to_string(kMaxBodyBytes) +
                               " bytes"));
      }
      return Fail(Error::New("mcp: " + x.method + ": sse stream ended without a matching response"));
    case Mode::kNone:
      break;
  }
  return Fail(Error::New("mcp: " + x.method + ": no answer"));
}

}  // namespace

Client::Client(std::string endpoint, ClientConfig config)
    : endpoint_(TrimSpace(endpoint)),
      http_(config.http ? *config.http : GuardedHTTPClient(kExchangeTimeout)),
      token_(TrimSpace(config.token)),
      client_name_(config.client_name.empty() ? kDefaultClientName : config.client_name),
      client_version_(config.client_version.empty() ? kDefaultClientVersion : config.client_version) {}

std::string Client::SessionID() const {
  std::lock_guard lk(mu_);
  return session_id_;
}

void Client::applyHeaders(net::Headers& h, bool initialize_request) const {
  h.Set("Accept", "application/json, text/event-stream");
  if (!token_.empty()) h.Set("Authorization", "Bearer " + token_);
  std::lock_guard lk(mu_);
  if (!session_id_.empty()) h.Set("Mcp-Session-Id", session_id_);
  if (initialized_ && !initialize_request) h.Set("MCP-Protocol-Version", kProtocolVersion);
}

Result<std::optional<Json>> Client::rpc(const Context& ctx, const std::string& method, Json params,
                                        bool notification) {
  if (Error e = CheckSecureURL(endpoint_, "endpoint")) return Fail(e);
  Exchange x;
  x.method = method;
  x.notification = notification;
  x.initialize = method == "initialize";
  Envelope env;
  if (!notification) {
    x.id = ++next_id_;
    env.ID = x.id;
  }
  env.Method = method;
  env.Params = std::move(params);

  net::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.body = internal::EncodeEnvelope(env);
  req.headers.Set("Content-Type", "application/json");
  applyHeaders(req.headers, x.initialize);
  x.session_held = req.headers.Has("Mcp-Session-Id");
  req.on_head = [&x](const net::Response& head) { return OnHead(x, head.status, head.headers); };
  req.on_chunk = [&x](std::string_view chunk) { return OnChunk(x, chunk); };

  auto resp = http_.Do(ctx, std::move(req));
  if (x.initialize && !x.session_id.empty()) {
    std::lock_guard lk(mu_);
    session_id_ = x.session_id;
  }
  if (!resp && !Is(resp.error(), kStop)) return Fail(Wrap("mcp: " + method, resp.error()));
  if (resp && !x.head_seen) {
    // A redirect (never followed): its body was not handed over.
    x.session_held = false;
    if (Error e = OnHead(x, resp->status, resp->headers); e && !Is(e, kStop)) return Fail(e);
  }
  auto got = Finish(x);
  if (!got) return Fail(got.error());
  if (x.empty) return std::optional<Json>();
  return std::optional<Json>(std::move(*got));
}

namespace {

// A request's raw result as a record decoder wants it: a 202 (nothing at
// all) fails to decode, like an empty document.
const Error kNoResult = Error::New("unexpected end of JSON input");

}  // namespace

Result<ServerInfo> Client::Initialize(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    session_id_.clear();
    initialized_ = false;
  }
  auto raw = rpc(ctx, "initialize", internal::InitializeParams(client_name_, client_version_), false);
  if (!raw) return Fail(raw.error());
  if (!*raw) return Fail(Wrap("mcp: decode initialize result", kNoResult));
  auto info = internal::ParseInitializeResult(**raw);
  if (!info) return Fail(info.error());
  {
    std::lock_guard lk(mu_);
    initialized_ = true;
  }
  auto sent = rpc(ctx, "notifications/initialized", Json::object(), true);
  if (!sent) return Fail(Wrap("mcp: notifications/initialized", sent.error()));
  return info;
}

Result<std::vector<Tool>> Client::ListTools(const Context& ctx) {
  return internal::ListToolsWith([&](const std::string& method, Json params) -> Result<Json> {
    auto raw = rpc(ctx, method, std::move(params), false);
    if (!raw) return Fail(raw.error());
    if (!*raw) return Fail(Wrap("mcp: decode tools/list result", kNoResult));
    return std::move(**raw);
  });
}

Result<ToolResult> Client::CallTool(const Context& ctx, const std::string& name, std::string_view args) {
  auto params = internal::ToolCallParams(name, args);
  if (!params) return Fail(params.error());
  auto raw = rpc(ctx, "tools/call", std::move(*params), false);
  if (!raw) return Fail(raw.error());
  if (!*raw) return Fail(Wrap("mcp: decode tools/call result", kNoResult));
  return internal::ParseToolCallResult(**raw);
}

Error Client::Close(const Context& ctx) {
  if (SessionID().empty()) return {};
  if (Error e = CheckSecureURL(endpoint_, "endpoint")) return e;
  net::Request req;
  req.method = "DELETE";
  req.url = endpoint_;
  applyHeaders(req.headers, false);
  int status = 0;
  req.on_head = [&status](const net::Response& head) {
    status = head.status;
    return Error();
  };
  // The body says nothing we need; a little is read so that the connection
  // can be reused.
  size_t seen = 0;
  req.on_chunk = [&seen](std::string_view chunk) {
    seen += chunk.size();
    return seen > 64 * 1024 ? kStop : Error();
  };
  auto resp = http_.Do(ctx, std::move(req));
  if (!resp && !Is(resp.error(), kStop)) return resp.error();
  if (resp && status == 0) status = resp->status;
  if ((status >= 200 && status < 300) || status == 404 || status == 405) return {};
  return Error::New("mcp: close: unexpected status " + std::to_string(status));
}

}  // namespace kestiva::mcp
