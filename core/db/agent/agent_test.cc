// The agent store over a real mail database: which output counts as newest
// and current, the change feed's bounds, both prunes, the request queue's
// claims and recovery, event counts and signal tallies.
#include "core/db/agent/agent.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

// The parse result is dereferenced unchecked, so pass only well-formed literals.
TimePoint At(const std::string& rfc3339) { return *ParseRFC3339(rfc3339); }

// Adds two writers to the mail fixture, whose db(), group_ and Count() the tests below use
// directly. Both report a failure through EXPECT_OK and then return 0, so a test runs on after a
// failed insert and shows it again as a mismatched id.
class AgentStoreTest : public MailStoreTest {
 protected:
  // A group of 0 stands for the fixture's own group_. Model and ProducedBy stay blank, which is
  // how the default of "device" gets checked further down.
  int64_t Put(const std::string& subject, const std::string& created, const std::string& expires = "",
              const std::string& kind = "thread.summary", int64_t group = 0) {
    AgentOutput o;
    o.GroupID = group ? group : group_;
    o.Kind = kind;
    o.SubjectKey = subject;
    // Subject and time are joined in unescaped, so a subject holding a quote or backslash would no
    // longer give valid JSON.
    o.Payload = "{\"s\":\"" + subject + created + "\"}";
    o.CreatedAt = created;
    o.ExpiresAt = expires;
    auto id = PutAgentOutput(db(), o);
    EXPECT_OK(id);
    return id ? *id : 0;
  }
  // Each call creates another group, so a test that needs the same one twice has to keep the
  // returned id.
  int64_t OtherGroup() {
    NewAccountGroup ng;
    ng.Name = "Work";
    auto g = CreateAccountGroup(db(), ng);
    EXPECT_OK(g);
    return g ? g->ID : 0;
  }
};

TEST_F(AgentStoreTest, NewestCurrentOutputPerSubject) {
  const std::string now = "2024-05-01T12:00:00Z";
  // t1: two rows of one second, the later id wins.
  Put("t1", "2024-05-01T10:00:00Z");
  // Both t1 rows share created_at, so only the id can break the tie, and the second insert has the
  // higher one.
  int64_t t1_newest = Put("t1", "2024-05-01T10:00:00Z");
  // t2: the newest expired, an older one still current.
  int64_t t2_older = Put("t2", "2024-05-01T08:00:00Z", "2024-06-01T00:00:00Z");
  // Created after t2_older but expired at 11:00, an hour before now. This row is what tells the
  // three lookups apart: two of them fall back to t2_older, while the lookup by kind drops t2.
  Put("t2", "2024-05-01T09:00:00Z", "2024-05-01T11:00:00Z");
  // t3: an empty expiry never expires.
  int64_t t3 = Put("t3", "2020-01-01T00:00:00Z", "");
  // Another kind and another group are never mixed in.
  Put("t1", "2024-05-01T11:00:00Z", "", "ask.rank");
  // This row and the "ask.rank" one are both newer than t1's rows from 10:00, so a lookup that
  // ignored kind or group would return one of them and fail.
  Put("t1", "2024-05-01T11:30:00Z", "", "thread.summary", OtherGroup());

  // Folds "no current row" into 0, so a missing subject can be compared like any other id.
  auto latest = [&](const std::string& s) {
    auto r = LatestAgentOutput(db(), group_, "thread.summary", s, At(now));
    EXPECT_OK(r);
    return r && *r ? (*r)->ID : 0;
  };
  EXPECT_EQ(latest("t1"), t1_newest);
  EXPECT_EQ(latest("t2"), t2_older);
  EXPECT_EQ(latest("t3"), t3);
  EXPECT_EQ(latest("none"), 0);

  // This lookup picks the newest row first and tests its expiry afterwards. For t2 it picks the
  // 09:00 row, finds it expired and does not go back to the 08:00 one, leaving t1 and t3.
  auto by_kind = LatestAgentOutputsByKind(db(), group_, "thread.summary", At(now));
  ASSERT_OK(by_kind);
  EXPECT_EQ(by_kind->size(), 2u);
  EXPECT_EQ(by_kind->at("t1").ID, t1_newest);
  EXPECT_FALSE(by_kind->count("t2")) << "its newest row has expired";
  EXPECT_EQ(by_kind->at("t3").ExpiresAt, "");

  // Six keys go in: two blanks, a repeated t2 and one without rows. Only t1 and t2 can come back,
  // and here t2 does fall back to its older, unexpired row.
  auto subjects = LatestAgentOutputsForSubjects(Context(), db(), group_, "thread.summary",
                                                {"t2", " ", "t1", "t2", "missing", ""}, At(now));
  ASSERT_OK(subjects);
  EXPECT_EQ(subjects->size(), 2u);
  EXPECT_EQ(subjects->at("t1").ID, t1_newest);
  EXPECT_EQ(subjects->at("t2").ID, t2_older);
  EXPECT_EQ(subjects->at("t2").ExpiresAt, "2024-06-01T00:00:00Z");
  EXPECT_EQ(subjects->at("t2").ProducedBy, "device");
}

