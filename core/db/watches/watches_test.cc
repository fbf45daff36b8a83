/*
 * Exercises the watch prompt store end to end against a real test database: adding prompts,
 * recording hits, scan marks, feedback and dismissals, replacing sender notes, and matching
 * prompts by content. Tests mostly create prompts through Add, call the store, then read the
 * result back through its getters, or through Count where raw rows matter. The db(), group_ and
 * account_ they share come from the base fixture. Many checks compare table totals or whole lists,
 * so they rely on a test seeing only the rows it wrote itself.
 */
#include "core/db/watches/watches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class WatchesTest : public MailStoreTest {
 protected:
  // Group 0 stands for the fixture's group_, so a test of group zero has to call the store
  // directly. A failed add is reported but does not stop the test, which then goes on with id 0.
  int64_t Add(const std::string& scope, const std::string& key, const std::string& prompt, int64_t group = 0) {
    auto id = AddWatchPrompt(db(), group ? group : group_, scope, key, prompt);
    EXPECT_OK(id);
    return id ? *id : 0;
  }
  // A failed query gives -1, so broken SQL cannot pass for an expected count of 0.
  int64_t Count(const std::string& sql) {
    Row r = db().QueryRow(sql);
    return r.ok() ? r.Int64(0) : -1;
  }
};

// The thread case with both key and prompt blank expects the key error, which pins the key check
// ahead of the prompt check. Scopes are trimmed but not case-folded: " tab " is accepted, "Tab" is
// not. Keys depend on the scope: "group" drops the key, "sender" trims and lower-cases it,
// "sender_note" and "thread" only trim it.
TEST_F(WatchesTest, AddingChecksScopeThenKeyThenPromptAndNormalisesKeys) {
  struct Case {
    const char* scope;
    const char* key;
    const char* prompt;
    const char* error;       // "" when it succeeds
    const char* stored_key;  // when it succeeds
  };
  const Case kCases[] = {
      {"group", "ignored", "contract", "", ""},
      {"sender", " Ann@Corp.Example ", "invoice", "", "ann@corp.example"},
      {"sender_note", " Ann@Corp.Example", "board", "", "Ann@Corp.Example"},
      {"thread", " T-Key ", "x", "", "T-Key"},
      {" tab ", "Feed", "x", "", "Feed"},
      {"Tab", "Feed", "x", "watch: unknown scope \"Tab\"", ""},
      {"thread", " ", "", "watch: a thread prompt needs something to watch", ""},
      {"group", "", "  ", "watch: nothing to watch for", ""},
  };
  for (const Case& c : kCases) {
    auto id = AddWatchPrompt(db(), group_, c.scope, c.key, c.prompt);
    if (*c.error) {
      ASSERT_FALSE(id) << c.scope;
      EXPECT_EQ(id.error().Message(), c.error);
      continue;
    }
    ASSERT_OK(id);
    auto w = GetWatchPrompt(db(), *id);
    ASSERT_OK(w);
    // The outer result tells whether the read worked, the inner optional whether the row exists;
    // both must hold before the double dereference below.
    ASSERT_TRUE(w->has_value());
    EXPECT_EQ((*w)->ScopeKey, c.stored_key) << c.scope;
    EXPECT_EQ((*w)->Scope, std::string(kestiva::TrimSpace(c.scope)));
    EXPECT_TRUE((*w)->IsActive);
  }
}

