/*
 * Finds the calendar files in a mail and returns their decoded bytes. For raw mail a recursive
 * walk collects them in one list, whose size also serves as the count against the part limit. The
 * provider paths look up the row and its folder, lease a connection, run one call under a deadline
 * and hand the lease back: Release after success, Discard after a failed call. Cloud accounts need
 * none of that and ask the hub by message id.
 */
#include "core/services/calendar/parts.h"

#include <gmime/gmime.h>

#include <mutex>

#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/mailheader/params.h"
#include "core/mailprovider/mailprovider.h"
#include "core/services/sync/conn/deadline.h"

namespace kestiva::services::calendar {

const Error kErrNoConnectionSlot = Error::New("no IMAP connection slot free for this account");

namespace {

const Error kErrFetchStalled = Error::New("imap op stalled (connection force-closed)");
constexpr Duration kRawFetchLimit = std::chrono::seconds(90);

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// An encoded entity this large decodes to more than a part may hold under
// every transfer encoding, so it is passed over without decoding.
constexpr gint64 kMaxEncoded = 4 * static_cast<gint64>(kMaxCalendarPart);

// Falls back to text/plain, the MIME default, when the type is absent or incomplete, so such a
// part can count only by its file name. Lower case, because Walk compares the prefix "multipart/"
// exactly.
std::string MediaTypeOf(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return "text/plain";
  const char* type = g_mime_content_type_get_media_type(ct);
  const char* sub = g_mime_content_type_get_media_subtype(ct);
  if (!type || !sub || !*type || !*sub) return "text/plain";
  return ToLowerASCII(std::string(type) + "/" + sub);
}

std::string FileNameOf(GMimeObject* obj) {
  const char* f = g_mime_object_get_content_disposition_parameter(obj, "filename");
  if (!f || !*f) f = g_mime_object_get_content_type_parameter(obj, "name");
  return f ? std::string(f) : "";
}

// The decoded body; nullopt when it cannot be read, is empty or too large.
std::optional<std::string> Decoded(GMimePart* part) {
  GMimeDataWrapper* dw = g_mime_part_get_content(part);
  if (!dw) return std::nullopt;
  if (GMimeStream* raw = g_mime_data_wrapper_get_stream(dw)) {
    // A length of -1, meaning unknown, passes here and is left to the size check after decoding.
    gint64 len = g_mime_stream_length(raw);
    if (len > kMaxEncoded) return std::nullopt;
  }
  GMimeStream* out = g_mime_stream_mem_new();
  // Writing through the wrapper undoes the transfer encoding. The early limit is 2,097,152 encoded
  // bytes, and base64 of that size still yields about 1.5 million, so the decoded length has to be
  // checked as well.
  ssize_t n = g_mime_data_wrapper_write_to_stream(dw, out);
  std::optional<std::string> result;
  if (n >= 0) {
    GByteArray* ba = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    if (ba && ba->len > 0 && ba->len <= kMaxCalendarPart) {
      result.emplace(reinterpret_cast<const char*>(ba->data), ba->len);
    }
  }
  // The byte array belongs to the stream, so the bytes must be copied into the result before this.
  g_object_unref(out);
  return result;
}

void Walk(GMimeObject* obj, int depth, std::vector<std::string>& out) {
  // The root is depth 0: a part inside eight nested multiparts sits at depth 8 and is read, one
  // inside nine is at 9 and refused. Checking on entry is what bounds the recursion.
  if (!obj || depth > kMaxPartDepth || static_cast<int>(out.size()) >= kMaxCalendarParts) return;
  // A forwarded invitation: the message attached is walked as one more
  // level, within the same bounds.
  if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    if (inner) Walk(g_mime_message_get_mime_part(inner), depth + 1, out);
    return;
  }
  const std::string type = MediaTypeOf(obj);
  if (type.rfind("multipart/", 0) == 0) {
    const char* boundary = g_mime_object_get_content_type_parameter(obj, "boundary");
    if (!boundary || !*boundary || !GMIME_IS_MULTIPART(obj)) return;
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n && static_cast<int>(out.size()) < kMaxCalendarParts; ++i) {
      Walk(g_mime_multipart_get_part(mp, i), depth + 1, out);
    }
    return;
  }
  if (!GMIME_IS_PART(obj) || !isCalendarMIMEPart(type, FileNameOf(obj))) return;
  // A part that is empty, oversized or unreadable adds nothing, so it does not use up one of the
  // eight places.
  if (auto bytes = Decoded(GMIME_PART(obj))) out.push_back(std::move(*bytes));
}

}  // namespace

bool isCalendarMIMEPart(std::string_view media_type, std::string_view filename) {
  if (mailheader::IsCalendarMediaType(media_type)) return true;
  // Only the end of the trimmed, lower-cased name counts: "Invite.ICS" matches, "invite.ics.txt"
  // does not.
  std::string f = ToLowerASCII(TrimSpace(filename));
  return f.size() >= 4 && f.compare(f.size() - 4, 4, ".ics") == 0;
}

std::vector<std::string> extractCalendarParts(std::string_view raw) {
  std::vector<std::string> out;
  if (raw.empty()) return out;
  InitGMime();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  // The parser holds its own reference to the stream. The message is owned here and released only
  // after Walk has copied the bytes out.
  g_object_unref(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!msg) return out;
  Walk(g_mime_message_get_mime_part(msg), 0, out);
  g_object_unref(msg);
  return out;
}

