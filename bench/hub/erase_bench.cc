// An account's erase on the hosted hub: the real kestiva-sync on a durable
// throwaway PostgreSQL cluster, one user with ERASE_BENCH_RECORDS (100,000)
// sync records pushed by its device in sealed batches of 200, as devices
// push them (payloads of 200 B-4 KiB in a few namespaces, most under
// 1 KiB), and ERASE_BENCH_BODIES (2,000) kept message bodies. The device
// then erases the account (sealed DELETE /account). Printed: the time to
// the answer and its words, the time until no row of the user is left
// (the answer's own batches, then the hubs' sweep for whatever the answer
// left), each delete batch the database ran (from its statement log), the
// slowest one against the bound on a statement's answer, and what the hub
// logged of statements given up on or cancelled.
//
// On a slow disk: with ERASE_BENCH_BLKIO (a blkio cgroup folder of cgroup
// v1) and ERASE_BENCH_DEVICE ("major:minor" of the disk TMPDIR is on), the
// bench joins that cgroup before it starts PostgreSQL and the hub, so both
// are in it, and throttles the device's reads and writes there to
// ERASE_BENCH_BPS bytes a second (default 2 MiB/s) once the seeding is
// done, after a checkpoint and with the cluster's files dropped from the
// page cache, so that the erase reads and writes at the disk's pace. See
// erase_throttled.sh, which makes such a disk on a loop device.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/hub/harness.h"
#include "core/base/json.h"
#include "core/metasync/metasync.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using namespace benchhub;
using Clock = std::chrono::steady_clock;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One statement through psql, its rows as unaligned text.
std::string SQL(const std::string& conninfo, const std::string& sql) {
  auto out = testing::RunCommand({"/usr/bin/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", conninfo, "-c", sql},
                                 "", std::chrono::minutes(30));
  if (!out) Die("psql: " + out.error().Message());
  if (out->exit_code != 0) Die("psql: " + out->err.substr(0, 500));
  std::string s = out->out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void WriteCgroup(const std::string& file, const std::string& value) {
  std::ofstream f(file);
  f << value << "\n";
  f.flush();
  if (!f) Die("cannot write \"" + value + "\" to " + file);
}

// The device's realistic mix: flags and small state most often, message
// metadata next, now and then a draft or a contact of a few KiB.
size_t PayloadSize(int i) {
  const unsigned h = static_cast<unsigned>(i) * 2654435761u;
  const unsigned pick = h % 100;
  if (pick < 55) return 200 + h % 400;
  if (pick < 90) return 600 + h % 900;
  return 1500 + h % 2600;
}

std::string Payload(int i) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string p = "ks2:";
  unsigned x = static_cast<unsigned>(i) * 747796405u + 2891336453u;
  const size_t n = PayloadSize(i);
  while (p.size() < n) {
    x = x * 1664525u + 1013904223u;
    p.push_back(kB64[(x >> 24) & 63]);
  }
  return p;
}

std::string Batch(int from, int n, const std::string& device) {
  static const char* kNs[] = {"flags", "messages", "threads", "labels", "contacts", "invitations", "drafts"};
  OrderedJson j;
  j["records"] = OrderedJson::array();
  for (int i = from; i < from + n; ++i) {
    OrderedJson r;
    r["ns"] = kNs[(static_cast<unsigned>(i) * 2654435761u >> 8) % 7];
    r["k"] = "someone@example.com/INBOX/" + std::to_string(100000 + i) + "-" + std::to_string(i % 97);
    r["p"] = Payload(i);
    r["h"] = std::to_string(metasync::NowMillis()) + "-" + std::to_string(i % 1000) + "-" + device;
    r["d"] = false;
    r["o"] = device;
    j["records"].push_back(std::move(r));
  }
  return DumpJSON(j);
}