TEST_F(WatchesTest, HitsKeepTheFirstFindingAndFollowTheWatchesActivity) {
  int64_t w = Add("group", "", "contract signed");
  ASSERT_OK(RecordWatchHit(db(), w, "t1", "m1", "first", "2024-01-01T00:00:00Z"));
  // A second hit for the same watch and thread is accepted without error, but the first message
  // and its text stay.
  ASSERT_OK(RecordWatchHit(db(), w, "t1", "m2", "second", "2024-01-02T00:00:00Z"));
  auto hits = WatchHitsForGroup(db(), group_, 10);
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].EmailID, "m1");
  EXPECT_EQ((*hits)[0].Said, "first");

  // Adds threads t2 to t61, which with t1 makes 61 hits. That is more than the 50 that both limit
  // 0 and limit 500 must return.
  for (int i = 0; i < 60; ++i) ASSERT_OK(RecordWatchHit(db(), w, "t" + std::to_string(i + 2), "m", "s", ""));
  for (int limit : {0, 500}) {
    auto capped = WatchHitsForGroup(db(), group_, limit);
    ASSERT_OK(capped);
    EXPECT_EQ(capped->size(), 50u) << limit;
  }
  // Switching a watch off hides its hits without deleting them: they are listed again once it is
  // back on. RetiredAt is filled on the way off and emptied on the way back.
  ASSERT_OK(SetWatchPromptActive(db(), w, false));
  EXPECT_TRUE(WatchHitsForGroup(db(), group_, 10)->empty());
  auto retired = GetWatchPrompt(db(), w);
  EXPECT_FALSE((*retired)->RetiredAt.empty());
  ASSERT_OK(SetWatchPromptActive(db(), w, true));
  EXPECT_EQ(WatchHitsForGroup(db(), group_, 10)->size(), 10u);
  EXPECT_TRUE((*GetWatchPrompt(db(), w))->RetiredAt.empty());
}

TEST_F(WatchesTest, DeletingAWatchTakesEverythingAboutItAlong) {
  int64_t w = Add("group", "", "board");
  // The control watch: message "m" is marked as scanned for both, and only this mark may outlive
  // the delete.
  int64_t other = Add("group", "", "budget");
  ASSERT_OK(RecordWatchHit(db(), w, "t", "m", "s", ""));
  ASSERT_OK(MarkWatchScanned(db(), "m", w));
  ASSERT_OK(MarkWatchScanned(db(), "m", other));
  ASSERT_OK(MarkWatchScanned(db(), "m", w));  // a second mark is no error
  ASSERT_OK(RecordWatchFeedback(db(), w, true));
  ASSERT_OK(RecordWatchDismissal(db(), w, "t"));
  ASSERT_OK(DeleteWatchPrompt(db(), w));
  // The counts need no filter by prompt, since w is the only watch given hits, feedback or
  // dismissals here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_hits"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_feedback"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_dismissals"), 0);
  auto marks = WatchScannedPrompts(db(), "m");
  ASSERT_OK(marks);
  EXPECT_EQ(*marks, std::set<int64_t>{other});
}

