// Managed-folder creation against a scripted provider: servers that nest
// with "." and keep new folders under the inbox, REST cursors without a
// validity, failures at each step, and the cloud-mode gate.
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/accounts/folders.h"
#include "core/mailprovider/unsupported_provider_test.h"
#include "core/services/mailbox/fixture_test.h"
#include "core/services/operations/service.h"

namespace kestiva::services::mailbox {
namespace {

// The server's folder list and what each call saw.
struct Script {
  std::string listed_as;  // how the server lists the created folder
  // The number before the colon is what the tests expect as the folder's UIDValidity: "55:1" gives
  // 55.
  std::string cursor = "55:1";
  bool create_fails = false;
  // Folder calls in the order they came; connecting and closing are only counted, so a test can
  // compare this list exactly.
  std::vector<std::string> calls;
  int connects = 0, closes = 0;
};

// Keeps nothing itself: everything goes to the Script it points to, which must outlive it and can
// still be read after the service has destroyed the provider.
class ScriptedProvider : public mailprovider::testing::UnsupportedProvider {
 public:
  explicit ScriptedProvider(Script* s) : s_(s) {}
  Error Connect(const Context&) override {
    ++s_->connects;
    return {};
  }
  Error Close() override {
    ++s_->closes;
    return {};
  }
  Error CreateFolder(const Context&, const std::string& name) override {
    // Recorded before the outcome is chosen, so a refused creation shows up in the calls too.
    s_->calls.push_back("create " + name);
    return s_->create_fails ? Error::New("NO [CANNOT] refused") : Error();
  }
  Result<std::vector<mailprovider::ProviderFolder>> ListFolders(const Context&) override {
    s_->calls.push_back("list");
    std::vector<mailprovider::ProviderFolder> out(2);
    out[0].Name = "INBOX";
    // The created folder appears under the scripted spelling, whatever name CreateFolder was
    // given, as on a server that renames it.
    out[1].Name = s_->listed_as;
    return out;
  }
  Result<mailprovider::FolderState> FolderState(const Context&, const std::string& folder) override {
    s_->calls.push_back("state " + folder);
    mailprovider::FolderState st;
    st.NextCursor = s_->cursor;
    return st;
  }

