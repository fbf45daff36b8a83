// Sender decisions and mutes over a store file: the screening round trip of
// one sender's mail (VIP, block, unblock), the records and hooks that a
// failed re-file must not lose, the re-file in chunks with its background
// rest, and mutes with their records and the synced applier.
#include "core/services/senders/preferences.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base/assert_ok.h"
#include "core/db/senders/decisions.h"
#include "core/services/senders/fixture_test.h"

namespace kestiva::services::senders {
namespace {

// Drives the preference service over a store file and watches what leaves it: tabs in the store,
// records in the outbox, emitted events, hook calls and background jobs. The fixture replaces the
// hooks and the background runner with lists, so a test decides when postponed work runs. Reading
// the outbox with RecordLines or the events with Take also empties them, so each check sees just
// what happened since the last read. Tests use this for bare calls that discard the result before
// the next step.
constexpr char kBoss[] = "boss@corp.example";

class PreferencesTest : public SendersStoreTest {
 protected:
  void SetUp() override {
    SendersStoreTest::SetUp();
    svc_.DB = db_;
    // The emitter belongs to the fixture, so the shared pointer gets a deleter that does nothing;
    // a normal one would delete a member.
    svc_.Events = std::shared_ptr<events::Emitter>(&events_, [](events::Emitter*) {});
    svc_.Metasync = outbox_;
    // The hook only logs a line, so no mail is moved by it and the tabs a test sees after a block
    // come from the re-file alone. The third argument is left out of the log.
    svc_.OnBlock = [this](int64_t a, const std::string& s, const std::string&) {
      hooks_.push_back("block " + std::to_string(a) + " " + s);
    };
    svc_.OnUnblock = [this](int64_t a, const std::string& s) {
      hooks_.push_back("unblock " + std::to_string(a) + " " + s);
    };
    // Jobs are stored under "scope/name" and wait for RunBackground, which lets a test look at the
    // state between the first chunk and the rest.
    svc_.RunDetached = [this](const std::string& scope, const std::string& name,
                              std::function<void(const Context&)> fn) {
      background_.push_back({scope + "/" + name, std::move(fn)});
    };
  }

  // One sender, 30 messages in 4 tabs and 3 threads, and a bystander.
  void Fixture() {
    // Tabs repeat every 4 mails and threads every 3, so each thread holds mail from all four tabs.
    // Mail 7 is in "other", thread t1, from the mixed-case spelling, dated 2024-01-08.
    const char* tabs[] = {"imbox", "paper_trail", "feed", "other"};
    for (int i = 0; i < 30; ++i) {
      Mail m;
      m.id = "b" + std::to_string(i);
      m.sender = i % 2 ? "Boss@Corp.Example" : kBoss;
      m.tab = tabs[i % 4];
      m.thread = "t" + std::to_string(i % 3);
      // The day is i + 1, so the zero is needed up to i = 8 (09) and dropped from i = 9 (10); the
      // last mail falls on the 30th.
      m.timestamp = "2024-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "T10:00:00Z";
      Put(m);
    }
    // Another sender's mail shows whether a decision touches more than its own sender.
    Mail other;
    other.id = "x1";
    other.sender = "friend@example.org";
    other.tab = "imbox";
    Put(other);
  }

  // No decision reads as an empty string. A failed read gives the same text but also fails the
  // test through EXPECT_OK.
  std::string Decision() {
    auto p = db::GetSenderPreference(db(), account_, kBoss);
    EXPECT_OK(p);
    return p && *p ? (*p)->Decision : "";
  }
  // Counts the sender's 30 mails by tab and leaves out the bystander. A tab without mail has no
  // entry, which is why tests check count("vip") against 0.
  std::map<std::string, int> Tabs() {
    std::map<std::string, int> out;
    for (int i = 0; i < 30; ++i) ++out[Tab("b" + std::to_string(i))];
    return out;
  }
  // The list is moved out before the jobs run, so a job that queues another doesn't change the
  // list being walked; the new one waits for the next call.
  void RunBackground() {
    auto jobs = std::move(background_);
    background_.clear();
    for (auto& [name, fn] : jobs) fn(Context::Background());
  }

