// A loopback fake of the update server for tests and benchmarks: HTTPS on
// 127.0.0.1 with a throwaway CA, serving files from a folder of its own
// (/updates/<channel>/manifest.json and .sig, artifacts), with a plain-HTTP
// twin that serves the same files so a redirect can leave TLS.
//
// Per path, switches make it misbehave the way a broken or hostile server
// or path would: another status, a body one byte long or short, one byte
// changed, a slow or cut body, and a chain of redirects (on the same
// origin, to the same server under another host name, or to plain HTTP).
// Every request is recorded with its headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace kestiva::net {
class HttpServer;
}

namespace kestiva::testing {

class FakeUpdateServer {
 public:
  struct Switches {
    int status = 0;                // answered instead of the file, with an empty body
    int64_t size_delta = 0;        // +1: one byte more than the file, -1: one less
    bool flip_byte = false;        // the last byte changed, size kept
    int64_t bytes_per_second = 0;  // a slow body
    int64_t cut_after = -1;        // the connection drops after this many body bytes
    int redirect_hops = 0;         // redirects answered before the file
    enum class To { kSame, kOtherHost, kPlainHTTP } redirect_to = To::kSame;
  };

  struct Recorded {
    std::string method, path, query;
    bool tls = true;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string Header(const std::string& name) const;  // "" when absent; name ignoring case
    bool HasHeader(const std::string& name) const;
  };

  // dir receives the certificates ("cert/") and the served files ("www/").
  static Result<std::unique_ptr<FakeUpdateServer>> Start(const std::string& dir);
  ~FakeUpdateServer();

  std::string BaseURL() const;       // "https://127.0.0.1:<port>"
  std::string OtherHostURL() const;  // "https://localhost:<port>": the same server under another name
  std::string PlainURL() const;      // "http://127.0.0.1:<plain port>"
  std::string CAFile() const;
  std::string Root() const;          // the folder served at "/"

  // Writes a file below the root (path like "/updates/prod/x.AppImage").
  void Put(const std::string& path, std::string_view bytes) const;
  // Writes /updates/<channel>/manifest.json and manifest.json.sig: the
  // standard base64 of the Ed25519 signature by the 32-byte seed.
  void PublishManifest(const std::string& channel, std::string_view manifest, std::string_view seed) const;

  void Set(const std::string& path, Switches s);
  void ClearSwitches();
  std::vector<Recorded> Requests() const;
  void ClearRequests();

  struct State;

 private:
  FakeUpdateServer() = default;
  std::shared_ptr<State> state_;
  std::string ca_file_;
  std::unique_ptr<net::HttpServer> tls_;
  std::unique_ptr<net::HttpServer> plain_;
};

// The 32-byte public key of seed in standard base64, as a build's release
// key is written.
std::string ReleaseKeyOf(std::string_view seed);
// SHA-256 in lower-case hex.
std::string SHA256Hex(std::string_view bytes);

}  // namespace kestiva::testing