 private:
  Script* s_;
};

class ProviderTest : public MailboxTest {
 protected:
  // Every request for a provider gets a new one, all sharing script_, so a test can change the
  // script between actions.
  void Tune(Options& o) override {
    o.provider_factory = [this](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      return std::unique_ptr<mailprovider::MailProvider>(std::make_unique<ScriptedProvider>(&script_));
    };
    o.trigger_sync = [this](int64_t account) {
      synced_accounts_.push_back(account);
      return Error();
    };
  }
  // With archive_ retyped, account_ has no folder that resolves as "archive", and archiving has to
  // try to create the managed one.
  void SetUp() override {
    MailboxTest::SetUp();
    // This account has no archive folder of its own.
    ASSERT_TRUE(db().Exec("UPDATE folders SET folder_type = 'custom' WHERE id = ?", {archive_}));
  }
  Script script_;
  std::vector<int64_t> synced_accounts_;
};

// Archiving asks for "Kestiva/Done", then has to recognise the new folder in the server's list by
// a name that may differ in prefix, separator or case.
TEST_F(ProviderTest, ManagedArchiveFolderIsFoundUnderAnySpellingTheServerLists) {
  struct Case {
    const char* listed_as;
    const char* cursor;
    int64_t validity;  // 0: not stamped
  };
  const std::vector<Case> cases = {
      {"Kestiva/Done", "55:1", 55},
      {"INBOX.Kestiva.Done", "56:9", 56},
      {"Kestiva.Done", "18446744:1", 18446744},
      {"kestiva/done", "history-123", 0},  // a REST cursor has no validity
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed_as);
    // A fresh account each time, so that each creates its own folder.
    int64_t account = AddAccount("user" + std::to_string(n) + "@example.com");
    int64_t inbox = AddFolder(account, "INBOX", "inbox");
    db::TestMsg m;
    // The id takes n before the increment and the provider id takes it after: the first case has
    // user0, m0 and "3:1".
    m.id = "m" + std::to_string(n++);
    m.account = account;
    m.folder = inbox;
    m.provider_message_id = "3:" + std::to_string(n);
    Insert(m);
    // Clears the calls and counts as well, so the checks below see this case alone.
    script_ = Script{};
    script_.listed_as = c.listed_as;
    script_.cursor = c.cursor;
    ASSERT_OK(svc_->ArchiveEmail(m.id));
    auto done = operations::resolveFolderByType(db(), account, "archive");
    ASSERT_TRUE(done);
    // The server's spelling is stored, not the requested one: "INBOX.Kestiva.Done" stays as
    // listed.
    EXPECT_EQ(done->RemoteName, c.listed_as);
    // An unset validity reads as 0 here, which is what "history-123" must give.
    EXPECT_EQ(done->UIDValidity.value_or(0), c.validity);
    EXPECT_EQ(FolderOf(m.id), done->ID);
    EXPECT_EQ(script_.calls.front(), "create Kestiva/Done");
    EXPECT_EQ(script_.connects, script_.closes) << "an unpooled provider is closed after use";
  }
  // One sync was triggered for each folder created.
  EXPECT_EQ(synced_accounts_.size(), cases.size());
}

// With no folder to move to, the message stays in the inbox and is only marked done, and no
// operation is queued. The single recorded call shows that the folder list isn't asked for after a
// refused creation.
TEST_F(ProviderTest, ArchiveFallsBackToALocalDoneWhenTheFolderCannotBeMade) {
  Add("m1");
  script_.create_fails = true;
  ASSERT_OK(svc_->ArchiveEmail("m1"));
  EXPECT_EQ(FolderOf("m1"), inbox_);
  EXPECT_TRUE(IsDone("m1"));
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(script_.calls, (std::vector<std::string>{"create Kestiva/Done"}));
}

// The refusal comes before any connection is made. The error carries the account's address in its
// text and still matches errCloudSynced.
TEST_F(ProviderTest, CloudModeGateRefusesLeases) {
  ASSERT_TRUE(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
  auto gate = svc_->acquireProvider(Context(), account_);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().Message(),
            "me@example.com: account is cloud-synced; this device runs no mail provider for it");
  EXPECT_TRUE(Is(gate.error(), errCloudSynced));
  EXPECT_TRUE(script_.calls.empty());
  EXPECT_EQ(script_.connects, 0);
}

// Each action on a cloud account leaves two traces: a synced record and a queued operation.
TEST_F(ProviderTest, CloudAccountMovesAndDeletesAreRecordedForTheHub) {
  ASSERT_TRUE(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
  Add("m1");
  Add("m2");
  ASSERT_OK(svc_->TrashEmail("m1"));
  EXPECT_EQ(FolderOf("m1"), trash_);
  ASSERT_OK(svc_->PermanentlyDeleteEmail("m2"));
  EXPECT_TRUE(Hidden("m2"));
  // The deletion's record has an empty value, hence the two spaces before "deleted".
  EXPECT_EQ(synced_, (std::vector<std::string>{R"(email_folder m1 {"folder_type":"trash","mark_done":false})",
                                               "email_folder m2  deleted"}));
  auto ops = Ops();
  // Operations come back in the order of the actions: the trash move, then the delete.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].kind, "delete");

  // Read changes of a cloud account are recorded too, and still queued.
  Add("m3");
  ASSERT_OK(svc_->MarkEmailRead("m3"));
  // The two earlier records are still in the list, so only the newest is compared.
  EXPECT_EQ(synced_.back(), R"(email_read m3 {"value":true})");
  EXPECT_EQ(Ops().size(), 3u);
}

}  // namespace
}  // namespace kestiva::services::mailbox
