/*
 * Tests the profiling endpoint through real HTTP requests and the CPU profile by decoding its
 * words. The fixture gives each test its own data directory and gathers the log, since a refused
 * start returns null and tells its reason only there. The profile test needs neither and calls
 * CollectCPUProfile directly.
 */
#include "desktop/internal/shell/pprof.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/base/log.h"
#include "core/net/http_client.h"

namespace kestiva::shell {
namespace {

namespace fs = std::filesystem;

class PprofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/pprof-XXXXXX";
    dir_ = mkdtemp(tmpl);
    SetLogWriter([this](std::string_view line) {
      // The server may log from a thread of its own, so log_ is read and written under mu_.
      std::lock_guard lk(mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    // The writer captures this fixture, so it must be taken out before the fixture is destroyed.
    SetLogWriter(nullptr);
    fs::remove_all(dir_);
  }
  std::unique_ptr<PprofEndpoint> Start(const std::string& addr) {
    // Answers for this one variable and gives an empty string for others, so the real environment
    // plays no part.
    return startPprofIfAsked(dir_, [addr](const char* name) {
      return std::string(name) == "KESTIVA_PPROF_ADDR" ? addr : std::string();
    });
  }
  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  std::string dir_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(PprofTest, OnlyLoopbackAddressesAreServed) {
  EXPECT_EQ(Start(""), nullptr);
  EXPECT_EQ(Log(), "");
  struct Case {
    const char* addr;
    const char* log;  // beginning of the line logged on refusal
  } refused[] = {
      {":6060", "pprof: refused \":6060\" — loopback addresses only"},
      {"0.0.0.0:6060", "pprof: refused \"0.0.0.0:6060\" — loopback addresses only"},
      {"LOCALHOST:6060", "pprof: refused \"LOCALHOST:6060\" — loopback addresses only"},
      {"192.168.1.4:6060", "pprof: refused"},
      {"localhost", "pprof: bad KESTIVA_PPROF_ADDR \"localhost\": "},
      {"::1:6060", "pprof: bad KESTIVA_PPROF_ADDR \"::1:6060\": "},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(Start(c.addr), nullptr) << c.addr;
    EXPECT_NE(Log().find(c.log), std::string::npos) << c.addr << "\n" << Log();
  }
  // Refusal comes before the token is written. This has to be checked ahead of the loop below,
  // whose successful starts create the file.
  EXPECT_FALSE(fs::exists(dir_ + "/pprof-token"));

  // Port 0 takes any free port, so the test does not depend on a fixed one.
  for (const char* addr : {"127.0.0.1:0", "localhost:0", "127.3.4.5:0"}) {
    auto ep = Start(addr);
    ASSERT_NE(ep, nullptr) << addr << "\n" << Log();
    EXPECT_NE(Log().find(std::string("pprof: serving on http://") + addr + "/debug/pprof/"), std::string::npos);
    ep->Stop();
  }
  // IPv6 loopback is judged allowed even where the host cannot listen on it.
  auto v6 = PprofAddressAllowed("[::1]:6060");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(*v6);
}

TEST_F(PprofTest, EveryRouteNeedsTheToken) {
  auto ep = Start("127.0.0.1:0");
  ASSERT_NE(ep, nullptr) << Log();
  struct stat st;
  ASSERT_EQ(stat(ep->token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(ep->token_file);
  std::string stored;
  std::getline(in, stored);
  EXPECT_EQ(stored, ep->token);
  // RandomHex(16) gives 16 bytes as two hex digits each.
  ASSERT_EQ(ep->token.size(), 32u);

  const std::string base = "http://127.0.0.1:" + std::to_string(ep->server->port()) + "/debug/pprof/";
  // The endpoint listens on loopback only: no address guard.
  net::ClientOptions loopback;
  loopback.control = nullptr;
  net::Client client(loopback);
  // A failed request is reported and then yields an empty response, so the caller's checks still
  // run without reading a missing value.
  auto get = [&](const std::string& rest) {
    auto r = client.Get(Context(), base + rest);
    EXPECT_TRUE(r) << rest << ": " << r.error().Message();
    return r ? *r : net::Response{};
  };
  const std::string t = "token=" + ep->token;
  std::string wrong = ep->token;
  // Changes one character and keeps the length, so the comparison of the bytes has to refuse it,
  // not the length check.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string rest;
    int status;
    std::string body_has;
  } cases[] = {
      {"", 401, "missing or wrong token"},
      {"cmdline", 401, ""},
      {"profile?seconds=1", 401, ""},
      {"cmdline?token=" + wrong, 401, ""},
      {"?" + t, 200, "threads"},
      {"threads?" + t, 200, "threads: total "},
      {"cmdline?" + t, 200, "shell_test"},
      {"symbol?" + t, 200, "num_symbols: 1"},
      {"trace?" + t, 501, "not available"},
      {"heap?" + t, 404, "Unknown profile"},
      {"profile?seconds=0&" + t, 400, "bad seconds"},
  };
  // An empty body_has is found in any body, so those cases check the status alone.
  for (const Case& c : cases) {
    net::Response r = get(c.rest);
    EXPECT_EQ(r.status, c.status) << c.rest;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.rest << ": " << r.body;
  }
  // A looked-up address answers with its name.
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void*>(&dladdr));
  // Once the token part is removed, the address is all that is left of the query.
  net::Response sym = get(std::string("symbol?") + addr + "&" + t);
  EXPECT_NE(sym.body.find("dladdr"), std::string::npos) << sym.body;
  ep->Stop();
}

TEST(CPUProfile, LegacyFormatWithSamplesAndMappings) {
  std::atomic<bool> stop{false};
  // The sampling timer advances only with CPU time, so something must be busy; volatile keeps the
  // additions from being optimised away.
  std::thread spin([&] {
    volatile uint64_t x = 0;
    while (!stop.load(std::memory_order_relaxed)) x = x + 1;
  });
  auto prof = CollectCPUProfile(Context(), 1);
  // The thread is joined before the first assertion: a fatal failure would otherwise leave the
  // test with a joinable thread, and its destructor ends the process.
  stop = true;
  spin.join();
  ASSERT_TRUE(prof) << prof.error().Message();

  const std::string& p = *prof;
  // Copies the word out, since the string's bytes are not an array of uintptr_t.
  auto word = [&](size_t i) {
    uintptr_t w;
    std::memcpy(&w, p.data() + i * sizeof w, sizeof w);
    return w;
  };
  // Five header words and three trailer words make eight; anything longer also holds samples or
  // mappings.
  ASSERT_GT(p.size(), 8 * sizeof(uintptr_t));
  EXPECT_EQ(word(0), 0u);
  EXPECT_EQ(word(1), 3u);
  EXPECT_EQ(word(2), 0u);
  EXPECT_EQ(word(3), 10000u);  // microseconds between samples
  EXPECT_EQ(word(4), 0u);
  size_t i = 5;
  uintptr_t samples = 0;
  // Records are three words each, up to the one whose count is 0. With two records the trailer
  // starts at word 5 + 6 = 11 and the mappings at word 14.
  while (true) {
    uintptr_t count = word(i), depth = word(i + 1);
    if (count == 0) {
      EXPECT_EQ(depth, 1u);
      EXPECT_EQ(word(i + 2), 0u);
      i += 3;
      break;
    }
    EXPECT_EQ(depth, 1u);
    samples += count;
    i += 3;
  }
  // A second of spinning CPU time is sampled about a hundred times.
  EXPECT_GT(samples, 0u);
  // What follows the trailer is the text of the memory map, where "r-xp" marks an executable
  // mapping.
  EXPECT_NE(p.substr(i * sizeof(uintptr_t)).find("r-xp"), std::string::npos);

  // A cancelled request gives up its profile.
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the call, so the wait is cut short and the context's error comes back in
  // place of a profile.
  cancel();
  EXPECT_FALSE(CollectCPUProfile(ctx, 1));
}

}  // namespace
}  // namespace kestiva::shell
