/*
 * Tests the asset routes against a real store and cache directory, then the thumbnail code whose
 * previews the routes serve. The route tests add rows and cached files through the fixture, call
 * Serve directly and compare status, body and headers. The thumbnail tests check the size
 * arithmetic, the choice of files and the PNGs written to disk. The last two join both halves: a
 * queue works on the fixture's store, and its result is fetched through the thumbnail route. Most
 * tests are tables of cases, where a new rule needs only a new row.
 */
#include "core/services/content/asset_route.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/db/attachments/attachments.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/content/filestore.h"
#include "core/services/content/thumbnail.h"
#include "testing/tempdir.h"

namespace kestiva::services::content {
namespace {

namespace fs = std::filesystem;

// Writes a w×h image of one colour in `format` ("png", "jpeg").
void WriteImage(const std::string& path, int w, int h, const char* format) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(p, 0x3366ccff);
  GError* err = nullptr;
  // An ASSERT leaves only this helper, not the test that called it; the test goes on with the
  // failure recorded.
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), format, &err, nullptr)) << (err ? err->message : "");
  g_object_unref(p);
}

// Gives each test one message, "m1", and an empty cache directory that the store has been told
// about. The preview callback only records ids in queued_, so no thumbnail is made behind a route
// test's back.
class AssetRouteTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    cache_ = dir_.path() + "/cache";
    ASSERT_OK(MakeDirs(cache_));
    // Must come before any attachment is served, since the store judges cached paths against this
    // directory.
    db::SetAttachmentCacheDir(db(), cache_);
    Insert({.id = "m1"});
    routes_.DB = db_;
    routes_.QueueThumbnail = [this](int64_t id) { queued_.push_back(id); };
  }

  // Each part number needs to be unique within a test, because it names both the row and the
  // cached file. The file always ends in ".bin", so its extension never suggests a type. With
  // cached set to false only the row exists, as for an attachment not fetched yet. EXPECT is used
  // because ASSERT cannot be used in a function that returns a value.
  int64_t AddAttachment(const std::string& part, const std::string& name, const std::string& type,
                        const std::string& content, bool cached = true) {
    db::AttachmentRow a;
    a.EmailID = "m1";
    a.AccountID = account_;
    a.PartNum = part;
    a.Filename = name;
    a.MimeType = type;
    auto id = db::UpsertAttachment(db(), a);
    EXPECT_OK(id);
    if (cached) {
      std::string path = cache_ + "/" + part + ".bin";
      EXPECT_OK(WriteFileAtomic(path, content));
      EXPECT_OK(db::SetAttachmentLocalPath(db(), "m1", part, path));
    }
    return id ? *id : 0;
  }

  // A path outside the routes fails here; the default reply returned then has status 200, so the
  // failed expectation is the signal to look at.
  AssetReply Get(const std::string& path, const std::string& method = "GET", const std::string& range = "") {
    auto r = routes_.Serve({path, method, range});
    EXPECT_TRUE(r.has_value()) << path;
    return r ? *r : AssetReply{};
  }

  std::string cache_;
  AssetRoutes routes_;
  std::vector<int64_t> queued_;
};

