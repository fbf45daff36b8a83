// Reading Gmail's message resource and the message texts the provider
// handles itself.
#include "core/mailprovider/gmailapi/convert.h"

#include <algorithm>
#include <chrono>

#include "core/base/text.h"
#include "core/html/entities.h"
#include "core/imap/envelope.h"
#include "core/imap/mime.h"
#include "core/mailheader/decode.h"
#include "core/mailheader/message_id.h"
#include "core/mailheader/params.h"
#include "core/mailprovider/gmailapi/ids.h"

namespace kestiva::mailprovider::gmailapi {

namespace {

bool HasLabel(const Message& m, std::string_view label) {
  for (const auto& l : m.labelIds) {
    if (l == label) return true;
  }
  return false;
}

// Lists the part itself before its children, so the result follows the order of the tree. A file
// name or an attachment id is enough to be listed; a container with neither is still searched.
void WalkAttachments(const MessagePart& p, std::vector<AttachmentInfo>& out) {
  if (!p.filename.empty() || !p.body.attachmentId.empty()) {
    AttachmentInfo a;
    a.Filename = mailheader::CleanFilename(p.filename);
    a.MimeType = p.mimeType;
    a.Size = p.body.size;
    // PartNum carries Gmail's attachment id, not a MIME part number; FetchAttachment hands it back
    // to the API.
    a.PartNum = p.body.attachmentId;
    a.ContentID = stripAngles(HeaderOf(p, "Content-ID"));
    // An invitation's iCalendar alternative is the message's own, not a
    // file, as the IMAP listing has it.
    a.Inline = a.Filename.empty() && a.ContentID.empty() && mailheader::IsCalendarMediaType(p.mimeType) &&
               !mailheader::IsAttachmentDisposition(HeaderOf(p, "Content-Disposition"));
    out.push_back(std::move(a));
  }
  for (const auto& c : p.parts) WalkAttachments(c, out);
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict URL-safe base64; `padded` says whether "=" padding is required
// (and allowed).
Result<std::string> DecodeURL(std::string_view s, bool padded) {
  size_t n = s.size();
  if (padded) {
    if (n % 4 != 0) return Fail(Errorf("illegal base64 data at input byte %zu", n - n % 4));
    size_t pad = 0;
    while (pad < 2 && n > 0 && s[n - 1 - pad] == '=') ++pad;
    // At most two "=" are removed. In "A===" the third stays in the data and is refused at offset
    // 1.
    n -= pad;
  } else if (n % 4 == 1) {
    // A single character left over holds 6 bits, too few for a byte, so no valid text has this
    // length.
    return Fail(Errorf("illegal base64 data at input byte %zu", n - 1));
  }
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = B64Value(s[i]);
    if (v < 0) return Fail(Errorf("illegal base64 data at input byte %zu", i));
    // acc is never cleared: old bits shift out at the top, and at most 12 of the low bits are
    // still wanted at any time.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

bool IsControlOrBlank(unsigned char c) { return c <= 0x20 || c == 0x7F; }

}  // namespace

// These are exactly the top-level headers convertMessage reads. A metadata request that leaves one
// out gives a message with that field empty, so the two must change together.
const std::vector<std::string>& MetadataHeaders() {
  static const std::vector<std::string> h = {
      "From",       "To",          "Cc",         "Subject",          "Date",
      "Message-ID", "In-Reply-To", "References", "List-Unsubscribe", "List-Unsubscribe-Post",
      "Precedence"};
  return h;
}

// The first header of that name wins, whatever its case; a missing one and an empty one both give
// "".
std::string HeaderOf(const MessagePart& part, std::string_view name) {
  for (const auto& h : part.headers) {
    if (EqualFoldASCII(h.name, name)) return h.value;
  }
  return "";
}

// Upper case at the start and after each hyphen, lower case elsewhere: "message-id" becomes
// "Message-Id", not "Message-ID".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string stripAngles(std::string_view s) {
  return std::string(mailheader::StripAngles(s, mailheader::Brackets::kOnePairTrimmed));
}

// Cuts at white space, which includes the line ends of a folded header, and drops ids that are
// empty without their brackets.
std::vector<std::string> parseReferences(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !ws(s[i])) ++i;
    if (i > start) {
      std::string id = stripAngles(s.substr(start, i - start));
      if (!id.empty()) out.push_back(std::move(id));
    }
  }
  return out;
}

