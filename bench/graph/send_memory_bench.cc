// Peak memory of sending a message with a 150 MiB attachment through the
// Graph provider: the attachment is split out of the MIME text, decoded and
// uploaded in 3.125 MiB chunks through an upload session. The loopback fake
// runs in a child process so that what it keeps does not count. Reports the
// rise of the process's peak resident size during the send, the message
// size and their ratio; the target is a peak below 3 times the message
// size, the message itself included.
//
//   graph_bench --benchmark_filter=SendMemory
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/common/proc_status.h"
#include "core/base/context.h"
#include "core/encryption/base64.h"
#include "core/mailprovider/graph/provider.h"
#include "core/netguard/netguard.h"
#include "testing/fake_graph/fake_graph.h"

namespace {

namespace graph = kestiva::mailprovider::graph;

std::string g_base_url;

class Token : public graph::TokenSource {
 public:
  kestiva::Result<std::string> AccessToken(const kestiva::Context&) override { return std::string("graph-token"); }
};

std::string Message(size_t attachment_bytes) {
  std::string data(attachment_bytes, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
  std::string flat = kestiva::encryption::Base64Encode(data);
  data.clear();
  data.shrink_to_fit();
  std::string raw =
      "From: me@example.com\r\nTo: bob@example.com\r\nSubject: big\r\nMessage-ID: <bench-big@example.com>\r\n"
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nAttached.\r\n"
      "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=big.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  raw.reserve(raw.size() + flat.size() + flat.size() / 38 + 32);
  for (size_t i = 0; i < flat.size(); i += 76) {
    raw.append(flat, i, 76);
    raw += "\r\n";
  }
  raw += "--B--\r\n";
  return raw;
}

void BM_SendMemory150MiB(benchmark::State& state) {
  kestiva::netguard::SetAllowPrivateForTesting(true);
  const std::string raw = Message(150 * 1024 * 1024);
  for (auto _ : state) {
    graph::ProviderOptions o;
    o.base_url = g_base_url;
    graph::Provider p("me@example.com", std::make_shared<Token>(), o);
    kestiva::Context ctx;
    if (auto err = p.Connect(ctx)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    kestiva::bench::ResetPeakRSS();
    const long long before = kestiva::bench::ProcStatus("VmRSS:");
    auto sent = p.SendMessage(ctx, {"bob@example.com"}, raw, "", "");
    const long long peak = kestiva::bench::ProcStatus("VmHWM:");
    if (!sent) {
      state.SkipWithError(sent.error().Message().c_str());
      return;
    }
    const double mib = 1024.0 * 1024.0;
    state.counters["message_MiB"] = raw.size() / mib;
    state.counters["rss_before_MiB"] = before / mib;
    state.counters["peak_MiB"] = peak / mib;
    state.counters["peak_rise_MiB"] = (peak - before) / mib;
    // The peak with the message itself, against the message size.
    state.counters["peak_over_message"] = static_cast<double>(peak) / raw.size();
  }
}
BENCHMARK(BM_SendMemory150MiB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The fake runs in a child started before any thread exists; it ends
  // with this process.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    auto server = kestiva::testing::FakeGraphServer::Start();
    if (!server) _exit(1);
    std::string url = (*server)->BaseURL() + "\n";
    if (write(fds[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) _exit(1);
    close(fds[1]);
    for (;;) pause();
  }
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
  close(fds[0]);
  if (n <= 0) return 1;
  g_base_url.assign(buf, static_cast<size_t>(n));
  if (!g_base_url.empty() && g_base_url.back() == '\n') g_base_url.pop_back();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
