/*
 * Exercises type detection, the resolving of references into builder attachments, the size limit,
 * the refusal of local paths from other devices, and the file-picking and structured forms. Tests
 * that need files write them to a temporary directory held by the fixture and pass lambdas as the
 * attachment sources, so no mail server takes part. A desktop source answers with a path that is
 * then read from disk, while a hub source answers with the bytes themselves. Failures are compared
 * by message text or by error identity.
 */
#include "core/services/compose/attachments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/base/assert_ok.h"
#include "testing/tempdir.h"

namespace kestiva::services::compose {
namespace {

using namespace std::string_literals;

TEST(DetectMIME, ByExtensionThenBytes) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, because some rows contain zero bytes. Without the
    // s suffix, the RIFF row would end after five bytes and "\x00\x01\x02" would be empty.
    std::string bytes;
    const char* want;
  } cases[] = {
      {"report.PDF", "", "application/pdf"},
      {"photo.jpg", "not really", "image/jpeg"},
      {"noext", "", "application/octet-stream"},
      {"noext", "\x89PNG\r\n\x1a\n...."s, "image/png"},
      {"dir.d/noext", "GIF89a...", "image/gif"},  // the only dot is in a directory
      {"x.unknownext", "%PDF-1.7", "application/pdf"},
      {"noext", "  <html><body>", "text/html; charset=utf-8"},
      {"noext", "plain words\n", "text/plain; charset=utf-8"},
      {"noext", "\x00\x01\x02"s, "application/octet-stream"},
      {"noext", "\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"noext", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"noext", "PK\x03\x04"s, "application/zip"},
      {"noext", "BM..", "image/bmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectMIME(c.name, c.bytes), c.want) << c.name << " " << c.bytes;
}

// GoogleTest builds a new fixture object for each test, so every test has its own dir_ and file
// names can repeat between tests.
class ResolveTest : public ::testing::Test {
 protected:
  // The name may include a subdirectory, but that directory must exist already, since ofstream
  // creates none.
  std::string File(const std::string& name, const std::string& bytes) {
    std::string p = dir_.path() + "/" + name;
    // Binary mode keeps "\r\n" and the byte count as given. The unnamed stream is destroyed at the
    // end of this statement, so the file is flushed and closed before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  testing::TempDir dir_{"kestiva-attach"};
};

TEST_F(ResolveTest, FilesAndCarriedParts) {
  std::string a = File("a.txt", "hello");
  AttachmentSources desktop{.resolve_path = [&](const std::string& id, const std::string& part) -> Result<std::string> {
                              // Only part 2 of message 7 resolves. The first reference names part
                              // 9 as well as a path, so it would fail if its source were asked.
                              if (id == "7" && part == "2") return File("cached-part", "%PDF-1.4");
                              return Fail(Error::New("no such part"));
                            },
                            .fetch_bytes = nullptr};
  std::vector<SendAttachmentRef> refs = {
      {.Path = a, .SourceEmailID = "7", .PartNum = "9", .Filename = "", .ContentID = "", .Inline = false},
      {.SourceEmailID = "7", .PartNum = "2", .Filename = "Quote.pdf", .ContentID = "<q@x>", .Inline = true},
      {.Path = a, .Filename = "", .ContentID = "", .Inline = true},  // inline without an id: regular
  };
  auto out = ResolveSendAttachments(refs, desktop, {});
  ASSERT_OK(out);
  // An ASSERT, so that a wrong count ends the test before the indexing below can run past the end.
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].Filename, "a.txt");  // the path wins over the source
  EXPECT_EQ((*out)[0].Content, "hello");
  // This is the extension table's form. Sniffing "hello" would give "text/plain; charset=utf-8"
  // instead.
  EXPECT_EQ((*out)[0].MIMEType, "text/plain");
  EXPECT_EQ((*out)[1].Filename, "Quote.pdf");
  EXPECT_EQ((*out)[1].ContentID, "q@x");
  EXPECT_TRUE((*out)[1].Inline);
  EXPECT_FALSE((*out)[2].Inline);

  // The hub fetches bytes instead.
  AttachmentSources hub{.resolve_path = nullptr,
                        .fetch_bytes = [](const std::string&, const std::string& part) -> Result<FetchedPart> {
                          if (part == "404") return FetchedPart{.bytes = "", .filename = "", .found = false};
                          // The reference below gives no Filename, so the name reported with the
                          // fetched part is expected in the result.
                          return FetchedPart{.bytes = "data", .filename = "own.bin", .found = true};
                        }};
  out = ResolveSendAttachments({{.SourceEmailID = "7", .PartNum = "2"}}, hub, {});
  ASSERT_OK(out);
  EXPECT_EQ((*out)[0].Filename, "own.bin");
  EXPECT_EQ((*out)[0].Content, "data");
}

TEST_F(ResolveTest, Errors) {
  // The first two cases use this source too, yet expect the "neither a path nor a source" text: an
  // incomplete reference is refused without "offline" showing up.
  AttachmentSources failing{.resolve_path = [](const std::string&, const std::string&) -> Result<std::string> {
                              return Fail(Error::New("offline"));
                            },
                            .fetch_bytes = nullptr};
  AttachmentSources hub{.resolve_path = nullptr,
                        .fetch_bytes = [](const std::string&, const std::string&) -> Result<FetchedPart> {
                          // The fetch itself succeeds here; found = false alone must become an
                          // error that names the part.
                          return FetchedPart{.bytes = "", .filename = "", .found = false};
                        }};
  struct Case {
    const char* name;
    SendAttachmentRef ref;
    const AttachmentSources* sources;
    const char* want;
  } cases[] = {
      {"source without part", {.SourceEmailID = "7"}, &failing, "send: attachment ref has neither a path nor a source"},
      {"blank path, no source", {.Path = "  "}, &failing, "send: attachment ref has neither a path nor a source"},
      {"carried part unresolved",
       {.SourceEmailID = "7", .PartNum = "2"},
       &failing,
       "send: resolve carried attachment: offline"},
      {"unknown part on the hub",
       {.SourceEmailID = "7", .PartNum = "1.2"},
       &hub,
       "send: carried attachment part \"1.2\" not found on its source message"},
      {"file gone",
       {.Path = dir_.path() + "/gone.txt", .Filename = "gone.txt"},
       &failing,
       "send: read attachment \"gone.txt\": open "},
  };
  for (const auto& c : cases) {
    auto out = ResolveSendAttachments({c.ref}, *c.sources, {});
    ASSERT_FALSE(out.has_value()) << c.name;
    // Only the start is compared, because the text after "open " is not fixed by the table.
    EXPECT_TRUE(out.error().Message().starts_with(c.want)) << c.name << ": " << out.error().Message();
  }
}

// Base64 writes 4 bytes for every 3 begun: 19,660,800 / 3 * 4 = 26,214,400, which is still
// allowed. One more byte starts a new group, giving 26,214,404.
TEST_F(ResolveTest, SizeLimitEdge) {
  // 25 MiB default: 19,660,800 bytes encode to exactly 26,214,400.
  std::string a = File("a.bin", std::string(19660800 - 1000, 'a'));
  // Splitting the bytes over two files shows that the raw sizes are added before encoding.
  // Rounding each file up by itself would give 26,213,068 + 1,336 = 26,214,404, and the first call
  // below would fail.
  std::string b = File("b.bin", std::string(1000, 'b'));
  std::string c = File("c.bin", "c");
  EXPECT_OK(ResolveSendAttachments({{.Path = a}, {.Path = b}}, {}, {}));
  auto over = ResolveSendAttachments({{.Path = a}, {.Path = b}, {.Path = c}}, {}, {});
  ASSERT_FALSE(over.has_value());
  // Both figures read 25 MB although the total is over by only 4 bytes, as the message shows whole
  // megabytes.
  EXPECT_EQ(over.error().Message(), "send: attachments too large — about 25 MB, over this account's 25 MB limit");
  // An account limit of its own.
  over = ResolveSendAttachments({{.Path = b}}, {}, {.max_attachment_bytes = 1000});
  // The 1,000 raw bytes equal the limit, but encoded they are 1,336, so the encoded size is what
  // counts.
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "send: attachments too large — about 0 MB, over this account's 0 MB limit");
  // No references means a total of zero, which fits even a limit of 1 and gives an empty list, not
  // an error.
  auto none = ResolveSendAttachments({}, {}, {.max_attachment_bytes = 1});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ResolveTest, RemoteRequestsNameNoLocalFiles) {
  // Lies beside the image store made below, not in it.
  std::string secret = File("id_rsa", "secret");
  std::vector<SendAttachmentRef> refs = {{.Path = secret}};
  EXPECT_TRUE(Is(CheckRequestAttachments(refs, true), kErrRemotePath));
  // An Error converts to false when there is no error, so EXPECT_FALSE means the request was
  // accepted.
  EXPECT_FALSE(CheckRequestAttachments(refs, false));
  EXPECT_FALSE(CheckRequestAttachments({{.SourceEmailID = "1", .PartNum = "2"}}, true));

  // Resolving for a remote request reads only the image store's own files.
  std::string store = dir_.path() + "/outbox-inline";
  // The store has to exist before File writes abc.png into it.
  ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
  std::string pic = File("outbox-inline/abc.png", "\x89PNG\r\n\x1a\n");
  ResolveOptions remote{.max_attachment_bytes = 0, .remote_request = true, .inline_store_dir = store};
  // Three ways to miss the store: a file outside it, a path that begins with the store's name but
  // climbs out through "..", and the store directory itself. Comparing prefixes alone would accept
  // the second. CheckRequestAttachments is not called here, so resolving has to refuse them by
  // itself.
  for (const std::string& p : {secret, store + "/../id_rsa", store}) {
    auto out = ResolveSendAttachments({{.Path = p}}, {}, remote);
    ASSERT_FALSE(out.has_value()) << p;
    EXPECT_TRUE(Is(out.error(), kErrRemotePath)) << p;
  }
  EXPECT_OK(ResolveSendAttachments({{.Path = pic}}, {}, remote));
}

TEST_F(ResolveTest, StatPickedFilesAndStructuredForms) {
  std::string a = File("a.txt", "12345");
  std::string b = File("b.txt", "");
  // Of the six inputs only a and b are regular files. b has no bytes and is still kept, so size
  // zero is no reason to drop a file.
  auto picked = StatPickedFiles({"", a, dir_.path(), dir_.path() + "/missing", " ", b});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].Path, a);
  EXPECT_EQ(picked[0].Name, "a.txt");
  EXPECT_EQ(picked[0].Size, 5);
  EXPECT_EQ(picked[1].Name, "b.txt");

  // Answers a Message-ID for "1", an empty one for "2" and an error for any other id; the last two
  // must both leave the reference out.
  auto mid = [](const std::string& id) -> Result<std::string> {
    if (id == "1") return std::string("m1@x");
    if (id == "2") return std::string("");
    return Fail(Error::New("no row"));
  };
  auto s = StructuredAttachments({{.Path = a, .Filename = "n", .ContentID = "<c>", .Inline = true},
                                  {.SourceEmailID = "1", .PartNum = "2", .ContentID = "", .Inline = true},
                                  {.SourceEmailID = "2", .PartNum = "2"},
                                  {.SourceEmailID = "3", .PartNum = "2"},
                                  {.SourceEmailID = "1"}},
                                 mid);
  // The local file and the part of message 1 remain. Messages 2 and 3 yield no Message-ID, and the
  // last reference has no part number.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].LocalPath, a);
  EXPECT_EQ(s[0].ContentID, "c");
  EXPECT_TRUE(s[0].Inline);
  EXPECT_EQ(s[1].SourceMessageID, "m1@x");
  EXPECT_FALSE(s[1].Inline);  // inline needs a content id
}

}  // namespace
}  // namespace kestiva::services::compose
