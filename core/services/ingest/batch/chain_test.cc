// The arrival chain on a real store with a scripted provider: the order of
// the steps and which folders skip which, a failed write, the bounds and
// the latch of thread completion, and the two arrival rules.
#include <gtest/gtest.h>

#include <mutex>

#include "core/base/text.h"
#include "core/db/accounts/sync_events.h"
#include "core/db/messages/emails.h"
#include "core/db/operations/operations.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/sender_rules.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/mailprovider/unsupported_provider_test.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/sync/conn/deadline.h"

namespace kestiva::services::ingest {
namespace {

using mailprovider::ProviderMessage;
using sync::folders::IngestKind;

// Builds a message that counts as a reply as soon as references are given: the last reference
// becomes InReplyTo, so {"a@x", "b@x"} answers b@x. ReceivedAt is fixed, which means a test about
// age or order has to overwrite it.
ProviderMessage Msg(const std::string& provider_id, const std::string& message_id,
                    const std::vector<std::string>& references = {}, const std::string& from = "ann@example.org") {
  ProviderMessage m;
  m.MessageID = provider_id;
  m.RFCMessageID = message_id;
  m.References = references;
  if (!references.empty()) m.InReplyTo = references.back();
  m.FromEmail = from;
  m.Subject = "Subject of " + message_id;
  m.ReceivedAt = "2025-05-30T10:00:00Z";
  return m;
}

// Answers CompleteThread from its folders and records every question.
class ScriptedProvider : public mailprovider::testing::UnsupportedProvider {
 public:
  // The question is recorded before the scripted error is returned, so a test can tell a fetch
  // that failed from one that was never made. Ids the folder lacks are left out of the answer
  // without an error, and a folder that was not scripted answers with an empty list.
  Result<std::vector<ProviderMessage>> CompleteThread(const Context&, const std::string& folder,
                                                      const std::vector<std::string>& wanted,
                                                      const std::map<std::string, bool>*) override {
    std::lock_guard lk(mu);
    asked.emplace_back(folder, wanted);
    if (complete_err) return Fail(complete_err);
    std::vector<ProviderMessage> out;
    for (const auto& id : wanted) {
      auto it = folders[folder].find(id);
      if (it != folders[folder].end()) out.push_back(it->second);
    }
    return out;
  }

  std::mutex mu;  // guards everything below: CompleteThread runs on the deadline runner's task
  std::map<std::string, std::map<std::string, ProviderMessage>> folders;
  std::vector<std::pair<std::string, std::vector<std::string>>> asked;
  // While set, CompleteThread fails with it. Wrapping sync::errSyncStalled here plays a stalled
  // connection, and any other error plays an ordinary refusal.
  Error complete_err;
};

// A provider that lists Gmail threads.
class ThreadListingProvider : public ScriptedProvider, public mailprovider::ThreadMemberFetcher {
 public:
  Result<std::vector<ProviderMessage>> FetchThreadMembers(const Context&, const std::string& thread_id) override {
    // Counted before the failure check, so a refused read shows up in reads too.
    // FailedThreadReadIsNotLatched depends on that to see two reads.
    ++reads[thread_id];
    if (failing.count(thread_id)) return Fail(Error::New("thread read refused"));
    return threads[thread_id];
  }
  std::map<std::string, std::vector<ProviderMessage>> threads;
  std::map<std::string, int> reads;
  std::set<std::string> failing;
};

// Wires an ingest service to the fixture's store with hooks that append a word to steps_ instead
// of acting. A test scripts a provider, calls Ingest, and then compares steps_, the provider's
// records and the rows in the store.
class ChainTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    auto acc = db::GetAccount(db(), account_);
    ASSERT_OK(acc);
    // A copy taken at set-up and handed to the batches. A later change to the accounts row does
    // not show in it.
    account_rec_ = *acc;
    sent_id_ = AddFolder(account_, "Sent", "sent");
    trash_id_ = AddFolder(account_, "Trash", "trash");
    spam_id_ = AddFolder(account_, "Junk", "spam");
    Options o;
    o.db = db_;
    // Without this, completion closes its event without writing it and Events() would have nothing
    // to return. No record_sync_event hook is set, so the events go into the store's own table.
    o.record_sync_events = true;
    Hooks& h = o.hooks;
    h.notify_new_mail = [this](const db::Account&, const Rows&) { steps_.push_back("notify"); };
    h.enforce_blocked_sender = [this](int64_t, const std::string& s) { steps_.push_back("block " + s); };
    // Records the number of ids and not the ids themselves, so "arrive-read 1" says one row was
    // picked but not which one.
    h.arrive_as_read = [this](int64_t, const std::vector<std::string>& ids) {
      steps_.push_back("arrive-read " + std::to_string(ids.size()));
    };
    h.enforce_muted = [this](const db::Account&, const Rows&) { steps_.push_back("muted"); };
    h.grow_allow_list_from_sent = [this](const Context&, const db::Account&, const Rows&) { steps_.push_back("grow"); };
    h.derive_blocked_senders = [this](const Context&, const db::Account&, const Rows&, const db::Folder&) {
      steps_.push_back("derive");
    };
    h.mirror_attachments = [this](const db::Account&, const Rows&) { steps_.push_back("mirror"); };
    svc_ = NewIngestService(std::move(o));
  }

