/*
 * Turns the fetched bytes of a mail part into its content and reports which encoding was undone.
 * decodeAttachmentBytes picks a path by the trimmed, lower-cased label; labelled base64, sniffed
 * parts and uuencoded base64 blocks all go through decodeBase64Lenient, which strips blanks and
 * retries DecodeAlphabet with other settings. looksLikeBase64 serves two callers: it steers the
 * sniffing, and it lets cachedFileLooksValid reject a file stored still encoded. The functions
 * share no state, so their order of use is free.
 */
#include "core/services/content/decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/base/text.h"
#include "core/mailtext/uudecode.h"

namespace kestiva::services::content {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One RFC 4648 alphabet; with `padded` the input must be padded to a
// multiple of four, without it any "=" is refused.
Result<std::string> DecodeAlphabet(std::string_view in, bool url, bool padded) {
  // Indexed through unsigned char, because a plain char above 0x7f may be negative and would index
  // before the array. -1 marks bytes outside the alphabet, "=" among them.
  std::array<int, 256> val;
  val.fill(-1);
  const char* alpha = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) val[static_cast<unsigned char>(alpha[i])] = i;
  size_t n = in.size();
  size_t data_len = n;
  if (padded) {
    if (n % 4 != 0) return Fail(Errorf("illegal base64 data at input byte %zu", n));
    while (data_len > 0 && in[data_len - 1] == '=' && n - data_len < 2) --data_len;
  }
  // One leftover character carries 6 bits, too few for a byte, so no complete encoding has this
  // length.
  if (data_len % 4 == 1) return Fail(Errorf("illegal base64 data at input byte %zu", data_len));
  std::string out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int v = val[static_cast<unsigned char>(in[i])];
    if (v < 0) return Fail(Errorf("illegal base64 data at input byte %zu", i));
    // Older bits may shift out of the top, since at most 12 pending bits matter. "aGk=" has three
    // data characters, 18 bits: two bytes go out and the last 2 bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Padding must match the missing characters of the last quantum.
  if (padded && n != data_len && (data_len % 4) + (n - data_len) != 4) {
    return Fail(Errorf("illegal base64 data at input byte %zu", data_len));
  }
  return out;
}

}  // namespace

Result<std::string> decodeBase64Lenient(std::string_view bytes) {
  std::string clean;
  clean.reserve(bytes.size());
  for (char c : bytes) {
    if (!IsBlank(c)) clean += c;
  }
  // When all four tries fail, the caller gets the error of the last one, and its offset counts in
  // the blank-free copy, not in the part as fetched.
  Result<std::string> r = DecodeAlphabet(clean, false, true);
  if (r) return r;
  r = DecodeAlphabet(clean, false, false);
  if (r) return r;
  r = DecodeAlphabet(clean, true, true);
  if (r) return r;
  return DecodeAlphabet(clean, true, false);
}

bool looksLikeBase64(std::string_view bytes) {
  if (bytes.size() < 8) return false;
  size_t chars = 0, pad = 0;
  for (char c : bytes) {
    if (IsBlank(c)) continue;
    if (c == '=') {
      ++pad;
      ++chars;
      continue;
    }
    if (pad > 0) return false;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
    ++chars;
  }
  if (pad > 2) return false;
  return chars > 0 && chars % 4 == 0;
}

std::string decodeQuotedPrintableLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '=') {
      out += c;
      continue;
    }
    // Soft line break: "=" then optional blanks then CRLF or LF.
    size_t j = i + 1;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    if (j < s.size() && (s[j] == '\n' || (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n'))) {
      // Leaves i on the LF, which the loop's own increment then steps over.
      i = s[j] == '\r' ? j + 1 : j;
      continue;
    }
    if (j == s.size()) {
      i = j - 1;  // "=" with only blanks after it ends the data
      continue;
    }
    if (i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
      continue;
    }
    // Just the "=" goes out here; what follows is read again as ordinary text, so "=ZZ" comes
    // through whole.
    out += c;
  }
  return out;
}

Result<DecodedPart> decodeAttachmentBytes(std::string_view bytes, std::string_view encoding) {
  std::string enc = ToLowerASCII(TrimSpace(encoding));
  if (enc == "base64") {
    auto r = decodeBase64Lenient(bytes);
    if (!r) return Fail(Wrap("base64 decode", r.error()));
    return DecodedPart{std::move(*r), "base64"};
  }
  if (enc == "quoted-printable") return DecodedPart{decodeQuotedPrintableLenient(bytes), "quoted-printable"};
  if (enc.empty() || enc == "7bit" || enc == "8bit" || enc == "binary") {
    if (looksLikeBase64(bytes)) {
      auto r = decodeBase64Lenient(bytes);
      if (r && !r->empty()) return DecodedPart{std::move(*r), "base64"};
    } else {
      // Base64 wrapped with stray bytes the strict test refuses: accept the
      // decoding only when its result is not itself base64 text.
      auto r = decodeBase64Lenient(bytes);
      // Reached by unpadded, URL-safe or very short input. "YWJjZGVmZ2g" decodes to "abcdefgh",
      // which passes as base64 itself, so the fetched bytes are kept.
      if (r && !r->empty() && !looksLikeBase64(std::string_view(*r).substr(0, 256))) {
        return DecodedPart{std::move(*r), "base64"};
      }
    }
    return DecodedPart{std::string(bytes), enc.empty() ? "7bit" : enc};
  }
  if (enc == "x-uuencode" || enc == "uuencode" || enc == "x-uue" || enc == "uue") {
    // Lines padded with zeros may legitimately outgrow their text a little;
    // anything far beyond that is a hostile part.
    auto r = mailtext::DecodeUUEncoded(bytes, bytes.size() * 2 + 4096);
    if (!r) return Fail(r.error());
    // A begin-base64 block arrives here still as base64 text and needs a second decoding; the
    // label stays "x-uuencode" either way.
    if (r->base64) {
      auto b = decodeBase64Lenient(r->bytes);
      if (!b) return Fail(Wrap("uudecode: base64 block", b.error()));
      return DecodedPart{std::move(*b), "x-uuencode"};
    }
    return DecodedPart{std::move(r->bytes), "x-uuencode"};
  }
  return DecodedPart{std::string(bytes), enc};
}

bool cachedFileLooksValid(const std::string& path, std::string_view mime_type) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A failed read and an empty file are both refused, before the type is considered, so this holds
  // for text too.
  if (n <= 0) return false;
  std::string mt = ToLowerASCII(TrimSpace(mime_type));
  if (mt.rfind("text/", 0) == 0) return true;
  // Judges the file by its first 512 bytes at most. 512 is a multiple of four, so a full buffer of
  // unbroken base64 still passes the length test.
  return !looksLikeBase64(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace kestiva::services::content
