/*
 * Reduces an absolute URL to the lower-cased text before its path, query or fragment, for
 * comparing origins.
 */
#include "core/graphlimit/origin.h"

#include "core/base/text.h"

namespace kestiva::graphlimit {

std::string OriginOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  size_t end = url.find_first_of("/?#", scheme + 3);
  return ToLowerASCII(url.substr(0, end));
}

}  // namespace kestiva::graphlimit