  db::Folder FolderRec(int64_t id) {
    auto f = db::GetFolderByID(db(), id);
    EXPECT_OK(f);
    // Falls back to an empty folder after the failed expectation, so the test reports the error
    // instead of dereferencing an empty result. The same pattern is used in Events().
    return f ? *f : db::Folder{};
  }
  sync::folders::IngestOutcome Ingest(const std::shared_ptr<ScriptedProvider>& p, int64_t folder, Messages ms,
                                      IngestKind kind = IngestKind::kArrival) {
    // Cleared on entry, so steps_ describes the latest batch alone. Calls that go to svc_ directly
    // must clear it themselves.
    steps_.clear();
    return svc_->IngestBatch(Context(), p, account_rec_, FolderRec(folder), std::move(ms), kind);
  }
  std::vector<db::SyncEvent> Events() {
    auto ev = db::ListSyncEventsByAccount(db(), account_, 0, 0);
    EXPECT_OK(ev);
    return ev ? *ev : std::vector<db::SyncEvent>{};
  }

  db::Account account_rec_;
  int64_t sent_id_ = 0, trash_id_ = 0, spam_id_ = 0;
  std::shared_ptr<IngestService> svc_;
  // The hooks' shared log, in call order. Comparing it whole checks the order as well as the
  // absence of further steps.
  std::vector<std::string> steps_;
};

// Runs the same three messages through different folders and kinds. Two come from one blocked
// sender in different letter case and one from a muted sender, so the inbox expects a single block
// step with the lower-case address and a single id arriving as read. A reconcile runs derive ahead
// of the sender rules and neither notifies nor mirrors.
TEST_F(ChainTest, StepsRunInOrderAndFoldersSkipTheirs) {
  // The block and mute rules are stored before the first batch and stay in place for the whole
  // table, so a folder with no block or muted step skipped it in spite of matching senders.
  ASSERT_OK(db::UpsertSenderPreference(db(), account_, "bad@spam.test", "block", "user"));
  ASSERT_OK(db::SetSenderMuted(db(), account_, "muted@example.org", true));
  struct Case {
    const char* name;
    int64_t folder;
    IngestKind kind;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"inbox arrival",
       inbox_,
       IngestKind::kArrival,
       {"notify", "block bad@spam.test", "arrive-read 1", "muted", "derive", "mirror"}},
      {"sent arrival", sent_id_, IngestKind::kArrival, {"notify", "grow", "derive", "mirror"}},
      {"trash arrival", trash_id_, IngestKind::kArrival, {"notify", "derive", "mirror"}},
      {"spam arrival", spam_id_, IngestKind::kArrival, {"notify", "derive", "mirror"}},
      {"inbox reconcile", inbox_, IngestKind::kReconcile, {"derive", "block bad@spam.test", "arrive-read 1", "muted"}},
      {"sent forward sync", sent_id_, IngestKind::kMailboxBatch, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto p = std::make_shared<ScriptedProvider>();
    // Cases share one store, so ids must differ between them. The first case uses provider ids
    // 1:11, 1:12 and 1:13, the second 1:21, 1:22 and 1:23; with equal ids a later case would meet
    // rows that an earlier one had stored.
    std::string k = std::to_string(++n);
    Messages ms = {Msg("1:" + k + "1", "bad" + k + "@x", {}, "Bad@Spam.test"),
                   Msg("1:" + k + "2", "bad-again" + k + "@x", {}, "bad@spam.test"),
                   Msg("1:" + k + "3", "muted" + k + "@x", {}, "muted@example.org")};
    auto out = Ingest(p, c.folder, ms, c.kind);
    EXPECT_OK(out.err) << c.name;
    EXPECT_EQ(out.stored, 3) << c.name;
    EXPECT_EQ(steps_, c.steps) << c.name;
  }
}

