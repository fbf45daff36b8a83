/*
 * Pins down the lenient decoding: which label and bytes come out for well-formed, mislabelled and
 * damaged parts, and when a cached file is refused. Most checks are table rows run through one
 * loop, with the name or input printed on failure. The cache test writes real files into a
 * temporary directory, because cachedFileLooksValid takes a path.
 */
#include "core/services/content/decode.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/services/content/filestore.h"
#include "testing/tempdir.h"

namespace kestiva::services::content {
namespace {

TEST(DecodeAttachment, Table) {
  struct Case {
    // want is a std::string, so a row can expect NUL bytes by giving the length, as the five-byte
    // "\0\0\0ab" does.
    std::string name, in, encoding, want, label;
  };
  // Two rows worth tracing: "-_-_" holds the values 62, 63, 62, 63, whose 24 bits are fb ff bf,
  // and it succeeds on the third try, the first with the URL-safe alphabet. "abcd" is under 8
  // bytes, so looksLikeBase64 refuses it, yet the fallback decodes it to three bytes.
  const Case cases[] = {
      {"base64", "aGVsbG8gd29ybGQ=", "base64", "hello world", "base64"},
      {"base64 label in any case and blanks", " BASE64 ", "BaSe64", "", ""},  // filled below
      {"base64 broken into short lines", "aGVs\r\nbG8g\r\nd29y\nbGQ=", "base64", "hello world", "base64"},
      {"base64 without padding", "aGVsbG8gd29ybGQ", "base64", "hello world", "base64"},
      {"url-safe base64", "-_-_", "base64", "\xfb\xff\xbf", "base64"},
      {"base64 labelled 7bit", "aGVsbG8gd29ybGQ=", "7bit", "hello world", "base64"},
      {"base64 labelled nothing", "UERGLTEuNyBib2R5", "", "PDF-1.7 body", "base64"},
      {"plain text labelled 7bit", "Hello, world!", "7bit", "Hello, world!", "7bit"},
      {"plain text without label", "Hi there.", "", "Hi there.", "7bit"},
      {"binary label kept lower-cased", "\x89PNG\r\n\x1a\n", "BINARY", "\x89PNG\r\n\x1a\n", "binary"},
      // Text made only of base64 letters cannot be told from base64.
      {"short word read as base64", "abcd", "8bit", "i\xb7\x1d", "base64"},
      {"decodes to base64 text: kept", "YWJjZGVmZ2g", "", "YWJjZGVmZ2g", "7bit"},
      {"quoted-printable", "caf=C3=A9 =\r\nsoft=3D1", "quoted-printable", "café soft=1", "quoted-printable"},
      {"quoted-printable with bad escapes", "50% =ZZ off=", "quoted-printable", "50% =ZZ off", "quoted-printable"},
      {"x-uuencode", "begin 644 a\n#86)C\n`\nend\n", "X-UUENCODE", "abc", "x-uuencode"},
      {"uuencode with stripped blanks", "begin 644 z\r\n%    86(\r\nend\r\n", "x-uue", std::string("\0\0\0ab", 5),
       "x-uuencode"},
      {"uuencoded base64 block", "begin-base64 644 h\naGk=\n====\n", "x-uuencode", "hi", "x-uuencode"},
      {"unknown label kept as fetched", "begin 644 a\n#86)C\n`\nend\n", "x-gzip64", "begin 644 a\n#86)C\n`\nend\n",
       "x-gzip64"},
  };
  for (const Case& c : cases) {
    // Skips the row that has neither bytes nor label to expect; the " BASE64 " check after the
    // loop covers a label with blanks and capitals.
    if (c.want.empty() && c.label.empty()) continue;
    auto r = decodeAttachmentBytes(c.in, c.encoding);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->bytes, c.want) << c.name;
    EXPECT_EQ(r->label, c.label) << c.name;
  }
  auto upper = decodeAttachmentBytes("aGk=", " BASE64 ");
  ASSERT_OK(upper);
  EXPECT_EQ(upper->bytes, "hi");

