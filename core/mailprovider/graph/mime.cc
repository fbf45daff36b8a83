// Outgoing MIME rewriting; see mime.h.
#include "core/mailprovider/graph/mime.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <mutex>

#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/imap/mime.h"
#include "core/mailheader/address.h"
#include "core/mailheader/decode.h"
#include "core/mailprovider/graph/convert.h"

namespace kestiva::mailprovider::graph {

namespace {

// Parts nested deeper than this are kept as they are: hostile nesting
// costs no stack.
constexpr int kMaxDepth = 32;

// Functions here that use GMime call this first, so no caller has to initialise the library.
// call_once keeps that correct when several threads arrive together.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// params holds just "boundary" and "name", the two parameters this code reads. Another one must be
// added to the loop in ParseType first.
struct MediaType {
  std::string type;  // "multipart/mixed", lower case; "" when absent or unreadable
  std::map<std::string, std::string> params;
};

MediaType ParseType(std::string_view value) {
  MediaType mt;
  if (TrimSpace(value).empty()) return mt;
  InitGMime();
  // GMime reads up to a terminating NUL, which a string_view does not promise, so the value is
  // copied.
  std::string v(value);
  GMimeContentType* ct = g_mime_content_type_parse(nullptr, v.c_str());
  if (!ct) return mt;
  const char* type = g_mime_content_type_get_media_type(ct);
  const char* sub = g_mime_content_type_get_media_subtype(ct);
  // Lower case lets callers compare with literals such as "multipart/mixed". If either half is
  // missing, the type stays empty and the part is treated as having no known type.
  if (type && sub && *type && *sub) mt.type = ToLowerASCII(std::string(type) + "/" + sub);
  for (const char* name : {"boundary", "name"}) {
    if (const char* p = g_mime_content_type_get_parameter(ct, name)) mt.params[name] = p;
  }
  // The strings read above belong to ct and die with it, so they had to be copied into mt before
  // this.
  g_object_unref(ct);
  return mt;
}

struct Disposition {
  std::string type;  // lower case; "" when absent
  std::string filename;
};

// An absent or blank field gives an empty type, which callers treat as "not an attachment". The
// filename is returned as GMime gives it; decodeAttachmentPart decodes encoded words later.
Disposition ParseDisposition(std::string_view value) {
  Disposition d;
  if (TrimSpace(value).empty()) return d;
  InitGMime();
  std::string v(value);
  GMimeContentDisposition* cd = g_mime_content_disposition_parse(nullptr, v.c_str());
  if (!cd) return d;
  if (const char* t = g_mime_content_disposition_get_disposition(cd)) d.type = ToLowerASCII(t);
  if (const char* f = g_mime_content_disposition_get_parameter(cd, "filename")) d.filename = f;
  g_object_unref(cd);
  return d;
}

// Fields that differ just in letter case end up under one name, with repeated values in their
// original order. The order between different names is not recorded, which is why WriteKept
// chooses its own.
MIMEHeader ToHeader(const imap::HeaderFields& fields) {
  MIMEHeader h;
  for (const auto& [k, v] : fields) h[CanonicalFieldName(k)].push_back(v);
  return h;
}

// bytes is a view into the message, not a copy, so the message text must outlive the part.
struct RawPart {
  MIMEHeader header;
  std::string_view bytes;  // after the part's header block, untouched
};

// The parts of a multipart body between its delimiter lines. The preamble
// and epilogue are dropped; a body whose closing delimiter is missing ends
// its last part at the end of the data.
Result<std::vector<RawPart>> ReadParts(std::string_view data, std::string_view boundary) {
  std::vector<RawPart> parts;
  const std::string dash = "--" + std::string(boundary);
  // Expects the line without its line feed. With boundary "b1", "--b1" and "--b1  " separate parts
  // and "--b1--" closes the body, while "--b10" is ordinary content because "0" is left over. This
  // matters when one boundary is a prefix of a nested one.
  auto delimiter = [&](std::string_view line, bool* final) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, dash.size()) != dash) return false;
    std::string_view rest = line.substr(dash.size());
    *final = rest.substr(0, 2) == "--";
    if (*final) rest.remove_prefix(2);
    return TrimSpace(rest).empty();
  };
  // A part whose header block can't be parsed fails the whole read, so a damaged part is not
  // dropped silently.
  auto take = [&](size_t start, size_t end) -> Error {
    std::string_view part = data.substr(start, end - start);
    std::string_view body;
    auto hdr = imap::ParseHeaderBlock(part, &body);
    if (!hdr) return Wrap("read MIME part", hdr.error());
    parts.push_back({ToHeader(*hdr), body});
    return {};
  };
  size_t pos = 0, part_start = 0;
  bool in_part = false;
  while (pos <= data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view line = data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    bool final = false;
    if (delimiter(line, &final)) {
      if (in_part) {
        // The line break before a delimiter belongs to the delimiter, so "abc\r\n--b1" yields
        // "abc". The checks against part_start keep end from moving before the start when two
        // delimiters follow each other directly.
        size_t end = pos;
        if (end > part_start && data[end - 1] == '\n') --end;
        if (end > part_start && data[end - 1] == '\r') --end;
        if (Error err = take(part_start, end)) return Fail(err);
      }
      if (final) return parts;
      in_part = true;
      // A delimiter on the last line without a line break leaves an empty remainder, which the
      // check after the loop skips.
      part_start = nl == std::string_view::npos ? data.size() : nl + 1;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Reached when no closing delimiter was found. A final line break is kept here, since no
  // delimiter follows to claim it.
  if (in_part && part_start < data.size()) {
    if (Error err = take(part_start, data.size())) return Fail(err);
  }
  return parts;
}

// Writes one part with its opening delimiter. The content is passed apart from p so that a nested
// multipart can keep its header while its body is replaced by a rebuilt one.
void WriteKept(std::string& out, std::string_view boundary, const RawPart& p, std::string_view bytes) {
  out += "--";
  out += boundary;
  out += "\r\n";
  std::vector<std::string> names;
  for (const auto& [k, v] : p.header) names.push_back(k);
  // Content-Type goes first and the rest alphabetically, so the output does not depend on the
  // input order. Comparing Content-Type with itself must give false, as the sort requires a strict
  // ordering.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    if (a == "Content-Type" || b == "Content-Type") return a == "Content-Type" && b != "Content-Type";
    return a < b;
  });
  for (const auto& n : names) {
    for (const auto& v : p.header.at(n)) {
      out += n;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  out += "\r\n";
  out += bytes;
  // Puts back the line break that ReadParts cut off as part of the next delimiter, so the content
  // itself neither grows nor shrinks.
  out += "\r\n";
}

// A delimiter has to begin a line. The line break at the end of WriteKept provides that when a
// part comes before.
void CloseBody(std::string& out, std::string_view boundary) {
  out += "--";
  out += boundary;
  out += "--\r\n";
}

// body is the rebuilt multipart body including its closing delimiter; parts are the pieces taken
// out, in document order.
struct Lifted {
  std::string body;
  std::vector<mimeAttachment> parts;
};

// Takes out inline parts at this level and in nested multiparts, and rewrites what stays. In a
// mixed body holding a related part (HTML plus an image with a Content-Id) and a PDF, the image is
// lifted and the HTML and PDF stay. related describes the container whose body is passed, not the
// parts in it.
Result<Lifted> liftFromMultipart(std::string_view body, std::string_view boundary, bool related, int depth) {
  auto parts = ReadParts(body, boundary);
  if (!parts) return Fail(parts.error());
  Lifted out;
  for (size_t i = 0; i < parts->size(); ++i) {
    const RawPart& p = (*parts)[i];
    MediaType mt = ParseType(FirstValue(p.header, "Content-Type"));
    std::string b = mt.params.count("boundary") ? mt.params["boundary"] : "";
    if (mt.type.rfind("multipart/", 0) == 0 && !b.empty() && depth < kMaxDepth) {
      auto inner = liftFromMultipart(p.bytes, b, mt.type == "multipart/related", depth + 1);
      if (!inner) return Fail(inner.error());
      // A nested body is replaced only if something was lifted from it. Otherwise its original
      // bytes are written, which also keeps its preamble and epilogue.
      if (!inner->parts.empty()) {
        for (auto& a : inner->parts) out.parts.push_back(std::move(a));
        WriteKept(out.body, boundary, p, inner->body);
      } else {
        WriteKept(out.body, boundary, p, p.bytes);
      }
      continue;
    }
    // The first part of multipart/related is by default the root document that refers to the
    // others, so it stays. A part without a Content-Id can't be referred to by "cid:" and stays
    // too.
    if (related && i > 0 && !stripAngles(FirstValue(p.header, "Content-Id")).empty()) {
      Disposition d = ParseDisposition(FirstValue(p.header, "Content-Disposition"));
      // An explicit attachment is not inline content, even with a Content-Id, so it falls through
      // and is kept.
      if (d.type != "attachment") {
        auto a = decodeAttachmentPart(p.header, d.filename, p.bytes);
        if (!a) return Fail(a.error());
        a->Inline = true;
        out.parts.push_back(std::move(*a));
        continue;
      }
    }
    WriteKept(out.body, boundary, p, p.bytes);
  }
  CloseBody(out.body, boundary);
  return out;
}

}  // namespace

