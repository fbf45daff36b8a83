// The hub's phone work for the benchmarks: an engine of its own over the
// in-memory stores, in a temporary data directory removed at the end, and
// users whose mail databases hold one account with `messages` messages
// (ten to a conversation, 300 senders, one a minute back from now), each
// with its data key.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/keys/keys.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/replay/replay.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/testing/fakes.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"
#include "server/internal/cloudsync/user_sync.h"
#include "testing/tempdir.h"

namespace kestiva::server::cloudsync::bench_hub {

using Ms = std::chrono::duration<double, std::milli>;
inline const std::string kKey(32, 'k');

struct Hub {
  kestiva::testing::TempDir dir{"lumbet_bench"};
  testing::FakeHubStore store;
  testing::FakeSealer sealer;
  testing::MemoryLumbetStore records;
  std::unique_ptr<Engine> engine;

  Hub() {
    engine = std::make_unique<Engine>(&store, &sealer, dir.path());
    AttachCalendar(*engine);
    AttachReplay(*engine);  // the hub calendar and the replay NewEngine gives an engine
    AttachPhone(*engine, &records);
  }
  ~Hub() { engine->Shutdown(); }

  void addUser(const std::string& user, int messages) {
    store.SetUserKey(user, *sealer.Seal(UserKeyPlace(user), kKey));
    auto us = *engine->getUserSync(user);
    StandinCredential c;
    c.AccountEmail = "me@example.com";
    c.Provider = "imap";
    c.AuthType = "password";
    const int64_t account = us->ensureAccount(c)->ID;
    auto folder = us->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                               {account});
    const int64_t inbox = folder->last_insert_id;
    const TimePoint now = std::chrono::floor<std::chrono::seconds>(engine->clock().Now());
    (void)us->db->WriteTx(Context::Background(), db::WritePriority::kForeground, [&](db::Tx& tx) -> Error {
      for (int i = 0; i < messages; ++i) {
        const std::string id = "m" + std::to_string(i);
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, thread_id, provider_message_id, split_inbox_id) VALUES (?, ?, ?, ?, ?, 'Ann', ?, "
            "'Quarterly numbers', 'Here they are', ?, ?, ?, 'imbox')",
            {id, account, inbox, i + 1, "<" + id + "@x>", "s" + std::to_string(i % 300) + "@example.org",
             FormatRFC3339(now - std::chrono::minutes(i)), "t" + std::to_string(i / 10), "1:" + std::to_string(i + 1)});
        if (!r) return r.error();
      }
      return {};
    });
  }

  // A phone call through the direct route, its answer opened.
  std::string call(benchmark::State& state, const std::string& user, const nlohmann::json& cmd) {
    auto sealed = keys::EncryptWithKey(kKey, cmd.dump());
    auto out = engine->LumbetRPC(Context::Background(), user, *sealed);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return "";
    }
    auto plain = keys::DecryptWithKey(kKey, *out);
    return plain ? *plain : "";
  }
};

inline void report(benchmark::State& state, std::vector<double>& ms, const std::string& prefix = "") {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[prefix + "p50_ms"] = ms[ms.size() / 2];
  state.counters[prefix + "p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

template <class F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    f(ms.size());
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, ms);
}

}  // namespace kestiva::server::cloudsync::bench_hub