TEST_F(AssetRouteTest, StatusCodesAndTexts) {
  int64_t pdf = AddAttachment("2", "a.pdf", "application/pdf", "%PDF-1.7 data");
  int64_t gone = AddAttachment("3", "gone.png", "image/png", "x");
  // The row still records the path, so this is a file that was cached and then lost.
  fs::remove(cache_ + "/3.bin");
  int64_t uncached = AddAttachment("4", "later.txt", "text/plain", "", false);
  // The resolver always fails, which separates two cases: the lost file must answer 404 without
  // asking it, while the uncached one must answer 500 with its message.
  routes_.Resolve = [](const std::string&, const std::string&) -> Result<std::string> {
    return Fail(Error::New("no connection"));
  };
  struct Case {
    std::string path, method;
    int status;
    std::string body;
  };
  // The bad ids fail for different reasons: 0 parses but is not positive, "-4" and "12abc" hold a
  // character that is not a digit, and the 20-digit one exceeds the limit of 18.
  const std::vector<Case> cases = {
      {"/_attachment/0", "GET", 400, "invalid attachment id\n"},
      {"/_attachment/-4", "GET", 400, "invalid attachment id\n"},
      {"/_attachment/12abc", "GET", 400, "invalid attachment id\n"},
      {"/_attachment/", "GET", 400, "invalid attachment id\n"},
      {"/_thumbnail/99999999999999999999", "GET", 400, "invalid attachment id\n"},
      {"/_attachment/424242", "GET", 404, "attachment not found\n"},
      {"/_thumbnail/" + std::to_string(pdf), "GET", 404, "no thumbnail yet\n"},
      {"/_attachment/" + std::to_string(gone), "GET", 404, "file missing\n"},
      {"/_attachment/" + std::to_string(uncached), "GET", 500, "resolve: no connection\n"},
      {"/_attachment/" + std::to_string(pdf), "POST", 405, "method not allowed\n"},
      {"/_attachment/" + std::to_string(pdf), "GET", 200, "%PDF-1.7 data"},
  };
  for (const Case& c : cases) {
    AssetReply r = Get(c.path, c.method);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.method;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff") << c.path;
    EXPECT_EQ(r.headers["Content-Security-Policy"], kAssetSandboxPolicy) << c.path;
  }
  EXPECT_FALSE(routes_.Serve({"/index.html", "GET", ""}).has_value()) << "other paths pass on";
  // The pdf is requested three times, but the thumbnail request ends in 404 and the POST in 405
  // before the callback is reached.
  EXPECT_EQ(std::count(queued_.begin(), queued_.end(), pdf), 1) << "only the served attachment asks for a preview";
}

TEST_F(AssetRouteTest, OnlyRasterImagesInline) {
  struct Case {
    std::string name, type, content_type, disposition;
  };
  // Each case has the same script bytes as content, so only the declared type and the name can
  // make a difference. "IMAGE/JPG; name=x" is lowered, cut at the semicolon and mapped to
  // image/jpeg. The type with a line break is refused whole, even though it starts with image/png.
  const std::vector<Case> cases = {
      {"photo.png", "image/png", "image/png", "inline; filename=\"photo.png\""},
      {"photo.JPG", "IMAGE/JPG; name=x", "image/jpeg", "inline; filename=\"photo.JPG\""},
      {"page.html", "text/html", "application/octet-stream", "attachment; filename=\"page.html\""},
      {"logo.svg", "image/svg+xml", "application/octet-stream", "attachment; filename=\"logo.svg\""},
      {"run.sh", "", "application/octet-stream", "attachment; filename=\"run.sh\""},
      {"x.png", "image/png\r\nSet-Cookie: a=b", "application/octet-stream", "attachment; filename=\"x.png\""},
      {"evil\"; filename=\"a.html", "text/plain", "application/octet-stream",
       "attachment; filename=\"evil_; filename=_a.html\""},
      {"résumé.pdf", "application/pdf", "application/octet-stream",
       "attachment; filename=\"r__sum__.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
      {"", "image/gif", "image/gif", "inline"},
  };
  // A fresh part number for each case keeps its row and file apart from the others.
  int n = 10;
  for (const Case& c : cases) {
    int64_t id = AddAttachment(std::to_string(n++), c.name, c.type, "<script>alert(1)</script>");
    AssetReply r = Get("/_attachment/" + std::to_string(id));
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.content_type, c.content_type) << c.name;
    EXPECT_EQ(r.headers["Content-Disposition"], c.disposition) << c.name;
    // Covers every header, so one added later that copies text from mail is checked as well.
    for (const auto& [k, v] : r.headers) {
      EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos) << k << " of " << c.name;
    }
  }
}

