// Two real kestiva-sync processes on one PostgreSQL database, each reaching
// it through a network that can drop every packet (a black hole: nothing
// is closed, nothing arrives). A process cut off loses its hold on its
// users: it stops their engines by itself, and the other runs them once
// the cut process's lease ran out, never before; after any cut, every user
// is served again within a minute of the return; and each says in its log
// what it stopped, what it took and from where, and what it runs. The
// processes are the tests' copy of the program, run with a lease of 6 s
// (KESTIVA_SYNC_TEST_OWNER_LEASE, which only that copy reads; 30 s in
// service).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "server/cmd/kestiva-sync/hub_group_test.h"
#include "server/internal/store/pg/pg_store.h"
#include "testing/scoped_env.h"
#include "testing/tcp_proxy.h"

namespace kestiva::server::hubgroup {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TcpProxy;

// What the lines "engine owners: this process took N user(s): <from where>;
// it runs R" after `from` in the log say: the users taken in all (with
// `parts` what the parts after the colon add up to, which must be the
// same), the last line's R, and how many were handed over meanwhile
// ("...; handing <user> over"), which another then takes.
struct Takes {
  int lines = 0, took = 0, parts = 0, last_runs = -1, handed_over = 0;
  bool all_free = true;  // every part reads "that no process ran"
  std::string text;
};
Takes TakesIn(const std::string& log, size_t from) {
  Takes t;
  const std::string head = "engine owners: this process took ";
  for (size_t at = log.find(head, from); at != std::string::npos; at = log.find(head, at + 1)) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    t.text += line + "\n";
    ++t.lines;
    t.took += std::atoi(line.c_str() + head.size());
    const size_t colon = line.find("user(s): "), runs = line.rfind("; it runs ");
    if (colon == std::string::npos || runs == std::string::npos || runs < colon) continue;
    const std::string from_where = line.substr(colon + 9, runs - colon - 9);
    for (size_t p = 0; p < from_where.size();) {
      size_t next = from_where.find(", ", p);
      if (next == std::string::npos) next = from_where.size();
      const std::string part = from_where.substr(p, next - p);
      t.parts += std::atoi(part.c_str());
      if (part.find(" that no process ran") == std::string::npos) t.all_free = false;
      p = next + 2;
    }
    t.last_runs = std::atoi(line.c_str() + runs + 10);
  }
  for (size_t at = log.find("engine owners: ", from); at != std::string::npos; at = log.find("engine owners: ", at + 1)) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("; handing ") != std::string::npos && line.ends_with(" over")) ++t.handed_over;
  }
  return t;
}

class CutOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hubs.program = KESTIVA_SYNC_TESTBUILD_BINARY;
    ASSERT_NO_FATAL_FAILURE(hubs.SetUpDatabase());
    a = hubs.StartThrough(to_a);
    ASSERT_TRUE(a);
    b = hubs.StartThrough(to_b);
    ASSERT_TRUE(b);
    // Three users besides the local one: two for each process.
    auto s = store::PgStore::Open(store::PgOptions{hubs.database->conninfo()});
    ASSERT_OK(s);
    for (int i = 0; i < 3; ++i) ASSERT_OK((*s)->CreateUser());
  }

  // Every user served: both processes answer, the local user's engine
  // status comes through each, and the four users run once in all.
  bool AllServed(std::string& seen) {
    const int at_a = hubs.Runs(*a), at_b = hubs.Runs(*b);
    const pid_t via_a = hubs.Status(*a).pid, via_b = hubs.Status(*b).pid;
    seen = "A runs " + std::to_string(at_a) + ", B " + std::to_string(at_b) + "; the local user's status via A " +
           (via_a ? "from pid " + std::to_string(via_a) : "unanswered") + ", via B " +
           (via_b ? "from pid " + std::to_string(via_b) : "unanswered");
    return at_a >= 0 && at_b >= 0 && at_a + at_b == 4 && via_a != 0 && via_b != 0;
  }
  // The sessions the processes hold their user locks on, as the server
  // counts them.
  int64_t LockSessions() {
    auto c = db::pg::Conn::Open(hubs.database->conninfo());
    if (!c) return -1;
    return (*c)
        ->QueryRow("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 AND "
                   "classid::bigint = x'6b657374'::bigint AND objid = 1")
        .Int64(0);
  }

  ScopedEnv lease{"KESTIVA_SYNC_TEST_OWNER_LEASE", "6s"};
  HubGroup hubs;
  std::unique_ptr<TcpProxy> to_a, to_b;
  std::unique_ptr<Hub> a, b;
};

