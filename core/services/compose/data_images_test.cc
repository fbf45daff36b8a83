/*
 * Runs the handling of pictures embedded as data URLs from the single URL up to whole HTML bodies,
 * and the reading of picture files into such URLs. kPNG and kGIF hold just the leading bytes of
 * each format, and DataURL wraps them the way the code under test expects to meet them. The
 * fixture gives each test its own temporary directory and one fixed now_, so file ages and the
 * time passed to the calls are measured from the same instant. Tests that write pictures get the
 * store path from Store(), which lies under that directory.
 */
#include "core/services/compose/data_images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/assert_ok.h"
#include "core/encryption/base64.h"
#include "testing/tempdir.h"

namespace kestiva::services::compose {
namespace {

using namespace std::string_literals;

// The s suffix matters: it builds the string from the literal's full length, while a plain const
// char* would end at the first \x00 and drop the bytes from there on.
const std::string kPNG = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s;
const std::string kGIF = "GIF89a\x01\x00\x01\x00"s;

// The type goes in as given, so a caller can pass odd case such as "image/GIF" and test how it is
// normalised.
std::string DataURL(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + encryption::Base64Encode(bytes);
}

TEST(ParseImageDataURL, AcceptsOnlyBase64ImagesOfTheTable) {
  // Four bytes encode to eight characters of which two are padding, so the row without "=="
  // further down differs from the padded ones.
  std::string b64 = encryption::Base64Encode("abcd");  // "YWJjZA=="
  struct Case {
    std::string url;
    bool ok;
    const char* type;
  } cases[] = {
      {"data:image/png;base64," + b64, true, "image/png"},
      {"  DATA:IMAGE/JPG;BASE64," + b64 + " ", true, "image/jpeg"},
      {"data:image/gif;charset=x;base64," + b64, true, "image/gif"},
      {"data:image/png;base64,YWJj\r\nZA =\n=", true, "image/png"},  // white space inside
      {"data:image/png;base64,YWJjZA", true, "image/png"},           // no padding
      {"data:image/svg+xml;base64," + b64, false, ""},
      {"data:image/png,%89PNG", false, ""},   // not base64
      {"data:image/png;base64,", false, ""},  // no bytes
      {"data:image/png;base64,!!!!", false, ""},
      {"data:text/html;base64," + b64, false, ""},
      {"data:image/x", false, ""},
  };
  for (const auto& c : cases) {
    auto img = ParseImageDataURL(c.url);
    EXPECT_EQ(img.has_value(), c.ok) << c.url;
    // EXPECT_EQ lets the test run on after a mismatch, so this guard keeps a refused URL from
    // being dereferenced.
    if (img && c.ok) {
      EXPECT_EQ(img->media_type, c.type) << c.url;
      EXPECT_EQ(img->bytes, "abcd") << c.url;
    }
  }
}

// The limit counts decoded bytes: exactly kMaxInlineImageBytes is accepted and one more is
// refused. The payload is plain 'x' characters, so the parser goes by the declared type and does
// not check the content.
TEST(ParseImageDataURL, SizeEdge) {
  std::string at(kMaxInlineImageBytes, 'x');
  EXPECT_TRUE(ParseImageDataURL(DataURL("image/png", at)).has_value());
  at += 'x';
  EXPECT_FALSE(ParseImageDataURL(DataURL("image/png", at)).has_value());
}

class InlineImagesTest : public ::testing::Test {
 protected:
  std::string Store() {
    auto d = InlineImageDir(dir_.path());
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
    // form; on failure the caller gets "".
    EXPECT_TRUE(d.has_value());
    return d.value_or("");
  }
  testing::TempDir dir_{"kestiva-images"};
  TimePoint now_ = std::chrono::system_clock::now();
};

TEST_F(InlineImagesTest, OnePartPerDistinctPicture) {
  // One picture is used three times below and the other once, with mixed quoting, tag case and
  // closing style.
  std::string png = DataURL("image/png", kPNG), gif = DataURL("image/GIF", kGIF);
  std::string html = "<p>a<img src=\"" + png + "\" alt=one></p><img src='data:image/svg+xml;base64,PHN2Zz4='>" +
                     "<IMG SRC='" + gif + "'><img src='" + png + "'/>x<img src=\"" + png + "\">";
  std::string store = Store();
  // A file the user picked is already in the list; the pictures must be appended after it, leaving
  // it first and unchanged.
  std::vector<SendAttachmentRef> refs = {{.Path = "/picked.pdf"}};
  WithInlineDataImages(
      html, refs, [&] { return Result<std::string>(store); }, now_);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].Path, "/picked.pdf");
  EXPECT_EQ(refs[1].Filename, "image-1.png");
  EXPECT_EQ(refs[2].Filename, "image-2.gif");  // the refused SVG takes no number
  EXPECT_TRUE(refs[1].Inline);
  EXPECT_TRUE(refs[1].ContentID.starts_with("ks-img-"));
  EXPECT_TRUE(refs[1].ContentID.ends_with("@kestiva"));
  // 7 characters of "ks-img-", 20 in the middle and 8 of "@kestiva" make 35.
  EXPECT_EQ(refs[1].ContentID.size(), 7 + 20 + 8u);
  std::string cid1 = "cid:" + refs[1].ContentID, cid2 = "cid:" + refs[2].ContentID;
  // All three uses of the PNG point at the same content id. Rewritten tags come out with a
  // lower-case name and double-quoted attributes, so alt=one becomes alt="one", while the refused
  // SVG tag keeps its single quotes because it is left untouched.
  EXPECT_EQ(html, "<p>a<img src=\"" + cid1 + "\" alt=\"one\"></p><img src='data:image/svg+xml;base64,PHN2Zz4='>" +
                      "<img src=\"" + cid2 + "\"><img src=\"" + cid1 + "\"/>x<img src=\"" + cid1 + "\">");
  // Stored once, by content, 0600.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(store)) {
    ++files;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(files, 2u);
  // Read in binary and compared whole, since the bytes include NUL and line-end characters.
  std::ifstream in(refs[1].Path, std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, kPNG);
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The store is asked for through a callback so that a body without pictures never causes a
// directory to be made. When the callback fails, the HTML and the list must both stay as they
// were, as a cid: link without its attachment would show nothing.
TEST_F(InlineImagesTest, NothingToDoOrNoStore) {
  std::string html = "<p>no pictures</p>";
  std::vector<SendAttachmentRef> refs;
  bool asked = false;
  WithInlineDataImages(
      html, refs,
      [&] {
        asked = true;
        return Result<std::string>(Store());
      },
      now_);
  EXPECT_FALSE(asked);
  html = "<img src='" + DataURL("image/png", kPNG) + "'>";
  std::string before = html;
  WithInlineDataImages(
      html, refs, [] { return Result<std::string>(Fail(Error::New("read-only"))); }, now_);
  EXPECT_EQ(html, before);
  EXPECT_TRUE(refs.empty());
}

TEST_F(InlineImagesTest, PruneTakesOnlyStaleFiles) {
  std::string store = Store();
  // The temporary stream closes at the end of its statement, so the write is finished before utime
  // sets the age; in the other order the write would reset the modification time.
  auto touch = [&](const std::string& name, std::chrono::hours age) {
    std::string p = store + "/" + name;
    std::ofstream(p) << "x";
    time_t t = std::chrono::system_clock::to_time_t(now_ - age);
    struct utimbuf ut {
      t, t
    };
    ::utime(p.c_str(), &ut);
    return p;
  };
  // Ages of 31 days and 1 day fall on either side of the pruning limit.
  std::string old = touch("old.png", std::chrono::hours(24 * 31));
  std::string recent = touch("recent.png", std::chrono::hours(24));
  // A send of the old picture's bytes refreshes, not re-creates, its file.
  std::string html = "<img src='" + DataURL("image/png", kPNG) + "'>";
  // Pruning is a side effect of inlining: this one call stores the picture and removes the stale
  // file.
  auto done = InlineDataImages(html, store, now_);
  ASSERT_EQ(done.refs.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(recent));
  struct stat st {};
  ASSERT_EQ(::stat(done.refs[0].Path.c_str(), &st), 0);
  // The stored picture is now made 40 days old, past the age at which old.png was removed. Sending
  // it again must leave its path present with a fresh time, or the new message would refer to a
  // file that is gone.
  time_t t = std::chrono::system_clock::to_time_t(now_ - std::chrono::hours(24 * 40));
  struct utimbuf ut {
    t, t
  };
  ::utime(done.refs[0].Path.c_str(), &ut);
  done = InlineDataImages(html, store, now_ + std::chrono::seconds(1));
  ASSERT_EQ(::stat(done.refs[0].Path.c_str(), &st), 0);
  // Compared in whole seconds because st_mtime has no finer part.
  EXPECT_GE(st.st_mtime, std::chrono::system_clock::to_time_t(now_));
}

TEST_F(InlineImagesTest, ReadComposeImage) {
  auto file = [&](const std::string& name, const std::string& bytes) {
    std::string p = dir_.path() + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  // The file has no extension and the path has blanks around it, so the type must come from the
  // bytes and the path must be trimmed.
  auto url = ReadComposeImage("  " + file("pic", kPNG) + " ");
  ASSERT_OK(url);
  EXPECT_EQ(*url, DataURL("image/png", kPNG));

  // Messages are compared exactly. The refused PDF is named by its file name alone, without the
  // directory, and an image extension does not help an empty file.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"  ", "compose image: empty path"},
      {file("doc.pdf", "%PDF-1.4 ..."), "compose image: doc.pdf is not an image"},
      {file("empty.png", ""), "compose image: not a usable image file"},
      {dir_.path(), "compose image: not a usable image file"},
  };
  for (const auto& c : cases) {
    auto r = ReadComposeImage(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_FALSE(ReadComposeImage(dir_.path() + "/missing.png").has_value());

  // 40 MiB can be read into the editor; one byte more cannot.
  std::string big = file("big.png", kPNG);
  // truncate extends the file with zeros behind the PNG signature, so the type is still recognised
  // and the size is all that changes between the two reads.
  ASSERT_EQ(::truncate(big.c_str(), kMaxComposeImageFileBytes), 0);
  EXPECT_OK(ReadComposeImage(big));
  ASSERT_EQ(::truncate(big.c_str(), kMaxComposeImageFileBytes + 1), 0);
  EXPECT_FALSE(ReadComposeImage(big).has_value());

  // Paths that yield no picture are skipped without failing the rest, and the order of the others
  // is kept.
  EXPECT_EQ(ComposeImagesFromPaths({file("a.gif", kGIF), file("b.pdf", "%PDF-"), "", file("c.png", kPNG)}),
            (std::vector<std::string>{DataURL("image/gif", kGIF), DataURL("image/png", kPNG)}));
}

}  // namespace
}  // namespace kestiva::services::compose