TEST_F(AssetRouteTest, HeadAndRanges) {
  int64_t id = AddAttachment("2", "a.bin", "application/octet-stream", "0123456789");
  std::string path = "/_attachment/" + std::to_string(id);
  AssetReply head = Get(path, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["Content-Length"], "10");
  EXPECT_EQ(head.headers["Accept-Ranges"], "bytes");
  EXPECT_EQ(head.headers["Cache-Control"], "private, max-age=3600");

  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // The body is 10 bytes, so the last valid offset is 9. "bytes=5-500" is clipped to it, while
  // "bytes=10-" starts past it and gets 416. Several ranges, a reversed range, another unit and a
  // bad number are ignored and give the whole body with 200.
  const std::vector<Case> cases = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-50", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-500", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "range not satisfiable\n", "bytes */10"},
      {"bytes=-0", 416, "range not satisfiable\n", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"bytes=4-2", 200, "0123456789", ""},
      {"items=0-3", 200, "0123456789", ""},
      {"bytes=x-3", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    AssetReply r = Get(path, "GET", c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    // Reading a missing header through operator[] gives an empty string, which is what the 200
    // cases expect.
    EXPECT_EQ(r.headers["Content-Range"], c.content_range) << c.range;
  }
  AssetReply head_range = Get(path, "HEAD", "bytes=2-3");
  EXPECT_EQ(head_range.status, 206);
  EXPECT_EQ(head_range.headers["Content-Length"], "2");
  EXPECT_EQ(head_range.body, "");

  // A file larger than one answer is served in parts.
  routes_.MaxBodyBytes = 4;
  AssetReply capped = Get(path);
  EXPECT_EQ(capped.status, 206);
  EXPECT_EQ(capped.body, "0123");
  EXPECT_EQ(capped.headers["Content-Range"], "bytes 0-3/10");
}

TEST_F(AssetRouteTest, NeverServesFilesOutsideTheCache) {
  std::string outside = dir_.path() + "/secret.txt";
  ASSERT_OK(WriteFileAtomic(outside, "secret"));
  int64_t id = AddAttachment("2", "a.txt", "text/plain", "", false);
  // A path recorded by mistake (or from a peer) outside the cache.
  ASSERT_OK(db().Exec("UPDATE attachments SET local_path = ?, preview_path = ? WHERE id = ?", {outside, outside, id}));
  // The resolver offers the same outside file, so the answer stays 404 only if neither source of a
  // path is believed.
  routes_.Resolve = [&](const std::string&, const std::string&) -> Result<std::string> { return outside; };
  AssetReply r = Get("/_attachment/" + std::to_string(id));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "file missing\n");
  EXPECT_EQ(Get("/_thumbnail/" + std::to_string(id)).status, 404);
}

TEST(Thumbnails, Sizes) {
  struct Case {
    Size in, want;
  };
  // The longer side shrinks to 160 and the other follows: 161×160 gives 160 × 160 / 161, about
  // 159. A side never falls below 1, as with 3×1000, where the scaled width would be 0.48. Images
  // that already fit keep their size.
  const Case cases[] = {
      {{2000, 1000}, {160, 80}}, {{100, 50}, {100, 50}},   {{1, 5000}, {1, 160}},      {{5000, 1}, {160, 1}},
      {{160, 160}, {160, 160}},  {{161, 160}, {160, 159}}, {{4000, 3000}, {160, 120}}, {{3, 1000}, {1, 160}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaleToFit(c.in, 160), c.want) << c.in.w << "x" << c.in.h;
  }
}

