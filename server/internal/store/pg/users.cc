// Erasing a user and listing its standin accounts; the rest of the users
// and identities is in sql_users.h.
#include <algorithm>
#include <chrono>

#include "core/base/log.h"
#include "core/base/random.h"
#include "server/internal/store/content.h"
#include "server/internal/store/pg/internal.h"
#include "server/internal/store/pg/pg_store.h"

namespace kestiva::server::store {

namespace pg = db::pg;

namespace {

// A user of many years has more records and kept bodies than one statement
// deletes within the bound on a statement's answer: those rows go a batch
// at a time.
constexpr int64_t kDeleteBatch = 5000;
// How long an erase's own request deletes before it answers.
constexpr auto kEraseAnswerBudget = std::chrono::seconds(15);

}  // namespace

Error PgStore::DeleteUser(const std::string& user_id, const Erasure* by, const Event* told) {
  if (user_id.empty()) return Error::New("user id required");
  // The user is gone once these commit, as the embedded store's user is
  // once its control rows are; its content that the embedded store keeps
  // in the user's own file goes with them, or after them for the large
  // tables. The erasure's record commits with them, unfinished until
  // those are gone too: an erase cut short there is finished by the
  // processes' sweep (FinishErasures), and is an erase all the same.
  if (Error e = deleteUserRows(user_id,
                               {"DELETE FROM user_seq WHERE user_id = ?",
                                "DELETE FROM standin_credentials WHERE user_id = ?",
                                "DELETE FROM user_secrets WHERE user_id = ?",
                                "DELETE FROM triage_failures WHERE user_id = ?",
                                "DELETE FROM lumbet_snapshot WHERE user_id = ?",
                                "DELETE FROM lumbet_commands WHERE user_id = ?",
                                "DELETE FROM lumbet_results WHERE user_id = ?", "DELETE FROM lumbet_lease WHERE user_id = ?"},
                               by, told, false)) {
    return e;
  }
  // The erase's own request deletes for a while and then answers, the
  // erasure marked unfinished: what is left (a user's records on a shared
  // table on a slow disk take minutes) the processes' sweep deletes, and
  // the device asks again whether it is done.
  if (auto done = finishErasure(user_id, kEraseAnswerBudget); !done) {
    const Error& e = done.error();
    Logf("store: user %s is erased, but some of its records or kept bodies are not deleted yet (%s); the sync "
         "server deletes them within minutes",
         user_id.c_str(), e.Message().c_str());
  } else if (!*done) {
    Logf("store: user %s is erased; its records and kept bodies are still being deleted, which the sync server "
         "finishes by itself",
         user_id.c_str());
  }
  // The embedded store refuses such an id only once it reaches the user's
  // file, after the rows above are gone; the answer is the same.
  return CheckUserID(user_id);
}

Result<bool> PgStore::finishErasure(const std::string& user_id, std::chrono::steady_clock::duration budget) {
  const auto started = std::chrono::steady_clock::now();
  auto out_of_time = [&] { return std::chrono::steady_clock::now() - started >= budget; };
  struct Table {
    const char* batch;
    const char* any_left;
  };
  // Both go through the table's key, whose first column is the user: the
  // order by the key is what keeps the planner on it. Unordered, it scans
  // the whole table for the rows of the one user (an EXISTS of none left
  // reads every other user's rows too).
  static constexpr Table kTables[] = {
      {"DELETE FROM sync_records WHERE ctid = ANY(ARRAY(SELECT ctid FROM sync_records WHERE user_id = ? ORDER BY "
       "user_id, namespace, logical_key LIMIT ?))",
       "SELECT 1 FROM sync_records WHERE user_id = ? ORDER BY user_id, namespace, logical_key LIMIT 1"},
      {"DELETE FROM body_cache WHERE ctid = ANY(ARRAY(SELECT ctid FROM body_cache WHERE user_id = ? ORDER BY "
       "user_id, account_email, message_id LIMIT ?))",
       "SELECT 1 FROM body_cache WHERE user_id = ? ORDER BY user_id, account_email, message_id LIMIT 1"},
  };
  // A batch is sized by how long the last one took, so that each stays
  // well inside the bound on a statement's answer on a slow or busy disk.
  const auto aim = pg::Conn::AnswerWait() / 4;
  constexpr int64_t kSmallestBatch = 100;
  // The first batch is read cold, before any timing says how fast the disk
  // is: it starts small and grows.
  constexpr int64_t kFirstBatch = 1000;
  const std::string key = "kestiva-erase:" + user_id;
  return pool_.With([&](pg::Conn& c) -> Result<bool> {
    // One session at a time deletes a user's rows (the erase's own request,
    // or a process's sweep): two would wait on each other's row locks. The
    // lock goes with the session if the connection is lost.
    db::Row took_it = c.QueryRow("SELECT pg_try_advisory_lock(hashtextextended(?, 0))", {key});
    if (!took_it.ok()) return Fail(took_it.Err());
    if (!took_it.Bool(0)) return false;
    bool finished = true;
    auto work = [&]() -> Error {
      for (const Table& t : kTables) {
        int64_t batch = kFirstBatch;
        for (;;) {
          if (out_of_time()) {
            finished = false;
            return {};
          }
          const auto began = std::chrono::steady_clock::now();
          auto gone = Changes(c.Exec(t.batch, {user_id, batch}));
          if (!gone) return gone.error();
          const auto took = std::chrono::steady_clock::now() - began;
          if (*gone == 0) {
            // Only a fresh look says that none of the user's rows is left.
            db::Row left = c.QueryRow(t.any_left, {user_id});
            if (Is(left.Err(), db::kErrNoRows)) break;
            if (!left.ok()) return left.Err();
            continue;
          }
          if (took > aim && batch > kSmallestBatch) {
            batch = std::max(kSmallestBatch, batch / 2);
          } else if (took < aim / 4 && batch < kDeleteBatch) {
            batch = std::min(kDeleteBatch, batch * 2);
          }
        }
      }
      auto r = c.Exec("UPDATE erased_users SET finished = 1 WHERE user_id = ? AND finished = 0", {user_id});
      return r ? Error() : r.error();
    };
    Error err = work();
    if (auto r = c.Exec("SELECT pg_advisory_unlock(hashtextextended(?, 0))", {key}); !r && !err) err = r.error();
    if (err) return Fail(err);
    return finished;
  });
}

Result<int64_t> PgStore::FinishErasures() {
  auto users = pool_.With([&](pg::Conn& c) -> Result<std::vector<std::string>> {
    auto rows = c.Query("SELECT DISTINCT user_id FROM erased_users WHERE finished = 0 ORDER BY user_id LIMIT 100");
    if (!rows) return Fail(rows.error());
    return ReadTexts(*rows);
  });
  if (!users) return Fail(users.error());
  int64_t finished = 0;
  for (const std::string& u : *users) {
    // A user created again under the id (never, with random ids) is left.
    auto back = UserExists(u);
    if (!back) return Fail(back.error());
    if (*back) continue;
    auto done = finishErasure(u);
    if (!done) return Fail(done.error());
    // Another session at it (an erase still deleting) finishes it.
    if (*done) ++finished;
  }
  return finished;
}

Result<std::vector<std::string>> PgStore::StandinAccounts(const std::string& user_id) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<std::vector<std::string>> {
    auto rows = c.Query("SELECT account_email FROM standin_credentials WHERE user_id = ? ORDER BY account_email",
                        {user_id});
    if (!rows) return Fail(rows.error());
    return ReadTexts(*rows);
  });
}

}  // namespace kestiva::server::store
