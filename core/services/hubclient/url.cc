/*
 * Picks the authority out of a hub address and decides from its host alone, without a name lookup,
 * whether the address is this computer's loopback. IsLoopbackURL relies on URLAuthority to strip
 * path and user information, then on HostOnly to strip port and brackets; whatever it cannot read
 * counts as not loopback.
 */
#include "core/services/hubclient/url.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/text.h"
#include "core/netguard/netguard.h"

namespace kestiva::services::hubclient {

namespace {

// The host without port and without brackets.
std::string HostOnly(const std::string& authority) {
  if (!authority.empty() && authority[0] == '[') {
    // "[::1]:8080" has its "]" at index 4, so three characters from index 1 give "::1".
    size_t close = authority.find(']');
    return close == std::string::npos ? "" : authority.substr(1, close - 1);
  }
  size_t colon = authority.rfind(':');
  return colon == std::string::npos ? authority : authority.substr(0, colon);
}

}  // namespace

std::string URLAuthority(std::string_view url, bool* userinfo) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = end == std::string_view::npos ? rest : rest.substr(0, end);
  size_t at = auth.rfind('@');
  if (userinfo) *userinfo = at != std::string_view::npos;
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  return std::string(auth);
}

bool IsLoopbackURL(std::string_view url_or_host) {
  std::string text(TrimSpace(url_or_host));
  if (text.empty()) return false;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  bool userinfo = false;
  std::string auth = URLAuthority(text, &userinfo);
  if (userinfo || auth.empty()) return false;
  if (auth[0] == '[' && auth.find(']') == std::string::npos) return false;
  std::string host = ToLowerASCII(HostOnly(auth));
  if (host == "localhost") return true;
  std::vector<uint8_t> ip = netguard::ParseIP(host);
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() == 16) {
    static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(ip.begin(), ip.end(), kLoop6);
  }
  return false;
}

}  // namespace kestiva::services::hubclient
