// Fixed errors, the search-criteria emptiness test and the background mark.
#include "core/mailprovider/mailprovider.h"

#include <any>

#include "core/base/text.h"

namespace kestiva::mailprovider {

const kestiva::Error ErrNotSupported = kestiva::Error::New("mailprovider: operation not supported by this provider");
const kestiva::Error ErrNotConnected = kestiva::Error::New("mailprovider: not connected");
const kestiva::Error ErrNotFoundAtPointer = kestiva::Error::New("mailprovider: message not found at given pointer");
const kestiva::Error ErrStaleUIDValidity = kestiva::Error::New(
    "mailprovider: the folder was renumbered on the server since this message was listed (its UIDVALIDITY changed)");
const kestiva::Error ErrCursorExpired =
    kestiva::Error::New("mailprovider: change cursor expired \xE2\x80\x94 full resync required");
const kestiva::Error ErrNoSentFolder = kestiva::Error::New("mailprovider: no Sent folder by provider identity");

bool SearchCriteria::IsEmpty() const {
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
  const bool* b = std::any_cast<bool>(v);
  return b != nullptr && *b;
}

Context WithForegroundPriority(const Context& ctx) {
  if (!IsBackgroundPriority(ctx)) return ctx;
  return WithValue(ctx, &kBgPriorityKey, std::any(false));
}

}  // namespace kestiva::mailprovider