// Every file of the cluster written out and dropped from the page cache,
// so that what the erase reads comes from the disk.
void DropFromCache(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

struct Statement {
  double ms;     // the statement's own time, as the server logged it
  double round;  // from the end of the session's statement before: its commit and this statement
  std::string table;
};

// The delete batches in the server's log from byte `from` on, and how many
// statements were cancelled there. A batch's commit comes after its logged
// time, so each one's round is measured up to the end of the next
// statement of its session, which bounds what the hub waited for.
std::vector<Statement> Batches(const std::string& log, size_t from, int* cancelled) {
  std::string text = ReadFile(log);
  text = from < text.size() ? text.substr(from) : "";
  std::vector<Statement> out;
  std::map<std::string, double> last;  // each session's last logged statement's end, seconds of the day
  static const std::regex kLine(R"(^\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d\.\d+) \S+ \[(\d+)\] LOG:  duration: ([0-9.]+) ms  (.*)$)");
  static const std::regex kDelete(R"(^(?:execute [^:]*|statement): DELETE FROM (sync_records|body_cache) WHERE ctid)");
  *cancelled = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("canceling statement") != std::string::npos) ++*cancelled;
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    const double at = std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
    const std::string pid = m[4], rest = m[6];
    std::smatch d;
    if (std::regex_search(rest, d, kDelete)) {
      auto before = last.find(pid);
      const double ms = std::stod(m[5]);
      out.push_back({ms, before == last.end() ? ms : (at - before->second) * 1000, d[1]});
    }
    last[pid] = at;
  }
  return out;
}

