// The phone's changes and sends that the hub carries out itself (with the
// reader's snooze, wake and mute, which move the conversation on the mail
// server too), of an account the hub no longer serves (withdrawn from it by
// one of the user's devices, or without a sign-in here): refused in the
// words a desktop's change hears, with nothing changed or queued; of an
// account it serves, made and queued as before.
#include <gtest/gtest.h>

#include "core/db/operations/sends.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader_fixture_test.h"

namespace kestiva::server::cloudsync {
namespace lumbet_exec_unserved_test {
namespace {

using json = nlohmann::json;
using reader_fixture::kOwn;

constexpr char kWithdrawnWords[] =
    "me@example.com was removed from this sync server on one of your devices, so the sync server no longer changes "
    "its mail";
constexpr char kNoSignInWords[] = "this sync server has no sign-in for me@example.com, so it cannot change its mail";

class LumbetUnservedTest : public reader_fixture::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    // What the commands queue stays queued for the test to see.
    us_->drainer->Stop();
    AddFolder("Archive", "archive");
    AddFolder("Trash", "trash");
    AddMail("m1", "ann@example.org", "t1");
    AddMail("m2", "ann@example.org", "t2");
    AddMail("m3", "ann@example.org", "t3");
    AddMail("m4", "ann@example.org", "t4");
    AddMail("m5", "ann@example.org", "t5");
    AddMail("m6", "ann@example.org", "t6");
    ASSERT_OK(us_->db->Exec("UPDATE emails SET is_read = 0"));
    // A forward carries the original's text.
    ASSERT_OK(us_->db->Exec("INSERT INTO email_bodies (email_id, content) VALUES ('m4', 'Two cups of flour.')"));
  }

  // The hub's copies and everything its queue holds.
  std::string State() {
    return us_->db
               ->QueryRow("SELECT group_concat(e.id || ':' || f.remote_name || ':' || e.is_read, ' ') FROM (SELECT * "
                          "FROM emails ORDER BY id) e JOIN folders f ON f.id = e.folder_id")
               .Text(0) +
           " | " +
           us_->db
               ->QueryRow("SELECT COALESCE(group_concat(kind || ':' || state, ' '), '') FROM (SELECT kind, state "
                          "FROM operations ORDER BY kind, state)")
               .Text(0);
  }

  void Withdraw() { engine_->StopAccount("u1", std::string(kOwn)); }
  void SignIn() {
    StandinCredential c;
    c.AccountEmail = kOwn;
    c.Provider = "imap";
    c.AuthType = "password";
    Deposit("u1", c, "secret");
  }
};

// Each road in turn for an account the hub serves, then for one it holds
// no sign-in for, then for one withdrawn from it.
TEST_F(LumbetUnservedTest, ChangesAndSendsOfAnAccountTheHubNoLongerServesAreRefusedInWordsBeforeAnythingIsQueued) {
  // A send the hub could not deliver, waiting for the phone's Retry.
  ASSERT_OK(db::RecordHubHeldFailedSend(*us_->db, account_, "<failed@x>", "mail server said no"));
  ASSERT_EQ(State(), "m1:INBOX:0 m2:INBOX:0 m3:INBOX:0 m4:INBOX:0 m5:INBOX:0 m6:INBOX:0 | send:failed");

  const json ok = {{"ok", true}};
  const json queued = {{"ok", true}, {"status", "queued"}};
  struct Road {
    std::string name;
    json cmd;
    json served;  // the answer while the hub serves the account
  };
  // Each case's sends have Message-IDs of their own: one seen before is a
  // duplicate, whatever else holds.
  const auto roads = [&](const std::string& n) {
    return std::vector<Road>{
        {"trash", {{"type", "triage"}, {"emailId", "m1"}, {"action", "trash"}}, ok},
        {"read", {{"type", "triage"}, {"emailId", "m2"}, {"action", "read"}}, ok},
        {"done", {{"type", "done"}, {"groupId", group_}, {"emailId", "m3"}}, ok},
        {"new",
         {{"type", "new"},
          {"accountId", account_},
          {"to", {"bob@example.org"}},
          {"subject", "Plans"},
          {"body", "See you"},
          {"messageId", "<new" + n + "@x>"}},
         queued},
        {"reply", {{"type", "reply"}, {"emailId", "m4"}, {"body", "Yes"}, {"messageId", "<reply" + n + "@x>"}}, queued},
        {"reply-all",
         {{"type", "reply-all"}, {"emailId", "m4"}, {"body", "Yes all"}, {"messageId", "<all" + n + "@x>"}},
         queued},
        {"forward",
         {{"type", "forward"},
          {"emailId", "m4"},
          {"to", {"cy@example.org"}},
          {"body", "FYI"},
          {"messageId", "<fw" + n + "@x>"}},
         queued},
        {"send-retry", {{"type", "send-retry"}, {"messageId", "<failed@x>"}}, queued},
        // The reader's changes that the hub makes on the mail server too:
        // a snooze and a wake move the conversation, a mute archives it.
        {"snooze", {{"type", "snooze"}, {"emailId", "m5"}, {"until", "2099-01-01T09:00:00Z"}}, ok},
        {"unsnooze", {{"type", "unsnooze"}, {"emailId", "m5"}}, ok},
        {"mute", {{"type", "fyi_mute"}, {"emailId", "m6"}}, ok},
    };
  };

  struct Case {
    const char* name;
    std::function<void()> make;
    std::string words;  // empty: served
    std::string after;  // the state the roads leave
  };
  const std::vector<Case> cases = {
      {"served", [] {}, "",
       "m1:Trash:0 m2:INBOX:1 m3:Archive:0 m4:INBOX:0 m5:INBOX:0 m6:Archive:1 | move:pending move:pending "
       "move:pending move:pending send:pending send:pending send:pending send:pending send:pending set_flag:pending "
       "set_flag:pending"},
      {"no sign-in here",
       [&] {
         store_.DropCredential("u1", kOwn);
         std::lock_guard lk(us_->mu);
         us_->creds.erase(account_);
       },
       kNoSignInWords, ""},
      {"withdrawn by one of the user's devices, its sign-in still here",
       [&] {
         SignIn();
         Withdraw();
       },
       kWithdrawnWords, ""},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.make();
    const std::string before = State();
    for (const Road& r : roads(std::to_string(++n))) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(Call(r.cmd), k.words.empty() ? r.served : Refusal(k.words));
    }
    EXPECT_EQ(State(), k.words.empty() ? k.after : before);
  }
}

}  // namespace
}  // namespace lumbet_exec_unserved_test
}  // namespace kestiva::server::cloudsync