TEST_F(AgentStoreTest, SubjectListsLongerThanOneChunk) {
  std::vector<std::string> keys;
  for (int i = 0; i < 450; ++i) {
    keys.push_back("k" + std::to_string(i));
    // Only even keys get a row, so the odd ones check that a key without output adds no entry to
    // the map.
    if (i % 2 == 0) Put(keys.back(), "2024-01-01T00:00:00Z");
  }
  // With chunks of 200, the 450 keys are read as 200, 200 and 50. The 225 hits need all three
  // chunks merged, and k448 lies in the last, partial one.
  auto got = LatestAgentOutputsForSubjects(Context(), db(), group_, "thread.summary", keys, At("2024-02-01T00:00:00Z"));
  ASSERT_OK(got);
  EXPECT_EQ(got->size(), 225u);
  EXPECT_TRUE(got->count("k448"));
}

TEST_F(AgentStoreTest, ChangeFeedPagesByIdWithinItsBounds) {
  // Every third row is of kind "x", which gives 200 rows of "x" and 400 of "ask.rank".
  for (int i = 0; i < 600; ++i) Put("s" + std::to_string(i), "2024-01-01T00:00:00Z", "", i % 3 ? "ask.rank" : "x");
  EXPECT_TRUE(AgentOutputsAfter(db(), group_, {}, 0, 10)->empty());
  // An out-of-range limit falls back to 200 and is not clamped: 1000 cut down to 500 would return
  // all 400 "ask.rank" rows. The 500 case shows that the upper bound itself is still accepted.
  const std::pair<int, size_t> limits[] = {{0, 200}, {1000, 200}, {500, 400}, {7, 7}};
  for (auto [limit, want] : limits) {
    auto got = AgentOutputsAfter(db(), group_, {"ask.rank"}, 0, limit);
    ASSERT_OK(got);
    EXPECT_EQ(got->size(), want) << "limit " << limit;
  }
  // `after` is exclusive, so 10 starts the page at id 11. The exact ids hold only because the
  // table began empty and the loop filled it without gaps; adding a Put before the loop would
  // shift them.
  auto page = AgentOutputsAfter(db(), group_, {"ask.rank", "x"}, 10, 5);
  ASSERT_OK(page);
  ASSERT_EQ(page->size(), 5u);
  EXPECT_EQ(page->front().ID, 11);
  EXPECT_EQ(page->back().ID, 15);
}

