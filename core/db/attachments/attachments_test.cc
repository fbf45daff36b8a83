/*
 * Runs the attachment store against the mail fixture's database and real files in its directory.
 * The tests insert messages, add attachment rows through the upsert, point them at files on disk,
 * then read back through the store's functions or with direct SQL counts. Two limits run through
 * them: a cached path is served only when it resolves inside the cache directory, and mail in
 * quarantine folders stays out of listings while its cached files are purged. Store calls that
 * return a bare error are checked with ASSERT_FALSE, so false there means success.
 */
#include "core/db/attachments/attachments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/base/assert_ok.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

namespace fs = std::filesystem;

class AttachmentsTest : public MailStoreTest {
 protected:
  // The base SetUp has to run first, because dir_ and db() are used right after it. The cache
  // directory is created before it is registered with the store.
  void SetUp() override {
    MailStoreTest::SetUp();
    cache_ = fs::path(dir_.path()) / "cache";
    fs::create_directories(cache_);
    SetAttachmentCacheDir(db(), cache_.string());
  }
  // Returns the row id, or 0 when the upsert failed. It uses EXPECT rather than ASSERT because
  // gtest's ASSERT macros only compile in functions returning void.
  int64_t Attach(const std::string& email, const std::string& part, const std::string& name, const std::string& mime,
                 int64_t size, std::optional<std::string> cid = std::nullopt) {
    AttachmentRow a;
    a.EmailID = email;
    a.AccountID = account_;
    a.PartNum = part;
    a.Filename = name;
    a.MimeType = mime;
    a.SizeBytes = size;
    a.ContentID = cid;
    auto r = UpsertAttachment(db(), a);
    EXPECT_OK(r);
    return r ? *r : 0;
  }
  // Makes a real one-byte file, parents included, so that tests can resolve its path and later
  // check whether it still exists.
  std::string File(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  }
  std::vector<std::string> BrowserNames(AttachmentListFilter f) {
    auto r = ListAttachmentsForBrowser(db(), f);
    EXPECT_OK(r);
    std::vector<std::string> out;
    if (r) {
      for (auto& b : *r) out.push_back(b.Row.Filename);
    }
    return out;
  }
  fs::path cache_;
};

using Strings = std::vector<std::string>;

TEST_F(AttachmentsTest, UpsertKeepsIdAndCachedState) {
  Insert({.id = "m1"});
  int64_t id = Attach("m1", "2", "a.pdf", "application/pdf", 100);
  std::string cached = File(cache_ / "m1-2.pdf");
  ASSERT_FALSE(SetAttachmentLocalPath(db(), "m1", "2", cached));
  ASSERT_FALSE(SetAttachmentPreviewPath(db(), id, cached));
  // The same message and part number address the same row: the second upsert changes name and size
  // but returns the first id, and the path stored earlier must survive it.
  EXPECT_EQ(Attach("m1", "2", "renamed.pdf", "application/pdf", 200), id);
  auto got = GetAttachmentByID(db(), id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Filename, "renamed.pdf");
  EXPECT_EQ(got->SizeBytes, 200);
  // The path comes back resolved, so the expectation is made canonical too; a temporary directory
  // that is itself reached through a symlink would otherwise fail the comparison.
  EXPECT_EQ(got->LocalPath, fs::canonical(cached).string());
  ASSERT_TRUE(got->FetchedAt);
  EXPECT_EQ(got->FetchedAt->back(), 'Z');
  EXPECT_TRUE(Is(GetAttachmentByID(db(), 9999).error(), kErrNoRows));
  // A missing row is no error.
  EXPECT_FALSE(SetAttachmentLocalPath(db(), "m1", "nope", cached));
}

TEST_F(AttachmentsTest, CachedPathsOutsideTheCacheAreNeverServed) {
  Insert({.id = "m1"});
  int64_t id = Attach("m1", "1", "a.png", "image/png", 100);
  std::string outside = File(fs::path(dir_.path()) / "elsewhere" / "secret.txt");
  fs::create_symlink(outside, cache_ / "link.txt");
  // Three ways to name one file outside the cache: its plain path, a symlink that sits inside the
  // cache, and a path that climbs out with "..". A check on the path prefix alone would let the
  // last two through.
  for (const std::string& p : {outside, (cache_ / "link.txt").string(), (cache_ / ".." / "elsewhere" /
                                                                          "secret.txt").string()}) {
    // Setting such a path reports no error; the refusal shows only in LocalPath being absent when
    // the row is read.
    ASSERT_FALSE(SetAttachmentLocalPath(db(), "m1", "1", p));
    auto got = GetAttachmentByID(db(), id);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->LocalPath) << p;
  }
  // Without a named cache the database's directory bounds it.
  SetAttachmentCacheDir(db(), "");
  for (const std::string& p : {std::string("/etc/hostname"), outside}) {
    ASSERT_FALSE(SetAttachmentLocalPath(db(), "m1", "1", p));
    auto got = GetAttachmentByID(db(), id);
    ASSERT_TRUE(got);
    // The file under the fixture's directory is now served, while the system file stays refused.
    EXPECT_EQ(got->LocalPath.has_value(), p == outside) << p;
  }
}

