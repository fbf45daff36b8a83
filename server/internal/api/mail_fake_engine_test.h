// A stand-in for the hub's mail engine over real per-user hub mail
// databases: the feed readers page, merge tombstones and hold back seen
// bodies exactly as the store does. Side channels are scripted; body
// fetches can be held open and are metered.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/db/accounts/accounts.h"
#include "core/db/open.h"
#include "core/db/receipts/receipts.h"
#include "core/db/senders/classifications.h"
#include "server/internal/api/mail_engine.h"
#include "testing/tempdir.h"

namespace kestiva::server::api {

// The local-auth token of the mail tests' hub and the account they read.
inline constexpr char kMailToken[] = "local-token-for-mail-tests";
// kUnservedWords spells this address out again, so a change here needs the same change there.
inline constexpr char kMe[] = "me@example.com";
// The engine's refusal of a change of an account the hub no longer serves.
inline constexpr char kUnservedWords[] =
    "me@example.com was removed from this sync server on one of your devices, so the sync server no longer changes "
    "its mail";

// A sync-health record of the given class and error, as the engine keeps
// one for an account whose passes fail (or "ok").
inline AccountSyncHealthRecord Health(const std::string& state, const std::string& last_error) {
  // Fields other than the state and the error keep their defaults. SyncHealthJSON leaves out an
  // empty error, so an empty last_error gives a record with no lastError key.
  AccountSyncHealthRecord h;
  h.State = state;
  h.LastError = last_error;
  return h;
}

// One row for Put. The zeros in folder and uid are not stored as such: Put replaces them with the
// account's INBOX and the next number of the shared counter.
struct FakeMsg {
  std::string id;
  int64_t account = 0;
  int64_t folder = 0;  // 0: the account's INBOX
  std::string message_id;
  // Messages that do not set this share one instant, so a test that depends on order by time has
  // to give its own values.
  std::string timestamp = "2024-01-01T00:00:00Z";
  // With both plain and html empty, Put writes no email_bodies row at all, which is a different
  // state from a row with empty text.
  std::string plain{};
  std::string html{};
  bool deleted = false;
  int64_t uid = 0;  // 0: a fresh one
};

// Two kinds of answer live here. The feed, folder and row calls resolve the address through
// Account and read the user's database; the others return what a test put in the public fields.
// Three mutexes keep these apart: mu_ for opening databases, script_mu for most of the scripted
// fields, and hold_mu_ with hold_cv_ for calls held open.
class FakeMailEngine : public HubMailEngine {
 public:
  // The last argument 0 keeps a key that the environment already holds. The constructor runs
  // before DB can open anything, so the variable is there for the first open.
  FakeMailEngine() { ::setenv("KESTIVA_ENCRYPTION_KEY", "hub-mail-test-master-key", 0); }
  ~FakeMailEngine() override {
    // Both gates are opened first, so that a body fetch or AI call still waiting on hold_cv_ can
    // leave its wait before the databases are closed.
    ReleaseBodies();
    ReleaseAgent();
    // Closing has to happen in this body: dirs_ is declared after dbs_ and is therefore destroyed
    // before it, so without this loop the directories would go while the databases were still
    // open.
    for (auto& [user, db] : dbs_) Ignore(db->Close());
  }

  // Opens the user's database on first use, in a temporary directory of its own. The reference
  // stays good for the engine's life, since no entry is removed from dbs_. The lock covers the
  // lookup and the opening, not what the caller then does with the database.
  db::Database& DB(const std::string& user) {
    std::lock_guard lock(mu_);
    // operator[] makes an empty slot for a new user, so the null test below is the test for first
    // use.
    auto& slot = dbs_[user];
    if (!slot) {
      dirs_.emplace_back(std::make_unique<testing::TempDir>("hubmail"));
      auto opened = db::OpenMailDatabase(dirs_.back()->path());
      EXPECT_OK(opened);
      slot = *opened;
    }
    return *slot;
  }