namespace {

// The message at its provider: its row, its folder's remote name and a
// leased connection. `looked_up` false (and no lease) for a message that
// cannot be looked for there.
struct AtSource {
  bool looked_up = false;
  db::EmailDB msg;
  std::string remote;
  sync::LeasePtr lease;
};

// Without a database, or with a message row that is unreadable or unsuitable, this ends quietly
// with looked_up false; from the folder lookup on, a failure is an error. On success the caller
// holds a lease it must release or discard.
Result<AtSource> LeaseAtSource(const Context& ctx, const SourceFetch& src, const std::string& email_id) {
  AtSource out;
  if (!src.DB) return out;
  auto msg = db::GetEmail(*src.DB, email_id);
  if (!msg || msg->ProviderMessageID.empty() || msg->UID < 0) return out;
  auto folder = db::GetFolderByID(*src.DB, msg->FolderID);
  if (!folder) return Fail(Wrap("get folder", folder.error()));
  out.looked_up = true;
  out.msg = std::move(*msg);
  out.remote = folder->RemoteName;
  if (!src.Lease) return Fail(Error::New("acquire mail provider: no connection pool"));
  auto [lease_ctx, cancel] = WithTimeout(ctx, src.LeaseWait.count() > 0 ? src.LeaseWait : std::chrono::seconds(60));
  auto lease = src.Lease(lease_ctx, out.msg.AccountID);
  // Read before cancel(), which would mark lease_ctx done as well. True only if the wait ran out
  // while the caller's own context was still live, so a cancelled caller is not told that no slot
  // was free.
  const bool expired = lease_ctx.Done() && !ctx.Done();
  cancel();
  if (!lease) {
    if (expired) {
      return Fail(Error::WithCause(kErrNoConnectionSlot.Message() + ": " + lease.error().Message(),
                                   kErrNoConnectionSlot));
    }
    return Fail(Wrap("acquire mail provider", lease.error()));
  }
  out.lease = std::move(*lease);
  return out;
}

// On success the lease is still held and the caller must release it; on failure it is already
// discarded.
Result<std::string> RawSourceAt(const Context& ctx, AtSource& at) {
  sync::ProviderPtr provider = at.lease->Provider;
  const std::string remote = at.remote, pid = at.msg.ProviderMessageID;
  auto raw = sync::runIMAPWithDeadline<std::string>(
      ctx, provider, kRawFetchLimit, "fetch raw source",
      [provider, ctx, remote, pid] { return provider->FetchRawSource(ctx, remote, pid); }, kErrFetchStalled);
  if (!raw) {
    // A connection whose call failed is not trusted again.
    at.lease->Discard();
    return Fail(Wrap("fetch raw source", raw.error()));
  }
  return raw;
}

}  // namespace

Result<SourceParts> FetchCalendarPartsFromSource(const Context& ctx, const SourceFetch& src,
                                                 const std::string& email_id) {
  SourceParts out;
  auto at = LeaseAtSource(ctx, src, email_id);
  if (!at) return Fail(at.error());
  if (!at->looked_up) return out;
  out.looked_up = true;
  auto raw = RawSourceAt(ctx, *at);
  if (!raw) return Fail(raw.error());
  out.parts = extractCalendarParts(*raw);
  at->lease->Release();
  return out;
}

Result<LearntParts> LearnCalendarParts(const Context& ctx, const SourceFetch& src, const std::string& email_id) {
  LearntParts out;
  auto at = LeaseAtSource(ctx, src, email_id);
  if (!at) return Fail(at.error());
  if (!at->looked_up) return out;
  out.looked_up = true;
  sync::ProviderPtr provider = at->lease->Provider;
  // A provider that can list its parts is spared the full download. `listed` is set even when the
  // list is empty, which sets a server's answer of "no parts" apart from the raw route, where it
  // stays unset.
  if (auto* lister = dynamic_cast<mailprovider::bodyPartLister*>(provider.get())) {
    const std::string remote = at->remote, pid = at->msg.ProviderMessageID;
    auto listed = sync::runIMAPWithDeadline<std::vector<mailheader::AttachmentInfo>>(
        ctx, provider, kRawFetchLimit, "list body parts",
        [lister, ctx, remote, pid] { return lister->ListBodyParts(ctx, remote, pid); }, kErrFetchStalled);
    if (!listed) {
      at->lease->Discard();
      return Fail(Wrap("list body parts", listed.error()));
    }
    at->lease->Release();
    out.listed = std::move(*listed);
    return out;
  }
  auto raw = RawSourceAt(ctx, *at);
  if (!raw) return Fail(raw.error());
  out.parts = extractCalendarParts(*raw);
  at->lease->Release();
  return out;
}

Result<std::vector<std::string>> fetchCloudCalendarParts(const Context& ctx, const hubclient::HubCalendarClient& hub,
                                                         const std::string& account, const std::string& message_id) {
  if (TrimSpace(message_id).empty()) return Fail(Error::New("calendar parts: no message id"));
  hubclient::HubSession& s = hub.session();
  if (s.Bearer().empty() || !s.SyncEnabled() || s.BaseURL().empty()) return Fail(hubclient::kErrHubUnreachable);
  auto parts = hub.CalendarParts(ctx, account, message_id);
  if (parts) return parts;
  const Error& err = parts.error();
  if (Is(err, hubclient::kErrHubUnreachable)) return Fail(err);
  // A status of 0 means the error carries no HTTP status, and it is passed on unchanged; a 503
  // becomes "sync server returned 503".
  int status = hubclient::StatusCode(err);
  if (status == 404) return Fail(Error::New("calendar parts: message not on the sync server"));
  if (status != 0) return Fail(Errorf("calendar parts: sync server returned %d", status));
  return Fail(err);
}

}  // namespace kestiva::services::calendar