// Header maps are keyed by this spelling, so literal lookups must use it too: "content-ID" becomes
// "Content-Id" and "MIME-Version" becomes "Mime-Version".
std::string CanonicalFieldName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Does not canonicalise the name itself. A missing field and an empty one both give "", and of
// repeated fields the first counts.
std::string FirstValue(const MIMEHeader& h, const std::string& canonical_name) {
  auto it = h.find(canonical_name);
  return it == h.end() || it->second.empty() ? "" : it->second.front();
}

// Returns where the header's closing line breaks start and how long they are, so the body begins
// at their sum. "A: 1\r\n\r\nx" gives {4, 4} and a body at 8; bare line feeds give length 2.
// Without a blank line the position is -1, which callers must check before using it as an offset.
std::pair<long, int> headerEnd(std::string_view raw) {
  if (size_t p = raw.find("\r\n\r\n"); p != std::string_view::npos) return {static_cast<long>(p), 4};
  if (size_t p = raw.find("\n\n"); p != std::string_view::npos) return {static_cast<long>(p), 2};
  return {-1, 0};
}

Result<MIMEHeader> readHeader(std::string_view raw, std::string_view* body_out) {
  std::string_view body;
  auto fields = imap::ParseHeaderBlock(raw, &body);
  // Set before the error check, so the caller's view is assigned on failure as well.
  if (body_out) *body_out = body;
  if (!fields) return Fail(fields.error());
  return ToHeader(*fields);
}

