// The connector hot paths: a tool call with a 100 KB result over JSON and
// over an event stream, the event-stream reader alone, 1,000 sequential
// calls to a local server, the assistant's catalogue over three connectors
// of 50 tools, a clipped read tool; and beside the SDK's own client (node),
// starting and initialising the reference server over stdio and one tool
// call over streamable HTTP.
//
//   build/bench/mcp/mcp_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "core/db/open.h"
#include "core/mcp/mcp.h"
#include "core/mcp/sse.h"
#include "core/mcp/stdio.h"
#include "core/netguard/netguard.h"
#include "core/services/agenttools/tools.h"
#include "core/services/mcp/mcp_service.h"
#include "testing/fake_mcp/fake_mcp.h"
#include "testing/mcp_peers/peers.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

void Die(const char* what, const Error& e) {
  std::fprintf(stderr, "mcp_bench: %s: %s\n", what, e.Message().c_str());
  std::exit(1);
}

std::unique_ptr<testing::FakeMCPServer> FakeWithBigTool(testing::FakeMCPServer::Answer answer) {
  auto f = testing::FakeMCPServer::Start();
  if (!f) Die("fake", f.error());
  (*f)->SetTools({{"big", "A large answer.", R"({"readOnlyHint":true})", "", false}});
  // Rendered once: the fake's own JSON work stays out of the figure.
  (*f)->SetCannedCallResult(R"({"content":[{"type":"text","text":")" + std::string(100 * 1024, 'x') + R"("}]})");
  (*f)->SetAnswer(answer);
  return std::move(*f);
}

// ---- Ours.

void BM_ToolCall100KB(benchmark::State& state) {
  netguard::SetAllowPrivateForTesting(true);
  auto answer = state.range(0) ? testing::FakeMCPServer::Answer::kSSE : testing::FakeMCPServer::Answer::kJSON;
  auto fake = FakeWithBigTool(answer);
  mcp::Client c(fake->URL());
  if (auto info = c.Initialize(Context()); !info) Die("initialize", info.error());
  for (auto _ : state) {
    auto r = c.CallTool(Context(), "big", "{}");
    if (!r) Die("call", r.error());
    benchmark::DoNotOptimize(r->Content);
  }
  state.SetLabel(state.range(0) ? "SSE answer" : "JSON answer");
}
BENCHMARK(BM_ToolCall100KB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SSERead(benchmark::State& state) {
  // Events of about 1 KB, as a server streams progress and then answers.
  std::string stream;
  std::string payload = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"note":")" +
                        std::string(960, 'p') + R"("}})";
  while (stream.size() < 8 * 1024 * 1024 - 2048) stream += "event: message\nid: 7\ndata: " + payload + "\n\n";
  for (auto _ : state) {
    size_t events = 0;
    mcp::SSEReader r([&](std::string_view d) {
      events += d.size() > 0;
      return false;
    }, mcp::kMaxBodyBytes);
    // Chunks as the network hands them over.
    for (size_t at = 0; at < stream.size(); at += 16 * 1024) r.Feed(std::string_view(stream).substr(at, 16 * 1024));
    r.Finish();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_SSERead)->Unit(benchmark::kMillisecond);

void BM_StdioThousandCalls(benchmark::State& state) {
  auto c = mcp::StdioClient::Spawn(Context(), KESTIVA_FAKE_MCP_STDIO, {}, {});
  if (!c) Die("spawn", c.error());
  if (auto info = (*c)->Initialize(Context()); !info) Die("initialize", info.error());
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto r = (*c)->CallTool(Context(), "echo", R"({"message":"hi"})");
      if (!r) Die("call", r.error());
    }
  }
  Ignore((*c)->Close(Context()));
  state.SetLabel("1,000 sequential echo calls");
}
BENCHMARK(BM_StdioThousandCalls)->Unit(benchmark::kMillisecond);