TEST_F(AgentStoreTest, PruningKeepsTheNewestAndDropsTheExpired) {
  const TimePoint now = At("2024-05-01T00:00:00Z");
  int64_t a_new = Put("a", "2024-04-02T00:00:00Z");
  Put("a", "2024-04-01T00:00:00Z");
  Put("b", "2024-04-02T00:00:00Z", "2024-04-30T00:00:00Z");  // newest, but expired
  int64_t never = Put("c", "2024-04-02T00:00:00Z", "");
  // A keep of 0 is raised to 1; taken literally it would delete all four rows. The two that go are
  // the older "a", beyond the newest one, and "b", which is expired although it is the newest of
  // its subject.
  auto pruned = PruneAgentOutputs(db(), 0, now);
  ASSERT_OK(pruned);
  EXPECT_EQ(*pruned, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_outputs"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_outputs WHERE id IN (?, ?)", {a_new, never}), 2);

  // The expiry prune: listed kinds only, at most the limit, 0 meaning 1000.
  for (int i = 0; i < 1100; ++i) Put("e" + std::to_string(i), "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z",
                                     "edition.summary");
  // Makes 1101 expired rows in all. The calls below depend on each other's order: 1000 go first,
  // leaving 100 editions, then 60, leaving 40. The last call's limit of 9000 is out of range and
  // becomes 1000, enough for those 40 and this row, 41 together.
  Put("r", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", "ask.rank");
  EXPECT_EQ(*PruneExpiredAgentOutputs(Context(), db(), {}, now, 0), 0);
  EXPECT_EQ(*PruneExpiredAgentOutputs(Context(), db(), {"edition.summary"}, now, 0), 1000);
  EXPECT_EQ(*PruneExpiredAgentOutputs(Context(), db(), {"edition.summary"}, now, 60), 60);
  EXPECT_EQ(*PruneExpiredAgentOutputs(Context(), db(), {"edition.summary", "ask.rank"}, now, 9000), 41);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_outputs WHERE kind IN ('edition.summary', 'ask.rank')"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_outputs WHERE id = ?", {never}), 1);

  // The statement names its index: without it, it fails.
  ASSERT_OK(db().Exec("DROP INDEX idx_agent_outputs_kind_expires"));
  // No "ask.rank" row is left by now, so a statement that merely ran without the index would
  // succeed with 0. Only the missing index can make this result false. Keep the check last, as
  // later expiry prunes in this test would fail too.
  EXPECT_FALSE(PruneExpiredAgentOutputs(Context(), db(), {"ask.rank"}, now, 10));
}

TEST_F(AgentStoreTest, RequestQueueClaimsOldestFirstAndRecoversStaleRuns) {
  const int64_t other = OtherGroup();
  // ASSERT_OK inside a lambda returns from the lambda only, so after a failed enqueue the test
  // itself goes on.
  auto enqueue = [&](const std::string& id, int64_t group, const std::string& created) {
    AgentRequest r;
    r.RequestID = id;
    r.GroupID = group;
    r.Kind = "thread.summary";
    r.CreatedAt = created;
    ASSERT_OK(EnqueueAgentRequest(db(), r));
  };
  // r2 is inserted before r1 although r1 is older, so claiming by row id would pick the wrong one.
  // o1 is the oldest of all but belongs to the other group.
  enqueue("r2", group_, "2024-01-02T00:00:00Z");
  enqueue("r1", group_, "2024-01-01T00:00:00Z");
  enqueue("o1", other, "2023-01-01T00:00:00Z");

  auto first = ClaimAgentRequest(db(), group_, At("2024-03-01T00:00:00Z"));
  ASSERT_OK(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->RequestID, "r1");
  EXPECT_EQ((*first)->Params, "{}");
  EXPECT_EQ((*first)->Status, "running");
  // A retried enqueue leaves the claimed row as it is.
  enqueue("r1", group_, "2024-05-01T00:00:00Z");
  // Shows that r1 was not reset to pending. The third claim below covers the rest: a duplicate
  // pending r1 would be handed out there instead of nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_requests WHERE request_id = 'r1' AND status = 'running'"), 1);

  auto second = ClaimAgentRequest(db(), group_, At("2024-03-01T00:10:00Z"));
  // Checks both layers, that the call succeeded and that it holds a request, before the
  // dereference below.
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->RequestID, "r2");
  auto none = ClaimAgentRequest(db(), group_, At("2024-03-01T00:20:00Z"));
  ASSERT_OK(none);
  EXPECT_FALSE(*none) << "requests of other groups are never claimed";

  // An empty Error means success, and the output id of 0 is stored as NULL, as the query below
  // confirms.
  ASSERT_OK(FinishAgentRequest(db(), (*first)->ID, 0, Error()));
  ASSERT_OK(FinishAgentRequest(db(), (*second)->ID, 0, Error::New("model down")));
  Row done = db().QueryRow("SELECT status, output_id IS NULL, error_message FROM agent_requests WHERE id = ?",
                           {(*first)->ID});
  EXPECT_EQ(done.Text(0), "done");
  EXPECT_TRUE(done.Bool(1));
  Row failed = db().QueryRow("SELECT status, error_message FROM agent_requests WHERE id = ?", {(*second)->ID});
  EXPECT_EQ(failed.Text(0), "failed");
  EXPECT_EQ(failed.Text(1), "model down");

  // Running rows started before the limit, or never stamped, go back.
  enqueue("s1", group_, "2024-01-03T00:00:00Z");
  enqueue("s2", group_, "2024-01-04T00:00:00Z");
  enqueue("s3", group_, "2024-01-05T00:00:00Z");
  ASSERT_OK(db().Exec("UPDATE agent_requests SET status = 'running', started_at = '2024-03-01T00:00:00Z' "
                      "WHERE request_id = 's1'"));
  // Claiming stamps a start time, so a running row without one has to be written directly.
  ASSERT_OK(db().Exec("UPDATE agent_requests SET status = 'running', started_at = NULL WHERE request_id = 's2'"));
  ASSERT_OK(db().Exec("UPDATE agent_requests SET status = 'running', started_at = '2024-03-01T00:40:00Z' "
                      "WHERE request_id = 's3'"));
  // The limit of 00:30 takes back s1, started at 00:00, and the unstamped s2, but not s3 from
  // 00:40. r1 and r2 also started before the limit, yet they are finished, and only running rows
  // are returned to the queue.
  auto back = RecoverStaleAgentRequests(db(), At("2024-03-01T00:30:00Z"));
  ASSERT_OK(back);
  EXPECT_EQ(*back, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_requests WHERE status = 'pending' AND request_id IN ('s1','s2')"), 2);
}