// Adds the field as the last one in the header block. Text without a blank line after its header
// comes back unchanged.
std::string insertHeader(std::string_view raw, std::string_view name, std::string_view value) {
  auto [pos, len] = headerEnd(raw);
  if (pos < 0) return std::string(raw);
  // Takes in one character of the separator, so that a header with a single field still shows its
  // line ending. For "A: 1\n\nx" the head is "A: 1\n" and a bare line feed is chosen; with CRLF it
  // ends in "\r" and the default stands.
  std::string_view head = raw.substr(0, static_cast<size_t>(pos) + 1);
  std::string eol = "\r\n";
  if (head.find("\r\n") == std::string_view::npos && head.find('\n') != std::string_view::npos) eol = "\n";
  std::string out;
  out.reserve(raw.size() + name.size() + value.size() + 4);
  out.append(raw.substr(0, static_cast<size_t>(pos)));
  out += eol;
  out += name;
  out += ": ";
  out += value;
  // The rest starts with the old separator, whose first line break now ends the new field and
  // whose second forms the blank line.
  out.append(raw.substr(static_cast<size_t>(pos)));
  return out;
}

// Looks at the top level of a multipart/mixed message; attachments inside nested parts stay there.
// If any part fails to parse or decode, the call fails instead of returning a message with pieces
// missing.
Result<Rewritten> splitAttachments(const std::string& raw) {
  auto h = readHeader(raw);
  if (!h) return Fail(Wrap("parse message header", h.error()));
  MediaType mt = ParseType(FirstValue(*h, "Content-Type"));
  Rewritten out;
  auto [pos, len] = headerEnd(raw);
  if (mt.type != "multipart/mixed" || !mt.params.count("boundary") || pos < 0) {
    out.raw = raw;
    return out;
  }
  const std::string& boundary = mt.params["boundary"];
  std::string_view body = std::string_view(raw).substr(static_cast<size_t>(pos) + len);
  auto parts = ReadParts(body, boundary);
  if (!parts) return Fail(parts.error());
  std::string rebuilt;
  for (const auto& p : *parts) {
    Disposition d = ParseDisposition(FirstValue(p.header, "Content-Disposition"));
    if (d.type == "attachment") {
      auto a = decodeAttachmentPart(p.header, d.filename, p.bytes);
      if (!a) return Fail(a.error());
      out.parts.push_back(std::move(*a));
      continue;
    }
    WriteKept(rebuilt, boundary, p, p.bytes);
  }
  // With nothing taken out, the original text is returned instead of the rebuilt one, which would
  // have reordered part headers and lost the preamble.
  if (out.parts.empty()) {
    out.raw = raw;
    return out;
  }
  CloseBody(rebuilt, boundary);
  out.raw.reserve(static_cast<size_t>(pos) + len + rebuilt.size());
  // The header block is copied byte for byte with its blank line. Its Content-Type still names the
  // boundary that the rebuilt body uses.
  out.raw.append(raw, 0, static_cast<size_t>(pos) + len);
  out.raw += rebuilt;
  return out;
}