TEST_F(AttachmentsTest, MirrorAndBackfillIgnoreLocalPathsFromMetadata) {
  // The victim lies inside the cache, so its location alone would not disqualify it. The null
  // count below therefore shows that local_path in the metadata is ignored altogether.
  std::string victim = File(cache_ / "victim.bin");
  const std::string json = R"([{"filename":"a.txt","mime_type":"text/plain","size":10,"part_num":"1",)"
                           R"("local_path":")" + victim + R"("},)"
                           R"({"filename":"b.png","mime_type":"image/png","size":20,"part_num":"2","content_id":"c1"}])";
  Insert({.id = "m1"});
  auto n = MirrorAttachmentMetadata(db(), "m1", account_, json);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE local_path IS NOT NULL"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE content_id = 'c1' AND encoding IS NULL"), 1);
  // Text that holds no JSON list gives a count of zero, not an error.
  for (const char* bad : {"", "  ", "not json", "{}"}) {
    auto r = MirrorAttachmentMetadata(db(), "m1", account_, bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0) << bad;
  }

  // Backfill: messages with a positive count and no rows.
  struct Case {
    const char* id;
    const char* json;
    int count;
  } cases[] = {{"two", nullptr, 2}, {"empty", "[]", 0}, {"nulllist", "null", 1}, {"broken", "[{", 1}};
  for (const auto& c : cases) {
    Insert({.id = c.id});
    auto r = db().Exec("UPDATE emails SET attachment_metadata = ?, attachment_count = ? WHERE id = ?",
                       {c.json ? c.json : json, c.count, c.id});
    ASSERT_TRUE(r);
  }
  auto handled = BackfillAttachmentsFromMetadata(db());
  ASSERT_OK(handled);
  EXPECT_EQ(*handled, 2);  // "two" and "nulllist"; "broken" is skipped
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE email_id = 'two'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE local_path IS NOT NULL"), 0);
  EXPECT_TRUE(fs::exists(victim));
}

TEST_F(AttachmentsTest, IndexStateHelpers) {
  // m1, m2 and m3 share provider id p1 but sit in different index states: a padded JSON null, an
  // empty list and a filled list.
  Insert({.id = "m1", .provider_message_id = "p1"});
  Insert({.id = "m2", .folder = AddFolder(account_, "All", "all_mail"), .provider_message_id = "p1"});
  Insert({.id = "m3", .folder = AddFolder(account_, "Other", std::nullopt), .provider_message_id = "p1"});
  Insert({.id = "lone", .provider_message_id = ""});
  ASSERT_TRUE(db().Exec("UPDATE emails SET attachment_metadata = ' null ' WHERE id = 'm1'"));
  ASSERT_TRUE(db().Exec("UPDATE emails SET attachment_metadata = '[]' WHERE id = 'm2'"));
  ASSERT_TRUE(db().Exec("UPDATE emails SET attachment_metadata = '[{\"part_num\":\"1\"}]' WHERE id = 'm3'"));

  auto sib = SiblingEmailIDsWithoutAttachmentIndex(db(), "m1");
  ASSERT_TRUE(sib);
  // Only m2 comes back: an empty list still counts as having no index, m3 has an entry, and the
  // message asked about is not its own sibling.
  EXPECT_EQ(*sib, Strings{"m2"});
  auto none = SiblingEmailIDsWithoutAttachmentIndex(db(), "lone");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_FALSE(MarkAttachmentIndexEmpty(db(), "m1"));
  // Marking m3 empty is accepted but leaves its filled list alone; only m1's null turns into "[]".
  ASSERT_FALSE(MarkAttachmentIndexEmpty(db(), "m3"));
  EXPECT_EQ(Col("m1", "attachment_metadata"), "[]");
  EXPECT_EQ(Col("m3", "attachment_metadata"), "[{\"part_num\":\"1\"}]");

  auto need = EmailsNeedingAttachmentIndex(db(), account_, {"p1", "px"});
  ASSERT_TRUE(need);
  // Three messages carry p1 and none carries px, yet one entry is returned.
  EXPECT_EQ(need->size(), 1u);
  ASSERT_FALSE(SetEmailAttachmentIndex(db(), "m1", "[{}]", 1));
  EXPECT_EQ(Col("m1", "has_attachment"), "1");

  // The upper-case CID shows that the reference is found whatever its case. m3 also needs its
  // metadata set back to NULL, since it still holds the filled list.
  ASSERT_TRUE(db().Exec("INSERT INTO email_bodies (email_id, content_html) VALUES ('m3', '<img src=\"CID:x\">')"));
  ASSERT_TRUE(db().Exec("UPDATE emails SET attachment_metadata = NULL WHERE id = 'm3'"));
  auto inl = EmailsWithInlineRefsNeedingIndex(db(), account_, 0);
  ASSERT_TRUE(inl);
  EXPECT_EQ(*inl, (std::map<std::string, std::string>{{"p1", "m3"}}));
}