  SenderPreferenceService svc_;
  std::vector<std::string> hooks_;
  std::vector<std::pair<std::string, std::function<void(const Context&)>>> background_;
};

TEST_F(PreferencesTest, ScreeningRoundTrip) {
  Fixture();
  // Records are keyed by the account and the lower-case address, whatever spelling the request
  // used.
  const std::string key = "account-" + std::to_string(account_) + "|" + kBoss;
  const std::string event = std::string(R"(emails:new {"accountId":)") + std::to_string(account_) +
                            R"(,"reason":"sender_preference","senderEmail":"boss@corp.example"})";

  // The address may carry blanks and capitals; the decision word may not, as
  // RequestsThatAreRefused shows.
  SetSenderPreferenceRequest vip{account_, "  Boss@CORP.example ", "vip"};
  ASSERT_OK(svc_.SetSenderPreference(&vip));
  EXPECT_EQ(Tabs(), (std::map<std::string, int>{{"vip", 30}}));
  EXPECT_EQ(Tab("x1"), "imbox");
  EXPECT_EQ(RecordLines(*outbox_), (std::vector<std::string>{"sender_vip " + key}));
  // One event covers the whole re-file, not one for each of the 30 mails.
  EXPECT_EQ(events_.Take(), (std::vector<std::string>{event}));
  EXPECT_TRUE(hooks_.empty());

  SetSenderPreferenceRequest block{account_, kBoss, "block"};
  ASSERT_OK(svc_.SetSenderPreference(&block));
  EXPECT_EQ(hooks_, (std::vector<std::string>{"block " + std::to_string(account_) + " " + kBoss}));
  // A sender has one decision at a time, so the old decision's record is deleted before the new
  // one is added; the comparison fixes that order too.
  EXPECT_EQ(RecordLines(*outbox_), (std::vector<std::string>{"sender_vip " + key + " deleted", "sender_block " + key}));
  // Kept as the baseline for the unblock further down, which must leave these tabs as they are.
  auto blocked_tabs = Tabs();
  EXPECT_EQ(blocked_tabs.count("vip"), 0u) << "a blocked sender's mail leaves the VIP tab";
  // Clears what the block left behind, so the empty checks that follow speak for RemoveVIP alone.
  events_.Take();
  hooks_.clear();

  // A blocked sender is no VIP to remove: nothing changes anywhere.
  ASSERT_OK(svc_.RemoveVIP(account_, kBoss));
  EXPECT_EQ(Decision(), "block");
  EXPECT_TRUE(RecordLines(*outbox_).empty());
  EXPECT_TRUE(events_.Take().empty());
  EXPECT_TRUE(hooks_.empty());

  UnblockSenderRequest unblock{account_, kBoss};
  ASSERT_OK(svc_.UnblockSender(&unblock));
  EXPECT_EQ(hooks_, (std::vector<std::string>{"unblock " + std::to_string(account_) + " " + kBoss}));
  EXPECT_EQ(Decision(), "");
  EXPECT_EQ(RecordLines(*outbox_), (std::vector<std::string>{"sender_block " + key + " deleted"}));
  EXPECT_EQ(Tabs(), blocked_tabs) << "unblocking a non-VIP re-files nothing";
  // The reason is "unblock" here, where setting a decision sends "sender_preference".
  EXPECT_EQ(events_.Take(), (std::vector<std::string>{std::string(R"(emails:new {"accountId":)") +
                                                      std::to_string(account_) +
                                                      R"(,"reason":"unblock","senderEmail":"boss@corp.example"})"}));
}

TEST_F(PreferencesTest, RepeatsAndRemovalsOfAVIP) {
  Fixture();
  SetSenderPreferenceRequest vip{account_, kBoss, "vip"};
  ASSERT_OK(svc_.SetSenderPreference(&vip));
  // Empties the outbox and, on the next line, the events, so the repeat is judged by itself.
  RecordLines(*outbox_);
  events_.Take();
  // The same decision again rewrites and re-files but records nothing.
  ASSERT_OK(svc_.SetSenderPreference(&vip));
  EXPECT_TRUE(RecordLines(*outbox_).empty());
  // The repeat records nothing for other devices, yet the page is still told once because the mail
  // was filed again.
  EXPECT_EQ(events_.Take().size(), 1u);

  ASSERT_OK(svc_.RemoveVIP(account_, kBoss));
  EXPECT_EQ(Decision(), "");
  EXPECT_EQ(RecordLines(*outbox_), (std::vector<std::string>{"sender_vip account-" + std::to_string(account_) + "|" +
                                                             kBoss + " deleted"}));
  EXPECT_EQ(Tabs().count("vip"), 0u);
  EXPECT_TRUE(hooks_.empty()) << "removing a VIP calls no hook";

  // Unblocking a VIP (the page's "remove decision") re-files out of VIP.
  ASSERT_OK(svc_.SetSenderPreference(&vip));
  UnblockSenderRequest clear{account_, kBoss};
  // UnblockSender clears a VIP decision as well as a block, and here the mail has to leave the VIP
  // tab.
  ASSERT_OK(svc_.UnblockSender(&clear));
  EXPECT_EQ(Tabs().count("vip"), 0u);
}

// Decision words are compared exactly, so a capital or a leading blank is refused, while the
// address is trimmed first and two blanks count as missing. Each refusal has its own text, which
// callers see as the error message.
TEST_F(PreferencesTest, RequestsThatAreRefused) {
  SetSenderPreferenceRequest upper{account_, kBoss, "VIP"};
  SetSenderPreferenceRequest blank{account_, kBoss, " vip"};
  SetSenderPreferenceRequest no_account{0, kBoss, "vip"};
  SetSenderPreferenceRequest no_sender{account_, "  ", "vip"};
  struct Case {
    const SetSenderPreferenceRequest* req;
    std::string want;
  } cases[] = {
      {nullptr, "sender_preferences: nil request"},
      {&upper, "sender_preferences: invalid decision \"VIP\""},
      {&blank, "sender_preferences: invalid decision \" vip\""},
      {&no_account, "sender_preferences: missing accountId or senderEmail"},
      {&no_sender, "sender_preferences: missing accountId or senderEmail"},
  };
  for (const auto& c : cases) EXPECT_EQ(svc_.SetSenderPreference(c.req).Message(), c.want);
  EXPECT_EQ(svc_.UnblockSender(nullptr).Message(), "unblock: nil request");
  UnblockSenderRequest u{0, kBoss};
  EXPECT_EQ(svc_.UnblockSender(&u).Message(), "unblock: missing accountId or senderEmail");
  EXPECT_EQ(svc_.RemoveVIP(account_, "").Message(), "sender_preferences: missing accountId or senderEmail");
  // A refused request must stop before it records or tells anything.
  EXPECT_TRUE(RecordLines(*outbox_).empty());
  EXPECT_TRUE(events_.Take().empty());
}

// The record and the block hook follow the decision write, so a re-file
// that fails loses neither; the error still reaches the page.
TEST_F(PreferencesTest, FailedRefileKeepsTheRecordAndTheHook) {
  Fixture();
  // With the table renamed, listing the sender's mail fails while the decision itself can still be
  // written, which splits the two steps.
  ASSERT_TRUE(db().Exec("ALTER TABLE emails RENAME TO emails_gone"));
  SetSenderPreferenceRequest block{account_, kBoss, "block"};
  Error err = svc_.SetSenderPreference(&block);
  // Renamed back before the error is asserted, because a failed ASSERT would leave the test with
  // the table still missing.
  ASSERT_TRUE(db().Exec("ALTER TABLE emails_gone RENAME TO emails"));
  ASSERT_TRUE(err);
  // rfind from position 0 is a prefix check; the rest of the message is the database's own
  // wording.
  EXPECT_EQ(err.Message().rfind("sender_preferences: list emails by sender: ", 0), 0u) << err.Message();
  EXPECT_EQ(Decision(), "block");
  EXPECT_EQ(hooks_, (std::vector<std::string>{"block " + std::to_string(account_) + " " + kBoss}));
  EXPECT_EQ(RecordLines(*outbox_),
            (std::vector<std::string>{"sender_block account-" + std::to_string(account_) + "|" + kBoss}));
  // No emails:new follows a re-file that moved nothing.
  EXPECT_TRUE(events_.Take().empty());
}

// Beyond its first chunk the re-file is a task of the account's group that
// ends with its own event; a newer decision for the sender stops it.
TEST_F(PreferencesTest, LongRefileContinuesInTheBackground) {
  Fixture();
  ASSERT_TRUE(db().Exec("UPDATE emails SET thread_id = id"));  // settling moves only what the chunk touched
  // With chunks of 4, the call itself files 4 of the 30 mails and leaves 26 to the background job.
  svc_.RefileChunk = 4;
  SetSenderPreferenceRequest vip{account_, kBoss, "vip"};
  ASSERT_OK(svc_.SetSenderPreference(&vip));
  ASSERT_EQ(background_.size(), 1u);
  // The job is scoped to the account's group, not to the account.
  EXPECT_EQ(background_[0].first, "group:" + std::to_string(group_) + "/refile sender");
  EXPECT_EQ(Tabs()["vip"], 4) << "only the first chunk moved yet";
  EXPECT_EQ(events_.Take().size(), 1u);
  RunBackground();
  EXPECT_EQ(Tabs(), (std::map<std::string, int>{{"vip", 30}}));
  EXPECT_EQ(events_.Take().size(), 1u) << "the background rest ends with its own emails:new";

  // An older pass that a newer decision overtook writes nothing.
  SetSenderPreferenceRequest feed{account_, kBoss, "feed"};
  ASSERT_OK(svc_.SetSenderPreference(&feed));
  // Takes the "feed" job away before it runs, so the later "vip" decision queues its own job in a
  // list of its own.
  auto stale = std::move(background_);
  background_.clear();
  ASSERT_OK(svc_.SetSenderPreference(&vip));
  // "other" is neither decision's tab, so a write to this mail by the overtaken job would show as
  // a change.
  ASSERT_TRUE(db().Exec("UPDATE emails SET split_inbox_id = 'other' WHERE id = 'b29'"));
  // Drops the events of both decisions, so the last check covers only the overtaken job.
  events_.Take();
  for (auto& [name, fn] : stale) fn(Context::Background());
  EXPECT_EQ(Tab("b29"), "other");
  EXPECT_TRUE(events_.Take().empty());
}

TEST_F(PreferencesTest, MutesRecordEveryWriteAndTellOnlyChanges) {
  const std::string key = "account-" + std::to_string(account_) + "|loud@news.example";
  ASSERT_OK(svc_.MuteSender(account_, " Loud@News.Example ", true));
  ASSERT_OK(svc_.MuteSender(account_, "loud@news.example", true));
  // Two identical mutes leave two records but one event: each write is recorded, while the event
  // needs a change of state.
  EXPECT_EQ(RecordLines(*outbox_), (std::vector<std::string>{"sender_mute " + key, "sender_mute " + key}));
  EXPECT_EQ(events_.Take(), (std::vector<std::string>{std::string(R"(sender_mutes:changed {"accountId":)") +
                                                      std::to_string(account_) +
                                                      R"(,"muted":true,"senderEmail":"loud@news.example"})"}));
  auto muted = svc_.IsSenderMuted(account_, "LOUD@news.example");
  ASSERT_OK(muted);
  EXPECT_TRUE(*muted);
  auto keys = svc_.ListMutedSenderKeys();
  ASSERT_OK(keys);
  // These keys start with the plain account number, without the "account-" prefix of the records.
  EXPECT_EQ(*keys, (std::vector<std::string>{std::to_string(account_) + "|loud@news.example"}));

  ASSERT_OK(svc_.MuteSender(account_, "quiet@news.example", false));
  // Unmuting a sender who was never muted still records a deletion, but there is no change to
  // tell.
  EXPECT_EQ(RecordLines(*outbox_),
            (std::vector<std::string>{"sender_mute account-" + std::to_string(account_) + "|quiet@news.example deleted"}));
  EXPECT_TRUE(events_.Take().empty());
  EXPECT_EQ(svc_.MuteSender(0, "x@y.z", true).Message(), "mute sender: missing accountId or senderEmail");

  // Cross-device sync off for the account: stored, not recorded.
  outbox_->SetAccountSyncs(account_, false);
  ASSERT_OK(svc_.MuteSender(account_, "other@news.example", true));
  EXPECT_TRUE(RecordLines(*outbox_).empty());
}

// The key is the account's address, a bar and the sender. The cases run in order on one store: the
// first valid mute changes the state, its repeat doesn't, and the unmute changes it again.
TEST_F(PreferencesTest, SyncedMutesApplyByAccountAddress) {
  struct Case {
    std::string key;
    bool muted;
    int64_t account;
    // handled is false just for a well-formed key whose account isn't known here. Malformed keys
    // count as handled with account 0, and none of the cases is an error.
    bool changed, handled;
  } cases[] = {
      {"no-bar", true, 0, false, true},
      {"me@example.com|", true, 0, false, true},
      {"stranger@example.com|x@y.z", true, 0, false, false},
      {" ME@example.com |X@Y.Z", true, account_, true, true},
      {"me@example.com|x@y.z", true, account_, false, true},
      {"me@example.com|x@y.z", false, account_, true, true},
  };
  for (const auto& c : cases) {
    MuteApplyResult r = ApplySyncedSenderMute(db(), c.key, c.muted);
    EXPECT_FALSE(r.err) << c.key;
    EXPECT_EQ(r.account_id, c.account) << c.key;
    EXPECT_EQ(r.changed, c.changed) << c.key;
    EXPECT_EQ(r.handled, c.handled) << c.key;
  }
}

}  // namespace
}  // namespace kestiva::services::senders
