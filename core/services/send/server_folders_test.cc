// The provider's own folders against a real Dovecot: the draft's copy in
// Drafts (replaced on every flush, removed with the draft), and the rename
// of legacy managed folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/base/assert_ok.h"
#include "core/db/accounts/settings.h"
#include "core/db/messages/drafts_store.h"
#include "core/mailprovider/imap/provider.h"
#include "core/mailprovider/unsupported_provider_test.h"
#include "core/services/operations/fixture_test.h"
#include "core/services/send/drafts.h"
#include "core/services/send/managed_folders.h"
#include "core/services/send/send.h"
#include "core/services/sync/dovecot_fixture_test.h"

namespace kestiva::services::send {
namespace {

using namespace std::chrono_literals;

// A raw message that passes for an older copy of a draft because it carries the same Message-ID.
// Its body and its lack of an attachment tell it apart from what a flush writes.
std::string DraftMessage(const std::string& message_id) {
  return "From: me@example.com\r\nTo: ann@x.org\r\nSubject: old draft\r\nMessage-ID: <" + message_id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nold\r\n";
}

// A provider whose folder list and renames a test scripts (a server that
// refuses renames).
class RefusingRenames : public mailprovider::testing::UnsupportedProvider {
 public:
  explicit RefusingRenames(std::vector<std::string> names) : names_(std::move(names)) {}
  // Fills in the names only; the other fields keep their defaults.
  Result<std::vector<mailprovider::ProviderFolder>> ListFolders(const Context&) override {
    std::vector<mailprovider::ProviderFolder> out;
    for (const auto& n : names_) {
      mailprovider::ProviderFolder f;
      f.Name = n;
      out.push_back(std::move(f));
    }
    return out;
  }
  // Fails whatever the names are, so a migration that tries a rename through this provider can't
  // succeed.
  Error RenameFolder(const Context&, const std::string&, const std::string&) override {
    return Error::New("NO [CANNOT] rename refused");
  }