  // An account with an INBOX in the user's database.
  int64_t AddAccount(const std::string& user, const std::string& email) {
    // Runs on past a failed step, because EXPECT_OK records the failure without returning; an id
    // that could not be had is 0 from there on.
    db::Database& d = DB(user);
    db::NewAccountGroup ng;
    // Every account gets a group of its own, named after its address.
    ng.Name = "Group " + email;
    auto g = db::CreateAccountGroup(d, ng);
    EXPECT_OK(g);
    db::NewAccount a;
    a.GroupID = g ? g->ID : 0;
    a.Email = email;
    a.Provider = "imap";
    a.IMAPHost = "imap.example.com";
    a.IMAPPort = 993;
    auto r = db::CreateAccount(d, a);
    EXPECT_OK(r);
    const int64_t id = r ? r->ID : 0;
    // Remembered so that Put and BulkMail can take folder 0 to mean this one. An account inserted
    // by other means has no entry here, and its mail would need an explicit folder.
    inbox_[id] = AddFolder(user, id, "INBOX", "inbox");
    return id;
  }
  // Returns the id of the new folder row, or 0 after a recorded failure. It does not alter inbox_,
  // so mail reaches the folder only when the returned id is passed as FakeMsg's folder or
  // BulkMail's last argument.
  int64_t AddFolder(const std::string& user, int64_t account, const std::string& name, const std::string& type) {
    auto r = DB(user).Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, ?, ?)",
                           {account, name, type});
    EXPECT_OK(r);
    return r ? r->last_insert_id : 0;
  }
  void Put(const std::string& user, const FakeMsg& m) {
    db::Database& d = DB(user);
    // The counter is raised before use: it starts at 100, so the first message without a uid gets
    // 101. A uid given by the test leaves the counter where it is, so the test must keep its own
    // numbers clear of those.
    auto r = d.Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
        "preview, timestamp, is_deleted) VALUES (?, ?, ?, ?, ?, 'Ann', 'ann@example.com', 'Hello', '', ?, ?)",
        {m.id, m.account, m.folder ? m.folder : inbox_[m.account], m.uid ? m.uid : ++uid_, m.message_id, m.timestamp,
         m.deleted});
    // ASSERT returns from Put, so no body is inserted for an email row that was refused. It also
    // requires Put to return void.
    ASSERT_TRUE(r) << m.id << ": " << r.error().Message();
    // One non-empty part is enough for a body row; the other is then stored as an empty string.
    if (!m.plain.empty() || !m.html.empty()) {
      ASSERT_OK(d.Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, ?, ?)",
                       {m.id, m.plain, m.html}));
    }
  }

  // n messages "<prefix-00001@x>"... in one statement (ids in text order).
  void BulkMail(const std::string& user, int64_t account, int n, const std::string& prefix, int64_t folder = 0) {
    // The recursive table n counts 1 to n, and each number becomes one row. With n = 2, prefix "a"
    // and uid_ at 100 the rows are a00001 and a00002, with Message-IDs <a-00001@x> and <a-00002@x>
    // and uids 101 and 102. The seed row is unconditional, so n must be at least 1. Five digits of
    // padding keep text order equal to number order up to 99999.
    ASSERT_OK(DB(user).Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, is_deleted) SELECT ? || printf('%05d', i), ?, ?, ? + i, '<' || ? || printf('-%05d', i) || '@x>', "
        "'Ann', 'ann@example.com', 'Hello', '', '2024-01-01T00:00:00Z', 0 FROM n",
        {n, prefix, account, folder ? folder : inbox_[account], uid_, prefix}));
    // The statement used uid_ + 1 to uid_ + n, so the counter moves past them. After two rows from
    // 100 it stands at 102, and the next Put takes 103.
    uid_ += n;
  }
  // One tag feed entry (family "tab", now empty) per message of the account.
  void BulkTags(const std::string& user, int64_t account) {
    // Rows are added in the order of the email ids, whatever order the mail was put in. The select
    // does not look at is_deleted, so deleted messages get an entry too. Mail has to be in place
    // first: messages added later get none.
    ASSERT_OK(DB(user).Exec(
        "INSERT INTO classification_feed (email_id, account_id, family) SELECT id, account_id, 'tab' FROM emails "
        "WHERE account_id = ? ORDER BY id",
        {account}));
  }
  void BulkReceipts(const std::string& user, int64_t account, int n) {
    // The sequence numbers are set here and not left to the store: n = 3 gives keys k1, k2, k3
    // with seq 1, 2, 3. A second call for the same account would start at k1 and 1 again. As in
    // BulkMail, n must be at least 1.
    ASSERT_OK(DB(user).Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO receipts (account_id, rkey, seq, kind, vendor) SELECT ?, 'k' || i, i, 'order', 'Shop' FROM n",
        {n, account}));
  }

  // ---- Scripted side channels and failures.
  std::mutex script_mu;  // guards the fields below
  // Makes MailChanges fail before it looks at the database, which the /mail/changes handler
  // answers with a 500.
  bool fail_changes = false;
  // Unlike fail_changes this does not cost the page: the handler logs the error and answers
  // without the prunes.
  bool fail_prunes = false;
  // Returned whole on each call; the since argument is not applied to it, as it is to failures and
  // outputs.
  std::vector<db::FeedTombstonePrune> prunes;
  std::vector<store::TriageFailure> failures;
  std::vector<AgentOutputNotice> outputs;
  // Keyed by account address alone, as is health: the user argument is ignored, so two users who
  // read the same address see the same record.
  std::map<std::string, AccountConnection> live;
  std::map<std::string, AccountSyncHealthRecord> health;
  // A Message-ID with no entry gets a default BodyPrefetch and not an error.
  std::map<std::string, BodyPrefetch> bodies;  // by Message-ID
  std::vector<std::string> zones;
  std::set<std::string> known_push_ids;

  // ---- Body fetches: held open until ReleaseBodies when hold_bodies.
  std::atomic<bool> hold_bodies{false};
  // Fetches now inside MailBodyPrefetch, the held ones included.
  std::atomic<int> fetching{0};
  // The highest value fetching has reached, for tests of how many fetches run side by side.
  // Nothing resets it.
  std::atomic<int> most_fetching{0};
  // Counts fetches that got past the hold, the cancelled ones too, so it includes those in
  // fetch_cancelled.
  std::atomic<int> fetched{0};
  std::atomic<int> fetch_cancelled{0};
  // The gate stays open once released: released_ is not set back, so later fetches pass straight
  // through even while hold_bodies is true.
  void ReleaseBodies() {
    {
      // The flag changes under the mutex of the wait, so a fetch cannot test it, miss the change
      // and then sleep through the notification.
      std::lock_guard lock(hold_mu_);
      released_ = true;
    }
    hold_cv_.notify_all();
  }
  // Waits (real time, bounded) until n fetches are open at once.
  bool WaitFetching(int n) {
    // Looks at the fetches open now, not at a total, so a fetch that ends before the test looks is
    // missed; with hold_bodies set they stay open to be counted. False means ten seconds went by
    // without n at once.
    std::unique_lock lock(hold_mu_);
    return hold_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return fetching.load() >= n; });
  }

  // ---- Push receivers' calls.
  std::mutex push_mu;  // guards the fields below
  // The address and history id of each call, in order of arrival.
  std::vector<std::pair<std::string, uint64_t>> gmail;
  std::vector<GraphNotification> graph;
  // Each entry is channel, token, resource, state, in that order.
  std::vector<std::vector<std::string>> gcal;

  // ---- HubMailEngine.
  Result<db::CloudPage> MailChanges(const std::string& user, const std::string& account, int64_t since, int limit,
                                    const db::CloudPullOptions& opts) override {
    {
      // The inner block gives script_mu back before the database is read, so a feed read does not
      // hold up the scripted calls.
      std::lock_guard lock(script_mu);
      if (fail_changes) return Fail(Error::New("cloudsync: open user state: disk gone"));
    }
    auto id = Account(user, account);
    // An address the user does not have is no error: the page is empty and the cursor stays where
    // the caller had it.
    if (!id) return db::CloudPage{{}, since};
    return db::ListEmailsForCloudPullOpts(DB(user), *id, since, limit, opts);
  }
  Result<std::vector<db::FeedTombstonePrune>> MailTombstonePrunes(const std::string&, const std::string&,
                                                                 int64_t) override {
    // The lock covers the copy into the result as well, so a test may change the list while
    // requests are running, provided it takes script_mu too.
    std::lock_guard lock(script_mu);
    if (fail_prunes) return Fail(Error::New("prunes: read failed"));
    return prunes;
  }
  std::vector<store::TriageFailure> TriageFailures(const std::string&, const std::string&, int64_t since) override {
    std::lock_guard lock(script_mu);
    std::vector<store::TriageFailure> out;
    for (const auto& f : failures) {
      // Strictly greater, because since is the last ID the device has seen: with IDs 1, 2, 3 and
      // since 2, only 3 is returned.
      if (f.ID > since) out.push_back(f);
    }
    return out;
  }
  std::vector<AgentOutputNotice> AgentOutputs(const std::string&, const std::string&, int64_t since) override {
    std::lock_guard lock(script_mu);
    std::vector<AgentOutputNotice> out;
    for (const auto& n : outputs) {
      // The same rule as for failures, with a cursor of its own kind: the handler passes
      // agentSince here and failuresSince there.
      if (n.ID > since) out.push_back(n);
    }
    return out;
  }
  bool BackfillComplete(const std::string& user, const std::string& account) override {
    // Every account present in the user's database counts as complete; there is no way to script
    // an unfinished one.
    return Account(user, account).has_value();
  }
  std::optional<AccountConnection> AccountLiveHealth(const std::string&, const std::string& account) override {
    std::lock_guard lock(script_mu);
    // An account without an entry has no live health, and the handler then leaves accountHealth
    // out, even if health holds a record for it.
    if (auto it = live.find(account); it != live.end()) return it->second;
    return std::nullopt;
  }
  std::optional<AccountSyncHealthRecord> AccountSyncHealth(const std::string&, const std::string& account) override {
    std::lock_guard lock(script_mu);
    if (auto it = health.find(account); it != health.end()) return it->second;
    return std::nullopt;
  }
  int64_t MailTagHead(const std::string& user, const std::string& account) override {
    auto id = Account(user, account);
    if (!id) return 0;
    auto head = db::ClassificationFeedHead(DB(user), *id);
    // A head that cannot be read is reported as 0, the same as for an unknown account.
    return head ? *head : 0;
  }
  std::optional<int64_t> MailFeedHead(const std::string& user) override {
    auto head = db::EmailFeedHead(DB(user));
    // No value here, where MailTagHead would say 0: the handler then leaves the feedHead key out
    // of the answer.
    if (!head) return std::nullopt;
    return *head;
  }
  ReceiptFeedHead MailReceiptFeed(const std::string& user, const std::string& account) override {
    if (!Account(user, account)) return {};
    // The head is a fixed 7 whatever receipts are stored; the feed ID is the database's own.
    return {7, MailReceiptFeedID(user, account)};
  }
  int64_t CalendarAPIHead(const std::string& user, const std::string& account) override {
    // A fixed head for a known account, and 0 for an unknown one.
    return Account(user, account) ? 3 : 0;
  }
  Result<BodyPrefetch> MailBodyPrefetch(const Context& ctx, const std::string&, const std::string&,
                                        const std::string& message_id) override {
    // Counted before the hold, so that WaitFetching sees a fetch that is still waiting.
    const int now = ++fetching;
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends when
    // this count is stored or another thread has stored one at least as high: with now 3 and seen
    // 2, if another thread writes 4 first, seen becomes 4 and the loop stops.
    for (int seen = most_fetching.load(); now > seen && !most_fetching.compare_exchange_weak(seen, now);) {
    }
    { std::lock_guard lock(hold_mu_); }
    // The counter is changed outside hold_mu_, so the mutex is taken and dropped first. A thread
    // in WaitFetching then either sees the new count or is already asleep and gets this
    // notification.
    hold_cv_.notify_all();
    if (hold_bodies) {
      // A held fetch gives up when the hub cancels it at shutdown.
      auto reg = ctx.OnCancel([this] {
        { std::lock_guard lock(hold_mu_); }
        // The same pass through the mutex as above, here for the context's state: without it the
        // cancellation could fall between the waiter's test and its sleep, and the wait would go
        // on.
        hold_cv_.notify_all();
      });
      // Declared after reg, so the mutex is given back before the registration is destroyed; the
      // callback takes this mutex as well.
      std::unique_lock lock(hold_mu_);
      hold_cv_.wait(lock, [&] { return released_ || ctx.Done(); });
      // A fetch counts as cancelled when it woke without a release. If both have happened by the
      // time it wakes, the release wins and nothing is counted.
      if (!released_) ++fetch_cancelled;
    }
    // A cancelled fetch falls through to here too and still gets its scripted answer.
    ++fetched;
    // No notification is needed for a falling count, since WaitFetching waits for it to rise.
    --fetching;
    std::lock_guard lock(script_mu);
    if (auto it = bodies.find(message_id); it != bodies.end()) return it->second;
    return BodyPrefetch{};
  }

  Result<db::CloudPage> MailOlder(const std::string& user, const std::string& account, int64_t before,
                                  int limit) override {
    auto id = Account(user, account);
    // As in MailChanges, an unknown account gives an empty page with the caller's position
    // unchanged.
    if (!id) return db::CloudPage{{}, before};
    return db::ListEmailsOlderThanSeq(DB(user), *id, before, limit);
  }
  Result<std::optional<db::CloudMailRow>> MailRow(const std::string& user, const std::string& account,
                                                  const std::string& message_id) override {
    auto id = Account(user, account);
    // An unknown account is answered like a missing message, with an empty optional; an error is
    // left for a failed read.
    if (!id) return std::optional<db::CloudMailRow>();
    return db::GetCloudMailRowByMessageID(DB(user), *id, message_id);
  }
  Result<MailSearchResult> MailSearch(const Context&, const std::string& user, const std::string& account,
                                      const std::string& query, int limit) override {
    std::lock_guard lock(script_mu);
    searches.push_back(user + "|" + account + "|" + query + "|" + std::to_string(limit));
    return search_result;
  }
  // Both this and search_result are used under script_mu, although they stand apart from the block
  // that names it.
  std::vector<std::string> searches;
  MailSearchResult search_result;

  Result<std::map<std::string, std::vector<FolderSettingsRow>>> FolderCatalog(const std::string& user) override {
    std::map<std::string, std::vector<FolderSettingsRow>> out;
    // The inner join means an account without folders has no entry in the map. Order by folder id
    // keeps each account's list in the order of creation. A missing folder_type is read as an
    // empty string.
    auto rows = DB(user).Query(
        "SELECT a.email, f.id, f.remote_name, COALESCE(f.folder_type, ''), f.is_excluded FROM folders f JOIN accounts "
        "a ON a.id = f.account_id ORDER BY f.id");
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      const db::Rows& r = *rows;
      // The indexes follow the select list: 0 is the address used as the key, 1 to 4 fill the row.
      // The last two fields are not read from the database and are set to 0.
      out[r.Text(0)].push_back(FolderSettingsRow{r.Int64(1), r.Text(2), r.Text(3), r.Int64(4) != 0, 0, 0});
    }
    return out;
  }
  Error SetFolderExcluded(const std::string& user, const std::string& account, const std::string& remote_name,
                          bool excluded, bool) override {
    auto id = Account(user, account);
    // Here an unknown account is an error, unlike in the feed readers, which answer it with an
    // empty page.
    if (!id) return Error::New("folder-excluded: account \"" + account + "\": no rows");
    auto r = DB(user).Exec("UPDATE folders SET is_excluded = ? WHERE account_id = ? AND remote_name = ?",
                           {excluded, *id, remote_name});
    // Only a failed statement is an error. A folder name that matches no row changes nothing and
    // still reports success.
    return r ? Error() : r.error();
  }
  Result<std::optional<std::vector<std::string>>> MailFolderMembers(const std::string& user,
                                                                    const std::string& account,
                                                                    const std::string& folder,
                                                                    const std::string& after, int limit) override {
    auto id = Account(user, account);
    // No value means an unknown account; a known account with nothing to list gives a value
    // holding an empty list.
    if (!id) return std::optional<std::vector<std::string>>();
    auto ids = db::ListLiveFolderMessageIDs(DB(user), *id, folder, after, limit);
    if (!ids) return Fail(ids.error());
    return std::optional<std::vector<std::string>>(std::move(*ids));
  }

  // ---- Bodies and the rest (scripted).
  std::map<std::string, MailBodyAnswer> body_answers;  // by Message-ID; default: gone
  std::vector<std::string> body_calls;                 // "mid prefetch prio extras"
  std::map<std::string, AttachmentBytes> attachments;  // by part
  // While set, it is returned for every attachment request, ahead of anything in attachments.
  Error attachment_error;
  // By Message-ID. An entry with an empty list differs from no entry, which gives no value.
  std::map<std::string, std::vector<std::string>> calendar_parts;
  std::vector<AccountDownloadProgress> progress;
  // Only this user is shown progress; DownloadStatus gives an empty list to others.
  std::string progress_user;
  // Calls in order, as "set <account> <days>" or "deepen <account>".
  std::vector<std::string> ceilings;
  // ---- Triage and sends.
  std::vector<std::string> triaged;  // the Message-IDs applied
  // Message-IDs that SendMail has accepted; a second arrival of one of these is what makes a
  // duplicate.
  std::set<std::string> sent_ids;
  // Holds duplicates as well, so its size is the number of calls that got past the scripted
  // failures, not the number of distinct messages.
  std::vector<wire::MailSendRequest> sends;
  std::vector<wire::MailSendRawRequest> raw_sends;

  MailBodyAnswer MailBodyOpenWith(const Context&, const std::string&, const std::string&, const std::string& mid,
                                  bool prefetch, bool priority, bool extras) override {
    std::lock_guard lock(script_mu);
    // The flags are written as digits without spaces: prefetch and extras without priority on
    // <a@x> is recorded as "<a@x> 101". The call is recorded whether or not an answer is scripted.
    body_calls.push_back(mid + " " + std::to_string(prefetch) + std::to_string(priority) + std::to_string(extras));
    if (auto it = body_answers.find(mid); it != body_answers.end()) return it->second;
    MailBodyAnswer gone;
    gone.Source = "gone";
    return gone;
  }
  Result<std::optional<AttachmentBytes>> MailAttachment(const Context&, const std::string&, const std::string&,
                                                        const std::string&, const std::string& part) override {
    std::lock_guard lock(script_mu);
    // The scripted error comes before the lookup, so it hides a part that is present.
    if (attachment_error) return Fail(attachment_error);
    if (auto it = attachments.find(part); it != attachments.end()) return std::optional<AttachmentBytes>(it->second);
    return std::optional<AttachmentBytes>();
  }
  Result<std::optional<std::vector<std::string>>> MailCalendarParts(const Context&, const std::string&,
                                                                    const std::string&,
                                                                    const std::string& mid) override {
    std::lock_guard lock(script_mu);
    if (auto it = calendar_parts.find(mid); it != calendar_parts.end()) {
      return std::optional<std::vector<std::string>>(it->second);
    }
    return std::optional<std::vector<std::string>>();
  }
  std::vector<AccountDownloadProgress> DownloadStatus(const std::string& user) override {
    std::lock_guard lock(script_mu);
    return user == progress_user ? progress : std::vector<AccountDownloadProgress>{};
  }
  Result<CountEstimate> EstimateCounts(const Context&, const std::string&, const std::string&,
                                       const std::vector<int64_t>& windows) override {
    CountEstimate e;
    for (int64_t d : windows) {
      // The estimates are made up from the window length so that each can be told apart: 30 days
      // gives 300 messages, and 30 in trash and spam.
      e.Counts[d] = d * 10;
      e.TrashSpamCounts[d] = d;
    }
    e.GmailLabelOverlap = true;
    return e;
  }
  Error SetBackfillCeiling(const std::string&, const std::string& account, int64_t days) override {
    std::lock_guard lock(script_mu);
    ceilings.push_back("set " + account + " " + std::to_string(days));
    return {};
  }
  Error DeepenBackfillCeiling(const std::string&, const std::string& account) override {
    std::lock_guard lock(script_mu);
    ceilings.push_back("deepen " + account);
    return {};
  }

  // Message-IDs script the outcome: "<notyet@x>", "<reject@x>", "<unserved@x>", "<boom@x>".
  Error ApplyTriage(const Context&, const std::string&, const std::string&, const wire::CloudTriageRequest& req) override {
    // The scripted outcomes return before the lock and before triaged is written, so triaged lists
    // only what was applied. The sentinel errors are passed as the cause, while the text is free
    // to differ.
    const std::string& mid = req.RFCMessageID;
    if (TrimSpace(mid).empty()) return Error::New("cloud triage: missing rfc message-id");
    if (mid == "<notyet@x>") return Wrap("triage", ErrTriageNotYetOnServer);
    if (mid == "<reject@x>") return Error::WithCause("cloud triage: rejected: invalid folder name", ErrTriageRejected);
    if (mid == "<unserved@x>") return Error::WithCause(kUnservedWords, ErrTriageNotServed);
    // No sentinel here: this one stands for a failure outside the known kinds.
    if (mid == "<boom@x>") return Error::New("database is locked");
    std::lock_guard lock(script_mu);
    triaged.push_back(mid);
    return {};
  }
  // Message-IDs script failures: "<upload-gone@x>", "<big@x>", "<fwd@x>",
  // "<notyet@x>", "<unknown@x>" (raw sends too); a repeated one is a
  // duplicate.
  Result<std::string> SendMail(const std::string&, const std::string&, const wire::MailSendRequest& req) override {
    // As in ApplyTriage, a scripted failure leaves no trace: it is neither in sends nor in
    // sent_ids, so sending the same ID again fails in the same way and is not a duplicate.
    const std::string& mid = req.MessageID;
    if (mid == "<upload-gone@x>") return Fail(Wrap("send", Error::New(kUploadGone)));
    if (mid == "<big@x>") return Fail(Error::New("send: smtp: message too large for this account"));
    if (mid == "<fwd@x>") return Fail(Error::New(kForwardOriginalUnloadable));
    if (mid == "<notyet@x>") return Fail(ErrSendSourceNotYet);
    if (mid == "<unknown@x>") return Fail(ErrSendOutcomeUnknown);
    std::lock_guard lock(script_mu);
    sends.push_back(req);
    // insert tells whether the ID was new, so test and record are one step under the lock: the
    // first "<a@x>" is queued, the second is a duplicate. An empty ID is not tracked, and such
    // sends are queued each time.
    if (!mid.empty() && !sent_ids.insert(mid).second) return std::string("duplicate");
    return std::string("queued");
  }
  Result<std::string> SendRawMail(const std::string&, const std::string&,
                                  const wire::MailSendRawRequest& req) override {
    // The encoding is checked before the Message-ID, so undecodable content is refused as such
    // even under "<unknown@x>".
    if (!encryption::Base64Decode(TrimSpace(req.Raw))) {
      return Fail(Error::WithCause("send-raw: decode raw: bad base64", ErrRawNotBase64));
    }
    if (req.RFCMessageID == "<unknown@x>") return Fail(ErrSendOutcomeUnknown);
    std::lock_guard lock(script_mu);
    // sent_ids is not consulted, so a repeated raw send is queued again.
    raw_sends.push_back(req);
    return std::string("queued");
  }

  // ---- AI on the hub: scripted answers by route name, the arguments seen
  // (as JSON), an error for every call, and calls held open on request.
  std::map<std::string, OrderedJson> agent_answers;
  // Route name and arguments of each call that got past the hold, including those answered with
  // agent_error.
  std::vector<std::pair<std::string, Json>> agent_calls;
  Error agent_error;
  std::atomic<bool> hold_agent{false};
  std::atomic<int> agent_running{0};
  bool WaitAgentRunning(int n) {
    std::unique_lock lock(hold_mu_);
    return hold_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return agent_running.load() >= n; });
  }
  // Like ReleaseBodies this opens the gate for good. Both gates share one condition variable, and
  // each waiter tests its own flag, so waking the others does no more than make them look again.
  void ReleaseAgent() {
    {
      std::lock_guard lock(hold_mu_);
      agent_released_ = true;
    }
    hold_cv_.notify_all();
  }
  // The common path of all AI and work calls: count the call, hold it if asked, record it, then
  // answer with the error, the scripted value or an empty object, in that order.
  Result<OrderedJson> Agent(const std::string& route, Json args) {
    ++agent_running;
    { std::lock_guard lock(hold_mu_); }
    hold_cv_.notify_all();
    if (hold_agent) {
      std::unique_lock lock(hold_mu_);
      // No context reaches this wait, so ReleaseAgent is what ends it; a cancelled request does
      // not.
      hold_cv_.wait(lock, [&] { return agent_released_; });
    }
    --agent_running;
    std::lock_guard lock(script_mu);
    // Recorded after the hold: a test that has just returned from WaitAgentRunning will not find
    // the held call here until it is released.
    agent_calls.emplace_back(route, std::move(args));
    if (agent_error) return Fail(agent_error);
    if (auto it = agent_answers.find(route); it != agent_answers.end()) return it->second;
    return OrderedJson::object();
  }
  Result<OrderedJson> CommandIntent(const std::string&, const std::string& account, const std::string& sentence,
                                    const std::vector<CommandOption>& options) override {
    Json opts = Json::array();
    // Options are rebuilt as plain objects in the given order, so a test can compare the recorded
    // arguments with literal JSON.
    for (const auto& o : options) opts.push_back({{"id", o.ID}, {"label", o.Label}, {"hint", o.Hint}});
    return Agent("command-intent", {{"account", account}, {"sentence", sentence}, {"options", opts}});
  }
  Result<OrderedJson> ReplyDraft(const std::string&, const std::string& account, const std::string& mid,
                                 const std::string& instruction) override {
    // The message goes under rfcMessageId on this route, whereas email-facts, ask-thread and
    // work-create use messageId.
    return Agent("reply-draft", {{"account", account}, {"rfcMessageId", mid}, {"instruction", instruction}});
  }
  Result<OrderedJson> ThreadSummary(const std::string&, const std::string& account, const std::string& key,
                                    bool refresh) override {
    Json args{{"account", account}, {"threadKey", key}};
    // Written only when true, so a test sees no refresh key for an ordinary call rather than a
    // false one.
    if (refresh) args["refresh"] = true;
    return Agent("thread-summary", args);
  }
  Result<OrderedJson> EmailFacts(const std::string&, const std::string& account, const std::string& mid) override {
    return Agent("email-facts", {{"account", account}, {"messageId", mid}});
  }
  Result<OrderedJson> EditionAI(const std::string&, const std::string& account, const std::string& day,
                                const std::string& zone, const std::vector<std::string>& scope) override {
    Json args{{"account", account}, {"day", day}, {"timeZone", zone}};
    // An empty scope leaves no key, so the recorded arguments tell it from a scope that names
    // accounts.
    if (!scope.empty()) args["scopeAccounts"] = scope;
    return Agent("edition-ai", args);
  }
  Result<OrderedJson> AskInbox(const std::string&, const std::string& account, const std::string& question,
                               const std::string& focus) override {
    Json args{{"account", account}, {"question", question}};
    if (!focus.empty()) args["focusMessageId"] = focus;
    return Agent("ask-inbox", args);
  }
  Result<OrderedJson> AskThread(const std::string&, const std::string& account, const std::string& mid,
                                const std::string& question) override {
    return Agent("ask-thread", {{"account", account}, {"messageId", mid}, {"question", question}});
  }
  Error RecordDeviceSignal(const std::string&, const HubSignal& sig) override {
    Json args{{"account", sig.Account}, {"action", sig.Action}};
    // The optional parts of a signal appear only when the device sent them; account and action are
    // there in every recorded signal.
    if (!sig.MessageID.empty()) args["messageId"] = sig.MessageID;
    if (!sig.Sender.empty()) args["sender"] = sig.Sender;
    if (!sig.Detail.empty()) args["detail"] = sig.Detail;
    // The engine's own check of the action.
    static const std::regex kAction("[a-z][a-z_]{0,39}");
    // The whole action must match: a lower-case letter, then up to 39 lower-case letters or
    // underscores, 40 characters at most. "mark_read" passes; "Read", "x1" and an empty action do
    // not. The test stands before Agent, so a refused signal is not in agent_calls.
    if (!std::regex_match(sig.Action, kAction)) return Error::New("signal: bad action");
    auto got = Agent("signal", args);
    return got ? Error() : got.error();
  }
  Result<OrderedJson> SummarizeInbox(const std::string&, const std::string& account, bool refresh) override {
    Json args{{"account", account}};
    if (refresh) args["refresh"] = true;
    return Agent("summarize-inbox", args);
  }
  Result<OrderedJson> InboxHighlights(const std::string&, const std::string& account, bool refresh) override {
    Json args{{"account", account}};
    if (refresh) args["refresh"] = true;
    return Agent("inbox-highlights", args);
  }
  Result<OrderedJson> SweepWatches(const std::string&, const std::string& account) override {
    return Agent("watch-sweep", {{"account", account}});
  }
  Result<int64_t> CreateWork(const std::string&, const std::string& account, const std::string& title,
                             const std::string& prompt, const std::string& mid) override {
    auto got = Agent("work-create", {{"account", account}, {"title", title}, {"prompt", prompt}, {"messageId", mid}});
    if (!got) return Fail(got.error());
    // The id comes from the answer scripted for "work-create"; with none scripted Agent gives an
    // empty object and the id is 0.
    return got->value("id", int64_t{0});
  }
  Result<OrderedJson> ListWork(const std::string&, const std::string& account, bool active) override {
    return Agent("work-list", {{"account", account}, {"active", active}});
  }
  Result<OrderedJson> GetWork(const std::string&, const std::string& account, int64_t id) override {
    return Agent("work-get", {{"account", account}, {"id", id}});
  }
  Error DeleteWork(const std::string&, const std::string& account, int64_t id) override {
    auto got = Agent("work-delete", {{"account", account}, {"id", id}});
    // A scripted answer is dropped; just success or failure is passed on.
    return got ? Error() : got.error();
  }

  // ---- Provider calendars (scripted).
  std::optional<services::hubclient::CalendarAPIPage> cal_page;
  std::optional<services::hubclient::CalendarListWire> cal_list;
  std::vector<services::hubclient::FreeBusyResult> cal_busy;
  std::optional<db::APICalendarRow> cal_row;
  std::vector<db::APICalendarRow> cal_rows;
  // One error for all five provider calendar calls. Those that record do so first, so a failed
  // call is still seen in cal_calls.
  Error cal_error;
  std::vector<std::string> cal_calls;
  // The event of the latest write, or no value when that write carried none.
  std::optional<services::hubclient::CalendarEventIn> cal_event;

  Result<std::optional<services::hubclient::CalendarAPIPage>> CalendarAPIChanges(const std::string&,
                                                                                 const std::string& account,
                                                                                 int64_t since, int64_t limit) override {
    std::lock_guard lock(script_mu);
    cal_calls.push_back("changes " + account + " " + std::to_string(since) + " " + std::to_string(limit));
    if (cal_error) return Fail(cal_error);
    return cal_page;
  }
  // Leaves no entry in cal_calls, unlike the other calendar calls.
  Result<std::optional<services::hubclient::CalendarListWire>> CalendarList(const std::string&,
                                                                            const std::string&) override {
    std::lock_guard lock(script_mu);
    if (cal_error) return Fail(cal_error);
    return cal_list;
  }
  Result<std::vector<services::hubclient::FreeBusyResult>> CalendarFreeBusy(const Context&, const std::string&,
                                                                            const std::string& account,
                                                                            const std::vector<std::string>& emails,
                                                                            const std::string& from,
                                                                            const std::string& to) override {
    std::lock_guard lock(script_mu);
    // Notes how many addresses were asked for, not which: two addresses give "freebusy <account> 2
    // <from> <to>".
    cal_calls.push_back("freebusy " + account + " " + std::to_string(emails.size()) + " " + from + " " + to);
    if (cal_error) return Fail(cal_error);
    return cal_busy;
  }
  Error CalendarSetVisible(const std::string&, const std::string& account, const std::string& id,
                           bool visible) override {
    std::lock_guard lock(script_mu);
    cal_calls.push_back("visible " + account + " " + id + " " + std::to_string(visible));
    return cal_error;
  }
  Result<std::optional<db::APICalendarRow>> CalendarWriteEvent(
      const Context&, const std::string&, const std::string& account, const std::string& op,
      const std::string& calendar_id, const std::string& event_id,
      const std::optional<services::hubclient::CalendarEventIn>& event) override {
    std::lock_guard lock(script_mu);
    cal_calls.push_back("write " + account + " " + op + " " + calendar_id + " " + event_id);
    // Kept before the error is looked at, so a test can inspect the event of a write that was made
    // to fail.
    cal_event = event;
    if (cal_error) return Fail(cal_error);
    return cal_row;
  }
  Result<std::vector<db::APICalendarRow>> CalendarRSVP(const Context&, const std::string&, const std::string& account,
                                                       const std::string& uid, const std::string& recurrence,
                                                       const std::string& answer) override {
    std::lock_guard lock(script_mu);
    cal_calls.push_back("rsvp " + account + " " + uid + " " + recurrence + " " + answer);
    if (cal_error) return Fail(cal_error);
    return cal_rows;
  }

  Result<TagPage> MailTags(const std::string& user, const std::string& account, int64_t since, int limit) override {
    auto id = Account(user, account);
    if (!id) return TagPage{{}, since, false};
    auto recs = db::ClassificationFeedAfter(DB(user), *id, since, limit);
    if (!recs) return Fail(recs.error());
    TagPage page;
    // The cursor is the sequence number of the last record handed out. An empty page keeps the
    // caller's, so polling at the end of the feed does not move it.
    page.Cursor = recs->empty() ? since : recs->back().Seq;
    // A full page is taken to mean there may be more. With limit 2 and exactly two records left,
    // More is true and the next page comes back empty with More false.
    page.More = static_cast<int>(recs->size()) == limit;
    // Moved last, since the cursor and the count above are read from recs.
    page.Records = std::move(*recs);
    return page;
  }
  // As the engine answers: the cursor is raised to the account's coverage
  // when the page is not full.
  Result<ReceiptPage> MailReceipts(const std::string& user, const std::string& account, int64_t since,
                                   int limit) override {
    auto id = Account(user, account);
    if (!id) return ReceiptPage{{}, since, false, std::nullopt};
    auto rows = db::ReceiptFeedAfter(DB(user), *id, since, limit);
    if (!rows) return Fail(rows.error());
    ReceiptPage page;
    page.Cursor = rows->empty() ? since : rows->back().Seq;
    page.More = static_cast<int>(rows->size()) == limit;
    page.Rows = std::move(*rows);
    // A coverage that cannot be read, or is not there for this account, does not fail the page: it
    // goes out without coverage and with the cursor of its rows.
    if (auto cov = db::ReceiptCoverageFor(Context(), DB(user), {*id}); cov && cov->count(*id)) {
      page.Coverage = cov->at(*id);
      // Suppose the last row has seq 5 and the coverage stands at 9. On a page that is not full
      // the cursor becomes 9; on a full one it stays 5, because rows 6 to 9 may still be waiting
      // and would be skipped. max keeps the cursor from going back when the coverage is behind.
      if (!page.More) page.Cursor = std::max(page.Cursor, page.Coverage->Seq);
    }
    return page;
  }
  std::string MailReceiptFeedID(const std::string& user, const std::string& account) override {
    // Empty for an unknown account and also when the ID cannot be read.
    if (!Account(user, account)) return "";
    auto id = db::ReceiptFeedID(DB(user));
    return id ? *id : "";
  }
  void NoteReceiptZone(const std::string&, const std::string& zone) override {
    std::lock_guard lock(script_mu);
    // Every call is kept in order, repeats included, so a test can count them.
    zones.push_back(zone);
  }

  int OnGmailPush(const std::string& address, uint64_t history_id) override {
    std::lock_guard lock(push_mu);
    gmail.emplace_back(address, history_id);
    // The three push calls report a fixed success; what arrived is read from the recorded lists.
    return 1;
  }
  bool OnGraphNotification(const GraphNotification& n) override {
    std::lock_guard lock(push_mu);
    graph.push_back(n);
    return true;
  }
  bool OnGoogleCalendarNotification(const std::string& channel, const std::string& token,
                                    const std::string& resource, const std::string& state) override {
    std::lock_guard lock(push_mu);
    gcal.push_back({channel, token, resource, state});
    return true;
  }
  bool KnownPushID(const std::string& id) override {
    // This set belongs to the scripted fields, hence script_mu and not push_mu as in the calls
    // above.
    std::lock_guard lock(script_mu);
    return known_push_ids.count(id) > 0;
  }

  // The account of the user's database with exactly that address.
  std::optional<int64_t> Account(const std::string& user, const std::string& address) {
    // Goes through DB, so asking about a user not seen before creates an empty database and finds
    // no account. A failed lookup and an unknown address look the same to callers.
    auto id = db::FeedAccountByAddress(DB(user), address);
    if (!id) return std::nullopt;
    return *id;
  }

 private:
  std::mutex mu_;  // guards dbs_, dirs_
  // Keyed by user; filled by DB on first use.
  std::map<std::string, std::shared_ptr<db::Database>> dbs_;
  std::vector<std::unique_ptr<testing::TempDir>> dirs_;
  // Account id to the id of its INBOX folder row, written by AddAccount.
  std::map<int64_t, int64_t> inbox_;
  // The last uid handed out, shared by all users and accounts.
  int64_t uid_ = 100;
  std::mutex hold_mu_;  // guards released_
  // Serves both waiting tests and held calls, for bodies and for AI, so notifications go to all
  // waiters and each checks its own condition.
  std::condition_variable hold_cv_;
  bool released_ = false;
  bool agent_released_ = false;
};

}  // namespace kestiva::server::api
