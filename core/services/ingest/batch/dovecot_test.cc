// The ingest chain plugged into the real sync service against a real
// Dovecot: a generated mailbox of conversations, saved in an order that
// puts many replies before their parents, comes out stored once per
// message, threaded as the Message-ID / In-Reply-To / References graph
// says, and in the tab the tab routine picks for each message.
#include "testing/dovecot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "core/db/messages/emails.h"
#include "core/db/messages/rethread.h"
#include "core/db/senders/decisions.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/sync/dovecot_fixture_test.h"
#include "core/services/sync/fixture_test.h"
#include "core/services/tabs/resolve/resolve.h"

namespace kestiva::services::ingest {
namespace {

using kestiva::testing::Dovecot;

// Ids are held bare and Raw adds the angle brackets. References run from the oldest message to the
// direct parent, the order GenerateMailbox builds and Raw writes out.
struct GenMessage {
  std::string id, in_reply_to, subject, from;
  std::vector<std::string> references;
  bool list_mail = false;
};

// Builds the message text with CRLF line ends, as mail headers require. The number sets just the
// minute of the Date header, padded to two digits and wrapped at 60: 7 gives 10:07 and 65 gives
// 10:05. Headers with nothing to say are left out entirely, so a message without a parent carries
// neither In-Reply-To nor References.
std::string Raw(const GenMessage& m, int n) {
  std::string s = "From: " + m.from + "\r\nTo: me@example.com\r\nSubject: " + m.subject +
                  "\r\nDate: Mon, 01 Jan 2024 10:" + (n % 60 < 10 ? "0" : "") + std::to_string(n % 60) +
                  ":00 +0000\r\nMessage-ID: <" + m.id + ">\r\n";
  if (!m.in_reply_to.empty()) s += "In-Reply-To: <" + m.in_reply_to + ">\r\n";
  if (!m.references.empty()) {
    s += "References:";
    for (const auto& r : m.references) s += " <" + r + ">";
    s += "\r\n";
  }
  if (m.list_mail) s += "List-Unsubscribe: <mailto:leave@news.example.net>\r\n";
  s += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of " + m.id + ".\r\n";
  return s;
}

// Conversations of one to five messages. Each reply answers an earlier
// message of its conversation; some carry the whole References chain, some
// only In-Reply-To, some only References. One sender per conversation: a
// friend the user allowed, a newsletter, or a stranger.
std::vector<GenMessage> GenerateMailbox(int conversations, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<GenMessage> out;
  const char* senders[] = {"Friend <friend@example.org>", "News <news@news.example.net>",
                           "Stranger <someone@elsewhere.test>"};
  for (int c = 0; c < conversations; ++c) {
    // Kinds rotate by conversation number, so three conversations are enough to have all three
    // senders; 0 is the friend, 1 the newsletter, 2 the stranger.
    int kind = c % 3;
    int size = 1 + static_cast<int>(rng() % 5);
    std::vector<GenMessage> conv;
    for (int i = 0; i < size; ++i) {
      GenMessage m;
      m.id = "c" + std::to_string(c) + "m" + std::to_string(i) + "@gen.test";
      m.from = senders[kind];
      m.list_mail = kind == 1;
      // The number keeps subjects distinct between conversations, so a match by subject cannot
      // rightly join two of them.
      m.subject = "Topic number " + std::to_string(c);
      if (i > 0) {
        // A parent is picked among the messages generated so far, so replies form a tree and never
        // a cycle.
        const GenMessage& parent = conv[rng() % conv.size()];
        m.subject = "Re: " + m.subject;
        // The chain is the parent's own References plus the parent. If the parent carried just
        // In-Reply-To, its References are empty and the chain holds the parent alone, so older
        // ancestors are reachable only through the parent.
        std::vector<std::string> chain = parent.references;
        chain.push_back(parent.id);
        switch (rng() % 3) {
          case 0:
            m.in_reply_to = parent.id;
            m.references = chain;
            break;
          case 1:
            m.in_reply_to = parent.id;
            break;
          default:
            m.references = chain;
            break;
        }
      }
      conv.push_back(m);
    }
    out.insert(out.end(), conv.begin(), conv.end());
  }
  // Shuffling across the whole mailbox mixes the conversations and puts replies ahead of the
  // messages they answer.
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// The conversations the headers define: one group per connected set of
// Message-IDs.
std::map<std::string, std::string> ExpectedGroups(const std::vector<GenMessage>& ms) {
  std::map<std::string, std::string> parent;
  std::function<std::string(const std::string&)> find = [&](const std::string& x) {
    auto it = parent.find(x);
    // An id not yet in the map counts as its own root, so parents can be named before their
    // message has been visited.
    if (it == parent.end() || it->second == x) return x;
    return it->second = find(it->second);
  };
  auto unite = [&](const std::string& a, const std::string& b) {
    std::string ra = find(a), rb = find(b);
    if (ra != rb) parent[ra] = rb;
  };
  for (const auto& m : ms) {
    // emplace leaves an existing link alone. When an earlier reply already tied this id to another
    // root, overwriting it with itself would cut the group apart.
    parent.emplace(m.id, m.id);
    if (!m.in_reply_to.empty()) unite(m.id, m.in_reply_to);
    for (const auto& r : m.references) unite(m.id, r);
  }
  std::map<std::string, std::string> group;
  // Roots are read after all links are in, since a root found midway may later be placed under
  // another one.
  for (const auto& m : ms) group[m.id] = find(m.id);
  return group;
}

// One server runs for the whole suite and every test uses its user gen, so mail left in a mailbox
// by one test can meet the next.
class IngestDovecotTest : public sync::testing::SyncServiceTest {
 protected:
  static void SetUpTestSuite() { server_.Start({"gen"}); }
  static void TearDownTestSuite() { server_.Stop(); }
  void SetUp() override {
    // The base fixture goes first: the lines below use its service, database, account and inbox.
    SyncServiceTest::SetUp();
    svc_->ProviderFactory = server_.Providers("gen");
    // Just the database is given. The ingest chain tests each hook before calling it, so hooks
    // left unset are skipped.
    Options o;
    o.db = db_;
    svc_->Ingest = NewIngestService(std::move(o));
    ASSERT_OK(db().Exec("UPDATE folders SET last_uid = 0 WHERE id = ?", {inbox_}));
    // Sent is known to the store but not synced here: thread completion
    // reaches it only by asking the server.
    sent_ = AddFolder(account_, "Sent", "sent");
    ASSERT_OK(db().Exec("UPDATE folders SET is_excluded = 1 WHERE id = ?", {sent_}));
  }

  static inline ::kestiva::services::sync::testing::SuiteDovecot server_;
  int64_t sent_ = 0;
};

TEST_F(IngestDovecotTest, GeneratedMailboxIsStoredOnceThreadedAndTabbed) {
  // The preference is stored before the sync, so the tabs chosen at ingest and those recomputed at
  // the end rest on the same decisions.
  ASSERT_OK(db::UpsertSenderPreference(db(), account_, "friend@example.org", "allow", "user"));
  std::vector<GenMessage> mailbox = GenerateMailbox(40, 20240101);
  int n = 0;
  for (const auto& m : mailbox) ASSERT_OK(server_->Append("gen", "INBOX", Raw(m, n++)));
  // A reply whose parent only the Sent folder holds.
  GenMessage sent_parent{"mine@gen.test", "", "Question from me", "Me <me@example.com>", {}};
  GenMessage answer{
      "answer@gen.test", "mine@gen.test", "Re: Question from me", "Pal <pal@elsewhere.test>", {"mine@gen.test"}};
  ASSERT_OK(server_->Append("gen", "Sent", Raw(sent_parent, 0)));
  ASSERT_OK(server_->Append("gen", "INBOX", Raw(answer, 1)));

  ASSERT_OK(svc_->TriggerSync(account_));

  std::vector<GenMessage> all = mailbox;
  all.push_back(answer);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {inbox_}), static_cast<int64_t>(all.size()));
  // Grouping includes the folder, so the same message held in two folders is not counted as a
  // duplicate.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM (SELECT message_id FROM emails GROUP BY folder_id, message_id "
                  "HAVING COUNT(*) > 1)"),
            0)
      << "every message stored once";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND message_id = 'mine@gen.test'", {sent_}), 1)
      << "the missing parent was fetched from Sent";

  // The Sent parent joins the list after the inbox count, which must not include it, but before
  // the grouping, which has to expect it in one conversation with its answer.
  all.push_back(sent_parent);
  std::map<std::string, std::string> group = ExpectedGroups(all);
  std::map<std::string, std::string> thread_of;
  auto rows = db::ListEmailDBsByAccount(db(), account_);
  ASSERT_OK(rows);
  for (const auto& r : *rows) thread_of[r.MessageID.value_or("")] = r.ThreadID.value_or("");
  // The two maps check opposite mistakes: a group with two threads was split, and a thread with
  // two groups was merged. Checking one direction alone would let a store that files everything
  // under one thread pass.
  std::map<std::string, std::set<std::string>> threads_of_group, groups_of_thread;
  for (const auto& [id, g] : group) {
    // This must stop the test before the lookups below, because operator[] would add an empty
    // thread for a missing message and report it as a thread problem.
    ASSERT_TRUE(thread_of.count(id)) << id << " not stored";
    threads_of_group[g].insert(thread_of[id]);
    groups_of_thread[thread_of[id]].insert(g);
  }
  for (const auto& [g, threads] : threads_of_group)
    EXPECT_EQ(threads.size(), 1u) << "conversation of " << g << " split";
  for (const auto& [t, groups] : groups_of_thread) EXPECT_EQ(groups.size(), 1u) << "thread " << t << " merges";

  auto acc = db::GetAccount(db(), account_);
  ASSERT_OK(acc);
  auto inbox = db::GetFolderByID(db(), inbox_);
  ASSERT_OK(inbox);
  tabs::catContext cat = tabs::loadCatContext(db(), *acc);
  std::set<std::string> seen_tabs;
  for (const auto& r : *rows) {
    // The expected tab is resolved against the inbox folder, so the parent stored under Sent is
    // left out.
    if (r.FolderID != inbox_) continue;
    std::optional<std::string> want = cat.resolve(tabs::parseLabelsJSON(r.Labels), r, *inbox).tab;
    EXPECT_EQ(r.SplitInboxID, want) << r.MessageID.value_or("");
    if (r.SplitInboxID) seen_tabs.insert(*r.SplitInboxID);
  }
  // Rows without a tab are not counted here. The check keeps the comparison above from passing on
  // a mailbox where all messages landed in the same tab or in none.
  EXPECT_GE(seen_tabs.size(), 2u) << "the mailbox spans more than one tab";
}