TEST_F(WatchesTest, CandidatesAndThreadHeads) {
  int64_t other_group = 0;
  {
    NewAccountGroup ng;
    ng.Name = "Work";
    auto g = CreateAccountGroup(db(), ng);
    ASSERT_OK(g);
    other_group = g->ID;
  }
  // A second group with its own account, so that reading one account and reading all of them give
  // different lists.
  int64_t work = AddAccount("me@work.example", other_group);
  int64_t work_inbox = AddFolder(work, "INBOX", "inbox");
  Insert({.id = "a", .thread_id = "T", .split_inbox_id = "feed", .sender = "Ann@Corp.Example",
          .timestamp = "2024-01-03T00:00:00Z"});
  Insert({.id = "b", .thread_id = "", .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "c", .thread_id = "T", .subject = "Old", .timestamp = "2024-01-01T00:00:00Z"});
  // The newest message of all, and in thread T, but deleted. Without the deleted filter it would
  // lead the candidate list and also become T's head.
  Insert({.id = "d", .thread_id = "T", .subject = "Gone", .timestamp = "2024-01-05T00:00:00Z", .deleted = true});
  Insert({.id = "w", .account = work, .folder = work_inbox, .timestamp = "2024-01-04T00:00:00Z"});

  // Account 0 means every account, and limit 0 still returns rows. By timestamp the order is w
  // (4th), a (3rd), b (2nd), c (1st).
  auto all = RecentEmailsForWatch(db(), 0, 0);
  ASSERT_OK(all);
  std::vector<std::string> ids;
  for (const auto& c : *all) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"w", "a", "b", "c"}));  // every group's mail, deleted left out
  EXPECT_EQ((*all)[1].ThreadKey, "T");
  // Candidates carry the sender in lower case, while the thread head further down keeps the stored
  // spelling.
  EXPECT_EQ((*all)[1].SenderEmail, "ann@corp.example");
  EXPECT_EQ((*all)[1].SplitInboxID, "feed");
  EXPECT_EQ((*all)[2].ThreadKey, "b");  // no thread id: the message id
  auto mine = RecentEmailsForWatch(db(), account_, 1);
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].ID, "a");

  // The limit applies to the merged list, not to each account: of the four live messages, c, the
  // oldest, is cut.
  auto both = RecentEmailsForWatchInAccounts(db(), {work, account_}, 3);
  ASSERT_OK(both);
  ids.clear();
  for (const auto& c : *both) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"w", "a", "b"}));
  // An empty account list means no mail, unlike account 0 above, which means all of it.
  EXPECT_TRUE(RecentEmailsForWatchInAccounts(db(), {}, 3)->empty());

  auto head = ThreadHeadFor(db(), "T");
  ASSERT_OK(head);
  EXPECT_TRUE(head->Found);
  // This is the sender of a, the newest message of T that is not deleted.
  EXPECT_EQ(head->Sender, "Ann@Corp.Example");
  EXPECT_FALSE(ThreadHeadFor(db(), "b")->Found);  // a bare message id finds nothing
  Insert({.id = "z", .thread_id = "Z", .deleted = true});
  EXPECT_FALSE(ThreadHeadFor(db(), "Z")->Found);
}

TEST_F(WatchesTest, FeedbackCountsPutEveryOtherVerdictSecond) {
  int64_t w = Add("group", "", "board");
  int64_t quiet = Add("group", "", "budget");
  ASSERT_OK(RecordWatchFeedback(db(), w, true));
  ASSERT_OK(RecordWatchFeedback(db(), w, false));
  // RecordWatchFeedback takes a bool and so cannot write a third verdict; raw SQL adds one. The
  // pair is then 1 for the true verdict and 2 for false plus 'meh'.
  ASSERT_OK(db().Exec("INSERT INTO watch_feedback (prompt_id, verdict, created_at) VALUES (?, 'meh', 'x')", {w}));
  auto counts = WatchFeedbackCounts(db(), group_);
  ASSERT_OK(counts);
  EXPECT_EQ((*counts)[w], (std::pair<int, int>{1, 2}));
  // A watch without feedback has no entry at all, rather than a pair of zeros. Looking it up with
  // [] could add one, hence count().
  EXPECT_EQ(counts->count(quiet), 0u);
}

TEST_F(WatchesTest, SenderNoteWatchesAreReplacedWhole) {
  Add("sender_note", "ann@corp.example", "keep?");
  int64_t bob = Add("sender_note", "bob@corp.example", "bob's");
  // The sender is matched trimmed and without regard to case, so the earlier "keep?" watch is
  // replaced. The blank text is dropped, but the repeated "a" is stored twice and the given order
  // is kept.
  ASSERT_OK(ReplaceSenderNoteWatches(db(), group_, " Ann@Corp.Example ", {"a", " ", "b", "a"}));
  auto list = ListSenderNoteWatches(db(), group_, "ANN@corp.example");
  ASSERT_OK(list);
  std::vector<std::string> texts;
  for (const auto& w : *list) texts.push_back(w.Prompt);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "a"}));
  // An empty list clears the sender's watches; bob's, in the same group, must survive.
  ASSERT_OK(ReplaceSenderNoteWatches(db(), group_, "ann@corp.example", {}));
  EXPECT_TRUE(ListSenderNoteWatches(db(), group_, "ann@corp.example")->empty());
  EXPECT_TRUE((*GetWatchPrompt(db(), bob)).has_value());
  // Group 0 lists as empty, whereas replacing with group 0 is an error.
  EXPECT_TRUE(ListSenderNoteWatches(db(), 0, "bob@corp.example")->empty());
  EXPECT_EQ(ReplaceSenderNoteWatches(db(), 0, "x@y", {"a"}).Message(), "watch: group and sender required");
}

