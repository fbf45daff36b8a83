// The MCP conformance runner against our client (mcp_conformance_client):
// every client scenario the runner lists either passes or is named in
// conformance_expected_failures.txt, and a named one that passes fails
// this test so that the file never goes stale.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "core/base/text.h"
#include "testing/mcp_peers/peers.h"
#include "testing/process.h"

namespace kestiva::mcp {
namespace {

std::set<std::string> ExpectedFailures() {
  std::set<std::string> out;
  std::ifstream in(KESTIVA_MCP_CONFORMANCE_EXPECTED);
  std::string line;
  while (std::getline(in, line)) {
    line = std::string(TrimSpace(line.substr(0, line.find('#'))));
    if (!line.empty()) out.insert(line);
  }
  return out;
}

std::vector<std::string> RunnerArgv(std::vector<std::string> tail) {
  auto r = testing::ConformanceRunner();
  std::vector<std::string> argv = {r.program};
  argv.insert(argv.end(), r.args.begin(), r.args.end());
  argv.insert(argv.end(), tail.begin(), tail.end());
  return argv;
}

std::vector<std::string> ClientScenarios() {
  auto out = testing::RunCommand(RunnerArgv({"list", "--client"}), "", std::chrono::seconds(60));
  EXPECT_TRUE(out) << out.error().Message();
  std::vector<std::string> names;
  if (!out) return names;
  std::istringstream lines(out->out);
  std::string line;
  bool client_part = false;
  while (std::getline(lines, line)) {
    if (line.find("Client scenarios") != std::string::npos) client_part = true;
    if (line.find("Server scenarios") != std::string::npos) client_part = false;
    std::string_view t = TrimSpace(line);
    if (client_part && t.starts_with("- ")) names.emplace_back(TrimSpace(t.substr(2)));
  }
  return names;
}

TEST(Conformance, ClientScenarios) {
  auto scenarios = ClientScenarios();
  ASSERT_FALSE(scenarios.empty());
  auto expected = ExpectedFailures();
  for (const auto& name : expected) {
    EXPECT_NE(std::find(scenarios.begin(), scenarios.end(), name), scenarios.end())
        << name << " is listed as an expected failure but the runner has no such scenario";
  }
  // Four runners at a time: each starts its own servers on free ports.
  std::map<std::string, testing::CommandOutput> results;
  for (size_t at = 0; at < scenarios.size(); at += 4) {
    std::vector<std::pair<std::string, std::future<Result<testing::CommandOutput>>>> batch;
    for (size_t i = at; i < std::min(at + 4, scenarios.size()); ++i) {
      batch.emplace_back(scenarios[i], std::async(std::launch::async, [name = scenarios[i]] {
                           return testing::RunCommand(
                               RunnerArgv({"client", "--command", KESTIVA_MCP_CONFORMANCE_CLIENT, "--scenario", name}),
                               "", std::chrono::seconds(120));
                         }));
    }
    for (auto& [name, f] : batch) {
      auto r = f.get();
      ASSERT_TRUE(r) << name << ": " << r.error().Message();
      results[name] = *r;
    }
  }
  for (const auto& [name, r] : results) {
    // The runner's verdict line goes to either stream, depending on version.
    bool passed = r.exit_code == 0 && (r.out + r.err).find("OVERALL: PASSED") != std::string::npos;
    if (expected.count(name)) {
      EXPECT_FALSE(passed) << name << " passes now: take it out of conformance_expected_failures.txt";
    } else {
      EXPECT_TRUE(passed) << name << " failed (exit " << r.exit_code << "):\n" << r.out.substr(0, 4000) << r.err.substr(0, 4000);
    }
  }
}

}  // namespace
}  // namespace kestiva::mcp
