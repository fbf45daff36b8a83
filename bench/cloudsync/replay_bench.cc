// Replaying synced records into a user's hub mail database: an account
// start over 10,000 stored records (the first start applies them, a repeat
// finds them applied and moves nothing), and a pushed batch of 200 records
// that re-files one group.
//
//   build/bench/cloudsync/replay_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/common/bench_util.h"
#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/metasync/metasync.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/replay/replay.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/testing/fakes.h"
#include "server/internal/cloudsync/user_sync.h"
#include "testing/tempdir.h"

namespace kestiva::server::cloudsync {
namespace {

using Ms = std::chrono::duration<double, std::milli>;
constexpr char kOwn[] = "a@example.com";
// The same 32 bytes serve twice: Rec seals payloads with them, and the constructor stores them,
// sealed, as the key of user u1. The two must stay equal, or the replay could not open the records
// it is given.
const std::string kKey(32, 'k');

// One user with one account, 3,000 messages and 10,000 stored records, built anew for each
// iteration because a replay changes the database. The engine holds pointers to store and sealer
// and works inside dir, so these are declared before it and destroyed after it.
struct World {
  kestiva::testing::TempDir dir{"replaybench"};
  testing::FakeHubStore store;
  testing::FakeSealer sealer;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<userSync> us;
  int64_t account = 0;
  // Rec raises this before use, so the first record carries "101" and no two records of one World
  // share a value.
  int hlc = 100;

  // Builds a record stamped with the next HLC. The namespace, key and HLC are filled in before
  // sealing because SealPayload is handed the record as well as the text. With an empty plain the
  // payload stays empty, as for the sender kinds, whose key says everything.
  metasync::SyncRecord Rec(const std::string& ns, const std::string& key, const std::string& plain = "") {
    metasync::SyncRecord r;
    r.Namespace = ns;
    r.LogicalKey = key;
    r.HLC = std::to_string(++hlc);
    if (!plain.empty()) {
      auto p = metasync::SealPayload(kKey, r, plain);
      if (!p) bench::Check(p.error(), "seal");
      r.Payload = *p;
    }
    return r;
  }

  World() {
    engine = std::make_unique<Engine>(&store, &sealer, dir.path());
    AttachCalendar(*engine);
    AttachReplay(*engine);  // the hub calendar and the replay NewEngine gives an engine
    auto sealed = sealer.Seal(UserKeyPlace("u1"), kKey);
    if (!sealed) bench::Check(sealed.error(), "seal key");
    store.SetUserKey("u1", *sealed);
    auto got = engine->getUserSync("u1");
    if (!got) bench::Check(got.error(), "user");
    us = *got;
    // Enough of a credential for ensureAccount to make the account row; it has no host or sealed
    // password, and no session is started here.
    StandinCredential c;
    c.AccountEmail = kOwn;
    c.Provider = "imap";
    c.AuthType = "password";
    auto row = us->ensureAccount(c);
    if (!row) bench::Check(row.error(), "account");
    account = row->ID;
    auto inbox = us->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                              {account});
    if (!inbox) bench::Check(inbox.error(), "folder");
    Ignore(us->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'Kestiva/Blocked', 'blocked')",
                        {account}));
    // 3,000 messages of the last 25 days from 500 senders.
    const TimePoint now = RealClock().Now();
    // Message 0 is the newest and each next one is 12 minutes older, so message 2,999 lies 35,988
    // minutes back, just under 25 days. Senders repeat every 500, which gives each six messages,
    // and three neighbours share a thread: m0, m1 and m2 are in t0.
    bench::Check(us->db->WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (int i = 0; i < 3000; ++i) {
        const std::string ts =
            FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now - std::chrono::minutes(12 * i)));
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, thread_id, provider_message_id, split_inbox_id) VALUES (?, ?, ?, ?, ?, '', ?, "
            "'Hello', '', ?, ?, ?, 'imbox')",
            {"m" + std::to_string(i), account, inbox->last_insert_id, int64_t{i + 1}, "<m" + std::to_string(i) + "@x>",
             "s" + std::to_string(i % 500) + "@example.org", ts, "t" + std::to_string(i / 3), "1:" + std::to_string(i + 1)});
        if (!r) return r.error();
      }
      return {};
    }));
    // 10,000 records.
    const char* kinds[] = {"sender_vip", "sender_allow", "sender_feed", "sender_block"};
    store.AddRecord("u1", Rec("cloud_account", kOwn, std::string(R"({"email":")") + kOwn + R"(","group_uuid":"G-1"})"));
    for (int i = 0; i < 2000; ++i) {
      // Every 25th sender is blocked, 80 in all; the rest rotate through the first three kinds.
      // Sender 75 is blocked although 75 % 3 is 0, while sender 26 gets sender_feed. Only s0 to
      // s499 have mail here, so the other 1,500 decisions match no stored message.
      const char* kind = i % 25 == 0 ? kinds[3] : kinds[i % 3];
      store.AddRecord("u1", Rec(kind, std::string(kOwn) + "|s" + std::to_string(i) + "@example.org"));
    }
    for (int i = 0; i < 3000; ++i) {
      // The part after the bar equals the message_id inserted above, so each note belongs to a
      // stored message.
      store.AddRecord("u1", Rec("email_notes", std::string(kOwn) + "|<m" + std::to_string(i) + "@x>",
                                R"({"note":"note )" + std::to_string(i) + R"("})"));
    }
    for (int i = 0; i < 2000; ++i) {
      // G-1 is the group_uuid of the cloud_account record above; the arrangement record further
      // down uses it too.
      store.AddRecord("u1", Rec("checklist_task", "G-1|task-" + std::to_string(i),
                                R"({"text":"Task )" + std::to_string(i) +
                                    R"(","source":"manual","weekOf":"2026-12-14","state":"open"})"));
    }
    for (int i = 0; i < 1500; ++i) {
      // 86,400,000 ms is one day, so each i yields a different date; the first ten characters of
      // the timestamp are that date, giving 1,500 distinct keys.
      const std::string day = FormatRFC3339(FromUnixMillis(1767225600000LL + int64_t{i} * 86400000)).substr(0, 10);
      store.AddRecord("u1", Rec("calendar_day_label", day, R"({"label":"Day )" + std::to_string(i) + R"("})"));
    }
    for (int i = 0; i < 1000; ++i) store.AddRecord("u1", Rec("sender_mute", std::string(kOwn) + "|m" + std::to_string(i) + "@x.org"));
    // 497 brings the total to exactly 10,000 with the single account, definition and arrangement
    // records. Neither these addresses nor the muted ones occur among the stored senders.
    for (int i = 0; i < 497; ++i) store.AddRecord("u1", Rec("sender_images", std::string(kOwn) + "|i" + std::to_string(i) + "@x.org"));
    store.AddRecord("u1", Rec("split_inbox_def", "custom.news",
                              R"({"name":"News","is_active":true,"query":"from:s1@example.org"})"));
    store.AddRecord("u1", Rec("split_inbox_arrangement", "G-1|custom.news", R"({"is_enabled":true,"sort_order":0})"));
  }
  ~World() {
    // The user's state is released before the engine shuts down, so this World no longer holds a
    // reference to it.
    us.reset();
    engine->Shutdown();
  }
};