 private:
  std::vector<std::string> names_;
};

// Runs the send and draft services on the queue fixture against one Dovecot shared by the suite.
// Each test works in its own server user, chosen through user_, so folders and messages left by
// one test don't disturb the counts of another.
class ServerFoldersTest : public operations::testing::QueueTest {
 protected:
  static void SetUpTestSuite() { server_.Start({"dc1", "dc2", "mf1", "mf2", "mf3"}); }
  static void TearDownTestSuite() { server_.Stop(); }
  void SetUp() override {
    operations::testing::QueueTest::SetUp();
    AddFolder(a1_, "Drafts", "drafts");
    Options o;
    o.db = db_;
    o.ops = svc_;
    o.clock = &clock_;
    send_ = std::make_unique<SendService>(std::move(o));
    drafts_ = std::make_unique<DraftService>(db_, send_.get());
  }
  void Configure(operations::ServiceOptions& o) override {
    // The lambda reads refusing_ and user_ when a provider is asked for, not when it is set up.
    // That is why a test can change either one in its body, after SetUp has run.
    o.Providers = [this](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      if (refusing_) return std::unique_ptr<mailprovider::MailProvider>(new RefusingRenames(*refusing_));
      return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::imap::Provider(server_.Imap(user_)));
    };
  }
  // Opens a separate session on each call, so the tests see what is on the server and not what the
  // services believe. EXPECT_OK is used because the ASSERT macros need a function that returns
  // void.
  std::shared_ptr<mailprovider::imap::Provider> Look() {
    auto p = std::make_shared<mailprovider::imap::Provider>(server_.Imap(user_));
    EXPECT_OK(p->Connect(Context()));
    return p;
  }
  // A failed listing counts as 0.
  size_t OnServer(const std::string& folder) {
    auto ids = Look()->ListAllMessageIDs(Context(), folder);
    return ids ? ids->size() : 0;
  }
  std::vector<std::string> ServerFolders() {
    std::vector<std::string> out;
    if (auto got = Look()->ListFolders(Context())) {
      for (const auto& f : *got) out.push_back(f.Name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A complete draft with a recipient, a subject and a body; tests spoil single fields of it to
  // get their cases. MessageID is not set here.
  db::Draft Draft(const std::string& id) {
    db::Draft d;
    d.ID = id;
    d.AccountID = a1_;
    d.ToAddrs = R"(["ann@x.org"])";
    d.Subject = "Plan";
    d.Body = "draft body";
    return d;
  }
  // Two checks: the read itself may fail, or it may find no draft. Both give an empty string.
  std::string MessageIDOf(const std::string& draft_id) {
    auto d = db::GetDraft(db(), draft_id);
    return d && *d ? (*d)->MessageID : "";
  }
  // Empty when the preference can't be read, which differs from a stored "0".
  std::string Latch() {
    auto p = db::GetPreference(db(), ManagedFoldersLatchKey(a1_), std::nullopt);
    return p ? p->Value : "";
  }

  static inline sync::testing::SuiteDovecot server_;
  std::string user_ = "dc1";
  std::optional<std::vector<std::string>> refusing_;
  // Declared before drafts_, which holds a raw pointer to this service: members are destroyed in
  // reverse order, so drafts_ goes first.
  std::unique_ptr<SendService> send_;
  std::unique_ptr<DraftService> drafts_;
};

TEST_F(ServerFoldersTest, DraftCopyIsReplacedOnEveryFlushAndRemovedWithTheDraft) {
  db::Draft d = Draft("compose:1");
  std::string file = dir_.path() + "/plan.txt";
  std::ofstream(file) << "the plan";
  // The second attachment has no path; the flush must still succeed with it in the list.
  d.Attachments = R"([{"name": "plan.txt", "path": ")" + file + R"("}, {"name": "nopath", "path": ""}])";
  ASSERT_OK(drafts_->SaveDraft(d));
  // Read after the save, since the planted copies must carry the stored id to count as copies of
  // this draft.
  std::string mid = MessageIDOf("compose:1");
  // Copies that piled up earlier: a flush removes 25, the next the rest.
  for (int i = 0; i < 30; ++i) ASSERT_OK(server_->Append(user_, "Drafts", DraftMessage(mid)));
  ASSERT_OK(drafts_->FlushDraftToServer("compose:1"));
  // 30 planted copies less the 25 removed leaves 5, plus the copy just written makes 6.
  EXPECT_EQ(OnServer("Drafts"), 6u);
  ASSERT_OK(drafts_->FlushDraftToServer("compose:1"));
  // All 6 earlier copies are within one flush's limit, so just the new one remains.
  ASSERT_EQ(OnServer("Drafts"), 1u);
  auto look = Look();
  auto ids = look->ListAllMessageIDs(Context(), "Drafts");
  ASSERT_OK(ids);
  auto raw = look->FetchRawSource(Context(), "Drafts", (*ids)[0]);
  ASSERT_OK(raw);
  EXPECT_NE(raw->find("Message-ID: <" + mid + ">"), std::string::npos);
  // The planted messages have no attachment, so this shows that the surviving copy is the fresh
  // one.
  EXPECT_NE(raw->find("plan.txt"), std::string::npos);

  ASSERT_OK(drafts_->DeleteDraft("compose:1"));
  EXPECT_EQ(OnServer("Drafts"), 0u);
}

// The first three cases are skipped quietly, while a join notice id is refused with an error. All
// of them share one mailbox, so the single count at the end covers every case.
TEST_F(ServerFoldersTest, DraftsThatAreNotMirrored) {
  user_ = "dc2";
  struct Case {
    const char* name;
    std::function<void(db::Draft&)> change;
    std::string error;  // "" when the flush is no error
  } cases[] = {
      {"only Bcc recipients", [](db::Draft& d) { d.ToAddrs = "[]", d.BccAddrs = R"(["b@x.org"])"; }, ""},
      {"HTML only", [](db::Draft& d) { d.Subject = " ", d.Body = "", d.BodyHtml = "<p>x</p>"; }, ""},
      {"no account", [](db::Draft& d) { d.AccountID = 0; }, ""},
      {"join notice id", [](db::Draft& d) { d.MessageID = "ksj.0123456789abcdef0123456789abcdef@x.org"; },
       "join notice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name goes into the id, so each case saves a draft of its own.
    db::Draft d = Draft(std::string("x:") + c.name);
    c.change(d);
    ASSERT_OK(drafts_->SaveDraft(d));
    Error err = send_->FlushDraftToServer(Context(), d.ID);
    if (c.error.empty()) {
      EXPECT_OK(err);
    } else {
      EXPECT_TRUE(err && err.Message().find(c.error) != std::string::npos) << err.Message();
    }
  }
  // A cloud-mode account has no session here: the provider is left alone.
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {a1_}));
  // This draft is complete and would otherwise be mirrored, so the account's mode is what keeps it
  // off the server.
  ASSERT_OK(drafts_->SaveDraft(Draft("cloud")));
  EXPECT_OK(send_->FlushDraftToServer(Context(), "cloud"));
  EXPECT_EQ(OnServer("Drafts"), 0u);
}

TEST(ManagedFolders, RenameTarget) {
  struct Case {
    std::string folder;
    std::optional<std::string> want;
  } cases[] = {
      {"TovrinMail/Done", "Kestiva/Done"},
      {"tovrinmail/DONE", "Kestiva/Done"},
      {"INBOX/TovrinMail/Done", "INBOX/Kestiva/Done"},
      {"Inbox.TovrinMail/Done", "Inbox.Kestiva/Done"},
      {"XTovrinMail/Done", std::nullopt},
      {"TovrinMail/Done/Old", std::nullopt},
  };
  for (const auto& c : cases) {
    // The old name is passed in lower case and matched without regard to case. What stands before
    // it is kept if it ends in a separator, "/" or "." here; a bare "X" in front or a further
    // level behind means no rename.
    EXPECT_EQ(managedRenameTarget(c.folder, "tovrinmail/done", "Kestiva/Done"), c.want) << c.folder;
  }
}

TEST_F(ServerFoldersTest, LegacyFoldersGetTheirCurrentNamesOnce) {
  user_ = "mf1";
  // The odd letter case is deliberate input: the match must ignore it. The next folder covers the
  // INBOX prefix.
  ASSERT_OK(server_->Doveadm({"mailbox", "create", "-u", user_, "tovrinmail/DONE"}));
  ASSERT_OK(server_->Doveadm({"mailbox", "create", "-u", user_, "INBOX/TovrinMail/Snoozed"}));
  int syncs = 0;
  // Counts the calls and syncs nothing.
  auto trigger = [&](int64_t account) {
    EXPECT_EQ(account, a1_);
    ++syncs;
    return Error();
  };
  MigrateManagedFolders(Context(), *svc_, a1_, trigger);
  auto names = ServerFolders();
  EXPECT_NE(std::find(names.begin(), names.end(), "Kestiva/Done"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "INBOX/Kestiva/Snoozed"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "tovrinmail/DONE"), names.end());
  // Two folders were renamed, yet one sync is asked for per pass.
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(Latch(), "1");
  // As the trigger did no sync, the row with the new name has to be present without one.
  auto done = db::GetFolderByRemoteName(db(), a1_, "Kestiva/Done");
  ASSERT_OK(done);
  EXPECT_EQ(done->FolderType.value_or(""), "archive");

  // Latched: a second start does nothing, even with a legacy folder back.
  ASSERT_OK(server_->Doveadm({"mailbox", "create", "-u", user_, "TovrinMail/Done"}));
  MigrateManagedFolders(Context(), *svc_, a1_, trigger);
  EXPECT_EQ(syncs, 1);
  names = ServerFolders();
  // The folder that came back keeps its old name, so the latch stopped the pass before any rename.
  EXPECT_NE(std::find(names.begin(), names.end(), "TovrinMail/Done"), names.end());
}

TEST_F(ServerFoldersTest, LegacyNextToCurrentStaysAndARefusedRenameTriesAgain) {
  user_ = "mf2";
  ASSERT_OK(server_->Doveadm({"mailbox", "create", "-u", user_, "TovrinMail/Done"}));
  ASSERT_OK(server_->Doveadm({"mailbox", "create", "-u", user_, "Kestiva/Done"}));
  // A null trigger is accepted.
  MigrateManagedFolders(Context(), *svc_, a1_, nullptr);
  auto names = ServerFolders();
  EXPECT_NE(std::find(names.begin(), names.end(), "TovrinMail/Done"), names.end());
  EXPECT_EQ(Latch(), "1") << "both present counts as handled";

  // Takes back the "1" of the first pass, which would otherwise end the next one at once.
  ASSERT_OK(db::SetPreference(db(), ManagedFoldersLatchKey(a1_), std::nullopt, "0"));
  // From here on the provider is the scripted one. Its list holds an old folder without the
  // current one beside it, so a rename is tried and refused.
  refusing_ = std::vector<std::string>{"INBOX", "TovrinMail/Snoozed"};
  MigrateManagedFolders(Context(), *svc_, a1_, nullptr);
  EXPECT_EQ(Latch(), "0") << "a refused rename leaves the latch for the next start";
}

TEST_F(ServerFoldersTest, StartUpPassSkipsCloudModeAccounts) {
  user_ = "mf3";
  ASSERT_OK(server_->Doveadm({"mailbox", "create", "-u", user_, "TovrinMail/Snoozed"}));
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {a1_}));
  std::vector<std::string> tasks;
  // The callback runs each task on the spot, so the results can be checked as soon as the call
  // returns.
  MigrateManagedFoldersAtStart(
      *svc_,
      [&](const std::string& scope, const std::string& name, std::function<void(const Context&)> fn) {
        tasks.push_back(scope + " " + name);
        fn(Context());
      },
      nullptr);
  // Comparing the whole list also proves that no task was queued for the cloud-mode account.
  EXPECT_EQ(tasks, std::vector<std::string>{"account:" + std::to_string(a2_) + " migrate managed folders"});
  EXPECT_EQ(Latch(), "") << "the cloud-mode account is not touched";
  auto p = db::GetPreference(db(), ManagedFoldersLatchKey(a2_), std::nullopt);
  ASSERT_OK(p);
  EXPECT_EQ(p->Value, "1");
  auto names = ServerFolders();
  // The provider factory ignores the account id, so the second account's task works on the same
  // server user and renames the folder created above.
  EXPECT_NE(std::find(names.begin(), names.end(), "Kestiva/Snoozed"), names.end());
}

}  // namespace
}  // namespace kestiva::services::send