TEST_F(ChainTest, FailedWriteStopsEveryStep) {
  // The trigger makes SQLite abort each insert into emails, which fails the write inside the real
  // upsert. It stays in place for the reconcile batch below as well.
  ASSERT_OK(db().Exec("CREATE TRIGGER refuse BEFORE INSERT ON emails BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  auto p = std::make_shared<ScriptedProvider>();
  // The message refers to gone@x, which the store lacks. A successful write would therefore lead
  // to a question to the provider, and that is what gives the empty asked list its meaning.
  auto out = Ingest(p, inbox_, {Msg("1:1", "a@x", {"gone@x"})});
  EXPECT_EQ(out.stored, 0);
  // rfind with position 0 is a prefix test: it returns 0 when the message begins with the text.
  // The two prefixes tell which write path failed, the arrival one or the reconcile one.
  EXPECT_EQ(out.err.Message().rfind("upsert: ", 0), 0u) << out.err.Message();
  EXPECT_TRUE(steps_.empty());
  EXPECT_TRUE(p->asked.empty()) << "no thread completion after a failed write";

  out = Ingest(p, inbox_, {Msg("1:2", "b@x")}, IngestKind::kReconcile);
  EXPECT_EQ(out.err.Message().rfind("upsert server-only: ", 0), 0u) << out.err.Message();
}

TEST_F(ChainTest, MissingAncestorsAreFetchedTwentyAtATimeFromTheFolderThenSent) {
  // The stored row has a thread id, which the lookup needs in order to count the id as present. It
  // also survives the clean-up between cases.
  Insert({.id = "stored", .message_id = "stored@x", .thread_id = "stored@x"});
  // Makes 31 references, one stored and 30 missing. Of the missing ones 20 are asked for and 10
  // are counted as skipped, in each case of the table.
  std::vector<std::string> refs = {"stored@x"};
  for (int i = 0; i < 30; ++i) refs.push_back("anc" + std::to_string(i) + "@x");

  struct Case {
    const char* name;
    int64_t batch_folder;
    // Folders hold anc0 up to the given number, while the ids asked for are the first 20 in byte
    // order: anc0, anc10 to anc19, anc1, anc20 to anc27. With 5 in the inbox, only anc0 and anc1
    // are both held and asked for, so the other 18 come from Sent and the total is still 20.
    int inbox_has, sent_has;  // how many of the asked ids each folder holds
    std::vector<std::string> asked_folders;
    int64_t added, attempts;
  };
  const Case cases[] = {
      {"all in the folder", inbox_, 30, 0, {"INBOX"}, 20, 1},
      {"some in Sent", inbox_, 5, 30, {"INBOX", "Sent"}, 20, 2},
      {"nowhere", inbox_, 0, 0, {"INBOX", "Sent"}, 0, 2},
      {"the batch is Sent", sent_id_, 0, 30, {"Sent"}, 20, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Ancestors stored by the previous case would be found in the lookup and never asked for. The
    // events go too, because the check below expects exactly one per case.
    ASSERT_OK(db().Exec("DELETE FROM emails WHERE id != 'stored'"));
    ASSERT_OK(db().Exec("DELETE FROM sync_events"));
    auto p = std::make_shared<ScriptedProvider>();
    for (int i = 0; i < 30; ++i) {
      std::string id = "anc" + std::to_string(i) + "@x";
      if (i < c.inbox_has) p->folders["INBOX"][id] = Msg("1:" + std::to_string(100 + i), id);
      if (i < c.sent_has) p->folders["Sent"][id] = Msg("2:" + std::to_string(100 + i), id);
    }
    // The reply takes provider ids from 1:1 upwards while the ancestors start at 1:100, so they
    // cannot collide.
    auto out = Ingest(p, c.batch_folder, {Msg("1:" + std::to_string(++n), "reply@x", refs)});
    ASSERT_OK(out.err) << c.name;

    std::vector<std::string> folders;
    // The order of asked matters: the batch's folder comes first and Sent second. When the batch
    // is Sent itself there is one question, since asking the same folder again could add nothing.
    for (const auto& [folder, wanted] : p->asked) {
      folders.push_back(folder);
      EXPECT_LE(wanted.size(), 20u) << c.name;
      EXPECT_EQ(std::count(wanted.begin(), wanted.end(), "stored@x"), 0) << c.name << ": stored ids are not asked";
    }
    EXPECT_EQ(folders, c.asked_folders) << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE message_id LIKE 'anc%'"), c.added) << c.name;
    auto ev = Events();
    ASSERT_EQ(ev.size(), 1u) << c.name;
    EXPECT_EQ(ev[0].OpType, "thread_complete");
    EXPECT_EQ(ev[0].CountSkipped, 10) << c.name;
    EXPECT_EQ(ev[0].CountAdded, c.added) << c.name;
    EXPECT_EQ(ev[0].Attempts, c.attempts) << c.name;
    // Holds for the "nowhere" case too. An ancestor that no folder has is an ordinary outcome with
    // zero added, not a failed completion.
    EXPECT_EQ(ev[0].Status, "success") << c.name;
  }
}

// The ancestor comes from a blocked sender and is stored after the reply that needs it. Both must
// share one thread id, yet the sender rules must not run for it: old mail fetched to fill a
// conversation is no new arrival.
TEST_F(ChainTest, CompletedAncestorsJoinTheReplysThreadAndTakeNoArrivalStep) {
  auto p = std::make_shared<ScriptedProvider>();
  p->folders["INBOX"]["root@x"] = Msg("1:50", "root@x", {}, "bad@spam.test");
  ASSERT_OK(db::UpsertSenderPreference(db(), account_, "bad@spam.test", "block", "user"));
  auto out = Ingest(p, inbox_, {Msg("1:51", "reply@x", {"root@x"})});
  ASSERT_OK(out.err);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT thread_id) FROM emails WHERE message_id IN ('root@x', 'reply@x')"), 1);
  EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "block bad@spam.test"), 0);
}

