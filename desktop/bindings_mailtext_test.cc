// The page's calls over mail whose stored text is not valid UTF-8: rows
// written before the store repaired such text, or by a path that skipped
// it. Each call goes through the bridge as the page makes it, and its
// answer must read as JSON.
#include <gtest/gtest.h>

#include <memory>

#include "core/base/assert_ok.h"
#include "core/base/context.h"
#include "core/base/json.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/content/content_service.h"
#include "core/services/email/email_service.h"
#include "core/services/search/search.h"
#include "desktop/bindings.h"
#include "desktop/internal/shell/bridge.h"
#include "desktop/internal/views/views.h"

namespace kestiva::desktop {
namespace {

constexpr char kToken[] = "page-token";

class PageCallsTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    email_.DB = db_;
    content_.DB = db_;
    services::search::Options o;
    o.db = db_;
    search_ = std::make_unique<services::search::SearchService>(o);
    views_ = std::make_unique<views::Service>([](const std::string&, const Json&) {});
    BoundServices bound;
    bound.email = &email_;
    bound.content = &content_;
    bound.search = search_.get();
    bound.views = views_.get();
    ASSERT_FALSE(BindServices(registry_, nullptr, nullptr, bound));
  }
  void TearDown() override {
    views_->Shutdown();
    MailStoreTest::TearDown();
  }

  void Exec(const std::string& sql, const db::Args& args) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // One call as the page makes it; the answer parsed as strictly as the
  // page's JSON.parse reads it.
  Result<Json> Call(const std::string& name, Json args) {
    shell::Bridge bridge(registry_, kToken);
    auto text = bridge.Handle(DumpJSON(Json{{"token", kToken}, {"name", name}, {"args", std::move(args)}}));
    if (!text) return Fail(text.error());
    return ParseJSON(*text);
  }

  services::email::EmailService email_;
  services::content::ContentService content_;
  std::unique_ptr<services::search::SearchService> search_;
  std::unique_ptr<views::Service> views_;
  shell::Registry registry_;
};

TEST_F(PageCallsTest, ARowWithRawBytesListsSearchesAndOpens) {
  // A NUL the server passed on as 0x80, and Latin-1 that no charset named,
  // in the row and in its body; a clean row beside it in the same tab.
  const std::string raw = "caf\xE9 nul\x80";
  const std::string shown = "caf\xEF\xBF\xBD nul\xEF\xBF\xBD";
  for (const char* id : {"raw", "clean"}) {
    bool bad = std::string(id) == "raw";
    Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
         "preview, timestamp, thread_id, provider_message_id, split_inbox_id) VALUES (?, ?, ?, ?, ?, ?, "
         "'rene@example.com', ?, ?, '2024-03-01T10:00:00Z', ?, ?, 'other')",
         {id, account_, inbox_, bad ? 1 : 2, std::string("<") + id + "@example.com>", bad ? "Ren\xE9" : "Rene",
          "Menu " + (bad ? raw : std::string("plain")), bad ? raw : "plain", id, std::string("1:") + id});
    Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, ?, ?)",
         {id, "Body " + (bad ? raw : std::string("plain")), "<p>" + (bad ? raw : std::string("plain")) + "</p>"});
  }
  auto query = [this](const db::EmailFilter& f) { return email_.GetEmails(Context::Background(), &f); };
  views::RegisterDefaultsForGroup(views_.get(), query, group_);
  views_->RefreshAll(Context::Background());

  struct Case {
    const char* name;
    std::string method;
    Json args;
    size_t want_rows;  // rows in the answer's first list, 0: not a list
  } cases[] = {
      {"the tab's cached list", "views.API.GetCachedView", {views::SplitInboxViewKey("other", group_)}, 2},
      {"the tab's list", "services.EmailService.GetEmails", {{{"split_inbox_id", "other"}, {"group_id", group_}}},
       2},
      {"search", "services.EmailService.Search", {{{"query", "menu"}, {"groupId", group_}}}, 0},
      {"the thread", "services.EmailService.GetThread", {"raw", group_}, 0},
      {"the body", "services.EmailService.FetchFullBody", {"raw"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Call(c.method, c.args);
    ASSERT_OK(got);
    std::string text = DumpJSON(*got);
    EXPECT_NE(text.find(shown), std::string::npos) << text.substr(0, 2000);
    if (c.want_rows > 0) {
      const Json& rows = got->is_array() ? *got : (*got)["emails"];
      EXPECT_EQ(rows.size(), c.want_rows) << text.substr(0, 2000);
    }
  }
  auto found = Call("services.EmailService.Search", {{{"query", "menu"}, {"groupId", group_}}});
  ASSERT_OK(found);
  EXPECT_EQ((*found)["results"].size(), 2u) << DumpJSON(*found).substr(0, 2000);
}

}  // namespace
}  // namespace kestiva::desktop
