// Bodies, attachments and raw sources, fetched one message at a time, and
// the addresses the user may send as.
#include "core/base/text.h"
#include "core/mailprovider/gmailapi/convert.h"
#include "core/mailprovider/gmailapi/ids.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/mailprovider/gmailapi/retry.h"

namespace kestiva::mailprovider::gmailapi {

// Shared by the body, attachment list and raw source calls. The provider's id is turned back into
// Gmail's hexadecimal id before any message request, so a bad id costs none. Only errors of the
// request go through mapNotFound; connection and id errors are returned as they are. No header
// names are passed, since they count only with the "metadata" format.
Result<Message> Provider::getMessage(const Context& ctx, const std::string& id, const std::string& format) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  auto hex = decodeMessageID(id);
  if (!hex) return Fail(hex.error());
  auto m = DoValue<Message>(ctx, cost::kMessagesGet, [&] { return (*svc)->GetMessage(ctx, *hex, format, {}); });
  if (!m) return Fail(mapNotFound(m.error()));
  return m;
}

// The unnamed string parameter is ignored: the id alone finds the message. A text part that cannot
// be decoded does not fail the call, it leaves Plain or HTML empty.
Result<MessageBody> Provider::FetchBody(const Context& ctx, const std::string&, const std::string& id) {
  auto m = getMessage(ctx, id, "full");
  if (!m) return Fail(m.error());
  MessageBody b;
  const MessagePart* payload = m->payload ? &*m->payload : nullptr;
  extractBody(payload, b.Plain, b.HTML);
  b.Attachments = walkAttachments(payload);
  return b;
}

// part_id goes to Gmail as the attachment id, which is the value WalkAttachments stores in
// PartNum.
Result<std::string> Provider::FetchAttachment(const Context& ctx, const std::string&, const std::string& id,
                                              const std::string& part_id) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  auto hex = decodeMessageID(id);
  if (!hex) return Fail(hex.error());
  auto data =
      DoValue<std::string>(ctx, cost::kAttachmentsGet, [&] { return (*svc)->GetAttachment(ctx, *hex, part_id); });
  if (!data) return Fail(mapNotFound(data.error()));
  return decodeB64(*data);
}

Result<std::vector<AttachmentInfo>> Provider::FetchAttachmentMetadata(const Context& ctx, const std::string&,
                                                                      const std::string& id) {
  // The "full" format is needed because the walk reads the MIME tree.
  auto m = getMessage(ctx, id, "full");
  if (!m) return Fail(m.error());
  return walkAttachments(m->payload ? &*m->payload : nullptr);
}

// The "raw" format fills Message::raw. If that is empty, the result is an empty string and not an
// error.
Result<std::string> Provider::FetchRawSource(const Context& ctx, const std::string&, const std::string& id) {
  auto m = getMessage(ctx, id, "raw");
  if (!m) return Fail(m.error());
  return decodeB64(m->raw);
}

Result<std::vector<std::string>> Provider::SelfAddresses(const Context& ctx) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  auto entries = DoValue<std::vector<SendAs>>(ctx, cost::kSendAsList, [&] { return (*svc)->ListSendAs(ctx); });
  if (!entries) return Fail(Wrap("gmailapi: sendAs.list (" + email() + ")", entries.error()));
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    std::string_view addr = TrimSpace(e.sendAsEmail);
    if (addr.empty()) continue;
    std::string status = ToLowerASCII(e.verificationStatus);
    // An entry without a status counts as usable, while one with another status, such as
    // "pending", is left out. Addresses come out in lower case, in the order of the answer.
    if (status.empty() || status == "accepted") out.push_back(ToLowerASCII(addr));
  }
  return out;
}

}  // namespace kestiva::mailprovider::gmailapi