// Nothing is remembered about an id that was not found. Each of the two batches asks INBOX and
// then Sent for lost@x, which makes 2 x 2 = 4 questions.
TEST_F(ChainTest, AParentFoundNowhereIsAskedForAgainByTheNextBatch) {
  auto p = std::make_shared<ScriptedProvider>();
  ASSERT_OK(Ingest(p, inbox_, {Msg("1:1", "r1@x", {"lost@x"})}).err);
  ASSERT_OK(Ingest(p, inbox_, {Msg("1:2", "r2@x", {"lost@x"})}).err);
  int asked_for_lost = 0;
  for (const auto& [folder, wanted] : p->asked) asked_for_lost += std::count(wanted.begin(), wanted.end(), "lost@x");
  EXPECT_EQ(asked_for_lost, 4) << "folder and Sent, once per batch";
}

TEST_F(ChainTest, StalledCompletionEndsTheBatchAfterTheWrite) {
  auto p = std::make_shared<ThreadListingProvider>();
  // The stall is wrapped the way a caller would add context. Is() has to find it inside the chain,
  // so a comparison of message texts would not do.
  p->complete_err = Wrap("complete thread \"INBOX\"", sync::errSyncStalled);
  ProviderMessage m = Msg("1:1", "reply@x", {"gone@x"});
  m.GmailThreadID = "G1";
  auto out = Ingest(p, inbox_, {m});
  // The message was written before completion began, so the stall is reported next to a stored
  // count of 1 and the row is kept.
  EXPECT_EQ(out.stored, 1);
  EXPECT_TRUE(Is(out.err, sync::errSyncStalled)) << out.err.Message();
  EXPECT_TRUE(p->reads.empty()) << "the Gmail variant does not run after a stall";
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Status, "failed");

  p->complete_err = Error::New("server said NO");
  // A fresh message in the same Gmail thread, still referring to gone@x, which is still missing.
  // The first batch ended before it reached the thread read, so G1 carries no latch yet and this
  // batch can read it.
  m.MessageID = "1:2";
  m.RFCMessageID = "reply2@x";
  out = Ingest(p, inbox_, {m});
  EXPECT_OK(out.err) << "other fetch errors are only logged";
  EXPECT_EQ(p->reads["G1"], 1) << "and the chain goes on";
}

