// URL pieces for the OAuth discovery and the address checks.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kestiva::mcp {

struct URLParts {
  std::string scheme;     // lower-cased
  std::string host;       // with the port when one is written ("a.example:8443")
  std::string host_only;  // without the port
  std::string path;       // as written, escapes kept
  std::string query;      // after "?", escapes kept
  bool has_query = false;
  bool has_userinfo = false;
};

// An absolute URL's parts; fails when the text is not one.
Result<URLParts> SplitURL(std::string_view url);

}  // namespace kestiva::mcp