TEST_F(CutOffTest, ACutProcessStopsItsUsersBeforeTheOtherTakesThemAndEveryoneIsServedAfterTheReturn) {
  // Each runs two, and the log has said so: every take is in it (a user is
  // run as soon as taken, and the line comes at the end of the sweep).
  ASSERT_TRUE(Eventually("each process to run two of the four users and to have said so", [&](std::string& seen) {
    const int at_a = hubs.Runs(*a), at_b = hubs.Runs(*b);
    const Takes said = TakesIn(Slurp(hubs.log), 0);
    seen = "A runs " + std::to_string(at_a) + ", B " + std::to_string(at_b) + "; the log:\n" + said.text;
    return at_a == 2 && at_b == 2 && said.took - said.handed_over == 4;
  })) << testing::ReadFileTail(hubs.log);

  // A is cut off. B runs every user once A's lease ran out; A stopped the
  // two it ran before that, by itself, while nothing reached it. Only B
  // can take users meanwhile, and it says that it took A's two, which no
  // process ran any more, and runs all four.
  size_t log_at = Slurp(hubs.log).size();
  to_a->SetMode(TcpProxy::Mode::kBlackHole);
  EXPECT_TRUE(Eventually("the other process to run every user, once the cut one's lease ran out, and to say so",
                         [&](std::string& seen) {
                           const int at_b = hubs.Runs(*b);
                           const Takes said = TakesIn(Slurp(hubs.log), log_at);
                           seen = "B runs " + std::to_string(at_b) + "; the log:\n" + said.text;
                           return at_b == 4 && said.took == 2;
                         }))
      << testing::ReadFileTail(hubs.log);
  {
    const std::string said = Slurp(hubs.log).substr(log_at);
    const size_t stopped = said.find("engine owners: stopped 2 user(s) here");
    const size_t took = said.find("engine owners: this process took");
    EXPECT_NE(stopped, std::string::npos) << said;
    EXPECT_LT(stopped, took) << "the other process took users before the cut one had stopped them:\n" << said;
    const Takes t = TakesIn(said, 0);
    EXPECT_EQ(t.parts, t.took) << t.text;
    EXPECT_TRUE(t.all_free) << t.text;
    EXPECT_EQ(t.last_runs, 4) << t.text;
  }
  const HubGroup::EngineStatus served = hubs.Status(*b);
  EXPECT_EQ(served.pid, b->pid());

  // The return: every user is served again, through both processes.
  to_a->SetMode(TcpProxy::Mode::kPass);
  EXPECT_TRUE(Eventually("every user served within a minute of the return",
                         [&](std::string& s) { return AllServed(s); }, 60s))
      << testing::ReadFileTail(hubs.log);

  // Both are cut off, long enough for the server to end both lock
  // sessions (each idle for the lease): each stops what it ran, and after
  // the return every user is served again within the minute.
  log_at = Slurp(hubs.log).size();
  to_a->SetMode(TcpProxy::Mode::kBlackHole);
  to_b->SetMode(TcpProxy::Mode::kBlackHole);
  EXPECT_TRUE(Eventually("the server to end both processes' lock sessions", [&](std::string& s) {
    const int64_t n = LockSessions();
    s = std::to_string(n) + " left";
    return n == 0;
  }));
  EXPECT_TRUE(Eventually("the processes to stop the users they ran", [&](std::string& s) {
    const std::string said = Slurp(hubs.log).substr(log_at);
    int stopped = 0;
    for (size_t at = said.find("engine owners: stopped "); at != std::string::npos;
         at = said.find("engine owners: stopped ", at + 1)) {
      stopped += std::atoi(said.c_str() + at + std::string("engine owners: stopped ").size());
    }
    s = std::to_string(stopped) + " stopped";
    return stopped == 4;
  })) << testing::ReadFileTail(hubs.log);
  // Both stopped everything they ran: every user run after the return was
  // taken since, and the take lines account for each of them, those taken
  // on a device's request too (a line of a take made before the cut may
  // come late, and count once more).
  const size_t stops_at = Slurp(hubs.log).size();
  to_a->SetMode(TcpProxy::Mode::kPass);
  to_b->SetMode(TcpProxy::Mode::kPass);
  EXPECT_TRUE(Eventually("every user served within a minute of the return",
                         [&](std::string& s) { return AllServed(s); }, 60s))
      << Slurp(hubs.log);
  EXPECT_TRUE(Eventually("the processes to say that they took the four users again", [&](std::string& s) {
    const Takes t = TakesIn(Slurp(hubs.log), stops_at);
    s = t.text;
    return t.took - t.handed_over >= 4;
  })) << Slurp(hubs.log).substr(log_at);
  const Takes again = TakesIn(Slurp(hubs.log), stops_at);
  EXPECT_EQ(again.parts, again.took) << again.text;
  EXPECT_EQ(a->Stop(), 0);
  EXPECT_EQ(b->Stop(), 0);
}

// What a test sets (the lease, the stand-ins for Google's servers) is read
// by the tests' copy of the program alone: the shipped program holds none
// of the settings' names.
TEST(TestSettingsTest, OnlyTheTestsCopyOfTheProgramReadsThem) {
  struct Program {
    const char* path;
    bool reads;
  } programs[] = {{KESTIVA_SYNC_BINARY, false}, {KESTIVA_SYNC_TESTBUILD_BINARY, true}};
  for (const Program& p : programs) {
    SCOPED_TRACE(p.path);
    std::ifstream f(p.path, std::ios::binary);
    ASSERT_TRUE(f) << "cannot read the program";
    const std::string bytes{std::istreambuf_iterator<char>(f), {}};
    for (const char* text : {"KESTIVA_SYNC_TEST_OWNER_LEASE", "lapses %s after its last renewal",
                             "KESTIVA_SYNC_TEST_GMAIL_API", "KESTIVA_SYNC_TEST_GOOGLE_TOKEN_URL"}) {
      EXPECT_EQ(bytes.find(text) != std::string::npos, p.reads) << text;
    }
  }
}

}  // namespace
}  // namespace kestiva::server::hubgroup