// The thread has 121 members, of which the batch itself brings member120. That leaves 120 missing,
// and the 50 newest of them are member119 down to member70.
TEST_F(ChainTest, GmailThreadStoresTheNewestFiftyMissingAndLatches) {
  auto p = std::make_shared<ThreadListingProvider>();
  std::vector<ProviderMessage> members;
  for (int i = 0; i < 121; ++i) {
    ProviderMessage m = Msg("5:" + std::to_string(i + 1), "member" + std::to_string(i) + "@x");
    m.GmailThreadID = "G1";
    // Older members first, one hour apart; the provider lists them shuffled.
    m.ReceivedAt = FormatRFC3339(*ParseRFC3339("2025-01-01T00:00:00Z") + std::chrono::hours(i));
    members.push_back(m);
  }
  // The list now starts at member37 and ends with member36. Keeping the first 50 without sorting
  // would store member37 to member86, which the checks for member119 and member69 would catch.
  std::rotate(members.begin(), members.begin() + 37, members.end());
  p->threads["G1"] = members;
  // Has the same provider id as the listed member120. Members are matched by provider id, so it
  // counts as known and takes none of the 50 places.
  ProviderMessage reply = Msg("5:121", "member120@x", {"member119@x"});
  reply.GmailThreadID = "G1";
  ASSERT_OK(Ingest(p, inbox_, {reply}).err);
  EXPECT_EQ(p->reads["G1"], 1);
  // The 50 fetched members plus the reply that started the completion.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE gmail_thread_id = 'G1'"), 51);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE gmail_thread_id = 'G1' AND message_id IN "
                  "('member119@x', 'member70@x')"),
            2)
      << "the newest missing members";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE message_id = 'member69@x'"), 0);

  // Another new reply in G1. Some 70 older members are still not stored, and the latch keeps them
  // from being fetched.
  reply.MessageID = "5:122";
  reply.RFCMessageID = "member121@x";
  ASSERT_OK(Ingest(p, inbox_, {reply}).err);
  EXPECT_EQ(p->reads["G1"], 1) << "a latched thread is not read again";
}