TEST_F(AgentStoreTest, EventsCountAndDateBudgets) {
  // Every event carries one completion token, so a sum that left those out would come up short by
  // the number of events.
  auto ev = [&](const std::string& kind, const std::string& started, int64_t tokens, const std::string& req = "") {
    AgentEvent e;
    e.GroupID = group_;
    e.Kind = kind;
    e.RequestID = req;
    e.Status = "success";
    e.PromptTokens = tokens;
    e.CompletionTokens = 1;
    e.StartedAt = started;
    ASSERT_OK(RecordAgentEvent(db(), e));
  };
  ev("edition.ai", "2024-05-01T09:00:00Z", 10);
  ev("edition.ai", "2024-05-01T10:00:00Z", 20);
  ev("edition.ai", "2024-04-30T10:00:00Z", 40);
  ev("thread.summary", "2024-05-01T11:00:00Z", 80, "r9");
  // The lower bound is inclusive: the event at exactly 09:00 counts along with the one at 10:00,
  // and the one from the day before does not.
  EXPECT_EQ(*CountAgentEventsSince(db(), "edition.ai", At("2024-05-01T09:00:00Z")), 2);
  // Tokens are summed over every kind in the group: 10, 20 and 80 prompt tokens plus one
  // completion token for each of those three events. The 40 from 30 April fall before the bound.
  EXPECT_EQ(*AgentTokensSince(db(), group_, At("2024-05-01T00:00:00Z")), 10 + 20 + 80 + 3);
  // The event of 30 April was recorded after this one, so the newest is decided by start time and
  // not by insertion order.
  EXPECT_EQ(*LastAgentEventAt(db(), group_, "edition.ai", "", At("2024-04-01T00:00:00Z")),
            At("2024-05-01T10:00:00Z"));
  // An empty request id is matched literally and is no wildcard: the only "thread.summary" event
  // carries "r9", so nothing matches and the zero time comes back.
  EXPECT_EQ(*LastAgentEventAt(db(), group_, "thread.summary", "", At("2024-04-01T00:00:00Z")), TimePoint{});
  EXPECT_EQ(*LastAgentEventAt(db(), group_, "edition.ai", "", At("2024-06-01T00:00:00Z")), TimePoint{});
}

