// The IMAP client package's own helpers, for its files and tests only; other
// packages use client.h, fetch_item.h, mime.h and preview.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/imap/client.h"
#include "core/imap/envelope.h"
#include "core/imap/fetch_item.h"
#include "core/imap/mime.h"
#include "core/imap/preview.h"

namespace kestiva::imap {

// ---- Login (client.cc) -------------------------------------------------------

// The SASL client for XOAUTH2.
class xoauth2Client {
 public:
  xoauth2Client(std::string email, std::string access_token)
      : email(std::move(email)), accessToken(std::move(access_token)) {}
  // The mechanism name and the initial response; fails with "xoauth2: empty
  // email or access token" when either is empty.
  Result<std::pair<std::string, std::string>> Start();
  // The answer to a server challenge: empty once the initial response was
  // produced (so a server reporting a token error can finish with its
  // refusal), else the initial response.
  std::string Next(std::string_view challenge);

  std::string email;
  std::string accessToken;
  bool done = false;
};
xoauth2Client NewXOAUTH2(std::string email, std::string access_token);

// Default IMAP server of an address's provider; empty host and port 0 when
// unknown.
struct ServerAddress {
  std::string host;
  uint16_t port = 0;
};
ServerAddress getIMAPServer(std::string_view address);

// The SELECT data in an untagged response; true when it was some.
bool TakeSelectData(const Response& r, SelectData* d);

// ---- The Sent mailbox (header_scan.cc) -----------------------------------------

// The choice of SentMailbox over listed entries: \Sent marking first; name
// guessing only when the server has no SPECIAL-USE.
Result<Client::SentMailboxChoice> pickSentMailbox(const std::vector<MailboxInfo>& entries, bool special_use,
                                                  const std::vector<std::string>& candidates);

// ---- Fetched messages (fetch_item.cc) ------------------------------------------

// Flags, envelope and attachments of a fetched message; preview and list
// headers are filled by the caller.
FetchedMessage buildFetchedMessage(const FetchItem& item);

struct BulkHeaders {
  std::vector<std::string> References;
  std::string ListUnsubscribe;
  std::string ListUnsubscribePost;
  std::string Precedence;
};
// The list-management headers and References of a HEADER.FIELDS section.
BulkHeaders extractBulkHeaders(std::string_view section);

// ---- MIME (mime.cc) -------------------------------------------------------------

std::string formatPartPath(const PartPath& p);
inline std::string pathKey(const PartPath& p) { return formatPartPath(p); }
// "empty part path", or "invalid part path <text>: <cause>".
Result<PartPath> parsePartPath(std::string_view dotted);

// Attachment parts (disposition "attachment"), parts with a file name and
// parts with a Content-ID, in walk order; containers are never listed. An
// iCalendar part that is none of these (an invitation's alternative, or a
// message that is itself one) is listed too, marked `Inline`.
std::vector<AttachmentInfo> extractAttachments(const BodyStructure* bs);
// The size of a part's file from the size the server reports for the part
// in its transfer encoding: base64 is worked out (within two bytes for the
// 76-character lines mail uses); every other encoding is taken as it is.
int64_t decodedPartSize(int64_t encoded, std::string_view encoding);

struct textPart {
  PartPath path;
  std::string encoding;  // lower-cased
  std::string charset;   // lower-cased, "utf-8" when absent
  bool isHTML = false;
};
// The first non-attachment text/plain part, else the first text/html part.
std::optional<textPart> findTextPart(const BodyStructure* bs);

// Undoes the transfer encoding ("base64", "quoted-printable", read leniently
// when it is broken; others pass) and converts the charset to UTF-8 with
// textToUTF8. Never fails: base64 that does not decode is taken as text.
std::string decodeBodyPart(std::string_view bytes, std::string_view encoding, std::string_view charset);

// Text in `charset` (IANA names, then WHATWG labels) as valid UTF-8: bytes
// that the charset cannot convert, or that are not UTF-8 when the charset
// is unknown or UTF-8 itself, become U+FFFD.
std::string textToUTF8(std::string_view data, std::string_view charset);

// Plain and HTML bodies of a raw RFC 5322 message, read as mail readers
// read broken mail: a multipart without its closing delimiter ends with the
// data; one without a usable boundary is read with the delimiter its body
// uses, else shown as text; a part whose type names no subtype is an
// attachment, never text; parts nested past 50 levels are left out. Fails
// only when the message has no header field at all.
Result<MessageBody> parseRFC822Body(std::string_view raw);

// The readable text of bytes that are a whole multipart body the server
// passed on as one text part (its boundary missing or never used): the
// plain parts, else the HTML parts stripped. nullopt when the bytes do not
// start with a delimiter line followed by a header field.
std::optional<std::string> textOfUnsplitMultipart(std::string_view bytes);

// ---- Previews (preview.cc) -------------------------------------------------------

inline std::string extractPreview(std::string_view raw) { return ExtractPreview(raw); }

// Style and script elements and all tags dropped; entities are kept.
// Invalid UTF-8 comes out as U+FFFD.
std::string stripHTMLToText(std::string_view html);

// Quoted-printable undone byte by byte without ever failing: soft line
// breaks removed, "=XX" decoded, any other "=" kept.
std::string decodeQuotedPrintable(std::string_view s);

}  // namespace kestiva::imap