TEST(Thumbnails, WhichFilesAreImages) {
  struct Case {
    std::string type, name;
    bool want;
  };
  // The name decides when the type is empty, generic or an unknown image type, but a definite type
  // such as application/pdf overrules a ".JPG" name. WebP gets no thumbnail here, although the
  // route shows it inline.
  const Case cases[] = {
      {"image/png", "", true},
      {" Image/JPEG ; charset=x", "a", true},
      {"image/pjpeg", "", true},
      {"application/octet-stream", "photo.JPG", true},
      {"", "photo.gif", true},
      {"image/x-weird", "photo.png", true},
      {"application/pdf", "photo.JPG", false},
      {"image/svg+xml", "logo.svg", false},
      {"image/webp", "a.webp", false},
      {"", "notes.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isGoThumbnailable(c.type, c.name), c.want) << c.type << " " << c.name;
}

TEST(Thumbnails, MakesPngsAndRefusesWhatIsNotAnImage) {
  kestiva::testing::TempDir dir;
  std::string src = dir.path() + "/wide.jpg", dst = dir.path() + "/t.png";
  WriteImage(src, 2000, 1000, "jpeg");
  ASSERT_OK(makeImageThumbnail(src, dst, 160));
  int w = 0, h = 0;
  // Reads the format from the file's content, so the ".png" in the target name proves nothing by
  // itself.
  GdkPixbufFormat* fmt = gdk_pixbuf_get_file_info(dst.c_str(), &w, &h);
  ASSERT_NE(fmt, nullptr);
  gchar* name = gdk_pixbuf_format_get_name(fmt);
  EXPECT_STREQ(name, "png");
  // The name is a newly allocated copy that the caller must free; the format itself belongs to
  // gdk-pixbuf.
  g_free(name);
  EXPECT_EQ(w, 160);
  EXPECT_EQ(h, 80);

  std::string small = dir.path() + "/small.png";
  WriteImage(small, 100, 50, "png");
  // Writes over the first thumbnail, and the failing calls below use the same target, so this
  // 100×50 image is what must survive them.
  ASSERT_OK(makeImageThumbnail(small, dst, 160));
  ASSERT_NE(gdk_pixbuf_get_file_info(dst.c_str(), &w, &h), nullptr);
  EXPECT_EQ(w, 100);
  EXPECT_EQ(h, 50);

  std::string text = dir.path() + "/a.png";
  ASSERT_OK(WriteFileAtomic(text, "not an image at all"));
  EXPECT_TRUE(Is(makeImageThumbnail(text, dst, 160), errThumbnailUnsupported));
  std::string truncated = dir.path() + "/cut.png";
  std::string whole;
  {
    std::ifstream in(small, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The PNG signature and header chunk take 33 bytes, so 40 bytes keep the dimensions readable but
  // lose the image data.
  ASSERT_OK(WriteFileAtomic(truncated, whole.substr(0, 40)));
  EXPECT_TRUE(makeImageThumbnail(truncated, dst, 160)) << "a cut image is refused";
  EXPECT_TRUE(makeImageThumbnail(dir.path() + "/missing.png", dst, 160));
  // The target is replaced whole or not at all.
  ASSERT_NE(gdk_pixbuf_get_file_info(dst.c_str(), &w, &h), nullptr);
  EXPECT_EQ(w, 100);
}

TEST(Thumbnails, HugeDimensionsAreRefusedBeforeDecoding) {
  kestiva::testing::TempDir dir;
  // A PNG header that claims 10000×10000 pixels: its data is never read.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // The explicit lengths are needed because the literals contain zero bytes, at which a plain
  // conversion to string would stop.
  std::string ihdr("\0\0\0\x0dIHDR\0\0\x27\x10\0\0\x27\x10\x08\x02\0\0\0", 21);
  png += ihdr + std::string(4, '\0');
  std::string src = dir.path() + "/bomb.png";
  ASSERT_OK(WriteFileAtomic(src, png));
  Error err = makeImageThumbnail(src, dir.path() + "/t.png", 160);
  // Either error will do, as the header may be rejected before its dimensions are considered. What
  // matters is the refusal and that no target file appears.
  EXPECT_TRUE(Is(err, errThumbnailTooLarge) || Is(err, errThumbnailUnsupported)) << err.Message();
  EXPECT_FALSE(fs::exists(dir.path() + "/t.png"));
}

// Adds nothing to the fixture; it gives the queue tests a suite name of their own.
class ThumbnailQueueTest : public AssetRouteTest {};

TEST_F(ThumbnailQueueTest, WorkerMakesPreviewsOnceAndRemembersFailures) {
  // The previews must lie inside the cache, or the store would not hand their paths to the
  // thumbnail route at the end of the test.
  std::string thumbs = cache_ + "/thumbnails";
  std::vector<std::pair<int64_t, std::string>> made;
  std::mutex mu;
  // Declared after made and mu, so the queue is destroyed before the objects its callback uses.
  auto q = std::make_unique<ThumbnailQueue>();
  q->DB = db_;
  q->Dir = [thumbs]() -> Result<std::string> {
    if (Error e = MakeDirs(thumbs)) return Fail(e);
    return thumbs;
  };
  q->OnMade = [&](int64_t id, const std::string& p) {
    std::lock_guard lk(mu);
    made.emplace_back(id, p);
  };
  int64_t img = AddAttachment("2", "photo.JPG", "application/octet-stream", "");
  // Replaces the empty file just cached with a real JPEG. The declared type is generic, so the
  // name "photo.JPG" is what marks it as an image.
  WriteImage(cache_ + "/2.bin", 640, 480, "jpeg");
  int64_t pdf = AddAttachment("3", "a.pdf", "application/pdf", "%PDF");
  int64_t later = AddAttachment("4", "b.png", "image/png", "", false);

  // Counts the ids accepted, not the previews made: 0 and -1 are dropped, while the pdf and the
  // uncached image are queued and yield nothing.
  EXPECT_EQ(q->EnsureAttachmentThumbnails({img, pdf, later, 0, -1}), 3);
  q->WaitIdle();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].first, img);
    EXPECT_EQ(made[0].second, thumbs + "/" + std::to_string(img) + "-s.png");
  }
  EXPECT_TRUE(q->Failed(pdf));
  EXPECT_FALSE(q->Failed(later)) << "not cached yet is not a failure";
  EXPECT_FALSE(q->Queue(pdf)) << "a failed id is not tried again";
  // An uncached attachment may be queued again, so it can still get its preview once the file has
  // arrived.
  EXPECT_TRUE(q->Queue(later));
  q->WaitIdle();

  // The thumbnail route now serves the preview.
  AssetReply r = Get("/_thumbnail/" + std::to_string(img));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "image/png");
  // A PNG starts with one byte that is not text, so the letters begin at index 1.
  EXPECT_EQ(r.body.substr(1, 3), "PNG");
  auto again = q->makeLocalThumbnail(img);
  ASSERT_OK(again);
  // A second call finds the existing preview and reports that it made none.
  EXPECT_FALSE(again->created);
}

TEST_F(ThumbnailQueueTest, FullQueueDropsWithoutMarking) {
  ThumbnailQueue q;
  q.DB = db_;
  // Without a worker nothing leaves the queue, which makes the counts below exact.
  q.StartWorker = false;
  std::vector<int64_t> ids;
  for (int i = 1; i <= 150; ++i) ids.push_back(i);
  // One call accepts at most 100 ids, so 101 to 150 are left out and can still be queued one by
  // one below.
  EXPECT_EQ(q.EnsureAttachmentThumbnails(ids), 100);
  EXPECT_FALSE(q.Queue(50)) << "already pending";
  // Adds 156 ids to the 100 pending, which fills the queue to its 256 places.
  for (int i = 101; i <= 256; ++i) ASSERT_TRUE(q.Queue(i)) << i;
  EXPECT_FALSE(q.Queue(257)) << "the channel is full";
  // An id dropped for lack of room must not be marked as failed, since a failed id is refused from
  // then on.
  EXPECT_FALSE(q.Failed(257));
}

}  // namespace
}  // namespace kestiva::services::content
