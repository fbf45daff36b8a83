// Fixed errors, the search-criteria emptiness test and the background mark.
#include "core/mailprovider/mailprovider.h"

#include <any>
#include <set>

#include "core/base/text.h"

namespace kestiva::mailprovider {

const kestiva::Error ErrNotSupported = kestiva::Error::New("mailprovider: operation not supported by this provider");
const kestiva::Error ErrNotConnected = kestiva::Error::New("mailprovider: not connected");
const kestiva::Error ErrNotFoundAtPointer = kestiva::Error::New("mailprovider: message not found at given pointer");
const kestiva::Error ErrStaleUIDValidity = kestiva::Error::New(
    "mailprovider: the folder was renumbered on the server since this message was listed (its UIDVALIDITY changed)");
const kestiva::Error ErrFolderUnavailable =
    kestiva::Error::New("mailprovider: the server would not open the folder just now");
const kestiva::Error ErrCursorExpired =
    kestiva::Error::New("mailprovider: change cursor expired \xE2\x80\x94 full resync required");
const kestiva::Error ErrNoSentFolder = kestiva::Error::New("mailprovider: no Sent folder by provider identity");

// The result points into `listed`, which must outlive it and stay unmodified. Both sides go
// through the same normalisation, so " Archive " matches "archive".
std::vector<const ProviderFolder*> FoldersNotKnown(const std::vector<ProviderFolder>& listed,
                                                   const std::vector<std::string>& known) {
  auto norm = [](std::string_view s) { return ToLowerASCII(TrimSpace(s)); };
  std::set<std::string> names;
  for (const std::string& k : known) names.insert(norm(k));
  std::vector<const ProviderFolder*> out;
  for (const ProviderFolder& f : listed) {
    // Unreadable folders are left out even when their name is new, so a folder's absence here does
    // not prove that it is known.
    if (f.Error.empty() && !names.count(norm(f.Name))) out.push_back(&f);
  }
  return out;
}

const ProviderFolder* SoleFolderWithIdentity(const std::vector<const ProviderFolder*>& candidates,
                                             const std::string& identity) {
  if (identity.empty() || identity == "0") return nullptr;
  const ProviderFolder* found = nullptr;
  for (const ProviderFolder* f : candidates) {
    if (f->State.Identity != identity) continue;
    // A second match makes the identity ambiguous, so nothing is returned rather than the first
    // hit. The same pointer listed twice counts as two.
    if (found) return nullptr;
    found = f;
  }
  return found;
}

bool SearchCriteria::IsEmpty() const {
  // Optional flags count by presence, not value: Seen set to false still restricts the search. A
  // list holding just an empty string also counts as a restriction.
  return From.empty() && To.empty() && Cc.empty() && Bcc.empty() && Subject.empty() && Body.empty() &&
         Text.empty() && Since == TimePoint{} && Before == TimePoint{} && !Flagged.has_value() &&
         !Seen.has_value() && TrimSpace(RawGmail).empty() && UIDMin == 0 && UIDMax == 0;
}

namespace {
// The private key of the mark: its address is the key.
struct bgPriorityKey {};
const bgPriorityKey kBgPriorityKey{};
}  // namespace

Context WithBackgroundPriority(const Context& ctx) { return WithValue(ctx, &kBgPriorityKey, std::any(true)); }

bool IsBackgroundPriority(const Context& ctx) {
  const std::any* v = ctx.Value(&kBgPriorityKey);
  if (v == nullptr) return false;
  // The pointer form of any_cast yields null for a value of another type instead of throwing, so
  // such a value reads as not background.
  const bool* b = std::any_cast<bool>(v);
  return b != nullptr && *b;
}

Context WithForegroundPriority(const Context& ctx) {
  if (!IsBackgroundPriority(ctx)) return ctx;
  // Contexts are layered rather than edited: the new false hides the outer true for work derived
  // from this context, while holders of the original still see background priority.
  return WithValue(ctx, &kBgPriorityKey, std::any(false));
}

}  // namespace kestiva::mailprovider
