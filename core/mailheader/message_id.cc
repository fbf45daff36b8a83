/*
 * Narrows a view over an id without copying, so the result is valid only while the caller's text
 * lives.
 */
#include "core/mailheader/message_id.h"

#include "core/base/text.h"

namespace kestiva::mailheader {

std::string_view StripAngles(std::string_view id, Brackets how) {
  if (how == Brackets::kAll) {
    size_t a = 0, b = id.size();
    while (a < b && (id[a] == '<' || id[a] == '>')) a++;
    while (b > a && (id[b - 1] == '<' || id[b - 1] == '>')) b--;
    return id.substr(a, b - a);
  }
  id = TrimSpace(id);
  if (id.starts_with('<')) id.remove_prefix(1);
  // Tested on what is left, so a lone "<" gives an empty view.
  if (id.ends_with('>')) id.remove_suffix(1);
  return how == Brackets::kOnePairTrimmed ? TrimSpace(id) : id;
}

}  // namespace kestiva::mailheader