TEST_F(AttachmentsTest, BrowserHidesDecorationAndQuarantine) {
  int64_t trash = AddFolder(account_, "Trash", "trash");
  int64_t blocked = AddFolder(account_, "Blocked", std::nullopt);
  Insert({.id = "m1", .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "old", .timestamp = "2023-01-01T00:00:00Z"});
  Insert({.id = "t", .folder = trash});
  Insert({.id = "b", .folder = blocked});
  Insert({.id = "d", .deleted = true});
  // The rows pair up around the size limits: an image is hidden at 255999 bytes and listed at
  // 256000, a text file hidden at 5120 and listed at 5121. small.pdf is listed at 3000, so neither
  // limit applies to it. The last two images are hidden in spite of their 2000000 bytes.
  struct Case {
    const char* name;
    const char* mime;
    int64_t size;
    const char* cid;
    bool listed;
  } cases[] = {
      {"photo.jpg", "image/jpeg", 255999, nullptr, false},
      {"photo2.jpg", "image/jpeg", 256000, nullptr, true},
      {"untitled.txt", "text/plain", 256000, nullptr, false},
      {"notes.txt", "text/plain", 5120, nullptr, false},
      {"notes2.txt", "text/plain", 5121, nullptr, true},
      {"small.pdf", "application/pdf", 3000, nullptr, true},
      {"Logo_small.PNG", "image/png", 2000000, nullptr, false},
      {"big.png", "image/png", 2000000, "cid1", false},
  };
  int part = 0;
  for (const auto& c : cases) {
    // Each case gets its own part number; a repeated one would overwrite the previous row instead
    // of adding another.
    Attach("m1", std::to_string(++part), c.name, c.mime, c.size, c.cid ? std::optional<std::string>(c.cid)
                                                                     : std::nullopt);
  }
  // These PDFs are of a kind and size that would be listed, so only the folder or the deleted flag
  // can keep them out.
  for (const char* id : {"t", "b", "d"}) Attach(id, "1", std::string("q-") + id + ".pdf", "application/pdf", 9000);
  Attach("old", "1", "100%_done.pdf", "application/pdf", 9000);

  AttachmentListFilter f;
  auto names = BrowserNames(f);
  for (const auto& c : cases) {
    EXPECT_EQ(std::find(names.begin(), names.end(), c.name) != names.end(), c.listed) << c.name;
  }
  EXPECT_EQ(names.size(), 4u);  // three listed cases plus the old PDF; quarantine never
  f.IncludeDecorativeImages = true;
  // All eight cases plus the old PDF; the three quarantined or deleted ones stay hidden even now.
  EXPECT_EQ(BrowserNames(f).size(), 9u);

  f.Sort = "SIZE_DESC";  // not a key: newest first
  EXPECT_EQ(BrowserNames(f).back(), "100%_done.pdf");
  f.Sort = "size_asc";
  EXPECT_EQ(BrowserNames(f).front(), "small.pdf");
  f.Sort = "";
  f.FilenameQuery = "0%_";  // matched literally, not as a pattern
  EXPECT_EQ(BrowserNames(f), Strings{"100%_done.pdf"});
  f.FilenameQuery = "";
  f.Category = "CSV";  // only the exact value filters
  EXPECT_EQ(BrowserNames(f).size(), 9u);
  f.Category = "";
  f.MimeTypePrefix = "IMAGE/";
  // The prefix matches without regard to case and takes in the four images, the decorative ones
  // included, because that flag is still set.
  EXPECT_EQ(BrowserNames(f).size(), 4u);
  f.MimeTypePrefix = "";
  // 0, 501 and -3 fall back to a default large enough for all nine rows, while 2 is honoured. The
  // offset of -5 skips nothing.
  for (int limit : {0, 501, -3, 2}) {
    f.Limit = limit;
    f.Offset = -5;
    EXPECT_EQ(BrowserNames(f).size(), limit == 2 ? 2u : 9u) << limit;
  }
}

