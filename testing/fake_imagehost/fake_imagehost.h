// A stand-in for a remote image host on the internet: one of our own HTTP
// servers on 127.0.0.2 or 127.0.0.3 (which netguard's test switch counts as
// public while 127.0.0.1 stays private), over TLS or plain HTTP, with
// scripted answers per path, a log of every request and a meter of the
// requests it serves at once.
//
// Tests name it by address ("https://127.0.0.2:<port>/a.png"), so the
// address guard judges exactly what a real image host would get.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/net/http_handler.h"
#include "testing/tls.h"

namespace kestiva::net {
class HttpServer;
}

namespace kestiva::testing {

struct ImageAnswer {
  ImageAnswer() = default;
  ImageAnswer(int s, std::string type, std::string b, bool stream = false)
      : status(s), content_type(std::move(type)), body(std::move(b)), chunked(stream) {}

  int status = 200;
  std::string content_type;
  std::string body;
  // Sent as a chunked stream, with no Content-Length.
  bool chunked = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A request as the host saw it.
struct SeenImageRequest {
  std::string path;
  std::string user_agent, referer, cookie, authorization, accept;
};

class FakeImageHost {
 public:
  // address: "127.0.0.2" or "127.0.0.3"; cert: the TLS certificate
  // (MakeTestCert covers both addresses), or nullptr for plain HTTP.
  static Result<std::unique_ptr<FakeImageHost>> Start(const std::string& address, const TestCert* cert);
  ~FakeImageHost();

  // The answer for a path; unknown paths answer 404.
  void Serve(const std::string& path, ImageAnswer answer);
  // A redirect (302) of path to location.
  void Redirect(const std::string& path, const std::string& location);
  // While held, every request waits (until Release) before its answer.
  void Hold();
  void Release();
  // Waits until n requests are waiting under Hold, at most `limit`; the
  // error says how many were.
  Error WaitForHeld(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::string URL(const std::string& path) const;
  uint16_t port() const;
  std::vector<SeenImageRequest> Seen() const;
  int Requests(const std::string& path) const;
  int TotalRequests() const;
  // The most requests it was serving at the same moment.
  int MaxInFlight() const;

 private:
  FakeImageHost() = default;
  void Handle(net::ServerRequest& req, net::ResponseWriter& w);

  std::unique_ptr<net::HttpServer> server_;
  std::string address_, scheme_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, ImageAnswer> answers_;
  std::vector<SeenImageRequest> seen_;
  bool held_ = false;
  int waiting_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

}  // namespace kestiva::testing