// All or nothing: an unclosed quote, comment or angle bracket, or one piece that is no mailbox,
// gives nullopt. Blank input gives an empty list.
std::optional<std::vector<mailheader::Mailbox>> ParseAddressList(std::string_view s) {
  // Split at top-level commas (and group delimiters), then read each piece
  // as one mailbox.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  bool quoted = false;
  int comment = 0, angle = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the quoted string.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (comment > 0) {
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++comment;
      } else if (c == ')') {
        --comment;
      }
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        break;
      case '(':
        ++comment;
        break;
      case '<':
        ++angle;
        break;
      case '>':
        if (angle > 0) --angle;
        break;
      case ':':
        // "Group name: a@b, c@d;" — the group's name is not an address.
        if (angle == 0) start = i + 1;
        break;
      case ',':
      case ';':
        if (angle == 0) {
          pieces.push_back(s.substr(start, i - start));
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  if (quoted || comment > 0 || angle > 0) return std::nullopt;
  pieces.push_back(s.substr(start));
  std::vector<mailheader::Mailbox> out;
  for (auto p : pieces) {
    if (TrimSpace(p).empty()) continue;
    auto mb = mailheader::ParseMailbox(p);
    if (!mb) return std::nullopt;
    out.push_back(std::move(*mb));
  }
  return out;
}

// Reads the list strictly first. If that fails, it cuts at every comma and keeps the pieces that
// parse, so one bad entry does not lose the others.
std::vector<std::string> addrList(std::string_view s) {
  std::vector<std::string> out;
  if (TrimSpace(s).empty()) return out;
  if (auto list = ParseAddressList(s)) {
    for (auto& m : *list) out.push_back(std::move(m.address));
    return out;
  }
  size_t start = 0;
  // The bound includes s.size() because start may land there after a trailing comma; the empty
  // piece is then read and the loop ends.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string_view piece = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto mb = mailheader::ParseMailbox(TrimSpace(piece))) out.push_back(std::move(mb->address));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<AttachmentInfo> walkAttachments(const MessagePart* payload) {
  std::vector<AttachmentInfo> out;
  if (payload) WalkAttachments(*payload, out);
  return out;
}

// Goes depth first and fills each text from the first part that decodes to something. A part with
// bad base64 leaves the text empty, so a later part of the same type can still supply it.
void extractBody(const MessagePart* part, std::string& plain, std::string& html) {
  if (!part) return;
  // A part with a file name, or marked as an attachment, is one of the
  // message's files, not its text.
  if (part->filename.empty() && !part->body.data.empty() &&
      !mailheader::IsAttachmentDisposition(HeaderOf(*part, "Content-Disposition"))) {
    // A prefix test, so a type with parameters after it matches too.
    if (StartsWithFold(part->mimeType, "text/plain")) {
      if (plain.empty()) {
        if (auto b = decodeB64(part->body.data)) plain = std::move(*b);
      }
    } else if (StartsWithFold(part->mimeType, "text/html")) {
      if (html.empty()) {
        if (auto b = decodeB64(part->body.data)) html = std::move(*b);
      }
    }
  }
  for (const auto& c : part->parts) extractBody(&c, plain, html);
}

ProviderMessage convertMessage(const Message& m) {
  ProviderMessage pm;
  // An id that cannot be encoded leaves MessageID empty; the rest of the message is still
  // converted.
  if (auto enc = encodeMessageID(m.id)) pm.MessageID = *enc;
  // Static, so that top can refer to it when the message has no payload; each header then reads as
  // empty.
  static const MessagePart kEmpty;
  const MessagePart& top = m.payload ? *m.payload : kEmpty;
  pm.InReplyTo = stripAngles(HeaderOf(top, "In-Reply-To"));
  pm.References = parseReferences(HeaderOf(top, "References"));
  pm.RFCMessageID = stripAngles(HeaderOf(top, "Message-ID"));
  pm.GmailThreadID = m.threadId;
  // Decoding comes first because an encoded word can itself contain line breaks, which are
  // stripped next. The length limit is applied last, to the final text.
  pm.Subject = std::string(CutUTF8(mailheader::StripLineBreaks(mailheader::DecodeHeader(HeaderOf(top, "Subject"))),
                                   mailheader::kMaxSubjectBytes));
  const std::string from = HeaderOf(top, "From");
  if (!from.empty()) {
    if (auto mb = mailheader::ParseMailbox(from)) {
      pm.FromName = std::move(mb->name);
      pm.FromEmail = std::move(mb->address);
    } else {
      // A sender that does not parse is kept as trimmed text, so the message still shows where it
      // came from.
      pm.FromEmail = std::string(TrimSpace(from));
    }
  }
  pm.To = addrList(HeaderOf(top, "To"));
  pm.Cc = addrList(HeaderOf(top, "Cc"));
  if (auto d = imap::DateHeaderToRFC3339(HeaderOf(top, "Date"))) {
    // Parsed and formatted again so that Date has the same form as ReceivedAt. A header that fails
    // either step leaves Date unset.
    if (auto t = ParseRFC3339(*d)) pm.Date = FormatRFC3339(*t);
  }
  if (m.internalDate > 0) pm.ReceivedAt = FormatRFC3339(FromUnixMillis(m.internalDate));
  pm.Preview = html::UnescapeString(m.snippet);
  pm.IsSeen = !HasLabel(m, "UNREAD");
  pm.IsFlagged = HasLabel(m, "STARRED");
  pm.IsAnswered = false;
  pm.IsDraft = HasLabel(m, "DRAFT");
  for (const auto& l : m.labelIds) {
    if (auto f = SystemLabelFolder(l)) pm.Folders.push_back(*f);
    // With position 0, rfind looks only at the start of the string, so this is a prefix test.
    if (l.rfind("Label_", 0) == 0) pm.UserLabelIDs.push_back(l);
  }
  pm.Attachments = walkAttachments(m.payload ? &*m.payload : nullptr);
  // Can be false while Attachments has entries, as only those IsFileAttachment accepts count.
  pm.HasAttachments = std::any_of(pm.Attachments.begin(), pm.Attachments.end(), mailheader::IsFileAttachment);
  pm.ListUnsubscribe = HeaderOf(top, "List-Unsubscribe");
  pm.ListUnsubscribePost = HeaderOf(top, "List-Unsubscribe-Post");
  pm.Precedence = HeaderOf(top, "Precedence");
  return pm;
}

// Accepts text with or without padding: "TWE=" passes the first attempt and "TWE" the second, both
// giving "Ma". If both fail, the error is that of the unpadded attempt.
Result<std::string> decodeB64(std::string_view s) {
  if (s.empty()) return std::string();
  if (auto padded = DecodeURL(s, true)) return padded;
  return DecodeURL(s, false);
}

std::string EncodeB64URL(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended over its
    // neighbours.
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two bytes give three and "=": "M" becomes "TQ=="
  // and "Ma" becomes "TWE=". The output length is therefore a multiple of 4.
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// SendMessage passes no separate recipient list, so a recipient that no To, Cc or Bcc field names
// has to be written into the header. The message is returned unchanged when nobody is left to add,
// or when its header cannot be read or its end cannot be found.
std::string withBccHeader(const std::string& raw, const std::vector<std::string>& recipients) {
  std::string_view body;
  auto fields = imap::ParseHeaderBlock(raw, &body);
  if (!fields) return raw;
  std::vector<std::string> named;
  for (const auto& [name, value] : *fields) {
    if (!EqualFoldASCII(name, "To") && !EqualFoldASCII(name, "Cc") && !EqualFoldASCII(name, "Bcc")) continue;
    if (auto list = ParseAddressList(value)) {
      for (const auto& m : *list) named.push_back(ToLowerASCII(m.address));
    }
  }
  auto is_named = [&](const std::string& lower) {
    for (const auto& n : named) {
      if (n == lower) return true;
    }
    return false;
  };
  std::vector<std::string> held;
  for (const auto& r : recipients) {
    std::string_view t = TrimSpace(r);
    std::string addr;
    if (auto mb = mailheader::ParseMailbox(t)) {
      addr = std::move(mb->address);
    } else {
      addr = std::string(t);
    }
    if (addr.empty()) continue;
    // A recipient is a value, never header syntax: one with a control
    // character could end the field and start another.
    bool clean = true;
    for (unsigned char c : addr) clean = clean && c >= 0x20 && c != 0x7F;
    if (!clean) continue;
    std::string lower = ToLowerASCII(addr);
    if (is_named(lower)) continue;
    // Remembering the address here keeps a recipient given twice, even in different case, from
    // being added twice. The header gets the spelling of the first.
    named.push_back(std::move(lower));
    held.push_back(std::move(addr));
  }
  if (held.empty()) return raw;

  size_t crlf = raw.find("\r\n\r\n");
  size_t lf = raw.find("\n\n");
  size_t pos;
  std::string eol;
  // The earlier blank line ends the header. A blank line of the other kind may also occur in the
  // body, and must not be taken for it.
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
    pos = crlf;
    eol = "\r\n";
  } else if (lf != std::string::npos) {
    pos = lf;
    eol = "\n";
  } else {
    return raw;
  }
  // Lines stay within the 998 octets a header line may have: a long list
  // is folded between addresses.
  std::string field = "Bcc: ";
  size_t line_len = field.size();
  for (size_t i = 0; i < held.size(); ++i) {
    if (i > 0) {
      field += ",";
      ++line_len;
      if (line_len + 1 + held[i].size() > 998) {
        field += eol;
        line_len = 0;
      }
      // This space also marks a folded line as a continuation; without it the address would start
      // a new header field.
      field += " ";
      ++line_len;
    }
    field += held[i];
    line_len += held[i].size();
  }
  std::string out;
  out.reserve(raw.size() + field.size() + eol.size());
  // pos is at the line end of the last header line, so the new field goes after that line, and the
  // copied rest still begins with the blank line.
  out.append(raw, 0, pos);
  out += eol;
  out += field;
  out.append(raw, pos, std::string::npos);
  return out;
}

// Quotes inside a term with blanks are dropped, as they would end the phrase early: John "JD" Doe
// becomes "John JD Doe".
std::string quoteQ(std::string_view term) {
  if (term.find(' ') == std::string_view::npos && term.find('\t') == std::string_view::npos) {
    return std::string(term);
  }
  std::string out = "\"";
  for (char c : term) {
    if (c != '"') out += c;
  }
  out += '"';
  return out;
}

std::string buildGmailQuery(const SearchCriteria& c) {
  // A query in Gmail's own syntax replaces all other criteria and is passed on untouched.
  if (!TrimSpace(c.RawGmail).empty()) return c.RawGmail;
  std::vector<std::string> terms;
  auto add = [&](const char* op, const std::vector<std::string>& values) {
    for (const auto& v : values) terms.push_back(op + quoteQ(v));
  };
  add("from:", c.From);
  add("to:", c.To);
  add("cc:", c.Cc);
  add("bcc:", c.Bcc);
  add("subject:", c.Subject);
  add("", c.Body);
  add("", c.Text);
  auto secs = [](TimePoint t) {
    // floor rounds down for times before 1970 too: -1.5 seconds gives -2, where a plain cast would
    // give -1.
    return std::to_string(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  // A default TimePoint means no limit, so the epoch itself cannot be searched for.
  if (c.Since != TimePoint{}) terms.push_back("after:" + secs(c.Since));
  if (c.Before != TimePoint{}) terms.push_back("before:" + secs(c.Before));
  if (c.Seen) terms.push_back(*c.Seen ? "is:read" : "is:unread");
  if (c.Flagged) terms.push_back(*c.Flagged ? "is:starred" : "-is:starred");
  std::string q;
  for (const auto& t : terms) {
    if (!q.empty()) q += ' ';
    q += t;
  }
  return q;
}

// Refuses an id with a character that could break out of the quoted term or upset the query; the
// caller gets nullopt and has to do without this search.
std::optional<std::string> MessageIDTerm(std::string_view id) {
  if (id.empty()) return std::nullopt;
  for (unsigned char c : id) {
    if (IsControlOrBlank(c) || c == '"' || c == '\\' || c == '(' || c == ')') return std::nullopt;
  }
  return "rfc822msgid:\"" + std::string(id) + "\"";
}

// Brackets and ASCII case do not matter. An empty header value matches nothing, not even an empty
// id.
bool SameMessageID(std::string_view header_value, std::string_view id) {
  std::string got = stripAngles(header_value);
  return !got.empty() && EqualFoldASCII(got, stripAngles(id));
}

}  // namespace kestiva::mailprovider::gmailapi
