/*
 * Pins the names, paths, files and Markdown that the content store produces, mostly as exact
 * strings. The name helpers are checked on plain values first, then through the paths a store
 * computes, then through real saves into a temporary folder. Markdown, exclusive writes and the
 * attachment list follow on their own. The tests share no state, but several change one message or
 * entry step by step, so the order of lines within them matters.
 */
#include "core/services/content/filestore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "testing/tempdir.h"

namespace kestiva::services::content {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileStoreNames, Slugs) {
  struct Case {
    std::string in, want;
  };
  // A run of other characters becomes one hyphen, and hyphens at the ends go. Only ASCII letters
  // and digits count, so in the fourth case the first letter vanishes and the one after "n" leaves
  // a hyphen.
  const Case cases[] = {
      {"Re: Q3 Budget!!", "re-q3-budget"},
      {"", "no-subject"},
      {"!!! ??? ***", "no-subject"},
      {"Ünïcode only ÄÖ", "n-code-only"},
      {std::string(100, 'a'), std::string(60, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(slugify(c.in), c.want) << c.in;

  // Letters and spaces: the cut falls after trimming, so the slug may end in "-".
  std::string words;
  for (int i = 0; i < 20; ++i) words += "abcd ";
  // The 100 bytes become 99 once the last space is trimmed; twelve groups of "abcd-" then fill the
  // 60 bytes exactly.
  std::string s = slugify(words);
  EXPECT_EQ(s.size(), 60u);
  EXPECT_EQ(s.back(), '-');

  EXPECT_EQ(sanitizeAccountDir("Jane.Doe@Example.COM"), "jane-doe-example-com");
  EXPECT_EQ(sanitizeAccountDir(""), "unknown");
  EXPECT_EQ(sanitizeAccountDir("@@"), "unknown");
}

TEST(FileStoreNames, SafeFileNames) {
  struct Case {
    std::string in, want;
  };
  // Replacing comes before trimming: ".." turns into "_" as a pair, while a single "." is trimmed
  // away to nothing. In "../../etc/passwd" two pairs and the separators after them give the four
  // leading underscores. A device name counts only as the whole stem, so "CONSOLE" stays.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"CON.txt", "_CON.txt"},
      {"com1", "_com1"},
      {"Lpt9.log", "_Lpt9.log"},
      {"COM0", "COM0"},
      {"CONSOLE", "CONSOLE"},
      {"../../etc/passwd", "____etc_passwd"},
      {"..\\..\\evil.exe", "____evil.exe"},
      {"a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {"tab\there\x7f.txt", "tab_here_.txt"},
      {"  name.txt. . ", "name.txt"},
      {".", ""},
      {"..", "_"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string got = sanitizeFilename(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(got.find('/'), std::string::npos);
    EXPECT_EQ(got.find(".."), std::string::npos);
  }
}

TEST(FileStoreNames, LongComponentsAreBoundedAndDistinct) {
  // Both names are 300 bytes and first differ at index 295, behind the 179 bytes that are kept, so
  // only the hash tells the results apart: 179 + 1 hyphen + 16 hash characters + 4 for the
  // extension = 200.
  std::string a = std::string(296, 'x') + ".pdf";
  std::string b = std::string(295, 'x') + "y.pdf";
  std::string ba = boundComponent(a), bb = boundComponent(b);
  EXPECT_EQ(ba.size(), 200u);
  EXPECT_EQ(ba.substr(0, 179), std::string(179, 'x'));
  EXPECT_EQ(ba[179], '-');
  EXPECT_EQ(ba.substr(196), ".pdf");
  EXPECT_NE(ba, bb);
  EXPECT_EQ(boundComponent("short.txt"), "short.txt");

  // Multi-byte characters are never cut in half.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "é";
  std::string bw = boundComponent(wide);
  // At most 200, not exactly: stopping at a character boundary can leave a byte unused.
  EXPECT_LE(bw.size(), 200u);
  EXPECT_TRUE(IsValidUTF8(bw));
  EXPECT_EQ(truncateBytes("aé", 2), "a");
  EXPECT_EQ(truncateBytes("abc", 0), "");
  EXPECT_EQ(truncateBytes("abc", 5), "abc");
}

TEST(FileStoreLayout, PathsFollowAccountDateAndSubject) {
  FileStore store{"/root", false};
  db::EmailDB e;
  e.UID = 42;
  e.Subject = "Re: Q3 Budget!!";
  // In UTC this is already 04:30 on April 1, so converting the stamp would file the message under
  // 04.
  e.Timestamp = "2024-03-31T23:30:00-05:00";
  auto p = store.emailPaths("Jane.Doe@Example.com", e);
  EXPECT_EQ(p.dir, "/root/raw/jane-doe-example-com/2024/03") << "the stamp's own offset decides the month";
  EXPECT_EQ(p.base, "42-re-q3-budget");

  // The last stamp is a well-formed date but counts as unset, like text that is no date.
  for (std::string bad : {"", "yesterday", "0001-01-01T00:00:00Z"}) {
    e.Timestamp = bad;
    EXPECT_EQ(store.emailPaths("a@b.c", e).dir, "/root/raw/a-b-c/unknown/unknown") << bad;
  }
  store.Flat = true;
  e.UID = -3;
  EXPECT_EQ(store.emailPaths("a@b.c", e).dir, "/root/a-b-c/unknown/unknown");
  EXPECT_EQ(store.emailPaths("a@b.c", e).base, "-3-re-q3-budget");
}

TEST(FileStoreLayout, SavesAttachmentsAndMarkdown) {
  testing::TempDir dir;
  auto store = NewFileStore(dir.path() + "/Kestiva");
  ASSERT_OK(store);
  db::EmailDB e;
  e.UID = 7;
  e.Subject = "Files";
  e.Timestamp = "2024-03-02T10:00:00Z";
  AttachmentEntry att;
  // Three pairs of dots and three separators become six underscores, which keeps the file inside
  // the message's folder.
  att.Filename = "../../../.bashrc";
  att.PartNum = "2";
  auto path = store->SaveAttachment("me@example.com", "bytes", e, att);
  ASSERT_OK(path);
  EXPECT_EQ(*path, dir.path() + "/Kestiva/raw/me-example-com/2024/03/7-files/______.bashrc");
  EXPECT_EQ(ReadAll(*path), "bytes");
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/Kestiva/raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // This name sanitizes to an empty one, so the store builds a name from the part number instead.
  att.Filename = ".";
  auto fallback = store->SaveAttachment("me@example.com", "x", e, att);
  ASSERT_OK(fallback);
  EXPECT_EQ(fs::path(*fallback).filename(), "attachment-2");
  att.Filename = "";
  att.PartNum = "../../x";
  auto hostile = store->SaveAttachment("me@example.com", "x", e, att);
  ASSERT_OK(hostile);
  EXPECT_EQ(fs::path(*hostile).parent_path(), fs::path(*path).parent_path()) << "a part number never escapes";

  // A second save replaces the file whole; no temporary file is left.
  att.Filename = "same.txt";
  ASSERT_OK(store->SaveAttachment("me@example.com", "first", e, att));
  auto again = store->SaveAttachment("me@example.com", "second", e, att);
  ASSERT_OK(again);
  EXPECT_EQ(ReadAll(*again), "second");
  for (const auto& ent : fs::directory_iterator(fs::path(*again).parent_path())) {
    EXPECT_EQ(ent.path().filename().string().find(".tmp-"), std::string::npos) << ent.path();
  }

  ASSERT_OK(store->SaveEmail("me@example.com", {}, "Body", e));
  ASSERT_OK(store->SaveEmail("me@example.com", {}, "Body again", e));
  EXPECT_NE(ReadAll(dir.path() + "/Kestiva/raw/me-example-com/2024/03/7-files.md").find("Body again\n"),
            std::string::npos);
}

TEST(FileStoreMarkdown, HeaderAndBody) {
  db::EmailDB e;
  e.UID = 9;
  e.MessageID = "m\"1@x";
  e.SenderName = "Ann";
  e.SenderEmail = "ann@example.com";
  e.Timestamp = "2024-01-01T00:00:00Z";
  e.Subject = "Line\nbreak";
  e.FolderName = "INBOX";
  e.IsRead = true;
  e.Preview = "short preview";
  AttachmentEntry a;
  a.Filename = "a.pdf";
  a.MimeType = "application/pdf";
  a.Size = 12;
  a.LocalPath = "/p/a.pdf";
  // The list has one entry, yet has_attachments stays false: the flag is not derived from the
  // list. The empty body selects the preview with its notice, and escaping keeps each header value
  // on one line.
  std::string md = buildEmailMarkdown({a}, "", e);
  EXPECT_EQ(md,
            "---\n"
            "uid: 9\n"
            "message_id: \"m\\\"1@x\"\n"
            "from: \"Ann <ann@example.com>\"\n"
            "date: \"2024-01-01T00:00:00Z\"\n"
            "subject: \"Line\\nbreak\"\n"
            "folder: \"INBOX\"\n"
            "is_read: true\n"
            "is_flagged: false\n"
            "has_attachments: false\n"
            "attachments:\n"
            "  - filename: \"a.pdf\"\n"
            "    mime_type: \"application/pdf\"\n"
            "    size: 12\n"
            "    local_path: \"/p/a.pdf\"\n"
            "---\n\n"
            "> Preview only — full body not yet downloaded.\n\nshort preview\n");
  e.IsDeleted = true;
  md = buildEmailMarkdown({}, "text\n", e);
  EXPECT_NE(md.find("deleted_on_server: true\ndeleted_at: \""), std::string::npos);
  // These 10 bytes are "---", two line breaks and the 5 bytes of the body, so a body that ends in
  // a newline gets no second one.
  EXPECT_EQ(md.substr(md.size() - 10), "---\n\ntext\n");
}

TEST(FileStoreFiles, ExclusiveWritesNeverOverwrite) {
  testing::TempDir dir;
  std::string want = dir.path() + "/report.pdf";
  // The plain name is the first copy, so the counter starts at 2. It goes before the last
  // extension only, as the archive case below shows.
  auto a = WriteFileExclusive(want, "a");
  auto b = WriteFileExclusive(want, "b");
  auto c = WriteFileExclusive(want, "c");
  ASSERT_OK(a);
  ASSERT_OK(b);
  ASSERT_OK(c);
  EXPECT_EQ(*a, want);
  EXPECT_EQ(*b, dir.path() + "/report (2).pdf");
  EXPECT_EQ(*c, dir.path() + "/report (3).pdf");
  EXPECT_EQ(ReadAll(*a), "a");
  auto n = WriteFileExclusive(dir.path() + "/archive.tar.gz", "1");
  auto n2 = WriteFileExclusive(dir.path() + "/archive.tar.gz", "2");
  ASSERT_OK(n2);
  EXPECT_EQ(*n2, dir.path() + "/archive.tar (2).gz");
  ASSERT_OK(WriteFileExclusive(dir.path() + "/notes", "1"));
  auto notes = WriteFileExclusive(dir.path() + "/notes", "2");
  ASSERT_OK(notes);
  EXPECT_EQ(*notes, dir.path() + "/notes (2)");

  // Many concurrent saves of one name: each lands in its own file.
  std::vector<std::thread> ts;
  // Sized before the threads start, so each writes its own element without a lock.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      auto r = WriteFileExclusive(dir.path() + "/same.bin", std::to_string(i));
      got[i] = r ? *r : "";
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 8u);
  // One failed write would add a single empty string and still leave 8 distinct values; this check
  // catches it.
  EXPECT_EQ(distinct.count(""), 0u);
}

TEST(AttachmentMetadata, ParseAndLookup) {
  EXPECT_TRUE(parseAttachmentMetadata(std::nullopt)->empty());
  EXPECT_TRUE(parseAttachmentMetadata("")->empty());
  EXPECT_FALSE(parseAttachmentMetadata("{not json").has_value());
  auto list = parseAttachmentMetadata(
      R"([{"filename":"a.png","mime_type":"image/png","size":3,"part_num":"1.2","content_id":"Img@X"},)"
      R"({"filename":"b","mime_type":"","size":0,"part_num":"2"}])");
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(indexOfAttachment(*list, "2"), 1);
  // Part numbers are compared whole, so "1" must not find the entry "1.2".
  EXPECT_EQ(indexOfAttachment(*list, "1"), -1);
  EXPECT_EQ(findAttachmentByCID(*list, "img@x"), 0);
  // The second entry has no content id; an empty id must not match it.
  EXPECT_EQ(findAttachmentByCID(*list, ""), -1);
}

}  // namespace
}  // namespace kestiva::services::content