TEST_F(AttachmentsTest, PrefetchAndPreviewLists) {
  int64_t trash = AddFolder(account_, "Trash", "trash");
  Insert({.id = "m1"});
  Insert({.id = "t", .folder = trash});
  Insert({.id = "d", .deleted = true});
  Attach("m1", "1", "five.png", "image/png", 5 * 1048576);
  Attach("m1", "2", "two.pdf", "application/pdf", 2 * 1048576);
  Attach("m1", "3", "clip.mp4", "video/mp4", 500000);
  Attach("m1", "4", "small.jpg", "image/jpeg", 100000);
  // Same type and size as five.png, so only its folder can explain why it is missing from the
  // prefetch list.
  Attach("t", "1", "trash.png", "image/png", 5 * 1048576);
  auto pre = ListAttachmentsToPrefetch(db(), {}, 0);
  ASSERT_TRUE(pre);
  ASSERT_EQ(pre->size(), 1u);
  EXPECT_EQ((*pre)[0].Filename, "five.png");

  std::string f1 = File(cache_ / "1.pdf");
  Attach("m1", "5", "a.pdf", "application/pdf", 10);
  Attach("m1", "6", "b.pdf", "application/PDF", 10);
  Attach("d", "1", "c.png", "image/png", 10);
  // All four rows share one cached file. Of these a.pdf and c.png are expected: "application/PDF"
  // does not match in upper case, the trashed picture is left out, and c.png stays although its
  // message is deleted.
  for (auto [id, part] : {std::pair{"m1", "5"}, {"m1", "6"}, {"d", "1"}, {"t", "1"}}) {
    ASSERT_FALSE(SetAttachmentLocalPath(db(), id, part, f1));
  }
  auto prev = ListAttachmentsNeedingPreview(db(), {account_}, 0);
  ASSERT_TRUE(prev);
  Strings names;
  for (auto& a : *prev) names.push_back(a.Filename);
  // Sorted first, so the test does not depend on the order of the list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"a.pdf", "c.png"}));
}

TEST_F(AttachmentsTest, ScrubRemovesOnlyCachedFilesOfQuarantinedMail) {
  int64_t spam = AddFolder(account_, "Spam", "spam");
  Insert({.id = "ok"});
  Insert({.id = "s", .folder = spam});
  std::string keep = File(cache_ / "keep.bin");
  std::string junk = File(cache_ / "junk.bin");
  std::string thumb = File(cache_ / "junk.thumb");
  std::string outside = File(fs::path(dir_.path()) / "home" / "notes.txt");
  Attach("ok", "1", "k", "application/pdf", 1);
  int64_t s1 = Attach("s", "1", "j", "application/pdf", 1);
  Attach("s", "2", "gone", "application/pdf", 1);
  Attach("s", "3", "evil", "application/pdf", 1);
  ASSERT_FALSE(SetAttachmentLocalPath(db(), "ok", "1", keep));
  ASSERT_FALSE(SetAttachmentLocalPath(db(), "s", "1", junk));
  ASSERT_FALSE(SetAttachmentPreviewPath(db(), s1, thumb));
  // This file is never created; its row must be cleared without adding to the removed count.
  ASSERT_FALSE(SetAttachmentLocalPath(db(), "s", "2", (cache_ / "already-gone").string()));
  ASSERT_FALSE(SetAttachmentLocalPath(db(), "s", "3", outside));

  PurgeResult r = PurgeExcludedFolderAttachmentCache(db());
  ASSERT_OK(r.err);
  // junk.bin and junk.thumb are the two. The file outside the cache survives although its row
  // belongs to spam.
  EXPECT_EQ(r.removed, 2);
  EXPECT_FALSE(fs::exists(junk));
  EXPECT_FALSE(fs::exists(thumb));
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE email_id = 's' AND (local_path IS NOT NULL OR "
                  "preview_path IS NOT NULL)"),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE local_path IS NOT NULL"), 1);
  // With the columns cleared, a second run finds nothing to remove.
  EXPECT_EQ(PurgeExcludedFolderAttachmentCache(db()).removed, 0);
}

}  // namespace
}  // namespace kestiva::db