void Run() {
  const int records = EnvInt("ERASE_BENCH_RECORDS", 100000);
  const int bodies = EnvInt("ERASE_BENCH_BODIES", 2000);
  const std::string blkio = Env("ERASE_BENCH_BLKIO"), device = Env("ERASE_BENCH_DEVICE");
  const long long bps = EnvInt("ERASE_BENCH_BPS", 2 * 1024 * 1024);
  const bool throttled = !blkio.empty() && !device.empty();
  if (throttled) {
    WriteCgroup(blkio + "/blkio.throttle.write_bps_device", device + " 0");
    WriteCgroup(blkio + "/blkio.throttle.read_bps_device", device + " 0");
    WriteCgroup(blkio + "/cgroup.procs", std::to_string(::getpid()));
  }
  ::setenv("KESTIVA_PG_TEST_DURABLE", "1", 0);
  auto database = testing::PostgresDatabase::Create();
  if (!database) Die("no PostgreSQL here: " + database.error().Message());
  const std::string conninfo = (*database)->conninfo();
  const std::string server_log = testing::PostgresDatabase::SocketDir() + "/server.log";

  testing::TempDir root("hub-bench-erase");
  Hub hub(root.path() + "/data", conninfo, "0-" + std::to_string(std::max(0L, sysconf(_SC_NPROCESSORS_ONLN) - 1)));
  net::Client plain = Plain();
  const std::string token = PairDevice(hub, plain, "erase-dev");
  // Another user of the hub, whose engine the hub holds all along: a hold
  // that lapses behind the erase drops and retakes it.
  PairDevice(hub, plain, "bystander-dev");
  auto sealed = hub.Sealed();

  const auto seed_start = Clock::now();
  constexpr int kPush = 200;
  for (int from = 0; from < records; from += kPush) {
    const int n = std::min(kPush, records - from);
    auto resp = Call(*sealed, "POST", hub.url() + "/sync/changes", token, Batch(from, n, "erase-dev"));
    if (!resp || resp->status != 200) Die("push failed: " + (resp ? resp->body : resp.error().Message()));
  }
  const std::string uid = SQL(conninfo, "SELECT user_id FROM sync_records LIMIT 1");
  if (bodies > 0) {
    SQL(conninfo, "INSERT INTO body_cache (user_id, account_email, message_id, body_plain, body_html, updated_at) "
                  "SELECT '" + uid + "', 'someone@example.com', '<' || g || '.bench@example.com>', "
                  "(SELECT string_agg(md5(g::text || ':' || i::text), ' ') FROM generate_series(1, 60) i), "
                  "(SELECT string_agg('<p>' || md5(i::text || ':' || g::text) || '</p>', '') FROM generate_series(1, 90) i), "
                  "0 FROM generate_series(1, " + std::to_string(bodies) + ") g");
  }
  const double seed_secs = Secs(Clock::now() - seed_start);
  const std::string sizes = SQL(conninfo,
      "SELECT count(*) || ' records, ' || pg_size_pretty(sum(pg_column_size(payload))) || ' of payloads; table ' || "
      "pg_size_pretty(pg_total_relation_size('sync_records')) || ', bodies ' || "
      "(SELECT count(*) FROM body_cache) || ' in ' || pg_size_pretty(pg_total_relation_size('body_cache')) "
      "FROM sync_records");
  std::printf("seeded in %.1f s: %s\n", seed_secs, sizes.c_str());

  SQL(conninfo, "CHECKPOINT");
  DropFromCache(testing::PostgresDatabase::SocketDir());
  if (throttled) {
    WriteCgroup(blkio + "/blkio.throttle.write_bps_device", device + " " + std::to_string(bps));
    WriteCgroup(blkio + "/blkio.throttle.read_bps_device", device + " " + std::to_string(bps));
    std::printf("disk %s throttled to %.2f MB/s reads and writes\n", device.c_str(), static_cast<double>(bps) / 1e6);
  }
  // Each statement's time, from the server's own log.
  SQL(conninfo, "ALTER SYSTEM SET log_min_duration_statement = 0");
  SQL(conninfo, "SELECT pg_reload_conf()");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t log_from = ReadFile(server_log).size();
  const size_t hub_log_from = ReadFile(root.path() + "/hub.log").size();

  // The renewals of the hub's hold on its users, watched from the server:
  // the longest one under way, and what it waited on.
  std::atomic<bool> watching{true};
  double longest_renewal_ms = 0;
  std::map<std::string, int> renewal_waits;
  std::thread watcher([&] {
    while (watching) {
      const std::string seen = SQL(conninfo,
          "SELECT COALESCE(MAX((EXTRACT(EPOCH FROM clock_timestamp() - query_start) * 1000)::bigint), 0) || ' ' || "
          "COALESCE(string_agg(COALESCE(wait_event_type || ':' || wait_event, 'cpu'), ','), '') FROM "
          "pg_stat_activity WHERE state = 'active' AND (query LIKE 'SELECT set_config(''application_name'', "
          "''kestiva-lease%' OR query LIKE 'UPDATE engine_leases%')");
      const size_t sp = seen.find(' ');
      longest_renewal_ms = std::max(longest_renewal_ms, std::stod(seen.substr(0, sp)));
      if (sp != std::string::npos && sp + 1 < seen.size()) ++renewal_waits[seen.substr(sp + 1)];
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });

  const auto start = Clock::now();
  auto answer = Call(*sealed, "DELETE", hub.url() + "/account", token);
  const double answer_secs = Secs(Clock::now() - start);
  std::string words = answer ? std::to_string(answer->status) + " " + answer->body.substr(0, 300)
                             : "no answer: " + answer.error().Message();
  while (!words.empty() && words.back() == '\n') words.pop_back();
  std::printf("DELETE /account answered in %.1f s: %s\n", answer_secs, words.c_str());

  // Whatever the answer left, the hubs' sweep finishes (at most a minute apart).
  const auto deadline = start + std::chrono::minutes(EnvInt("ERASE_BENCH_MINUTES", 30));
  std::string left;
  double gone_secs = -1;
  while (Clock::now() < deadline) {
    left = SQL(conninfo, "SELECT (SELECT count(*) FROM sync_records WHERE user_id = '" + uid +
                             "') + (SELECT count(*) FROM body_cache WHERE user_id = '" + uid + "')");
    if (left == "0") {
      gone_secs = Secs(Clock::now() - start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  watching = false;
  watcher.join();
  if (throttled) {
    WriteCgroup(blkio + "/blkio.throttle.write_bps_device", device + " 0");
    WriteCgroup(blkio + "/blkio.throttle.read_bps_device", device + " 0");
  }
  const std::string erased = SQL(conninfo, "SELECT count(*) || ' erasure(s), ' || coalesce(sum(finished), 0) || "
                                           "' finished' FROM erased_users WHERE user_id = '" + uid + "'");
  if (gone_secs >= 0) {
    std::printf("no row of the user left after %.1f s (%s)\n", gone_secs, erased.c_str());
  } else {
    std::printf("NOT FINISHED: %s rows of the user left after %d min (%s)\n", left.c_str(),
                EnvInt("ERASE_BENCH_MINUTES", 30), erased.c_str());
  }

  int cancelled = 0;
  const std::vector<Statement> batches = Batches(server_log, log_from, &cancelled);
  double slowest = 0, slowest_round = 0, total = 0;
  std::string slowest_table;
  int per_table[2] = {0, 0};
  for (const Statement& b : batches) {
    total += b.ms;
    ++per_table[b.table == "body_cache" ? 1 : 0];
    if (b.ms > slowest) slowest = b.ms, slowest_table = b.table;
    slowest_round = std::max(slowest_round, b.round);
  }
  std::printf("delete batches: %zu finished (%d of sync_records, %d of body_cache), %.1f s of statements in all, "
              "slowest statement %.2f s (%s), slowest with its commit at most %.2f s (the bound on an answer is "
              "20 s); statements cancelled: %d\n",
              batches.size(), per_table[0], per_table[1], total / 1000, slowest / 1000, slowest_table.c_str(),
              slowest_round / 1000, cancelled);
  std::string times;
  for (const Statement& b : batches) {
    times += (times.empty() ? "" : " ") + std::to_string(static_cast<int>(b.ms + 0.5)) + "/" +
             std::to_string(static_cast<int>(b.round + 0.5));
  }
  std::printf("  batch times (ms, statement/with commit): %s\n", times.c_str());

  std::string hub_log = ReadFile(root.path() + "/hub.log");
  hub_log = hub_log_from < hub_log.size() ? hub_log.substr(hub_log_from) : "";
  int drops = 0, retakes = 0;
  for (size_t at = 0; (at = hub_log.find("user(s) here", at)) != std::string::npos; ++at) {
    if (hub_log.rfind("stopping", at) != std::string::npos && hub_log.rfind("stopping", at) > hub_log.rfind('\n', at)) {
      ++drops;
    }
  }
  for (size_t at = 0; (at = hub_log.find("this process took", at)) != std::string::npos; ++at) ++retakes;
  std::string waits;
  for (const auto& [w, n] : renewal_waits) waits += (waits.empty() ? "" : ", ") + w + " x" + std::to_string(n);
  std::printf("hold on the users: dropped %d time(s), users taken %d time(s) during the erase; longest lease renewal "
              "under way %.1f s (waits seen: %s)\n",
              drops, retakes, longest_renewal_ms / 1000, waits.empty() ? "none" : waits.c_str());
  int shown = 0;
  std::istringstream lines(hub_log);
  for (std::string line; std::getline(lines, line);) {
    for (const char* word : {"has not answered", "cancel", "not deleted yet", "busy", "unreachable", "erased",
                             "engine owners", "hold on its users"}) {
      if (line.find(word) != std::string::npos) {
        if (shown++ < 20) std::printf("  hub: %s\n", line.substr(0, 300).c_str());
        break;
      }
    }
  }
  SQL(conninfo, "ALTER SYSTEM RESET log_min_duration_statement");
  SQL(conninfo, "SELECT pg_reload_conf()");
}

}  // namespace
}  // namespace kestiva

int main() {
  kestiva::Run();
  return 0;
}
