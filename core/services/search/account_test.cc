// Provider search of one account with a scripted provider: the whole-mailbox
// search and its filing rules, the folder walk's skips, and the hub route
// of a cloud-mode account beside an ordinary one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/mailprovider/unsupported_provider_test.h"
#include "core/services/search/search.h"
#include "core/services/searchlang/search_fixture_test.h"
#include "core/services/sync/fixture_test.h"

namespace kestiva::services::search {
namespace {

using mailprovider::ProviderMessage;
using mailprovider::SearchCriteria;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Holds messages per folder; Search matches the subject against the raw
// query or the Text terms. Holds no socket, so deadlines never close it.
class ScriptedProvider : public mailprovider::testing::UnsupportedProvider,
                         public mailprovider::globalIDProvider,
                         public mailprovider::UserLabelNamer,
                         public mailprovider::SocketlessProvider {
 public:
  // Keyed by remote folder name alone, so accounts sharing this provider would see the same
  // messages.
  std::map<std::string, std::vector<ProviderMessage>> folders;
  std::set<std::string> unsupported;
  std::map<std::string, std::string> label_names;
  bool global = false;
  std::atomic<bool> hang{false};  // Search waits for the caller's end

  bool GlobalMessageIDs() const override { return global; }
  bool Socketless() const override { return true; }
  Result<std::map<std::string, std::string>> UserLabelNames(const Context&) override { return label_names; }

  Result<std::vector<std::string>> Search(const Context& ctx, const std::string& folder, const SearchCriteria& c,
                                          int limit) override {
    // Blocks until the caller's context ends and returns its error, before the call is recorded.
    if (hang) {
      ctx.Wait();
      return Fail(ctx.Err());
    }
    {
      std::lock_guard lk(mu);
      // Recorded before the unsupported check, so a folder that refuses the search still shows up
      // as asked.
      searched.push_back(folder);
      limits.push_back(limit);
    }
    if (unsupported.count(folder)) return Fail(mailprovider::ErrNotSupported);
    // The raw query wins, then the first Text term. Without either, the wanted text is empty and
    // matches each message in the folder.
    std::string want = ToLowerASCII(!c.RawGmail.empty() ? c.RawGmail : c.Text.empty() ? "" : c.Text[0]);
    std::vector<std::string> ids;
    for (const auto& m : folders[folder]) {
      if (ToLowerASCII(m.Subject).find(want) != std::string::npos) ids.push_back(m.MessageID);
    }
    // Keeps the ids at the end of the list: with a limit of 2, a, b, c becomes b, c.
    if (static_cast<int>(ids.size()) > limit) ids.erase(ids.begin(), ids.end() - limit);
    return ids;
  }
  // Records the ids asked for, whether found or not, and answers in the folder's own order. The
  // error argument is not touched, so a fetch here succeeds.
  std::vector<ProviderMessage> FetchByMessageIDs(const Context&, const std::string& folder,
                                                 const std::vector<std::string>& ids, Error*) override {
    {
      std::lock_guard lk(mu);
      fetched.insert(fetched.end(), ids.begin(), ids.end());
    }
    std::vector<ProviderMessage> out;
    for (const auto& m : folders[folder]) {
      if (std::find(ids.begin(), ids.end(), m.MessageID) != ids.end()) out.push_back(m);
    }
    return out;
  }

  std::mutex mu;  // guards searched, fetched
  std::vector<std::string> searched;
  // One entry per recorded search, in step with searched.
  std::vector<int> limits;
  std::vector<std::string> fetched;
};

// Sender and date are the same for each message, so tests tell messages apart by id, subject,
// folders and labels.
ProviderMessage Msg(const std::string& id, const std::string& subject, std::vector<std::string> folders = {},
                    std::vector<std::string> labels = {}) {
  ProviderMessage m;
  m.MessageID = id;
  m.RFCMessageID = id + "@example.com";
  m.Subject = subject;
  m.FromEmail = "ann@example.com";
  m.Date = "2024-01-01T10:00:00Z";
  m.Folders = std::move(folders);
  m.UserLabelIDs = std::move(labels);
  return m;
}

// Sets up a search service over a test store with the scripted provider. Tests adjust opts_, raw_
// or the provider first, since the service is built from opts_ when the search is run.
class AccountSearchTest : public searchlang::SearchStoreTest {
 protected:
  void SetUp() override {
    SearchStoreTest::SetUp();
    provider_ = std::make_shared<ScriptedProvider>();
    opts_.db = db_;
    opts_.emitter = &emitter_;
    // Reads raw_ at call time, so a test can still change it after SetUp.
    opts_.raw_query = [this](const db::Account&) { return raw_; };
    // Takes the place of a connection pool, which is not set here. Releasing does nothing, so
    // these tests do not observe the healthy flag.
    opts_.acquire_background = [this](const Context&, int64_t) -> Result<LeasedProvider> {
      LeasedProvider l;
      l.provider = provider_;
      l.release = [](bool) {};
      return l;
    };
  }

