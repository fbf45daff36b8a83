// The model reply readers; see readers.h.
#include "core/agent/readers.h"

namespace kestiva::agent {

std::string firstJSONObject(std::string_view text) {
  size_t start = text.find('{');
  if (start == std::string_view::npos) return std::string(text);
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return std::string(text.substr(start, i - start + 1));
      --depth;
    }
  }
  return std::string(text.substr(start));
}

std::string extractJSON(std::string_view text) {
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return std::string(text);
  return std::string(text.substr(open, close - open + 1));
}

}  // namespace kestiva::agent
