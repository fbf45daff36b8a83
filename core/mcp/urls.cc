// Which addresses the package sends tokens and secrets to, and the guarded
// HTTP client.
#include <boost/url/parse.hpp>

#include "core/base/text.h"
#include "core/mcp/mcp.h"
#include "core/mcp/urls.h"
#include "core/netguard/netguard.h"

namespace kestiva::mcp {

namespace {

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (EqualFoldASCII(host, "localhost")) return true;
  auto ip = netguard::ParseIP(host);
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() == 16) {
    for (size_t i = 0; i < 15; ++i) {
      if (ip[i] != 0) return false;
    }
    return ip[15] == 1;
  }
  return false;
}

}  // namespace

Result<URLParts> SplitURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(TrimSpace(url));
  if (!parsed) return Fail(Error::New(parsed.error().message()));
  URLParts p;
  p.scheme = ToLowerASCII(parsed->scheme());
  p.host = std::string(parsed->encoded_host_and_port());
  p.host_only = std::string(parsed->encoded_host());
  p.path = std::string(parsed->encoded_path());
  p.query = std::string(parsed->encoded_query());
  p.has_query = parsed->has_query();
  p.has_userinfo = parsed->has_userinfo();
  return p;
}

Error CheckSecureURL(std::string_view url, std::string_view what) {
  auto p = SplitURL(url);
  if (!p) return Error::New("mcp: " + std::string(what) + " " + Quote(url) + " does not parse");
  if (p->host_only.empty()) return Error::New("mcp: " + std::string(what) + " " + Quote(url) + " has no host");
  if (p->has_userinfo) {
    return Error::New("mcp: " + std::string(what) + " " + Quote(url) + " carries a user name or password");
  }
  if (p->scheme == "https") return {};
  if (p->scheme == "http" && netguard::AllowPrivateForTesting() && IsLoopbackHost(p->host_only)) return {};
  return Error::New("mcp: " + std::string(what) + " " + Quote(url) +
                    " must use https: (tokens and secrets never travel in the clear)");
}

net::Client GuardedHTTPClient(Duration timeout) {
  net::ClientOptions o = net::Transport();
  o.timeout = timeout;
  // A redirect would carry the Authorization header, or a token request's
  // secrets, to wherever the answer points: none is followed, and the 3xx
  // answer itself comes back as a failure.
  o.redirect_policy = [](const net::Request&, const std::vector<std::string>&) { return net::ErrUseLastResponse; };
  return net::Client(o);
}

}  // namespace kestiva::mcp
