// A loopback fake of the sync server for tests and benchmarks, served by one
// of our own HTTP servers on 127.0.0.1 (port 0).
//
// The fake is a router: each area adds the routes it needs in a route file
// of its own (testing/fake_hub/<area>), answering in the hub's documented
// wire shapes. The fake itself does what every hub route shares:
//   - the bearer check: a request without "Authorization: Bearer <token>"
//     gets 401 {"error": "unauthorized"}; RefuseTokenOnce makes the next
//     request get 401 even with the right token (a session that expired);
//   - per-route faults: a route that answers 404 with an empty body (a hub
//     from before the route), one that answers an {"error", "message"} body
//     with a chosen status, added latency, and a connection dropped
//     without an answer;
//   - public routes, answered without the bearer check (a session refresh
//     presents an expired token, a health probe none);
//   - a record of every request, with the account header it carried;
//   - in a test, the hub's own reading of every request a route took
//     (answered below 400): when the fake goes, each is read by the real
//     hub's decoders (wire_check.h), and one the hub would refuse fails the
//     test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::net {
class HttpServer;
class ResponseWriter;
}

namespace kestiva::testing {

class FakeHub {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;  // decoded; the last value of a repeated name
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string account;  // the "X-Kestiva-Account" header
    bool sealed = false;  // came inside the sealed channel

    std::string Header(const std::string& name) const;  // name ignoring case; "" when absent
  };
  struct Response {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  using Route = std::function<Response(const Request&)>;

  struct RouteMode {
    bool missing = false;       // 404 with an empty body
    std::string error;          // answer {"error": error, "message": message} with error_status
    std::string message;
    int error_status = 403;
    std::chrono::milliseconds latency{0};
    bool drop = false;  // close the connection without an answer
    int times = -1;  // how many requests the fault applies to; -1: until cleared
  };

  static Result<std::unique_ptr<FakeHub>> Start(std::string token = "hub-session-token");
  ~FakeHub();

  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;
  std::string token() const;

  // A route for exactly this method and path; a later one replaces it.
  void Handle(const std::string& method, const std::string& path, Route route);
  // A route answered without the bearer check.
  void HandlePublic(const std::string& method, const std::string& path, Route route);
  // A route of the relay that a test serves from the same fake (its
  // directory and joining routes), answered without the bearer check; the
  // hub's reading of what the fake took leaves it out.
  void HandleRelay(const std::string& method, const std::string& path, Route route);
  // A route that writes its own answer (an event stream): it runs until
  // it returns, `ctx` ends when the client goes or the hub stops.
  using StreamRoute = std::function<void(const Request&, net::ResponseWriter&, const Context& ctx)>;
  void HandleStream(const std::string& method, const std::string& path, StreamRoute route, bool open = false);
  // Answers a request as the HTTP handler would (the bearer check, route
  // faults, routes); the sealed endpoint hands it the requests it opened.
  Response Dispatch(Request rec);
  // Stops listening (open connections are cut) and listens again on the
  // same port with every route and all state kept: a restarted hub.
  Error Restart();

  void SetToken(std::string token);
  // Further bearer tokens the check lets through (one per paired device);
  // a revoked one is refused again.
  void AcceptToken(const std::string& token);
  void RevokeToken(const std::string& token);
  void RefuseTokenOnce();
  // The fault of one path (every method); an empty path sets the default of
  // every route.
  void SetMode(const std::string& path, RouteMode mode);
  void ClearModes();

  std::vector<Request> Requests() const;
  // Requests to that path (every method).
  size_t Count(const std::string& path) const;
  void ClearRequests();

  struct State;

 private:
  FakeHub() = default;
  Error Listen(uint16_t port);
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace kestiva::testing