// Unlike splitAttachments, this accepts any multipart type at the top and searches nested levels,
// because related parts often sit inside mixed or alternative ones.
Result<Rewritten> liftInlineParts(const std::string& raw) {
  auto h = readHeader(raw);
  if (!h) return Fail(Wrap("parse message header", h.error()));
  MediaType mt = ParseType(FirstValue(*h, "Content-Type"));
  Rewritten out;
  auto [pos, len] = headerEnd(raw);
  if (mt.type.rfind("multipart/", 0) != 0 || !mt.params.count("boundary") || pos < 0) {
    out.raw = raw;
    return out;
  }
  std::string_view body = std::string_view(raw).substr(static_cast<size_t>(pos) + len);
  auto lifted = liftFromMultipart(body, mt.params["boundary"], mt.type == "multipart/related", 0);
  if (!lifted) return Fail(lifted.error());
  if (lifted->parts.empty()) {
    out.raw = raw;
    return out;
  }
  out.raw.append(raw, 0, static_cast<size_t>(pos) + len);
  out.raw += lifted->body;
  out.parts = std::move(lifted->parts);
  return out;
}

// The name comes from the disposition, then from the "name" parameter of Content-Type, then falls
// back to "attachment". Encoded words are decoded before the blank check, so a name that decodes
// to spaces gets the fallback as well.
Result<mimeAttachment> decodeAttachmentPart(const MIMEHeader& fields, std::string_view disposition_filename,
                                            std::string_view bytes) {
  MediaType mt = ParseType(FirstValue(fields, "Content-Type"));
  std::string name(disposition_filename);
  if (name.empty() && mt.params.count("name")) name = mt.params["name"];
  name = DecodeWords(name);
  if (TrimSpace(name).empty()) name = "attachment";
  mimeAttachment a;
  a.Name = name;
  std::string enc = ToLowerASCII(TrimSpace(FirstValue(fields, "Content-Transfer-Encoding")));
  if (enc == "base64") {
    // Decoded in slices, so that a large part never has a second, cleaned
    // copy of its text in memory next to its bytes.
    constexpr size_t kSlice = 64 * 1024;
    std::string slice;
    slice.reserve(kSlice + 4);
    a.Data.reserve(bytes.size() / 4 * 3);
    auto flush = [&](bool last) -> Error {
      // Base64 turns four characters into three bytes, so a slice may be cut only at a multiple of
      // four. Any remainder stays in slice for the next round; the last call takes whatever is
      // left.
      size_t n = last ? slice.size() : slice.size() / 4 * 4;
      auto d = encryption::Base64Decode(std::string_view(slice).substr(0, n));
      if (!d) return Wrap("decode attachment " + Quote(name), d.error());
      a.Data += *d;
      slice.erase(0, n);
      return {};
    };
    for (char c : bytes) {
      // Line breaks and blanks are skipped before counting, so they can't shift the groups of
      // four.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      slice.push_back(c);
      if (slice.size() >= kSlice) {
        if (Error err = flush(false)) return Fail(err);
      }
    }
    if (Error err = flush(true)) return Fail(err);
  } else if (enc == "quoted-printable") {
    a.Data = DecodeQP(bytes);
  } else {
    // Any other encoding, including a missing or unknown one, leaves the bytes as they are.
    a.Data = std::string(bytes);
  }
  a.ContentID = stripAngles(FirstValue(fields, "Content-Id"));
  a.ContentType = mt.type.empty() ? "application/octet-stream" : mt.type;
  return a;
}

std::string DecodeWords(std::string_view value) {
  // Text without an encoded-word marker is returned exactly as given, without a pass through the
  // decoder.
  if (value.find("=?") == std::string_view::npos) return std::string(value);
  return mailheader::DecodeHeader(value);
}

