#include "core/imap/mime.h"

#include "core/base/text.h"
#include "core/imap/internal.h"
#include "core/imap/parser.h"
#include "core/mailheader/charset.h"
#include "core/mailheader/message_id.h"
#include "core/mailheader/params.h"

namespace kestiva::imap {

std::string formatPartPath(const PartPath& p) {
  std::string out;
  for (size_t i = 0; i < p.size(); i++) {
    if (i > 0) out.push_back('.');
    out += std::to_string(p[i]);
  }
  return out;
}

Result<PartPath> parsePartPath(std::string_view dotted) {
  if (dotted.empty()) return Fail(Error::New("empty part path"));
  PartPath out;
  std::string_view rest = dotted;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    uint32_t n = 0;
    if (!ParseNumber32(piece, &n)) {
      Error num = Errorf("strconv.Atoi: parsing %s: invalid syntax", Quote(piece).c_str());
      return Fail(Error::WithCause("invalid part path " + Quote(dotted) + ": " + num.Message(), num));
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

namespace {

void Walk(const BodyStructure& node, const PartPath& path,
          const std::function<void(const BodyStructure&, const PartPath&)>& fn) {
  fn(node, path);
  if (!node.IsMultipart()) return;
  for (size_t i = 0; i < node.children.size(); i++) {
    PartPath child = path;
    child.push_back(static_cast<uint32_t>(i + 1));
    Walk(node.children[i], child, fn);
  }
}

bool IsAttachmentPart(const BodyStructure& b) { return mailheader::IsAttachmentDisposition(b.disposition); }

}  // namespace

void WalkStructure(const BodyStructure& root,
                   const std::function<void(const BodyStructure&, const PartPath&)>& fn) {
  Walk(root, root.IsMultipart() ? PartPath{} : PartPath{1}, fn);
}

int64_t decodedPartSize(int64_t encoded, std::string_view encoding) {
  if (encoded <= 0 || !EqualFoldASCII(encoding, "base64")) return std::max<int64_t>(encoded, 0);
  // Base64 in mail comes in lines of 76 characters and a CRLF (RFC 2045
  // 6.8): 57 bytes of the file per 78 octets. The last line is shorter and
  // its padding is not counted, so the figure is within two bytes.
  const int64_t lines = (encoded + 77) / 78;
  const int64_t chars = std::max<int64_t>(encoded - 2 * lines, 0);
  return chars / 4 * 3 + (chars % 4 == 0 ? 0 : (chars % 4) * 3 / 4);
}

std::vector<AttachmentInfo> extractAttachments(const BodyStructure* bs) {
  std::vector<AttachmentInfo> out;
  if (bs == nullptr) return out;
  WalkStructure(*bs, [&](const BodyStructure& b, const PartPath& path) {
    if (b.IsMultipart()) return;
    std::string filename = mailheader::PartFilename(b.disposition.empty() ? Params{} : b.disposition_params, b.params);
    std::string cid(mailheader::StripAngles(b.id, mailheader::Brackets::kAll));
    // A part whose type names no subtype ("application-x-gzip; name=...")
    // reaches us without type and parameters; inside a multipart it is an
    // attachment that a broken mailer labelled, not text.
    bool untyped = bs->IsMultipart() && (b.type.empty() || b.subtype.empty());
    // An iCalendar part that is no file (an invitation's alternative beside
    // its text, as calendar servers send them, or a message that is itself
    // one) is listed all the same, marked as the message's own, so that the
    // calendar finds it and fetches it alone.
    bool calendar_body = !untyped && mailheader::IsCalendarMediaType(b.type + "/" + b.subtype);
    bool file = IsAttachmentPart(b) || !filename.empty() || !cid.empty() || untyped;
    if (!file && !calendar_body) return;
    AttachmentInfo a;
    a.Filename = filename;
    a.MimeType = untyped ? "application/octet-stream" : b.type + "/" + b.subtype;
    // The server counts the part as it travels; the user knows the file.
    a.Size = decodedPartSize(static_cast<int64_t>(b.size), b.encoding);
    a.PartNum = formatPartPath(path);
    a.Encoding = ToLowerASCII(b.encoding);
    a.ContentID = cid;
    a.Inline = !file;
    out.push_back(std::move(a));
  });
  return out;
}

std::optional<textPart> findTextPart(const BodyStructure* bs) {
  if (bs == nullptr) return std::nullopt;
  std::optional<textPart> plain, html;
  WalkStructure(*bs, [&](const BodyStructure& b, const PartPath& path) {
    if (b.IsMultipart() || b.type != "text" || IsAttachmentPart(b)) return;
    textPart t;
    t.path = path;
    t.encoding = ToLowerASCII(b.encoding);
    t.charset = ToLowerASCII(b.Param("charset"));
    if (t.charset.empty()) t.charset = "utf-8";
    if (b.subtype == "plain" && !plain) {
      plain = t;
    } else if (b.subtype == "html" && !html) {
      t.isHTML = true;
      html = t;
    }
  });
  return plain ? plain : html;
}

namespace {

int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64; with `padded` the length must be a multiple of 4 with
// "=" padding, without it no "=" may appear.
std::optional<std::string> Base64(std::string_view in, bool padded) {
  if (padded && in.size() % 4 != 0) return std::nullopt;
  size_t body = in.size();
  if (padded) {
    while (body > 0 && in.size() - body < 2 && in[body - 1] == '=') body--;
  }
  if (body % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(body * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; i++) {
    int v = B64Val(in[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, as a strict decoder demands.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// RFC 2045 quoted-printable: trailing blanks of a line are padding, "="
// at a line end is a soft break; a malformed escape or an unescaped
// control byte fails.
std::optional<std::string> QuotedPrintable(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    bool has_lf = nl != std::string_view::npos;
    in = has_lf ? in.substr(nl + 1) : std::string_view();
    bool has_cr = !line.empty() && line.back() == '\r';
    if (has_cr) line.remove_suffix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (size_t i = 0; i < line.size(); i++) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (c == '=') {
        if (i + 2 >= line.size()) return std::nullopt;
        int h = HexDigitValue(line[i + 1]), l = HexDigitValue(line[i + 2]);
        if (h < 0 || l < 0) return std::nullopt;
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
      } else if ((c >= ' ' && c <= '~') || c == '\t' || c >= 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        return std::nullopt;
      }
    }
    if (!soft && has_lf) out += has_cr ? "\r\n" : "\n";
  }
  return out;
}

}  // namespace

std::string decodeBodyPart(std::string_view bytes, std::string_view encoding, std::string_view charset) {
  std::string enc = ToLowerASCII(TrimSpace(encoding));
  std::string data;
  if (enc == "base64") {
    std::string clean;
    clean.reserve(bytes.size());
    for (char c : bytes) {
      if (c != '\t' && c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
    }
    auto d = Base64(clean, true);
    if (!d) d = Base64(clean, false);
    data = d ? std::move(*d) : std::string(bytes);
  } else if (enc == "quoted-printable") {
    // A stray "=" or control byte fails the strict reading; the lenient one
    // still gives the part's own bytes, which the charset then applies to.
    auto d = QuotedPrintable(bytes);
    data = d ? std::move(*d) : decodeQuotedPrintable(bytes);
  } else {
    data.assign(bytes);
  }
  // Most parts are UTF-8 already: their decoded bytes are kept, not copied.
  if (mailheader::IsUTF8Compatible(charset)) return IsValidUTF8(data) ? std::move(data) : ToValidUTF8(data);
  return textToUTF8(data, charset);
}

std::string textToUTF8(std::string_view data, std::string_view charset) {
  if (!mailheader::IsUTF8Compatible(charset)) {
    if (auto conv = mailheader::ConvertToUTF8(charset, data, mailheader::CharsetLookup::kIANAThenWHATWG)) {
      return IsValidUTF8(*conv) ? std::move(*conv) : ToValidUTF8(*conv);
    }
  }
  return IsValidUTF8(data) ? std::string(data) : ToValidUTF8(data);
}

Result<HeaderFields> ParseHeaderBlock(std::string_view msg, std::string_view* body) {
  HeaderFields out;
  std::string_view rest = msg;
  // A line that is no field is skipped with its continuations, as mail
  // readers do: one bad line must not cost the fields around it.
  bool skipping = false;
  while (true) {
    if (rest.empty()) {
      // A message that is all header: fine when something was read.
      if (out.empty()) return Fail(Error::New("malformed MIME header: no fields"));
      *body = rest;
      return out;
    }
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string_view after = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      *body = after;
      return out;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      if (!skipping && !out.empty()) {
        out.back().second += " ";
        out.back().second += std::string(TrimSpace(line));
      }
    } else {
      size_t colon = line.find(':');
      std::string_view name = colon == std::string_view::npos ? std::string_view() : TrimSpace(line.substr(0, colon));
      skipping = name.empty() || name.find(' ') != std::string_view::npos;
      if (!skipping) out.emplace_back(std::string(name), std::string(TrimSpace(line.substr(colon + 1))));
    }
    rest = after;
  }
}

std::optional<std::string> HeaderValue(const HeaderFields& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

struct MediaType {
  std::string type;  // "text/plain"; empty when the header names no subtype
  Params params;
};

// "type/subtype; name=value; name=\"quoted\"". nullopt when malformed.
std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string t = ToLowerASCII(TrimSpace(v.substr(0, semi)));
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (c == ' ' || c == '"' || c == '(' || c == ')' || c == ',' || c == '<' || c == '>' || c == '@') {
      return std::nullopt;
    }
  }
  size_t slash = t.find('/');
  // A type without its subtype ("application-x-gzip") keeps its parameters
  // but no type: the caller decides what the part is.
  if (slash != std::string::npos && slash != 0 && slash + 1 != t.size()) mt.type = t;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (true) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = ToLowerASCII(TrimSpace(rest.substr(0, eq)));
    rest = TrimSpace(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; i++) {
        if (rest[i] == '\\' && i + 1 < rest.size()) i++;
        value.push_back(rest[i]);
      }
      if (i >= rest.size()) return std::nullopt;
      rest = rest.substr(i + 1);
    } else {
      size_t end = rest.find(';');
      value = std::string(TrimSpace(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    rest = TrimSpace(rest);
    if (!rest.empty()) {
      if (rest[0] != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
    if (!name.empty()) mt.params.emplace_back(name, value);
  }
  return mt;
}

std::string ParamOf(const Params& ps, std::string_view name) {
  for (const auto& [k, v] : ps) {
    if (k == name) return v;
  }
  return "";
}

// True when `line` is the delimiter "--boundary" (trailing blanks allowed);
// *final is set for "--boundary--".
bool IsDelimiter(std::string_view line, std::string_view boundary, bool* final) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < boundary.size() + 2 || line.substr(0, 2) != "--" || line.substr(2, boundary.size()) != boundary) {
    return false;
  }
  std::string_view rest = line.substr(2 + boundary.size());
  *final = rest.substr(0, 2) == "--";
  if (*final) rest.remove_prefix(2);
  return TrimSpace(rest).empty();
}

struct Collected {
  std::vector<std::string> plain, html;
};

Error walkMIMEPart(std::string_view content_type, std::string_view encoding, std::string_view disposition,
                   std::string_view data, Collected* c, int depth);

// Walks the parts of a multipart body. *found is false when no delimiter
// line appears at all. A body whose closing delimiter is missing ends with
// its data, as mail readers take it.
Error WalkMultipart(std::string_view boundary, std::string_view data, Collected* c, int depth, bool* found) {
  *found = false;
  auto walk_part = [&](size_t start, size_t end) -> Error {
    std::string_view part = data.substr(start, end - start);
    std::string_view body;
    auto hdr = ParseHeaderBlock(part, &body);
    HeaderFields h;
    if (hdr) {
      h = std::move(*hdr);
    } else if (!part.empty() && part[0] != '\r' && part[0] != '\n') {
      body = part;  // no header at all: all of it is text
    } else {
      body = part.substr(part.find('\n') + 1);
    }
    return walkMIMEPart(HeaderValue(h, "Content-Type").value_or(""),
                        HeaderValue(h, "Content-Transfer-Encoding").value_or(""),
                        HeaderValue(h, "Content-Disposition").value_or(""), body, c, depth + 1);
  };
  // Find the first delimiter; the preamble before it is ignored.
  size_t pos = 0;
  bool in_part = false, final = false;
  size_t part_start = 0;
  while (pos <= data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view line = data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (IsDelimiter(line, boundary, &final)) {
      *found = true;
      if (in_part) {
        // The part ends before the line break that precedes the delimiter.
        size_t end = pos;
        if (end > part_start && data[end - 1] == '\n') end--;
        if (end > part_start && data[end - 1] == '\r') end--;
        if (Error err = walk_part(part_start, end)) return err;
      }
      if (final) return {};
      in_part = true;
      part_start = nl == std::string_view::npos ? data.size() : nl + 1;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (in_part && part_start < data.size()) return walk_part(part_start, data.size());
  return {};
}

// The boundary a body without a usable one evidently uses: its first line
// that starts with "--" and continues with a token, or "" when none does.
std::string GuessBoundary(std::string_view data) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view line = TrimSpace(data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (line.size() > 2 && line.substr(0, 2) == "--" && line.find_first_of(" \t") == std::string_view::npos) {
      std::string_view b = line.substr(2);
      if (b.size() > 2 && b.substr(b.size() - 2) == "--") b.remove_suffix(2);
      if (!b.empty() && b.size() <= 200) return std::string(b);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return "";
}

void CollectText(const MediaType& m, std::string_view encoding, std::string_view data, Collected* c) {
  std::string text = decodeBodyPart(data, ToLowerASCII(encoding), ToLowerASCII(ParamOf(m.params, "charset")));
  (m.type == "text/html" ? c->html : c->plain).push_back(std::move(text));
}

Error walkMIMEPart(std::string_view content_type, std::string_view encoding, std::string_view disposition,
                   std::string_view data, Collected* c, int depth) {
  if (depth > 50) return {};  // too deep to read: what lies below is left out
  auto mt = ParseMediaType(content_type);
  MediaType m = mt ? *mt : MediaType{"text/plain", {}};
  if (m.type.empty()) {
    // A type without subtype inside a multipart is an attachment a broken
    // mailer labelled ("application-x-gzip; name=x.gz"): never text. At the
    // top it is the message's own text, as for any type that does not parse.
    if (depth > 0) return {};
    m.type = "text/plain";
  }
  if (m.type.rfind("multipart/", 0) == 0) {
    // A multipart without a boundary, or whose boundary never appears, is
    // read with the delimiter its body evidently uses; with none at all its
    // body is shown as text rather than lost.
    std::string boundary = ParamOf(m.params, "boundary");
    bool found = false;
    if (!boundary.empty()) {
      if (Error err = WalkMultipart(boundary, data, c, depth, &found)) return err;
      if (found) return {};
    }
    std::string guessed = GuessBoundary(data);
    if (!guessed.empty() && guessed != boundary) {
      if (Error err = WalkMultipart(guessed, data, c, depth, &found)) return err;
      if (found) return {};
    }
    CollectText(MediaType{"text/plain", {}}, encoding, data, c);
    return {};
  }
  // A text part marked as an attachment is a file the message carries,
  // listed with its attachments, not the message's own text.
  if (mailheader::IsAttachmentDisposition(disposition)) return {};
  if (m.type == "text/plain" || m.type == "text/html") CollectText(m, encoding, data, c);
  return {};
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out.append(sep);
    out += v[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> textOfUnsplitMultipart(std::string_view bytes) {
  // The first non-blank line must be a delimiter and the next a header
  // field: plain text that merely starts with "--" is left alone.
  size_t pos = bytes.find_first_not_of("\r\n");
  if (pos == std::string_view::npos || bytes.substr(pos, 2) != "--") return std::nullopt;
  size_t nl = bytes.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  size_t next_end = bytes.find('\n', nl + 1);
  std::string_view next = bytes.substr(nl + 1, next_end == std::string_view::npos ? std::string_view::npos
                                                                                  : next_end - nl - 1);
  size_t colon = next.find(':');
  if (colon == std::string_view::npos || colon == 0 || next.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string boundary = GuessBoundary(bytes.substr(pos));
  if (boundary.empty()) return std::nullopt;
  Collected c;
  bool found = false;
  if (WalkMultipart(boundary, bytes.substr(pos), &c, 0, &found) || !found) return std::nullopt;
  if (!c.plain.empty()) return Join(c.plain, "\n\n");
  if (!c.html.empty()) return stripHTMLToText(Join(c.html, "\n"));
  return std::string();
}

Result<MessageBody> parseRFC822Body(std::string_view raw) {
  std::string_view body;
  auto hdr = ParseHeaderBlock(raw, &body);
  if (!hdr) return Fail(hdr.error());
  Collected c;
  if (Error err = walkMIMEPart(HeaderValue(*hdr, "Content-Type").value_or(""),
                               HeaderValue(*hdr, "Content-Transfer-Encoding").value_or(""),
                               HeaderValue(*hdr, "Content-Disposition").value_or(""), body, &c, 0)) {
    return Fail(err);
  }
  return MessageBody{Join(c.plain, "\n\n"), Join(c.html, "\n")};
}

}  // namespace kestiva::imap
