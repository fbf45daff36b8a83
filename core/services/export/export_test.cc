#include "core/services/export/export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/db/attachments/handles.h"
#include "core/db/messages/bodies_table.h"
#include "core/db/testing/mail_fixture_test.h"
#include "testing/tempdir.h"

namespace kestiva::services::exports {
namespace {

namespace fs = std::filesystem;

TEST(SlugForExport, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Thread Key ABC ", "thread-key-abc"},
      {"github_pr-acme/app#42", "github-pr-acme-app-42"},
      {"Ann.Example+news@Mail.example.COM", "ann-example-news-mail-example-com"},
      {"--a---b--", "a-b"},
      {"Grüße aus Köln", "gr-e-aus-k-ln"},
      {"", "export"},
      {"ÄÖÜ ...", "export"},
      // Cut at 60 bytes; a dash that ends up last stays.
      {std::string(59, 'a') + " bc", std::string(59, 'a') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugForExport(c.in), c.want) << c.in;
}

class ExportTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    root_ = tmp_.path() + "/store";
    store_.BasePath = root_ + "/";
    svc_.DB = db_;
    svc_.FileStore = &store_;
    svc_.Today = [] { return std::string("2026-01-31"); };
  }
  void Msg(const std::string& id, const std::string& when, const std::string& body,
           const std::string& sender = "ann@example.com", const std::string& thread = "") {
    db::TestMsg m;
    m.id = id;
    m.timestamp = when;
    m.sender = sender;
    m.subject = "Subject " + id;
    if (!thread.empty()) m.thread_id = thread;
    Insert(m);
    ASSERT_OK(db().Exec("UPDATE emails SET preview = ? WHERE id = ?", {"preview of " + id, id}));
    if (!body.empty()) {
      ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES (?, ?)", {id, body}));
    }
  }
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  kestiva::testing::TempDir tmp_;
  std::string root_;
  content::FileStore store_;
  ExportService svc_;
};

TEST_F(ExportTest, FolderNamesFollowTheScope) {
  Msg("t1", "2026-01-30T10:00:00Z", "hello", "ann@example.com", "Thread Key ABC");
  ASSERT_OK(db::PutEmailHandles(db(), "t1", 1, {{"t1", "github_pr", "acme/app#42", ""}}));
  struct Case {
    ExportScope scope;
    std::string name;
  } cases[] = {
      {{.GroupID = group_, .ThreadKey = "Thread Key ABC"}, "thread-thread-key-abc"},
      {{.GroupID = group_, .HandleKind = "github_pr", .HandleValue = "acme/app#42"}, "github-pr-acme-app-42"},
      {{.GroupID = group_}, "all"},
      {{.GroupID = group_, .SenderEmail = "Ann@Example.com"}, "ann-example-com"},
  };
  for (const auto& c : cases) {
    auto [res, err] = svc_.Export(Context(), c.scope);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(res.Dir, root_ + "/export/2026-01-31-" + c.name);
    EXPECT_EQ(res.Matched, 1) << c.name;
    EXPECT_EQ(res.Written, 1) << c.name;
    auto files = Files(res.Dir);
    ASSERT_EQ(files.size(), 1u) << c.name;
    EXPECT_NE(files[0].find("/me-example-com/2026/01/"), std::string::npos) << files[0];
    EXPECT_NE(Read(files[0]).find("hello"), std::string::npos);
  }
  // The same scope on the same day writes into the same folder again.
  auto [again, err] = svc_.Export(Context(), {.GroupID = group_});
  ASSERT_FALSE(err);
  EXPECT_EQ(Files(again.Dir).size(), 1u);
}