TEST_F(WatchesTest, ContentMatchingIgnoresCaseAndBlanksOnly) {
  EXPECT_EQ(WatchPromptContentHash("  Contract SIGNED "), WatchPromptContentHash("contract signed"));
  // Only outer blanks are ignored; a doubled space inside the text makes another hash.
  EXPECT_NE(WatchPromptContentHash("contract signed"), WatchPromptContentHash("contract  signed"));
  EXPECT_EQ(WatchPromptContentHash("").size(), 40u);

  int64_t w = Add("thread", "T", "Contract signed");
  // The text matches w once trimmed and case-folded, so w is updated in place: its activity and
  // retirement time change, its original wording stays.
  ASSERT_OK(UpsertWatchPromptByContent(db(), group_, "thread", "T", " contract SIGNED", false, "", "2024-02-02T00:00:00Z"));
  auto got = GetWatchPrompt(db(), w);
  EXPECT_EQ((*got)->Prompt, "Contract signed");
  EXPECT_FALSE((*got)->IsActive);
  EXPECT_EQ((*got)->RetiredAt, "2024-02-02T00:00:00Z");
  // Another key is another watch, stored as given.
  ASSERT_OK(UpsertWatchPromptByContent(db(), group_, "thread", "t", " Contract ", true, "2023-01-01T00:00:00Z", ""));
  // Key 't' differs from 'T', so a new row is made with its blanks kept. The empty retirement time
  // is stored as NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_prompts WHERE scope_key = 't' AND prompt = ' Contract ' AND "
                  "created_at = '2023-01-01T00:00:00Z' AND retired_at IS NULL"),
            1);
  EXPECT_EQ(*WatchPromptIDByContent(db(), group_, "thread", "T", "CONTRACT SIGNED"), w);
  // A blank prompt matches nothing and gives id 0, not an error.
  EXPECT_EQ(*WatchPromptIDByContent(db(), group_, "thread", "T", " "), 0);
  EXPECT_EQ(UpsertWatchPromptByContent(db(), 0, "group", "", "x", true, "", "").Message(), "watch: no group");
  ASSERT_OK(DeleteWatchPromptByContent(db(), group_, "thread", "T", "contract signed"));
  EXPECT_FALSE((*GetWatchPrompt(db(), w)).has_value());
}

TEST_F(WatchesTest, ThreadWatchesRetire) {
  Add("thread", "T", "a");
  Add("thread", "U", "b");
  auto retired = RetireThreadWatchesFor(db(), "T");
  ASSERT_OK(retired);
  EXPECT_EQ(*retired, 1);
}

TEST_F(WatchesTest, DismissalsAreKeptPerWatchAndThread) {
  int64_t w = Add("group", "", "board");
  ASSERT_OK(RecordWatchHit(db(), w, "t1", "m", "s", ""));
  ASSERT_OK(RecordWatchHit(db(), w, "t2", "m", "s", ""));
  // Dismisses each thread with a hit in the group, here t1 and t2; t3 has no hit and stays
  // undismissed. Clearing t1 afterwards lifts that one alone.
  ASSERT_OK(RecordWatchDismissalsForGroup(db(), group_));
  EXPECT_FALSE(WatchDismissedAt(db(), w, "t1")->empty());
  EXPECT_FALSE(WatchDismissedAt(db(), w, "t2")->empty());
  EXPECT_TRUE(WatchDismissedAt(db(), w, "t3")->empty());
  ASSERT_OK(ClearWatchDismissal(db(), w, "t1"));
  EXPECT_TRUE(WatchDismissedAt(db(), w, "t1")->empty());
}

}  // namespace
}  // namespace kestiva::db
