/*
 * Turns a parsed FETCH response into a FetchItem, and a FetchItem into the FetchedMessage record
 * that callers see. ParseFetchItem walks the response's name/value pairs and files body bytes in a
 * map under normalised section keys, which HasFlag and Section then look up. buildFetchedMessage
 * reads only that record, decoding and cleaning header text on the way. PeekFetch answers a cheap
 * question about a response without building a record, and extractBulkHeaders works separately on
 * raw header bytes.
 */
#include "core/imap/fetch_item.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/imap/internal.h"
#include "core/mailheader/decode.h"
#include "core/mailheader/message_id.h"

namespace kestiva::imap {
namespace {

// Stands for every shape error ParseFetchItem finds itself; a bad envelope or body structure
// returns the error of its own parser instead.
const Error kBadFetch = Error::New("imap: malformed FETCH response");

// Changes ASCII letters only, whatever the locale: 'b' (98) becomes 'B' (66), and bytes of 128 and
// above pass through.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

// "BODY[HEADER.FIELDS (A B)]<0>" -> "HEADER.FIELDS (A B)".
std::string SectionKey(std::string_view item) {
  // Searching for the bracket from the right drops a partial-fetch suffix such as "<0>", so a
  // partial and a full fetch of one section share a key.
  size_t open = item.find('['), close = item.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
  return Upper(item.substr(open + 1, close - open - 1));
}

// Either half missing gives "", so half an address such as "user@" never comes out.
std::string AddrSpec(const Address& a) {
  if (a.mailbox.empty() || a.host.empty()) return "";
  return a.mailbox + "@" + a.host;
}

std::string FormatEntry(const Address& a) {
  std::string entry =
      a.name.empty() ? AddrSpec(a) : mailheader::FormatAddress(mailheader::DecodeHeader(a.name), AddrSpec(a));
  // Cleaning comes after decoding because an encoded name can hold control characters that show up
  // only once it is decoded.
  return mailheader::CleanHeaderText(entry, mailheader::kMaxAddressTextBytes);
}

}  // namespace

bool FetchItem::HasFlag(std::string_view flag) const {
  for (const auto& f : flags) {
    if (EqualFoldASCII(f, flag)) return true;
  }
  return false;
}

// Keys are visited in map order, so "" returns the lowest key, and "1" also matches "1.2" or "10".
const std::string* FetchItem::Section(std::string_view prefix) const {
  for (const auto& [k, v] : sections) {
    if (k.rfind(prefix, 0) == 0) return &v;
  }
  return nullptr;
}

Result<FetchItem> ParseFetchItem(const Response& r) {
  // The std::move selects the rvalue overload; without it this function would call itself forever.
  // The copy leaves the caller's response intact.
  Response copy = r;
  return ParseFetchItem(std::move(copy));
}

bool PeekFetch(const Response& r, std::string_view item, uint32_t* uid) {
  *uid = 0;
  if (!(r.has_number && r.name == "FETCH") || r.args.empty() || r.args[0].type != ArgType::kList) return false;
  const auto& l = r.args[0].list;
  bool found = false;
  // The loop runs on after a match, because UID may come later in the list. An odd trailing
  // element is ignored here, while ParseFetchItem rejects the whole response.
  for (size_t i = 0; i + 1 < l.size(); i += 2) {
    const std::string& name = l[i].value;
    if (EqualFoldASCII(name, "UID")) ParseNumber32(l[i + 1].value, uid);
    // A prefix test, so "BODY[1.2]" finds "BODY[1.2]<0>", and plain "BODY" would also find
    // "BODYSTRUCTURE".
    if (!found && name.size() >= item.size() && EqualFoldASCII(std::string_view(name).substr(0, item.size()), item)) {
      found = true;
    }
  }
  return found;
}

Result<FetchItem> ParseFetchItem(Response&& r) {
  FetchItem it;
  // Neither the response name nor the presence of a number is checked here, so callers must first
  // make sure that this is a FETCH response.
  it.seq = r.number;
  // The even length checked here is what makes reading l[i + 1] in the loop valid.
  if (r.args.empty() || r.args[0].type != ArgType::kList || r.args[0].list.size() % 2 != 0) return Fail(kBadFetch);
  auto& l = r.args[0].list;
  for (size_t i = 0; i < l.size(); i += 2) {
    if (l[i].type != ArgType::kAtom) return Fail(kBadFetch);
    std::string name = Upper(l[i].value);
    Arg& v = l[i + 1];
    if (name == "UID") {
      if (!ParseNumber32(v.value, &it.uid)) return Fail(kBadFetch);
    } else if (name == "FLAGS") {
      if (v.type != ArgType::kList) return Fail(kBadFetch);
      // Tells a message with no flags, "FLAGS ()", from a response that did not carry FLAGS at
      // all.
      it.has_flags = true;
      for (const Arg& f : v.list) it.flags.push_back(f.value);
    } else if (name == "INTERNALDATE") {
      it.internal_date = v.value;
    } else if (name == "MODSEQ") {
      // The server sends this value in parentheses, as in "MODSEQ (620)", so the number is the
      // first list element.
      if (v.type != ArgType::kList || v.list.empty() || !ParseNumber(v.list[0].value, &it.modseq)) {
        return Fail(kBadFetch);
      }
    } else if (name == "ENVELOPE") {
      auto env = ParseEnvelope(v);
      if (!env) return Fail(env.error());
      it.envelope = std::move(*env);
    } else if (name == "BODYSTRUCTURE" || name == "BODY") {
      // BODY without a bracket is the short form of BODYSTRUCTURE; the comparison is exact, so
      // "BODY[...]" falls through to the next branch.
      auto bs = ParseBodyStructure(v);
      if (!bs) return Fail(bs.error());
      it.body_structure = std::move(*bs);
    } else if (name.rfind("BODY[", 0) == 0 || name.rfind("BINARY[", 0) == 0) {
      if (v.type == ArgType::kList) return Fail(kBadFetch);
      // Moves the bytes out of the response, which must not be read for them afterwards. If a
      // section is repeated, the last one wins.
      it.sections[SectionKey(name)] = std::move(v.value);
    } else if (name == "RFC822") {
      // The RFC822 items use the same keys as BODY[], BODY[TEXT] and BODY[HEADER], so readers need
      // not know which form was fetched.
      it.sections[""] = std::move(v.value);
    } else if (name == "RFC822.TEXT") {
      it.sections["TEXT"] = std::move(v.value);
    } else if (name == "RFC822.HEADER") {
      it.sections["HEADER"] = std::move(v.value);
    }
  }
  // Unknown item names were skipped together with their values, so extra data from a server does
  // not fail the parse.
  return it;
}

// Items that were not fetched leave their fields at the defaults, so a FETCH without ENVELOPE
// still gives a usable record with UID and flags.
FetchedMessage buildFetchedMessage(const FetchItem& item) {
  FetchedMessage m;
  m.UID = item.uid;
  m.IsSeen = item.HasFlag("\\Seen");
  m.IsDraft = item.HasFlag("\\Draft");
  m.IsFlagged = item.HasFlag("\\Flagged");
  m.IsAnswered = item.HasFlag("\\Answered");
  if (!item.internal_date.empty()) m.InternalDate = InternalDateToRFC3339(item.internal_date).value_or("");
  if (item.envelope) {
    const Envelope& e = *item.envelope;
    std::string id(mailheader::StripAngles(e.message_id));
    if (!id.empty()) m.MessageID = id;
    // Header texts are stored as the user reads them, without control
    // characters and within a sane length, whatever the sender wrote.
    m.Subject = mailheader::CleanHeaderText(mailheader::DecodeHeader(e.subject), mailheader::kMaxSubjectBytes);
    // Only the first From address is kept, even when the header lists several.
    if (!e.from.empty()) {
      m.FromName =
          mailheader::CleanHeaderText(mailheader::DecodeHeader(e.from[0].name), mailheader::kMaxAddressTextBytes);
      m.FromEmail = mailheader::CleanHeaderText(AddrSpec(e.from[0]), mailheader::kMaxAddressTextBytes);
    }
    for (const auto& a : e.to) m.To.push_back(FormatEntry(a));
    for (const auto& a : e.cc) m.Cc.push_back(FormatEntry(a));
    if (!e.date.empty()) m.Date = DateHeaderToRFC3339(e.date);
    // The first non-blank entry of In-Reply-To.
    std::string_view irt = e.in_reply_to;
    size_t i = 0;
    while (i < irt.size()) {
      while (i < irt.size() && (irt[i] == ' ' || irt[i] == '\t' || irt[i] == '\r' || irt[i] == '\n')) i++;
      size_t j = i;
      while (j < irt.size() && irt[j] != ' ' && irt[j] != '\t' && irt[j] != '\r' && irt[j] != '\n') j++;
      // False only when blanks run to the end of the value; i has then reached irt.size(), which
      // also ends the outer loop.
      if (j > i) {
        m.InReplyTo = mailheader::StripAngles(irt.substr(i, j - i));
        break;
      }
    }
  }
  if (item.body_structure) {
    m.Attachments = extractAttachments(&*item.body_structure);
    // Only entries that pass IsFileAttachment count, so this can be false while Attachments is not
    // empty.
    m.HasAttachments = std::any_of(m.Attachments->begin(), m.Attachments->end(), mailheader::IsFileAttachment);
  }
  return m;
}

// Missing headers come back as empty values, and so does a block that does not parse; the caller
// gets no error.
BulkHeaders extractBulkHeaders(std::string_view section) {
  BulkHeaders out;
  if (section.empty()) return out;
  std::string block(section);
  // Supplies the blank line that ends a header block when the section came without one. The size
  // test keeps size() - 4 from wrapping below zero.
  if (block.size() < 4 || block.compare(block.size() - 4, 4, "\r\n\r\n") != 0) block += "\r\n\r\n";
  std::string_view body;
  auto h = ParseHeaderBlock(block, &body);
  if (!h) return out;
  if (auto refs = HeaderValue(*h, "References")) {
    std::string_view rest = TrimSpace(*refs);
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\r' || rest[i] == '\n')) i++;
      size_t j = i;
      while (j < rest.size() && rest[j] != ' ' && rest[j] != '\t' && rest[j] != '\r' && rest[j] != '\n') j++;
      std::string_view piece = mailheader::StripAngles(rest.substr(i, j - i));
      // A bare "<>" strips to nothing and is dropped; the other ids keep their header order.
      if (!piece.empty()) out.References.emplace_back(piece);
      i = j;
    }
  }
  out.ListUnsubscribe = std::string(TrimSpace(HeaderValue(*h, "List-Unsubscribe").value_or("")));
  out.ListUnsubscribePost = std::string(TrimSpace(HeaderValue(*h, "List-Unsubscribe-Post").value_or("")));
  out.Precedence = std::string(TrimSpace(HeaderValue(*h, "Precedence").value_or("")));
  return out;
}

}  // namespace kestiva::imap