void BM_ServerTools3x50(benchmark::State& state) {
  netguard::SetAllowPrivateForTesting(true);
  ::setenv("KESTIVA_ENCRYPTION_KEY", "mcp-bench-key", 0);
  testing::TempDir dir("mcp-bench");
  auto db = db::OpenMailDatabase(dir.path());
  if (!db) Die("db", db.error());
  std::vector<std::unique_ptr<testing::FakeMCPServer>> fakes;
  services::mcp::MCPService svc;
  svc.DB = *db;
  for (int i = 0; i < 3; ++i) {
    auto f = testing::FakeMCPServer::Start();
    if (!f) Die("fake", f.error());
    (*f)->SetManyTools(50);
    if (Error e = svc.AddHTTPServer(1, "server-" + std::to_string(i), (*f)->URL(), "")) Die("add", e);
    fakes.push_back(std::move(*f));
  }
  for (auto _ : state) {
    auto text = svc.ServerTools(Context(), 1);
    if (!text) Die("tools", text.error());
    benchmark::DoNotOptimize(text->size());
  }
  state.SetLabel("3 HTTP connectors x 50 tools, a session each");
}
BENCHMARK(BM_ServerTools3x50)->Unit(benchmark::kMillisecond);

void BM_ClippedReadTool(benchmark::State& state) {
  services::agenttools::ToolRegistry registry;
  services::agenttools::Tool t;
  t.Name = "agenda";
  t.Class = services::agenttools::kRead;
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "- 10:00 Meeting with the team about the quarterly numbers\n";
  t.Run = [&big](const Context&, services::agenttools::ToolEnv&, std::string_view) -> Result<std::string> {
    return big;
  };
  registry.Register(t);
  services::agenttools::ToolEnv env;
  env.GroupID = 1;
  env.Registry = &registry;
  services::agenttools::agentToolCall call;
  call.name = "agenda";
  for (auto _ : state) {
    services::agenttools::agentToolRun run(env, 6);
    auto [text, handled] = run.dispatchAgentAction(Context(), nullptr, &call);
    benchmark::DoNotOptimize(text.size());
  }
  state.SetLabel("a 290 KB result cut to 6,000 characters");
}
BENCHMARK(BM_ClippedReadTool)->Unit(benchmark::kMicrosecond);

// ---- Side by side with the SDK's client.

double SDKMeanMs(const std::vector<std::string>& args) {
  auto s = testing::SDKClientScript();
  std::vector<std::string> argv = {s.program};
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = testing::RunCommand(argv, "", std::chrono::seconds(300));
  if (!out || out->exit_code != 0) Die("sdk client", out ? Error::New(out->err) : out.error());
  auto j = ParseJSON(out->out);
  if (!j) Die("sdk client output", j.error());
  return (*j)["meanMs"].get<double>();
}

void BM_SpawnInitializeEverything(benchmark::State& state) {
  auto cmd = testing::EverythingStdio();
  if (state.range(0) == 1) {
    std::vector<std::string> args = {"stdio", "10", cmd.program};
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    double ms = SDKMeanMs(args);
    for (auto _ : state) state.SetIterationTime(ms / 1000.0);
    state.SetLabel("SDK client (node), mean of 10");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto c = mcp::StdioClient::Spawn(Context(), cmd.program, cmd.args, {});
    if (!c) Die("spawn", c.error());
    if (auto info = (*c)->Initialize(Context()); !info) Die("initialize", info.error());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    Ignore((*c)->Close(Context()));
  }
  state.SetLabel("ours: spawn + initialize");
}
BENCHMARK(BM_SpawnInitializeEverything)->Arg(0)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_HTTPCallEverything(benchmark::State& state) {
  netguard::SetAllowPrivateForTesting(true);
  auto peer = testing::NodePeer::StartEverythingHTTP();
  if (!peer) Die("peer", peer.error());
  if (state.range(0) == 1) {
    double ms = SDKMeanMs({"http", "200", (*peer)->URL()});
    for (auto _ : state) state.SetIterationTime(ms / 1000.0);
    state.SetLabel("SDK client (node), mean of 200");
    return;
  }
  mcp::Client c((*peer)->URL());
  if (auto info = c.Initialize(Context()); !info) Die("initialize", info.error());
  for (int i = 0; i < 5; ++i) Ignore(c.CallTool(Context(), "echo", R"({"message":"hello"})"));
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = c.CallTool(Context(), "echo", R"({"message":"hello"})");
    if (!r) Die("call", r.error());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  Ignore(c.Close(Context()));
  state.SetLabel("ours: tools/call echo, SSE answer");
}
BENCHMARK(BM_HTTPCallEverything)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva

BENCHMARK_MAIN();