// Lenient decoder: "a=3Db=\r\nc" becomes "a=bc", and input that is not valid quoted-printable is
// kept, not rejected.
std::string DecodeQP(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '=') {
      out.push_back(c);
      continue;
    }
    // A soft line break joins lines.
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
      i += 2;
      continue;
    }
    int hi = i + 1 < bytes.size() ? HexDigitValue(bytes[i + 1]) : -1;
    int lo = i + 2 < bytes.size() ? HexDigitValue(bytes[i + 2]) : -1;
    // Just the "=" is written here; the characters after it go through the loop normally, so "=ZZ"
    // comes out unchanged. An escape cut off by the end of the data takes the same path.
    if (hi < 0 || lo < 0) {
      out.push_back(c);
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// One mailbox without "@" rejects the whole list, so a caller gets either a full set of addresses
// or nullopt. Groups are replaced by their members, which come after the direct addresses: "a@x,
// G: b@x;, c@x" gives a@x, c@x, b@x.
std::optional<std::vector<std::string>> ParseAddressList(std::string_view value) {
  InitGMime();
  std::string v(value);
  InternetAddressList* list = internet_address_list_parse(nullptr, v.c_str());
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  bool ok = true;
  // A work list instead of recursion, so nested groups do not deepen the stack. It grows during
  // the loop, hence the access by index.
  std::vector<InternetAddressList*> todo{list};
  for (size_t k = 0; k < todo.size() && ok; ++k) {
    int n = internet_address_list_length(todo[k]);
    for (int i = 0; i < n; ++i) {
      InternetAddress* ia = internet_address_list_get_address(todo[k], i);
      if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
        if (!addr || std::string_view(addr).find('@') == std::string_view::npos) {
          ok = false;
          break;
        }
        out.emplace_back(addr);
      } else if (INTERNET_ADDRESS_IS_GROUP(ia)) {
        todo.push_back(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)));
      }
    }
  }
  // Releases the group member lists too, as they belong to their groups; they must not be released
  // separately. The addresses in out are copies.
  g_object_unref(list);
  if (!ok) return std::nullopt;
  return out;
}

// Returns the addresses in lower case for comparing, not for display. Of a repeated field, the
// first value is read.
std::set<std::string> headerAddresses(const MIMEHeader& fields, const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& n : names) {
    std::string v = FirstValue(fields, CanonicalFieldName(n));
    if (TrimSpace(v).empty()) continue;
    // The separator split finds every piece with "@". GMime is lenient and
    // may read a broken list as a shorter one; when it misses a piece the
    // split saw, the pieces count as visible too, so that an address shown
    // in the field never becomes a blind copy.
    std::set<std::string> pieces;
    std::string piece;
    auto flush = [&] {
      if (piece.find('@') != std::string::npos) pieces.insert(ToLowerASCII(piece));
      piece.clear();
    };
    for (char c : v) {
      if (c == ',' || c == ';' || c == '<' || c == '>' || c == ' ' || c == '"') {
        flush();
      } else {
        piece.push_back(c);
      }
    }
    flush();
    std::set<std::string> parsed;
    auto list = ParseAddressList(v);
    if (list) {
      for (const auto& a : *list) parsed.insert(ToLowerASCII(TrimSpace(a)));
    }
    // A field with no "@" piece counts as complete once it parses, since there is nothing the
    // parser could have missed.
    bool complete = list.has_value() && std::all_of(pieces.begin(), pieces.end(),
                                                    [&](const std::string& p) { return parsed.count(p) > 0; });
    out.insert(parsed.begin(), parsed.end());
    if (!complete) out.insert(pieces.begin(), pieces.end());
  }
  return out;
}

std::vector<std::string> bccRecipients(const MIMEHeader& fields, const std::vector<std::string>& recipients) {
  std::set<std::string> visible = headerAddresses(fields, {"To", "Cc"});
  std::set<std::string> taken;
  std::vector<std::string> out;
  for (const auto& r : recipients) {
    std::string addr(TrimSpace(r));
    if (auto mb = mailheader::ParseMailbox(addr)) addr = mb->address;
    std::string key = ToLowerASCII(addr);
    if (key.empty() || visible.count(key) || !taken.insert(key).second) continue;
    out.push_back(addr);
  }
  return out;
}

}  // namespace kestiva::mailprovider::graph
