/*
 * Feeds SniffImageType a table of bodies with declared types and compares the answer with the
 * expected type, a null expectation standing for no type. Accepted forms sit beside near misses,
 * such as a RIFF file that is not WebP or a box too short to judge, and several rows declare a
 * misleading type to show that the bytes decide.
 */
#include "core/imageprivacy/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace kestiva::imageprivacy {
namespace {

// Copies just what the view covers. A view made from a bare literal stops at the first zero byte,
// so bodies with zeros inside pass an explicit length.
std::string Bytes(std::string_view s) { return std::string(s); }

// An ISO base media file's first box: size, "ftyp", major brand, minor
// version, then the compatible brands.
std::string Ftyp(std::string_view major, std::string_view brands) {
  // These four fields take 16 bytes, so the brands begin at offset 16, where the AVIF check starts
  // searching. With the brands miafavifMA1B it finds avif at offset 20. The size field stays 32
  // whatever the brands' length, as the sniffer does not read it.
  std::string b = std::string("\x00\x00\x00\x20", 4) + "ftyp" + std::string(major) + std::string(4, '\0');
  return b + std::string(brands);
}

TEST(SniffImageType, TypesComeFromTheBytes) {
  const std::string png = Bytes("\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR");
  struct Case {
    const char* name;
    std::string body;
    std::string declared;
    const char* want;  // nullptr: no type
  } cases[] = {
      {"png served as html", png, "text/html", "image/png"},
      {"html served as png", "<html><body>hi</body></html>", "image/png", nullptr},
      {"jpeg", Bytes("\xFF\xD8\xFF\xE0\x00\x10JFIF"), "", "image/jpeg"},
      {"gif87a", "GIF87a\x01\x00", "", "image/gif"},
      {"gif89a", "GIF89a\x01\x00", "image/gif", "image/gif"},
      {"webp", Bytes(std::string_view("RIFF\x24\x00\x00\x00WEBPVP8 ", 16)), "", "image/webp"},
      {"riff but not webp", Bytes(std::string_view("RIFF\x24\x00\x00\x00WAVEfmt ", 16)), "", nullptr},
      {"bmp", "BM\x36\x00", "", "image/bmp"},
      {"icon", Bytes(std::string_view("\x00\x00\x01\x00\x01\x00", 6)), "", "image/x-icon"},
      {"cursor reads as icon", Bytes(std::string_view("\x00\x00\x02\x00\x01\x00", 6)), "", "image/x-icon"},
      {"avif major brand", Ftyp("avif", "mif1miaf"), "", "image/avif"},
      {"avif sequence", Ftyp("avis", "msf1"), "", "image/avif"},
      {"avif among compatible brands", Ftyp("mif1", "miafavifMA1B"), "application/octet-stream", "image/avif"},
      {"heic is not avif", Ftyp("heic", "mif1heic"), "image/heic", nullptr},
      {"short ftyp", Bytes(std::string_view("\x00\x00\x00\x0c" "ftypavif", 12)), "", nullptr},
      {"svg", "  <svg xmlns='http://www.w3.org/2000/svg'/>", "", "image/svg+xml"},
      {"svg after xml declaration", "<?xml version='1.0'?>\n<svg/>", "text/plain", "image/svg+xml"},
      {"svg after a comment, declared svg", "<!-- x --><svg/>", "image/svg+xml; charset=utf-8", "image/svg+xml"},
      {"svg after a comment, declared html", "<!-- x --><svg/>", "text/html", nullptr},
      {"svg mentioned beyond 4 KiB", "<?xml version='1.0'?>" + std::string(5000, ' ') + "<svg/>", "image/svg+xml",
       nullptr},
      {"html holding an svg", "<html><svg/></html>", "text/html", nullptr},
      {"empty", "", "image/png", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SniffImageType(c.body, c.declared);
    if (c.want == nullptr) {
      // The streamed text is evaluated on failure alone, that is, when got holds a value to
      // dereference.
      EXPECT_FALSE(got) << *got;
    } else {
      // A fatal check, because the next line dereferences got; the rows after a failing one are
      // then not run.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace kestiva::imageprivacy