// Both replays run on the same World: the first meets unapplied records, the second the same
// records again. The iteration time is the sum of the two, and the counters are overwritten each
// round, so they show the last one.
void BM_AccountStartReplay10k(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    auto t0 = std::chrono::steady_clock::now();
    replayStats first = userReplay(*w.us).replayConfigRecords(kOwn);
    auto t1 = std::chrono::steady_clock::now();
    replayStats again = userReplay(*w.us).replayConfigRecords(kOwn);
    auto t2 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    state.counters["first_ms"] = Ms(t1 - t0).count();
    state.counters["repeat_ms"] = Ms(t2 - t1).count();
    state.counters["first_applied"] = static_cast<double>(first.decisionsApplied);
    state.counters["first_moved"] = static_cast<double>(first.decisionRowsMoved + first.groups.moved);
    state.counters["repeat_applied"] = static_cast<double>(again.decisionsApplied);
    state.counters["repeat_moved"] = static_cast<double>(again.decisionRowsMoved + again.groups.moved);
    state.counters["repeat_refiled"] = static_cast<double>(again.groups.recategorized);
  }
}
// Manual time keeps the building and teardown of each World out of the result.
BENCHMARK(BM_AccountStartReplay10k)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PushedBatch200WithAReFile(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    // Untimed: the stored records are applied first, so that the batch below changes existing
    // state instead of creating it.
    userReplay(*w.us).replayConfigRecords(kOwn);
    std::vector<metasync::SyncRecord> batch;
    // Same key as the stored definition, but the query goes from s1 to s2, each the sender of six
    // messages. Rec continues the World's counter, so this record's HLC is 10101, after the 10,000
    // stored ones.
    batch.push_back(w.Rec("split_inbox_def", "custom.news",
                          R"({"name":"News","is_active":true,"query":"from:s2@example.org"})"));
    batch.push_back(w.Rec("split_inbox_arrangement", "G-1|custom.news", R"({"is_enabled":true,"sort_order":1})"));
    for (int i = 0; i < 198; ++i) {
      batch.push_back(w.Rec("email_notes", std::string(kOwn) + "|<m" + std::to_string(i) + "@x>",
                            R"({"note":"changed )" + std::to_string(i) + R"("})"));
    }
    auto t0 = std::chrono::steady_clock::now();
    w.engine->ApplyConfigRecords("u1", batch);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_PushedBatch200WithAReFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::server::cloudsync

BENCHMARK_MAIN();
