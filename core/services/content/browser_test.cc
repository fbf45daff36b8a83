/*
 * Runs the content service against a real test database and file store, with two accounts that
 * each hold one mail with one attachment. The scoping tests list attachments and links for
 * different requests and use the fill hook to see which account ids were resolved. The preview
 * test follows one image from the asset route through the thumbnail queue to the emitted event and
 * back out through the thumbnail route. Previews are made in the background, so it waits for the
 * queue to go idle before it looks at results.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/db/accounts/accounts.h"
#include "core/db/attachments/attachments.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/content/content_service.h"

namespace kestiva::services::content {
namespace {

// Records events as text. Payload keys come out in alphabetical order, because nlohmann::json
// sorts them, so tests can compare whole strings.
class Announcements : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    seen.emplace_back(name, payload.dump());
  }
  bool IsAppFocused() const override { return false; }
  std::mutex mu;  // guards seen
  std::vector<std::pair<std::string, std::string>> seen;
};

// Each test gets its own service, held by shared_ptr because Routes needs weak_from_this.
class BrowserTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    svc_ = std::make_shared<ContentService>();
    svc_->DB = db_;
    root_ = dir_.path() + "/files";
    auto store = NewFileStore(root_);
    ASSERT_OK(store);
    svc_->Files = *store;
    // The database layer and the file store share one root, so the paths stored on rows and the
    // thumbnails directory both lie under it.
    db::SetAttachmentCacheDir(db(), root_);
    other_ = AddAccount("other@example.com");
    Insert({.id = "m1"});
    Insert({.id = "m2", .account = other_, .folder = AddFolder(other_, "INBOX", "inbox")});
    // Both mails get an identical attachment, so the email id is what tells the rows apart.
    for (const char* id : {"m1", "m2"}) {
      ASSERT_OK(db::MirrorAttachmentMetadata(
          db(), id, std::string(id) == "m1" ? account_ : other_,
          R"([{"filename":"sheet.csv","mime_type":"text/csv","size":50000,"part_num":"2"}])"));
    }
  }
  void NewAccountGroupEmpty() {
    db::NewAccountGroup ng;
    ng.Name = "Empty";
    auto g = db::CreateAccountGroup(db(), ng);
    // On failure this leaves only the helper, with empty_group_ still 0, which a request treats as
    // no group.
    ASSERT_OK(g);
    empty_group_ = g->ID;
  }
  std::shared_ptr<ContentService> svc_;
  std::string root_;
  int64_t other_ = 0;
  int64_t empty_group_ = 0;
};

TEST_F(BrowserTest, AccountScoping) {
  auto all = svc_->ListAttachmentsForBrowser(nullptr);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 2u) << "no accounts and no group: every account";

  AttachmentBrowserRequest one;
  one.AccountIDs = {other_};
  // Both scopes are set on purpose, to show that the group is ignored.
  one.GroupID = group_;
  auto only = svc_->ListAttachmentsForBrowser(&one);
  ASSERT_OK(only);
  ASSERT_EQ(only->size(), 1u) << "accounts win over the group";
  EXPECT_EQ(only->front().Row.EmailID, "m2");

  NewAccountGroupEmpty();
  AttachmentBrowserRequest empty_group;
  empty_group.GroupID = empty_group_;
  auto none = svc_->ListAttachmentsForBrowser(&empty_group);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  auto no_links = svc_->ListDriveLinksForBrowser(&empty_group);
  ASSERT_OK(no_links);
  EXPECT_TRUE(no_links->empty());

  std::vector<std::vector<int64_t>> kicked;
  // Set only now: the empty group above returns before any fill, so it needs no hook.
  svc_->KickDriveLinkFill = [&](const std::vector<int64_t>& ids) { kicked.push_back(ids); };
  auto links_unscoped = svc_->ListDriveLinksForBrowser(nullptr);
  ASSERT_OK(links_unscoped);
  EXPECT_TRUE(links_unscoped->empty()) << "links need an account or a group";
  EXPECT_TRUE(kicked.empty());
  ASSERT_OK(svc_->ListDriveLinksForBrowser(&one));
  // Exactly one kick, holding only the named account; the unscoped call before it added none.
  EXPECT_EQ(kicked, (std::vector<std::vector<int64_t>>{{other_}}));
}

// The group's browser keeps what its lists keep: the attachments of an
// account this computer had only from the sync server, kept after another
// device removed it there, and not those of one the user switched off.
TEST_F(BrowserTest, TheGroupKeepsTheAttachmentsOfAnAccountRemovedElsewhere) {
  AttachmentBrowserRequest group;
  group.GroupID = group_;
  // Sorted so that the checks do not depend on the order the listing returns.
  auto ids = [&]() {
    std::vector<std::string> out;
    auto rows = svc_->ListAttachmentsForBrowser(&group);
    EXPECT_OK(rows);
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Row.EmailID);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_OK(db().Exec("UPDATE accounts SET auth_method = ?, cloud_mode = 1 WHERE id = ?",
                      {std::string(db::kHubMadeAuthMethod), other_}));
  auto gone = db::DeprovisionCloudAccount(db(), "other@example.com");
  ASSERT_OK(gone);
  // Proves the account really was switched off, so its attachment below is not listed merely
  // because it stayed active.
  ASSERT_FALSE(gone->KeptActive);
  EXPECT_EQ(ids(), (std::vector<std::string>{"m1", "m2"}));
  std::vector<std::vector<int64_t>> kicked;
  svc_->KickDriveLinkFill = [&](const std::vector<int64_t>& scope) { kicked.push_back(scope); };
  ASSERT_OK(svc_->ListDriveLinksForBrowser(&group));
  // The link list resolves the same group to both accounts, and the comparison also fixes their
  // order.
  EXPECT_EQ(kicked, (std::vector<std::vector<int64_t>>{{account_, other_}}));

  // Switching off by hand removes m1, while m2 stays although its account is inactive too.
  ASSERT_OK(db::SetAccountActive(db(), account_, false));
  EXPECT_EQ(ids(), std::vector<std::string>{"m2"});
}

TEST_F(BrowserTest, ServedImagesGetPreviewsThatAreAnnounced) {
  auto heard = std::make_shared<Announcements>();
  svc_->Emitter = heard;
  ASSERT_OK(db::MirrorAttachmentMetadata(db(), "m1", account_,
                                         R"([{"filename":"p.png","mime_type":"image/png","size":9,"part_num":"3"}])"));
  std::string path = root_ + "/p.png";
  // A real image has to be on disk, since the preview is made from its pixels: 8 bits per channel,
  // no alpha, 400 by 200.
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 400, 200);
  gdk_pixbuf_fill(p, 0x00ff00ff);
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(p);
  // Points the row at the file just written, so the route can serve it without fetching the part.
  ASSERT_OK(db::SetAttachmentLocalPath(db(), "m1", "3", path));
  db::Row r = db().QueryRow("SELECT id FROM attachments WHERE email_id = 'm1' AND part_num = '3'");
  ASSERT_TRUE(r.ok());
  int64_t id = r.Int64(0);

  AssetRoutes routes = svc_->Routes();
  // This request is what queues the preview; nothing before it asks for one.
  auto served = routes.Serve({"/_attachment/" + std::to_string(id), "GET", ""});
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->content_type, "image/png");
  svc_->Thumbnails().WaitIdle();
  std::string want = root_ + "/thumbnails/" + std::to_string(id) + "-s.png";
  {
    std::lock_guard lk(heard->mu);
    ASSERT_EQ(heard->seen.size(), 1u);
    EXPECT_EQ(heard->seen[0].first, "attachment:thumbnail");
    // For id 7 the text is {"id":7,"previewPath":"..."}, where the path ends in
    // /thumbnails/7-s.png.
    EXPECT_EQ(heard->seen[0].second, R"({"id":)" + std::to_string(id) + R"(,"previewPath":")" + want + R"("})");
  }
  auto thumb = routes.Serve({"/_thumbnail/" + std::to_string(id), "HEAD", ""});
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 200);
  // The count includes an id whose preview already exists, so 1 does not mean new work.
  EXPECT_EQ(svc_->EnsureAttachmentThumbnails({id}), 1) << "a made preview may be asked for again; it is not remade";
  svc_->Thumbnails().WaitIdle();
  // Still one event in total: the second request announced nothing.
  EXPECT_EQ(heard->seen.size(), 1u);
}

}  // namespace
}  // namespace kestiva::services::content
