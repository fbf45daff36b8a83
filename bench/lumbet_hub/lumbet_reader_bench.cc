// The phone's reader on the hub, end to end through the direct call: a
// sealed command opened, run against a user's mail database of 5,000
// messages, its records written and the answer sealed. "open" (the
// conversation of ten messages with the reader's extras, AI off), a note
// set, and a sender decision changed (two records in one write). The p95
// of each is a counter.
//
//   build/bench/lumbet_hub/lumbet_reader_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include "bench/lumbet_hub/bench_hub.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"

namespace kestiva::server::cloudsync {
namespace {

using bench_hub::timed;

// One user with 5,000 messages, execution on.
struct Hub : bench_hub::Hub {
  Hub() {
    addUser("u1", 5000);
    PhoneOf(*engine)->EnableExecute([](const std::string&) {});
  }
  void call(benchmark::State& state, const nlohmann::json& cmd) { (void)bench_hub::Hub::call(state, "u1", cmd); }
};

void BM_OpenWithReaderExtras(benchmark::State& state) {
  Hub hub;
  timed(state, [&](size_t i) {
    hub.call(state, {{"type", "open"}, {"groupId", 1}, {"emailId", "m" + std::to_string((i * 37) % 5000)},
                     {"timeZone", "Europe/Paris"}});
  });
}
BENCHMARK(BM_OpenWithReaderExtras)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NoteSet(benchmark::State& state) {
  Hub hub;
  timed(state, [&](size_t i) {
    hub.call(state, {{"type", "note_set"}, {"emailId", "m" + std::to_string(i % 5000)}, {"note", "call back"}});
  });
}
BENCHMARK(BM_NoteSet)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SenderDecisionChange(benchmark::State& state) {
  Hub hub;
  timed(state, [&](size_t i) {
    hub.call(state, {{"type", "sender"}, {"emailId", "m" + std::to_string(i % 300)}, {"decision", i % 2 ? "block" : "vip"}});
  });
}
BENCHMARK(BM_SenderDecisionChange)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestiva::server::cloudsync

BENCHMARK_MAIN();