// Forwarded conversations as ingest files them keep their threads when the
// program starts again, whatever order their mail arrived in (a first sync
// stores the newest first): the start-up subject pass never re-files a
// message whose subject ingest does not look up, such as "Fwd: Fwd: ...".
TEST_F(IngestDovecotTest, ForwardedConversationsKeepTheirThreadsAtTheNextStart) {
  struct M {
    std::string id, in_reply_to, subject;
    std::vector<std::string> references;
  };
  // Each letter is one family of subjects under varying prefixes. Only a4 and b3 carry reply
  // headers; the rest can be tied together by subject alone.
  const std::vector<M> mail = {
      {"a1@fwd.test", "", "Plan A", {}},
      {"a2@fwd.test", "", "Fwd: Plan A", {}},
      {"a3@fwd.test", "", "Fwd: Fwd: Plan A", {}},
      {"a4@fwd.test", "a3@fwd.test", "Re: Fwd: Fwd: Plan A", {"a3@fwd.test"}},
      {"b1@fwd.test", "", "Fwd: Fwd: Plan B", {}},
      {"b2@fwd.test", "", "Fwd: Fwd: Plan B", {}},
      {"b3@fwd.test", "b1@fwd.test", "Re: Fwd: Fwd: Plan B", {"b1@fwd.test"}},
      {"c1@fwd.test", "", "Fwd: Plan C", {}},
      {"c2@fwd.test", "", "Fwd: Fwd: Plan C", {}},
      {"c3@fwd.test", "", "Fwd: Fwd: Fwd: Plan C", {}},
      {"d1@fwd.test", "", "Plan D", {}},
      {"d2@fwd.test", "", "Fwd: Re: Plan D", {}},
      {"d3@fwd.test", "", "Re: Fwd: Plan D", {}},
      {"d4@fwd.test", "", "Fwd: Fwd: Plan D", {}},
      {"e1@fwd.test", "", "Fw: Fwd: Plan E", {}},
      {"e2@fwd.test", "", "FW: FWD: Plan E", {}},
      {"e3@fwd.test", "", "Fwd:Fwd: Plan E", {}},
      {"f1@fwd.test", "", "[team] Plan F", {}},
      {"f2@fwd.test", "", "Fwd: [team] Plan F", {}},
      {"f3@fwd.test", "", "Fwd: Fwd: [team] Plan F", {}},
  };
  // Received times start a day back and step one minute per index, so all twenty lie in the past
  // and follow the order of the Date headers.
  const auto t0 = std::chrono::system_clock::now() - std::chrono::hours(24);
  auto raw = [&](size_t i) {
    const M& m = mail[i];
    return Raw(GenMessage{m.id, m.in_reply_to, m.subject, "Ann <ann@example.org>", m.references},
               static_cast<int>(i));
  };
  auto at = [&](size_t i) { return t0 + std::chrono::minutes(i); };
  enum class Arrival { kAtOnce, kOneByOneOldestFirst, kOneByOneNewestFirst };
  for (Arrival arrival : {Arrival::kAtOnce, Arrival::kOneByOneOldestFirst, Arrival::kOneByOneNewestFirst}) {
    SCOPED_TRACE(static_cast<int>(arrival));
    // Each round empties the mailbox, syncs that, then deletes the stored rows. Message-IDs repeat
    // between rounds, so rows left behind would lend their threads to the next round.
    ASSERT_OK(server_->Doveadm({"expunge", "-u", "gen", "mailbox", "INBOX", "all"}));
    ASSERT_OK(svc_->TriggerSync(account_));
    ASSERT_OK(db().Exec("DELETE FROM emails WHERE account_id = ?", {account_}));
    std::vector<size_t> order(mail.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (arrival == Arrival::kOneByOneNewestFirst) std::reverse(order.begin(), order.end());
    for (size_t i : order) {
      // The received time belongs to the message, not to its turn, so newest-first delivery
      // changes the arrival order but not the times.
      ASSERT_OK(server_->DeliverReceived("gen", {{raw(i), at(i)}}));
      // A sync after each delivery makes every message its own batch, which must find its thread
      // in the store. With kAtOnce the single sync after the loop handles them together.
      if (arrival != Arrival::kAtOnce) { ASSERT_OK(svc_->TriggerSync(account_)); }
    }
    ASSERT_OK(svc_->TriggerSync(account_));
    auto threads = [&] {
      std::map<std::string, std::string> t;
      auto rows = db::ListEmailDBsByAccount(db(), account_);
      // EXPECT rather than ASSERT, because a fatal gtest assertion returns void and this lambda
      // returns a map.
      EXPECT_OK(rows);
      if (rows) {
        for (const auto& r : *rows) t[r.MessageID.value_or("")] = r.ThreadID.value_or("");
      }
      return t;
    };
    std::map<std::string, std::string> filed = threads();
    // The loop at the end walks this map, so a message missing here would otherwise go unchecked.
    ASSERT_EQ(filed.size(), mail.size());
    // A reply keeps the conversation it answers, whatever the pass.
    EXPECT_EQ(filed["a4@fwd.test"], filed["a3@fwd.test"]);
    EXPECT_EQ(filed["b3@fwd.test"], filed["b1@fwd.test"]);

    db::RunStartupThreadingRepairs(db());
    std::map<std::string, std::string> after = threads();
    for (const auto& [id, thread] : filed) EXPECT_EQ(after[id], thread) << id << " re-filed at the start";
  }
}

}  // namespace
}  // namespace kestiva::services::ingest