TEST_F(ExportTest, MissingBodiesAreFetchedFirstAndTheRestWrittenFromThePreview) {
  for (int i = 0; i < 40; ++i) {
    char when[32];
    std::snprintf(when, sizeof when, "2026-01-%02dT10:00:00Z", 1 + i % 28);
    Msg("m" + std::to_string(i), when, i < 10 ? "stored body" : "");
  }
  std::vector<std::string> asked;
  svc_.EnsureBodies = [&](const Context&, const std::vector<std::string>& ids) {
    asked = ids;
    // The content service fetches at most 25 of the missing ones.
    content::EnsureBodiesResult r;
    int fetched = 0;
    for (const auto& id : ids) {
      auto has = db::CanonicalBody(db(), id);
      if (has && !has->empty()) continue;
      if (fetched == 25) break;
      EXPECT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES (?, 'fetched body')", {id}));
      ++fetched;
    }
    r.Fetched = fetched;
    return r;
  };
  auto [res, err] = svc_.Export(Context(), {.GroupID = group_});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(asked.size(), 40u);
  EXPECT_EQ(res.Matched, 40);
  EXPECT_EQ(res.Fetched, 25);
  EXPECT_EQ(res.Written, 40);
  EXPECT_EQ(res.Bodyless, 5);
  int previews = 0;
  for (const auto& f : Files(res.Dir)) previews += Read(f).find("Preview only") != std::string::npos;
  EXPECT_EQ(previews, 5);
}

TEST_F(ExportTest, RefusalsAndEmptySelections) {
  Msg("old", "2020-01-01T00:00:00Z", "old body", "bob@example.com");
  ExportService bare;
  EXPECT_EQ(bare.Export(Context(), {.GroupID = group_}).second.Message(), "export: not configured");
  EXPECT_EQ(svc_.Export(Context(), {}).second.Message(), "export: a group is required");

  // Nothing selected: no folder, no error.
  for (const ExportScope& s : {ExportScope{.GroupID = group_, .SenderEmail = "nobody@example.com"},
                               ExportScope{.GroupID = group_, .SinceDays = 7}}) {
    auto [res, err] = svc_.Export(Context(), s);
    EXPECT_FALSE(err);
    EXPECT_EQ(res.Matched, 0);
    EXPECT_TRUE(res.Dir.empty());
  }
  EXPECT_FALSE(fs::exists(root_ + "/export"));

  content::FileStore no_base;
  svc_.FileStore = &no_base;
  auto [res, err] = svc_.Export(Context(), {.GroupID = group_});
  EXPECT_EQ(err.Message(), "export: no base path");
  EXPECT_EQ(res.Matched, 1);
}

TEST_F(ExportTest, LimitsOutsideTheRangeMean500) {
  ASSERT_OK(db().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
      "INSERT INTO emails (id, account_id, folder_id, uid, subject, sender_name, sender_email, preview, timestamp) "
      "SELECT 'n' || i, ?, ?, i, 's', '', 'ann@example.com', '', '2026-01-02T00:00:00Z' FROM n",
      {account_, inbox_}));
  for (int limit : {0, 6000, -3}) {
    auto ids = svc_.resolve({.GroupID = group_, .Limit = limit});
    ASSERT_OK(ids);
    EXPECT_EQ(ids->size(), 500u) << limit;
  }
  auto ids = svc_.resolve({.GroupID = group_, .Limit = 7});
  ASSERT_OK(ids);
  EXPECT_EQ(ids->size(), 7u);
}

TEST_F(ExportTest, ACancelledExportReturnsTheCountsSoFar) {
  for (int i = 0; i < 3; ++i) Msg("c" + std::to_string(i), "2026-01-02T00:00:00Z", "b");
  auto [ctx, cancel] = WithCancel(Context());
  svc_.EnsureBodies = [&, cancel = cancel](const Context&, const std::vector<std::string>&) {
    cancel();
    return content::EnsureBodiesResult{};
  };
  auto [res, err] = svc_.Export(ctx, {.GroupID = group_});
  EXPECT_TRUE(err);
  EXPECT_EQ(res.Matched, 3);
  EXPECT_EQ(res.Written, 0);
}

}  // namespace
}  // namespace kestiva::services::exports