  // Leaves the per-folder limit unset, which is why the walk test sees the default of 200.
  Result<ServerSearchResponse> Run(const std::string& query) {
    SearchService svc(opts_);
    ServerSearchRequest req;
    req.Query = query;
    req.GroupID = group_;
    return svc.SearchServer(Context(), &req);
  }

  std::string FolderOf(const std::string& provider_id) {
    db::Row r = db().QueryRow(
        "SELECT f.remote_name FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.provider_message_id = ?",
        {provider_id});
    return r.ok() ? r.Text(0) : "<none>";
  }

  Options opts_;
  bool raw_ = false;
  std::shared_ptr<ScriptedProvider> provider_;
  sync::testing::RecordingEmitter emitter_;
};

// The single search needs three things together: a raw query, ids that are the same in every
// folder, and a folder of type all_mail. Drop one and the folder walk would run.
TEST_F(AccountSearchTest, WholeMailboxSearchFilesHitsUnderRealFolders) {
  raw_ = true;
  provider_->global = true;
  AddFolder(account_, "[Gmail]/All Mail", "all_mail");
  AddFolder(account_, "[Gmail]/Starred", "starred");
  AddFolder(account_, "Work", std::nullopt);
  int64_t hidden = AddFolder(account_, "Hidden", std::nullopt);
  ASSERT_OK(db().Exec("UPDATE folders SET is_excluded = 1 WHERE id = ?", {hidden}));
  // Message 7:104 names no folder, so this mapping from label id to "Work" is its one way to a
  // real folder.
  provider_->label_names = {{"Label_7", "Work"}};
  provider_->folders["[Gmail]/All Mail"] = {
      Msg("7:101", "invoice one", {"INBOX"}),
      Msg("7:102", "invoice two", {"[Gmail]/Starred"}),
      Msg("7:103", "invoice three", {"Hidden", "Nowhere"}),
      Msg("7:104", "invoice four", {}, {"Label_7"}),
      Msg("7:105", "invoice five", {"INBOX"}),
      Msg("7:201", "lunch", {"INBOX"}),
  };
  // Already held in another folder: not fetched, still a result.
  Put({.id = "held", .subject = "invoice five", .provider_message_id = "7:105"});

  auto r = Run("invoice");
  ASSERT_OK(r);
  EXPECT_THAT(provider_->searched, ElementsAre("[Gmail]/All Mail")) << "one search replaces the walk";
  EXPECT_THAT(provider_->fetched, UnorderedElementsAre("7:101", "7:102", "7:103", "7:104"));
  // Four fetched hits and the held 7:105 make five; "lunch" does not contain the query. Just the
  // four fetched ones count as new.
  EXPECT_EQ(r->TotalMatched, 5);
  EXPECT_EQ(r->TotalNew, 4);
  EXPECT_EQ(r->FoldersSearched, 1);
  EXPECT_EQ(r->Results.size(), 5u);
  EXPECT_EQ(FolderOf("7:101"), "INBOX");
  EXPECT_EQ(FolderOf("7:102"), "[Gmail]/All Mail") << "a label view is not a home";
  EXPECT_EQ(FolderOf("7:103"), "[Gmail]/All Mail") << "excluded and unknown folders are not either";
  EXPECT_EQ(FolderOf("7:104"), "Work");
  auto searching = emitter_.WaitFor("search:server-progress",
                                    [](const Json& p) { return p.value("folder", "") == "your whole mailbox"; });
  EXPECT_TRUE(searching);
}

// raw_ stays false, so folders are searched one by one. Trash holds a matching message and must
// still not be asked.
TEST_F(AccountSearchTest, FolderWalkSkipsWhatItMust) {
  int64_t archive = AddFolder(account_, "Archive", "archive");
  AddFolder(account_, "Trash", "trash");
  AddFolder(account_, "Drafts", "drafts");
  provider_->unsupported = {"Archive"};
  provider_->folders["INBOX"] = {Msg("1:1", "report a"), Msg("1:2", "report b"), Msg("1:3", "report gone")};
  provider_->folders["Trash"] = {Msg("9:1", "report binned")};
  // Deleted here: neither fetched again nor returned.
  Put({.id = "gone", .subject = "report gone", .provider_message_id = "1:3"});
  ASSERT_OK(db().Exec("UPDATE emails SET is_deleted = 1 WHERE id = 'gone'"));
  (void)archive;

  auto r = Run("report");
  ASSERT_OK(r);
  EXPECT_THAT(r->Errors, ::testing::IsEmpty()) << "an unsupported folder is skipped quietly";
  EXPECT_THAT(provider_->searched, ElementsAre("INBOX", "Archive"));
  EXPECT_THAT(provider_->limits, ElementsAre(200, 200)) << "no per-folder limit asks for 200";
  EXPECT_THAT(provider_->fetched, UnorderedElementsAre("1:1", "1:2"));
  // The provider's count includes 1:3, although its deleted row keeps it from being fetched or
  // returned.
  EXPECT_EQ(r->TotalMatched, 3);
  EXPECT_EQ(r->TotalNew, 2);
  std::vector<std::string> subjects;
  for (const auto& h : r->Results) subjects.push_back(h.Email.Subject);
  EXPECT_THAT(subjects, UnorderedElementsAre("report a", "report b"));

  // Negations alone have no server form: nothing is asked.
  provider_->searched.clear();
  // The query compiles to nothing a provider could run, so the search ends before a connection is
  // requested.
  auto neg = Run("-from:x");
  ASSERT_OK(neg);
  EXPECT_TRUE(provider_->searched.empty());
  EXPECT_EQ(neg->TotalMatched, 0);
}

// The time bound ends a search whose server hangs: the search returns,
// partial with the bound as its reason, and the abandoned folder is no
// error.
TEST_F(AccountSearchTest, TheTimeBoundEndsAHangingSearch) {
  provider_->folders["INBOX"] = {Msg("1:1", "report a")};
  provider_->hang = true;
  // Calls runServerSearch directly, because Run passes a plain Context and this test needs one
  // that expires.
  SearchService svc(opts_);
  auto q = searchlang::ParseSearchQuery("report");
  ASSERT_OK(q);
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(300));
  auto r = svc.runServerSearch(ctx, group_, *q, "report", 200);
  cancel();
  ASSERT_OK(r);
  EXPECT_TRUE(r->Partial);
  // The hanging Search returns once the 300 ms are up, and the reason given has to be the time
  // bound.
  EXPECT_EQ(r->StopReason, "deadline");
  EXPECT_THAT(r->Errors, ::testing::IsEmpty()) << "an abandoned folder is no error";
  // A folder is counted after its search returns ids, and this one did not get that far.
  EXPECT_EQ(r->FoldersSearched, 0);
}

// Searches an ordinary and a cloud account together, first without a hub route and then with one.
// The scripted provider should serve the ordinary account alone.
TEST_F(AccountSearchTest, CloudAccountsGoThroughTheHub) {
  int64_t cloud = AddAccount("cloud@example.com");
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {cloud}));
  int64_t cloud_inbox = AddFolder(cloud, "INBOX", "inbox");
  provider_->folders["INBOX"] = {Msg("1:1", "report a")};

  // No cross-device client: the account is refused, the other searched.
  auto refused = Run("report");
  ASSERT_OK(refused);
  EXPECT_THAT(refused->Errors, ElementsAre("mailbox search is not available on this device: account is "
                                           "cloud-synced; this device runs no mail provider for it"));
  // The one result is "report a" from the ordinary account; the refusal must not end the whole
  // search.
  EXPECT_EQ(refused->Results.size(), 1u);

  // The hub stored its hits; they come back by Message-ID.
  Put({.id = "from-hub",
       .subject = "report from the hub",
       .folder = cloud_inbox,
       .account = cloud,
       .message_id = "hub-1@example.com"});
  std::string hub_raw;
  // Set after the first run and picked up by the second, which builds a new service. The lambda
  // refers to locals of this test, so it must not be called after the test ends.
  opts_.hub_search = [&](const Context&, const db::Account& a, const std::string& raw, int) -> Result<HubSearchAnswer> {
    EXPECT_EQ(a.ID, cloud);
    hub_raw = raw;
    HubSearchAnswer ans;
    ans.matched = 4;
    ans.stored = 1;
    ans.messageIDs = {"hub-1@example.com"};
    ans.errors = {"Archive: busy"};
    return ans;
  };
  auto via_hub = Run("report -lunch");
  ASSERT_OK(via_hub);
  // The hub gets the query as typed, with the negation still in it.
  EXPECT_EQ(hub_raw, "report -lunch");
  // The hub reports 4 matches and the INBOX here adds 1.
  EXPECT_EQ(via_hub->TotalMatched, 5);
  EXPECT_EQ(via_hub->FoldersSearched, 2) << "the INBOX here, and the hub search as one";
  // Errors from the hub are passed on with the account's address in front, and the hits that came
  // with them are kept.
  EXPECT_THAT(via_hub->Errors, ElementsAre("cloud@example.com: Archive: busy"));
  std::vector<std::string> ids;
  for (const auto& h : via_hub->Results) ids.push_back(h.Email.ID);
  // Contains is enough, as "report a" from the ordinary account is among the results too.
  EXPECT_THAT(ids, ::testing::Contains("from-hub"));
  EXPECT_TRUE(
      emitter_.WaitFor("search:server-progress", [](const Json& p) { return p.value("folder", "") == "older mail"; }));
}

}  // namespace
}  // namespace kestiva::services::search
