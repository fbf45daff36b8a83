// A reply's Thread-Index from its parent's conversation index.
#include "core/mailprovider/graph/threadindex.h"

#include "core/base/json.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/mailprovider/graph/convert.h"
#include "core/mailprovider/graph/provider.h"

namespace kestiva::mailprovider::graph {

// Extends a parent's conversation index by one 5-byte child block and, for a reply, looks that
// parent up by Message-ID. replyThreadIndex takes In-Reply-To, or else the last References entry,
// and passes the decoded index of the first match on. A failed request, no match or an unusable
// index gives an empty string, not an error.
std::string childConversationIndex(std::string_view parent, TimePoint now, unsigned char random_byte) {
  uint64_t t = 0;
  for (size_t i = 1; i <= 5 && i < parent.size(); ++i) t = (t << 8) | static_cast<unsigned char>(parent[i]);
  // The low 24 bits are not stored, so the parent's time is rounded down by up to 1.7 seconds.
  const uint64_t p = t << 24;
  // 100-nanosecond intervals since 1601-01-01 UTC.
  const int64_t unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const uint64_t n = static_cast<uint64_t>(unix_ns / 100 + 116444736000000000LL);
  const uint64_t delta = p < n ? n - p : 0;
  uint32_t value;
  // Shifting by 18 leaves 31 bits only below 2^49 units, about 651 days. Longer gaps drop 23 bits
  // and set the top bit to say so.
  if ((delta >> 49) != 0) {
    value = 0x80000000u | static_cast<uint32_t>((delta >> 23) & 0x7FFFFFFF);
  } else {
    value = static_cast<uint32_t>((delta >> 18) & 0x7FFFFFFF);
  }
  std::string out(parent);
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
  out.push_back(static_cast<char>(random_byte & 0xF0));
  return out;
}

std::string Provider::replyThreadIndex(const Context& ctx, const std::string& in_reply_to,
                                       const std::string& references) {
  std::string parent = stripAngles(in_reply_to);
  if (parent.empty()) {
    auto refs = parseReferences(references);
    if (refs.empty()) return "";
    parent = refs.back();
  }
  Json page;
  std::string path = "/me/messages?" + FormQuery({{"$filter", "internetMessageId eq '<" + ODataQuote(parent) + ">'"},
                                                  {"$select", "id,conversationIndex"},
                                                  {"$top", "1"}});
  if (GetJSON(ctx, path, &page)) return "";
  if (!page.is_object() || !page.value("value", Json()).is_array() || page["value"].empty()) return "";
  const Json& first = page["value"][0];
  if (!first.is_object() || !first.value("conversationIndex", Json()).is_string()) return "";
  auto bytes = encryption::Base64Decode(first["conversationIndex"].get<std::string>());
  // A shorter index lacks a full header block to extend.
  if (!bytes || bytes->size() < 22) return "";
  std::string r = RandomBytes(1);
  return encryption::Base64Encode(childConversationIndex(*bytes, ctx.clock().Now(), static_cast<unsigned char>(r[0])));
}

}  // namespace kestiva::mailprovider::graph
