// 500 metadata fetches through the Gmail API provider against the loopback
// Gmail fake, in the chunks of 200 that the sync engine's id pass asks for,
// under the real per-mailbox quota (a bucket of 250 units refilled at 225
// a second; a metadata read costs 5). The quota alone allows the run in
// (500 × 5 − 250) / 225 = 10 s; the target is at most 11 s, within 10% of
// that bound. Prints the time, the bound and their ratio.
//
//   gmailapi_bench --benchmark_filter=MetadataFetch
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/mailprovider/gmailapi/ids.h"
#include "core/mailprovider/gmailapi/limiter.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/netguard/netguard.h"
#include "testing/fake_gmail/fake_gmail.h"

namespace {

namespace gm = kestiva::mailprovider::gmailapi;

constexpr int kMessages = 500;
constexpr size_t kChunk = 200;

class Token : public gm::TokenRefresher {
 public:
  kestiva::Result<std::string> AccessToken(const kestiva::Context&) override { return std::string("bench-token"); }
};

std::string Mail(int i) {
  return "From: Sender " + std::to_string(i) + " <sender" + std::to_string(i) +
         "@example.org>\r\nTo: me@example.com\r\nSubject: Weekly report " + std::to_string(i) +
         "\r\nDate: Tue, 14 Nov 2023 10:00:00 +0000\r\nMessage-ID: <bench" + std::to_string(i) +
         "@example.org>\r\nList-Unsubscribe: <mailto:unsubscribe@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nThe numbers for this week.\r\n";
}

void BM_MetadataFetch500(benchmark::State& state) {
  kestiva::netguard::SetAllowPrivateForTesting(true);
  auto server = kestiva::testing::FakeGmailServer::Start("me@example.com");
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  (*server)->AcceptToken("bench-token");
  std::vector<std::string> ids;
  for (int i = 0; i < kMessages; ++i) {
    auto enc = gm::encodeMessageID((*server)->AddMessage(Mail(i), {"INBOX"}));
    ids.push_back(*enc);
  }
  const double bound_s = (kMessages * gm::cost::kMessagesGet - gm::kBucketUnits) / gm::kRefillUnitsPerSecond;
  kestiva::Context ctx;
  double seconds = 0;
  for (auto _ : state) {
    // A fresh mailbox limiter (full bucket) and a connected provider, so
    // the run measures the fetches alone.
    gm::ProviderOptions o;
    o.api_root = (*server)->BaseURL();
    gm::Provider p("me@example.com", std::make_shared<Token>(), std::make_shared<gm::limiter>(), std::move(o));
    if (kestiva::Error err = p.Connect(ctx)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    while (p.lim()->Available() < gm::kBucketUnits) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    for (size_t at = 0; at < ids.size(); at += kChunk) {
      std::vector<std::string> chunk(ids.begin() + static_cast<ptrdiff_t>(at),
                                     ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), at + kChunk)));
      kestiva::Error err;
      got += p.FetchByMessageIDs(ctx, "INBOX", chunk, &err).size();
      if (err) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (got != ids.size()) state.SkipWithError("not every message came back");
  }
  state.counters["seconds"] = seconds;
  state.counters["quota_bound_s"] = bound_s;
  state.counters["ratio_to_bound"] = seconds / bound_s;
}
BENCHMARK(BM_MetadataFetch500)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