// Walks through the choice of threads to read. Being a reply is required everywhere; outside the
// inbox the message must also be recent or unread. The second and third cases each change one
// thing in the first, the folder or the read flag, and that alone turns 0 reads into 1.
TEST_F(ChainTest, GmailThreadCandidates) {
  struct Case {
    const char* name;
    int64_t folder;
    bool reply, read;
    // An empty value stands for the current time of the store's clock, which keeps the "recent"
    // case recent whenever the test runs.
    std::string received;
    int reads;
  };
  const Case cases[] = {
      {"old read reply outside the inbox", sent_id_, true, true, "2024-01-01T00:00:00Z", 0},
      {"the same in the inbox", inbox_, true, true, "2024-01-01T00:00:00Z", 1},
      {"old unread reply outside the inbox", trash_id_, true, false, "2024-01-01T00:00:00Z", 1},
      {"recent read reply outside the inbox", sent_id_, true, true, "", 1},
      {"not a reply", inbox_, false, false, "", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto p = std::make_shared<ThreadListingProvider>();
    // A new thread id per case, because the latch lives in the store and would carry over even
    // though the provider is new.
    std::string tid = "T" + std::to_string(++n);
    ProviderMessage m = Msg("9:" + std::to_string(n), "c" + std::to_string(n) + "@x");
    if (c.reply) m.References = {"parent" + std::to_string(n) + "@x"};
    m.IsSeen = c.read;
    m.ReceivedAt = c.received.empty() ? FormatRFC3339(db().clock().Now()) : c.received;
    m.GmailThreadID = tid;
    ASSERT_OK(Ingest(p, c.folder, {m}).err) << c.name;
    // Indexing reads creates a zero for a thread that was never read, so the cases expecting 0
    // need no special treatment.
    EXPECT_EQ(p->reads[tid], c.reads) << c.name;
  }
}

TEST_F(ChainTest, FailedThreadReadIsNotLatched) {
  auto p = std::make_shared<ThreadListingProvider>();
  p->failing.insert("G7");
  ProviderMessage m = Msg("1:1", "r1@x", {"p@x"});
  m.GmailThreadID = "G7";
  ASSERT_OK(Ingest(p, inbox_, {m}).err);
  p->failing.clear();
  m.MessageID = "1:2";
  m.RFCMessageID = "r2@x";
  // The first of these two batches reads the thread and sets the latch, and the second finds it.
  // Together with the refused read that makes 2; a latch set on failure would give 1, and no latch
  // at all 3.
  ASSERT_OK(Ingest(p, inbox_, {m}).err);
  ASSERT_OK(Ingest(p, inbox_, {m}).err);
  EXPECT_EQ(p->reads["G7"], 2) << "tried again after the failure, then latched";
}

// One delta message can belong to several folders and becomes one row in each, here two, both
// placed in the stored parent's thread T-P. The known flag decides whether the sender rules see
// it.
TEST_F(ChainTest, DeltaMessagesAreThreadedAndOnlyArrivalsMeetTheRules) {
  ASSERT_OK(db::UpsertSenderPreference(db(), account_, "bad@spam.test", "block", "user"));
  Insert({.id = "parent", .message_id = "parent@x", .thread_id = "T-P"});
  ProviderMessage m = Msg("gmail:1", "delta@x", {"parent@x"}, "bad@spam.test");
  std::vector<db::Folder> folders = {FolderRec(inbox_), FolderRec(sent_id_)};

  steps_.clear();
  auto n = svc_->IngestDeltaMessage(Context(), account_rec_, m, folders, /*known=*/true);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE message_id = 'delta@x' AND thread_id = 'T-P'"), 2);
  EXPECT_TRUE(steps_.empty()) << "a known message is no arrival";

  m.MessageID = "gmail:2";
  m.RFCMessageID = "delta2@x";
  n = svc_->IngestDeltaMessage(Context(), account_rec_, m, {FolderRec(inbox_)}, /*known=*/false);
  ASSERT_OK(n);
  // The whole list is compared, so a new delta message leads to the block step and to none of the
  // other recorded ones, such as notify or mirror.
  EXPECT_EQ(steps_, std::vector<std::string>{"block bad@spam.test"});
}

// Covers thousands of references, a message answering itself, two answering each other, invalid
// UTF-8 and empty fields, in one batch. Each message must still yield a row with a thread id, and
// the batch may not ask for more than an ordinary one does.
TEST_F(ChainTest, HostileHeadersCostNoMoreThanTheirOwnRows) {
  auto p = std::make_shared<ScriptedProvider>();
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("ref" + std::to_string(i) + "@x");
  ProviderMessage huge = Msg("1:1", "huge@x", many);
  ProviderMessage self = Msg("1:2", "self@x", {"self@x"});  // answers itself
  ProviderMessage loop_a = Msg("1:3", "loop-a@x", {"loop-b@x"});
  ProviderMessage loop_b = Msg("1:4", "loop-b@x", {"loop-a@x"});
  ProviderMessage broken = Msg("1:5", "bad\xff\xfe@x", {"\xc3", "", "   "});
  broken.Subject = "Re: \xff\xfe broken";
  broken.FromEmail = "\xffwho@x";
  ProviderMessage blank = Msg("", "", {});
  blank.Subject = "";
  blank.ReceivedAt = "\xff";
  auto out = Ingest(p, inbox_, {huge, self, loop_a, loop_b, broken, blank});
  ASSERT_OK(out.err);
  EXPECT_EQ(out.stored, 6);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE thread_id IS NULL OR thread_id = ''"), 0);
  // Neither loop message has an earlier ancestor to take a thread from, yet the two have to settle
  // on one shared thread id.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT thread_id) FROM emails WHERE message_id IN ('loop-a@x', 'loop-b@x')"), 1);
  // The self and loop references name messages of the same batch, so they count as known. The huge
  // message alone has far more than 20 missing ids, so the cap is reached.
  ASSERT_EQ(p->asked.size(), 2u) << "one bounded ask of the folder and one of Sent";
  EXPECT_EQ(p->asked[0].second.size(), 20u);
}

// Checks the selection rule directly on rows that are never stored. Tab, mute rule and own address
// can each select a row, while a read row or one without a tab is passed over in these cases.
TEST_F(ChainTest, ArriveAsReadSelection) {
  ASSERT_OK(db::UpsertSplitInboxArriveRead(db(), group_, "feed", true));
  ASSERT_OK(db::SetSenderMuted(db(), account_, "quiet@example.org", true));
  struct Case {
    const char* name;
    std::string sender, tab, to;
    bool read, selected;
  };
  const Case cases[] = {
      {"arrive-as-read tab", "x@example.org", "feed", "", false, true},
      {"already read", "x@example.org", "feed", "", true, false},
      {"another tab", "x@example.org", "imbox", "", false, false},
      {"muted sender", " Quiet@example.org", "imbox", "", false, true},
      {"muted sender without a tab", "quiet@example.org", "", "", false, false},
      {"own copy to someone else", "me@example.com", "imbox", "[\"bob@example.org\"]", false, true},
      {"own note to self", "me@example.com", "imbox", "[\"Me <me@example.com>\"]", false, false},
  };
  Rows rows;
  for (const Case& c : cases) {
    db::EmailDB r;
    // The case name serves as the row id, so a mismatch in the returned ids names the case that
    // failed. Order is compared as well.
    r.ID = c.name;
    r.SenderEmail = c.sender;
    r.IsRead = c.read;
    // An empty tab leaves the optional unset instead of storing an empty string, which is how a
    // row without a tab looks.
    if (!c.tab.empty()) r.SplitInboxID = c.tab;
    if (!c.to.empty()) r.ToAddrs = c.to;
    rows.push_back(r);
  }
  std::vector<std::string> got = arriveAsReadSelection(db(), account_, group_, rows);
  std::vector<std::string> want;
  for (const Case& c : cases) {
    if (c.selected) want.push_back(c.name);
  }
  EXPECT_EQ(got, want);
}

// Follows one pending operation as ids are added. e2 arrives twice and counts once, so three ids
// are held after two calls; 497 more make 500, and the wake callback fires for the first time.
TEST_F(ChainTest, ArriveAsReadGathersIntoOneBulkSeenOperation) {
  int wakes = 0;
  ArriveAsReadQueue q{db_, false, [&] { ++wakes; }};
  auto pending = [&] {
    return Count("SELECT COUNT(*) FROM operations WHERE account_id = ? AND kind = 'set_flag_bulk'", {account_});
  };
  EnqueueArriveAsRead(q, account_, {"e1", "e2"});
  EnqueueArriveAsRead(q, account_, {"e2", "e3"});
  EXPECT_EQ(pending(), 1) << "one operation gathers the arrivals";
  EXPECT_EQ(wakes, 0) << "not due before its window ends";
  std::vector<std::string> many;
  for (int i = 0; i < 497; ++i) many.push_back("m" + std::to_string(i));
  EnqueueArriveAsRead(q, account_, many);
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(wakes, 1) << "500 ids make it due at once";

  // Starts the second half with an empty queue. Now the same enqueue is dropped or kept depending
  // on the account's cloud mode together with server_primary.
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
  ASSERT_OK(db().Exec("DELETE FROM operations"));
  EnqueueArriveAsRead(q, account_, {"c1"});
  EXPECT_EQ(pending(), 0) << "a cloud-mode account's mail is the hub's";
  q.server_primary = true;
  EnqueueArriveAsRead(q, account_, {"c1"});
  EXPECT_EQ(pending(), 1) << "unless this is the hub";
}

}  // namespace
}  // namespace kestiva::services::ingest