  auto no_uu = decodeAttachmentBytes("nothing encoded here\n", "x-uuencode");
  EXPECT_FALSE(no_uu.has_value()) << "a uuencoded part without a data line";

  // Without blanks this is 15 characters, a length the unpadded tries accept, so it is the "!"
  // that makes them fail.
  auto bad = decodeAttachmentBytes("not base64 at all!", "base64");
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 tests for a prefix, so the wording after "base64 decode: " is free to
  // change.
  EXPECT_EQ(bad.error().Message().rfind("base64 decode: ", 0), 0u) << bad.error().Message();
}

TEST(DecodeAttachment, LooksLikeBase64) {
  struct Case {
    std::string in;
    bool want;
  };
  // The refusals differ in cause: "aGVsbG8" and "aGVs" are under 8 bytes, "aGVsb===" has three
  // pads, "a===aaaa" has data after padding, and "-" belongs to the URL-safe alphabet, which the
  // sniffing does not accept.
  const Case cases[] = {
      {"aGVsbG8=", true},    {"aGVs\r\nbG8=", true}, {"aGVsbG8", false},  {"aGVs", false},     {"aGVsb===", false},
      {"aGVsbG==8=", false}, {"aGVs bG8h", true},    {"a===aaaa", false}, {"aGVsbG8-", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeBase64(c.in), c.want) << c.in;
}

TEST(DecodeAttachment, HostileInputNeverThrows) {
  std::string junk;
  // 131 is odd, so each run of 256 steps yields every byte value once, and 4096 bytes hold 16 such
  // runs.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>(i * 131 % 256);
  for (const char* enc : {"", "7bit", "base64", "quoted-printable", "x-uuencode", "x-unknown"}) {
    auto r = decodeAttachmentBytes(junk, enc);
    // An error is an acceptable outcome here; a success must still name an encoding, even for the
    // empty label, which becomes "7bit".
    if (r) {
      EXPECT_FALSE(r->label.empty());
    }
  }
  EXPECT_EQ(decodeQuotedPrintableLenient("="), "");
  EXPECT_EQ(decodeQuotedPrintableLenient("=4"), "=4");
  // Each "=" is followed by another and kept, except the last, which ends the data and is dropped.
  EXPECT_EQ(decodeQuotedPrintableLenient(std::string(10000, '=')).size(), 10000u - 1);
}

TEST(DecodeAttachment, CachedFileValidity) {
  testing::TempDir dir;
  // Returns the path so that a call can sit inside a check. The write uses a non-fatal
  // expectation, as gtest's fatal ones need a function returning void.
  auto write = [&](const std::string& name, const std::string& data) {
    std::string p = dir.path() + "/" + name;
    EXPECT_OK(WriteFileAtomic(p, data));
    return p;
  };
  std::string encoded = write("still-encoded.pdf", "JVBERi0xLjcKJeLjz9MKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+Pgo=");
  EXPECT_FALSE(cachedFileLooksValid(encoded, "application/pdf")) << "a binary part stored still encoded";
  // The same file that was just refused passes as text, and the type is matched despite its blanks
  // and capitals.
  EXPECT_TRUE(cachedFileLooksValid(encoded, " Text/Plain ")) << "text may look like base64";
  EXPECT_TRUE(cachedFileLooksValid(write("short", "QUJD"), "application/pdf")) << "under 8 bytes";
  EXPECT_TRUE(cachedFileLooksValid(write("real.pdf", "%PDF-1.7\n..."), "application/pdf"));
  EXPECT_FALSE(cachedFileLooksValid(write("empty", ""), "application/pdf"));
  // A text type does not excuse a missing file, since opening comes before the type test.
  EXPECT_FALSE(cachedFileLooksValid(dir.path() + "/missing", "text/plain"));
}

}  // namespace
}  // namespace kestiva::services::content
