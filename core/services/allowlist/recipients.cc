// Recipient collection; see recipients.h.
#include "core/services/allowlist/recipients.h"

#include "core/base/text.h"
#include "core/mailheader/address.h"

namespace kestiva::services::allowlist {

// Reduces recipient texts to one key per person. collectRecipients uses the address from
// extractBareEmail for both the set and the name map, so every named address is also in the set.
std::string extractBareEmail(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return "";
  if (auto mb = mailheader::ParseMailbox(trimmed); mb && !mb->address.empty()) return ToLowerASCII(mb->address);
  return ToLowerASCII(trimmed);
}

void collectRecipients(RecipientSet& set, RecipientNames& names, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    std::string bare = extractBareEmail(text);
    if (bare.empty()) continue;
    set.insert(bare);
    auto mb = mailheader::ParseMailbox(TrimSpace(text));
    if (!mb || mb->name.empty() || EqualFoldASCII(mb->name, mb->address)) continue;
    auto [it, inserted] = names.emplace(bare, mb->name);
    // "Bo" followed by "Lee, Bo" for one address leaves "Lee, Bo"; the reverse order leaves the
    // same.
    if (!inserted && mb->name.size() > it->second.size()) it->second = mb->name;
  }
}

}  // namespace kestiva::services::allowlist
