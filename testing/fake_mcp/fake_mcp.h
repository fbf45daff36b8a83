// A loopback MCP server for what real servers never do: 202 to
// initialize, 404 after a session, an HTML content type, answers with the
// wrong id, endless tool pages, an event stream that never closes, bodies
// past any sane size, tools without annotations, redirects and OAuth
// challenges with hand-made metadata. It speaks the streamable HTTP
// transport at /mcp on one of our own HTTP servers on 127.0.0.1, and
// records every request it gets.
//
// By default it is a well-behaved server: JSON answers, a session id on
// initialize, DELETE ends the session, and three tools (a read-only echo, a
// writing "store" and an unannotated "legacy").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace kestiva::net {
class HttpServer;
}

namespace kestiva::testing {

struct FakeTool {
  std::string name;
  std::string description;
  std::string annotations;  // raw JSON object; empty: none
  // What a call answers: the tool "echo" repeats its "message" argument;
  // any other tool answers this text (its name when empty).
  std::string result_text;
  bool is_error = false;
};

struct RecordedRequest {
  std::string method;  // HTTP method
  std::string path;
  std::string rpc_method;  // the JSON-RPC method, when the body had one
  std::string authorization;
  std::string session_id;
  std::string protocol_version;
  std::string body;
};

class FakeMCPServer {
 public:
  enum class Answer { kJSON, kSSE };

  static Result<std::unique_ptr<FakeMCPServer>> Start();
  ~FakeMCPServer();

  std::string BaseURL() const;  // "http://127.0.0.1:port"
  std::string URL() const { return BaseURL() + "/mcp"; }

  // ---- Scenario (all safe while serving).
  void SetTools(std::vector<FakeTool> tools);
  // n tools named tool-0 … tool-(n-1), read-only, with short descriptions.
  void SetManyTools(int n);
  void SetAnswer(Answer a);
  // SSE answers are preceded by a comment, a notification, a request from
  // the server and an answer to another id.
  void SetSSENoise(bool on);
  // After the SSE answer the stream stays open until the client leaves.
  void SetHoldStreamOpen(bool on);
  // An SSE answer split into two data lines of one event.
  void SetSplitData(bool on);
  void SetInitialize202(bool on);
  // Every request that carries a session id is answered 404.
  void SetExpireSessions(bool on);
  // Answers carry this content type instead of the right one.
  void SetContentType(std::string type);
  // Answers carry an id one above the request's.
  void SetIDMismatch(bool on);
  // tools/list pages: each page holds one of the tools, and every page up
  // to `pages` names a next cursor (so pages = 21 never ends within 20).
  void SetToolPages(int pages);
  // The answer body is padded with blanks to this many bytes.
  void SetBodyBytes(size_t bytes);
  // Every POST is answered with this status and body instead.
  void SetStatus(int status, std::string body);
  // Every POST is answered 307 to this address.
  void SetRedirect(std::string location);
  // tools/call is answered with this result (raw JSON) as it is, without
  // building it per call: for benchmarks that time the client alone.
  void SetCannedCallResult(std::string result_json);
  // The protocol revision the server claims in its initialize answer.
  void SetServerProtocolVersion(std::string version);

  // ---- Authorization. Requests without a bearer that `valid` accepts are
  // answered 401 with a challenge naming `resource_metadata` (as written:
  // a path or an absolute URL; empty: no resource_metadata parameter).
  void RequireBearer(std::function<bool(const std::string& token)> valid, std::string resource_metadata);
  // Serves `json` at `path` (for example
  // "/.well-known/oauth-protected-resource/mcp").
  void ServeDocument(std::string path, std::string json);

  // ---- What reached the server.
  std::vector<RecordedRequest> Requests() const;
  // Requests of one JSON-RPC method (or HTTP method "DELETE").
  int Count(const std::string& method) const;
  void ClearRequests();
  // Event streams that were still open when their client went away.
  int StreamsLeftByClient() const;

  struct State;

 private:
  FakeMCPServer() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace kestiva::testing
