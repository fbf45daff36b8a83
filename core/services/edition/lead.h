// A lead story's readable body: the sender's own words of a stored message
// in at most four clean paragraphs within a character budget, with the word
// count, the reading time and one picture that is neither a logo nor a
// tracker; and the process-wide cache of built leads with the shared fetch
// of a body that is not stored yet (lead_cache.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/services/edition/edition.h"

namespace kestiva::services::edition {

// Lengths and budgets count characters (code points).
EditionLeadBody BuildEditionLead(const std::string& email_id, std::string_view html, std::string_view text,
                                 int budget, bool images);
// The paragraphs taken and the words of every useful paragraph.
std::pair<std::vector<std::string>, int> EditionLeadExcerpt(std::string_view html, std::string_view text, int budget);
std::string cleanLeadParagraph(std::string_view block);
// Long enough, not boilerplate, not a navigation bar, not shouting.
bool leadParagraphUseful(std::string_view cleaned);
// At most `limit` characters, cut after a word and ended with "…".
std::string cutAtWord(std::string_view s, int limit);
// (image key, data address): at most one is set.
std::pair<std::string, std::string> EditionLeadImage(std::string_view html);
// A size attribute's pixels; nullopt when unknown ("", "%", "auto", junk).
std::optional<int> leadImgDim(std::string_view value);
std::optional<int> leadStyleDim(std::string_view style, std::string_view property);
size_t CharCount(std::string_view s);

// ---- The cache and the shared warm-up (lead_cache.cc).

// 0 or less: 900; below 300: 300; above 1400: 1400.
int clampLeadChars(int budget);
// FNV-1a 64 over the HTML, a zero byte and the plain text.
uint64_t leadBodySum(std::string_view html, std::string_view text);

// What the cache is keyed by. `db` is the database the message lives in:
// the hub serves many users' databases from one process, and one user's
// message id must never answer for another's.
struct LeadCacheKey {
  const void* db = nullptr;
  std::string id;
  uint64_t sum = 0;
  size_t size = 0;
  int chars = 0;
  bool images = false;
  bool global_on = false;
  bool operator==(const LeadCacheKey&) const = default;
};
inline constexpr size_t kLeadCacheSize = 64;
inline constexpr size_t kLeadCacheBytes = 1 << 20;
std::optional<EditionLeadBody> leadCacheGet(const LeadCacheKey& key);
void leadCachePut(const LeadCacheKey& key, const EditionLeadBody& body);
void leadCacheClear();  // for tests
// What the cached leads hold, about.
size_t leadCacheBytes();

// Joins or starts the one fetch of `key` (one per (database, message)):
// waits at most `wait` and not beyond ctx; the job runs with its own
// context limited to `job_limit`, and is cancelled when its last waiter
// leaves through its own cancellation. Returns whether the job ended in
// time; ctx's error when ctx ended first.
struct LeadWarmLimits {
  Duration wait = std::chrono::seconds(12);
  Duration job_limit = std::chrono::seconds(20);
  Clock* clock = nullptr;  // null: the real clock
};
Result<bool> leadWarm(const Context& ctx, const std::string& key, const std::function<void(const Context&)>& job,
                      const LeadWarmLimits& limits = {});

}  // namespace kestiva::services::edition
