// Building a large outgoing message: 25 MiB of attachments under an HTML
// body with an inline image, the shape of a forward with photos.
#include <benchmark/benchmark.h>

#include <random>

#include "core/smtp/message_builder.h"

namespace {

// Builds one envelope outside the timed loop, which BuildMessage then turns into a message again
// and again. The fixed seed gives the same attachment bytes on every run, so results stay
// comparable, and the inline logo's content ID matches the cid: link in the HTML.
kestiva::smtp::Envelope LargeEnvelope() {
  std::mt19937 rng(7);
  auto blob = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  kestiva::smtp::Envelope e;
  e.FromName = "Ann Example";
  e.From = "ann@example.com";
  e.To = {"Bob <bob@example.org>", "carol@example.net"};
  e.Subject = "Photos from the trip";
  e.TextBody = std::string(20000, 'x');
  e.HTMLBody = "<p>Photos attached <img src=\"cid:logo\"></p>";
  e.Attachments.push_back({"logo.png", "image/png", blob(64 * 1024), "logo", true});
  // 5 photos of 5 MiB make the 25 MiB; the 64 KiB logo comes on top.
  for (int i = 0; i < 5; ++i) {
    e.Attachments.push_back({"photo" + std::to_string(i) + ".jpg", "image/jpeg", blob(5 * 1024 * 1024), "", false});
  }
  return e;
}

void BM_BuildMessage25MiB(benchmark::State& state) {
  kestiva::smtp::Envelope e = LargeEnvelope();
  size_t bytes = 0;
  for (auto _ : state) {
    auto m = kestiva::smtp::BuildMessage(e);
    bytes = m->Bytes.size();
    benchmark::DoNotOptimize(m);
  }
  state.counters["message_MiB"] = static_cast<double>(bytes) / (1 << 20);
  // Throughput counts the bytes of the finished message, not those of the attachments put in.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BuildMessage25MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