TEST_F(AgentStoreTest, SignalsAreNormalisedAndTallied) {
  // The action is blank only once trimmed. The call still succeeds, so a caller cannot tell from
  // the result that nothing was stored.
  ASSERT_OK(RecordAgentSignal(db(), group_, "x@y.z", "m1", "   "));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_signals"), 0);
  // After trimming and lower-casing, this sender and action equal those of the next signal, so the
  // two are tallied as one entry with a count of 2.
  ASSERT_OK(RecordAgentSignal(db(), group_, "  Boss@Example.COM ", " m1 ", " done "));
  ASSERT_OK(RecordAgentSignal(db(), group_, "boss@example.com", "m2", "done"));
  ASSERT_OK(RecordAgentSignalDetail(db(), group_, "", "", "watch_miss", R"({"watch":"1"})"));
  ASSERT_OK(RecordAgentSignalDetail(db(), group_, "", "", "watch_miss", R"({"watch":"2"})"));
  ASSERT_OK(RecordAgentSignal(db(), OtherGroup(), "boss@example.com", "m3", "done"));
  // The record functions take no time, so a signal from the past has to be inserted directly. It
  // lies before the 2020 bound used below and must not appear in the tally.
  ASSERT_OK(db().Exec("INSERT INTO agent_signals (group_id, sender, action, created_at) "
                      "VALUES (?, 'old@example.com', 'done', '2000-01-01T00:00:00Z')",
                      {group_}));
  Row stored = db().QueryRow("SELECT sender, email_id, action FROM agent_signals ORDER BY id LIMIT 1");
  EXPECT_EQ(stored.Text(0), "boss@example.com");
  EXPECT_EQ(stored.Text(1), "m1");
  EXPECT_EQ(stored.Text(2), "done");

  auto counts = AgentSignalCountsSince(db(), group_, At("2020-01-01T00:00:00Z"));
  ASSERT_OK(counts);
  // Six rows are stored, but the other group's and the one from 2000 are left out, and the two
  // "done" signals merge. The watch_miss pair differs only in its detail, which keeps it as two
  // entries and fixes their order.
  ASSERT_EQ(counts->size(), 3u);
  EXPECT_EQ((*counts)[0].Action, "done");
  EXPECT_EQ((*counts)[0].Sender, "boss@example.com");
  EXPECT_EQ((*counts)[0].Count, 2);
  EXPECT_EQ((*counts)[1].Detail, R"({"watch":"1"})");
  EXPECT_EQ((*counts)[2].Detail, R"({"watch":"2"})");
}

TEST_F(AgentStoreTest, ACloudGroupIsMarkedByItsIdentifier) {
  EXPECT_FALSE(GroupCloudSyncOn(db(), group_));
  ASSERT_OK(db().Exec("UPDATE account_groups SET group_uuid = 'uuid-1' WHERE id = ?", {group_}));
  // The group has an identifier now but no setting under it, which also reads as false. The steps
  // that follow show that a stored "0" is not enough and that only "1" turns it on.
  EXPECT_FALSE(GroupCloudSyncOn(db(), group_));
  ASSERT_OK(SetUserSetting(db(), "cloud_group", "uuid-1", "0"));
  EXPECT_FALSE(GroupCloudSyncOn(db(), group_));
  ASSERT_OK(SetUserSetting(db(), "cloud_group", "uuid-1", "1"));
  EXPECT_TRUE(GroupCloudSyncOn(db(), group_));
  // No group has id 0, and the lookup answers false rather than failing.
  EXPECT_FALSE(GroupCloudSyncOn(db(), 0));
}

TEST_F(AgentStoreTest, OutputsAndRequestsGoWithTheirGroup) {
  const int64_t other = OtherGroup();
  Put("t", "2024-01-01T00:00:00Z", "", "thread.summary", other);
  AgentRequest r;
  r.RequestID = "q";
  r.GroupID = other;
  r.Kind = "k";
  ASSERT_OK(EnqueueAgentRequest(db(), r));
  // Only account_groups is named here, so the output and the request must be removed by the
  // database's own rules, not by store code. Both counts cover whole tables, which works because
  // this test adds rows for the other group alone.
  ASSERT_OK(db().Exec("DELETE FROM account_groups WHERE id = ?", {other}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_outputs"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_requests"), 0);
}

}  // namespace
}  // namespace kestiva::db
