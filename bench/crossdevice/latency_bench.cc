// How soon a change made on one desktop shows on another, with the three
// programs the README describes on loopback: the relay (`kestiva-relay`,
// serving TLS with a certificate of a CA this benchmark makes), the hub
// (`kestiva-sync`, registered at the relay) and two desktop programs, each
// with its own HOME and session bus, driven through their automation doors.
//
//   a change on A visible on B          median of 20 <= 2 s, slowest <= 5 s
//   500 changes made on A while the     visible on B <= 5 s after the hub
//   hub was killed (SIGKILL)            answers again
//
// A change is a label on a calendar day (the page's own call); B has it
// when its database holds it. The hub "answers again" when it listens once
// more and (through the relay) its tunnel there is up again. Usage: crossdevice_latency_bench [--direct]
// (--direct: the desktops reach the hub at its own address, not through
// the relay). The figures and the machine's load are printed; the exit
// status says only whether the run could be made.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/program_env.h"
#include "desktop/internal/shell/automation.h"
#include "desktop/internal/shell/window_harness.h"
#include "testing/process.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

constexpr int kSingles = 20;
constexpr int kBurst = 500;

std::string ReadFile(const std::string& path) { return e2e::ReadWholeFile(path); }

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string LoadAverage() {
  std::string text = ReadFile("/proc/loadavg");
  return std::string(TrimSpace(text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1))));
}

// Waits (real time, up to `limit`, looking every `step`) until cond holds.
bool Within(Steady::duration limit, const std::function<bool()>& cond, milliseconds step = milliseconds(5)) {
  const auto until = Steady::now() + limit;
  while (Steady::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

// The day of change i: 2031-01-01 onwards, one day each.
std::string Day(int i) {
  const std::chrono::sys_days first = std::chrono::year_month_day{std::chrono::year(2031), std::chrono::January,
                                                                  std::chrono::day(1)};
  const std::chrono::year_month_day d{first + std::chrono::days(i)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                 static_cast<unsigned>(d.day()));
  return text;
}

struct Desk {
  std::string name, root, data, db, door, log;
  std::unique_ptr<testing::Process> bus;
  e2e::RunningProgram program;

  std::string One(const std::string& sql) const { return e2e::QueryOne(db, sql); }
  Result<Json> Call(const std::string& method, const Json& args, milliseconds timeout = seconds(60)) {
    return program.client->Run(
        "return await kestiva.callByName(" + Json("services." + method).dump() + ", " + args.dump() + ");", timeout);
  }
  std::string Logs() const { return e2e::ProgramLogs(log, data); }
  // Where the program's sync stands, for a run that fails.
  std::string State() const {
    std::string out;
    for (const char* q : {"SELECT 'switch=' || value FROM user_settings WHERE scope = 'global' AND key = 'crossdevice_sync.enabled'",
                          "SELECT 'hub=' || value FROM app_settings WHERE key = 'crossdevice.server_url'",
                          "SELECT 'cursor=' || value FROM app_settings WHERE key = 'crossdevice.cursor'",
                          "SELECT 'last_sync=' || value FROM app_settings WHERE key = 'crossdevice.last_sync'",
                          "SELECT 'outbox=' || COUNT(*) FROM metasync_outbox",
                          "SELECT 'parked=' || COUNT(*) FROM pending_retry",
                          "SELECT 'held=' || COUNT(*) FROM pending_config",
                          "SELECT 'labels=' || COUNT(*) FROM calendar_day_labels"}) {
      out += One(q) + " ";
    }
    return out;
  }
  // What the program logged of its sync server, for a run that fails.
  std::string SyncLog() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data + "/logs", ec)) {
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find("crossdevice") != std::string::npos || line.find("sync server") != std::string::npos) {
          out += line + "\n";
        }
      }
    }
    return out.size() > 8000 ? out.substr(out.size() - 8000) : out;
  }
};

class World {
 public:
  explicit World(bool direct) : direct_(direct) {}
  ~World() {
    for (Desk* d : {&a_, &b_}) {
      e2e::StopProgram(d->program);
      d->bus.reset();
    }
    hub_.reset();
    relay_.reset();
    shell::StopPrivateXServer();
  }

  Error Start() {
    auto cert = testing::MakeTestCert(dir_.path() + "/tls", {"relay.localhost", "*.relay.localhost", "hub.localhost"});
    if (!cert) return cert.error();
    cert_ = *cert;
    if (Error e = StartRelay()) return e;
    if (Error e = StartHub()) return e;
    if (!shell::StartPrivateXServer()) return Error::New("could not start Xvfb");
    for (Desk* d : {&a_, &b_}) {
      if (Error e = StartDesk(*d, d == &a_ ? "desktop-a" : "desktop-b")) return e;
      if (Error e = Connect(*d)) return e;
    }
    return {};
  }

  // SIGKILL, as a crash or a power cut ends it.
  void KillHub() {
    if (hub_) ::kill(hub_->pid(), SIGKILL);
    if (hub_) hub_->Stop(seconds(5));
    hub_.reset();
  }
  Error StartHub() {
    std::filesystem::create_directories(HubDir());
    ::unlink((HubDir() + "/endpoint").c_str());
    ::unlink((HubDir() + "/tunnel-status.json").c_str());
    ::setenv("KESTIVA_SYNC_DATA_DIR", HubDir().c_str(), 1);
    ::setenv("KESTIVA_LOCAL_AUTH", "1", 1);
    ::setenv("KESTIVA_HUB_SELF_REGISTER", "1", 1);
    ::setenv("KESTIVA_RELAY_URL", relay_url_.c_str(), 1);
    ::setenv("KESTIVA_RELAY_CA_FILE", cert_.ca_file.c_str(), 1);
    // The same port after a restart, as a hub on a machine keeps its own.
    ::setenv("KESTIVA_SYNC_ADDR", hub_addr_.empty() ? "127.0.0.1:0" : hub_addr_.c_str(), 1);
    ::setenv("KESTIVA_TELEGRAM_API", "http://127.0.0.1:9", 1);
    auto hub = testing::Process::Start({KESTIVA_SYNC_PROGRAM}, testing::ProcessIO{false, false, HubLog()});
    for (const char* v : {"KESTIVA_SYNC_DATA_DIR", "KESTIVA_LOCAL_AUTH", "KESTIVA_HUB_SELF_REGISTER",
                          "KESTIVA_RELAY_CA_FILE", "KESTIVA_SYNC_ADDR", "KESTIVA_TELEGRAM_API", "KESTIVA_RELAY_URL"}) {
      ::unsetenv(v);
    }
    if (!hub) return hub.error();
    hub_ = std::move(*hub);
    return {};
  }
  // The hub serves again: it listens (its address is written) and, for
  // desktops that reach it through the relay, its tunnel there is up.
  bool HubAnswers() const {
    if (ReadFile(HubDir() + "/endpoint").empty()) return false;
    return direct_ || ReadFile(HubDir() + "/tunnel-status.json").find("\"connected\":true") != std::string::npos;
  }
  bool HubRegistered() const {
    return ReadFile(HubDir() + "/tunnel-status.json").find("\"connected\":true") != std::string::npos;
  }

  Desk& a() { return a_; }
  Desk& b() { return b_; }
  std::string HubLog() const { return dir_.path() + "/hub.log"; }

 private:
  std::string HubDir() const { return dir_.path() + "/hub"; }

  Error StartRelay() {
    const std::string log = dir_.path() + "/relay.log";
    // Every client here comes from 127.0.0.1, which the relay's per-source
    // limits would take for one busy user.
    auto relay = testing::Process::Start(
        {KESTIVA_RELAY_PROGRAM, "serve", "--host", "relay.localhost", "--listen", "127.0.0.1:0", "--cert",
         cert_.cert_file, "--key", cert_.key_file, "--data-dir", dir_.path() + "/relay", "--rate-limits",
         "1000,1000,1000000,1000"},
        testing::ProcessIO{false, false, log});
    if (!relay) return relay.error();
    relay_ = std::move(*relay);
    int port = 0;
    if (!Within(seconds(30), [&] {
          const std::string text = ReadFile(log);
          const size_t at = text.find(" on port ");
          if (at != std::string::npos) port = std::atoi(text.c_str() + at + 9);
          return port != 0;
        })) {
      return Error::New("the relay did not start: " + ReadFile(log));
    }
    relay_url_ = "https://relay.localhost:" + std::to_string(port);
    return {};
  }

  Result<std::string> ConnectLink() {
    if (!Within(seconds(90), [&] { return HubAnswers() && HubRegistered(); }, milliseconds(50))) {
      return Fail(Error::New("the hub never reached the relay: " + testing::ReadFileTail(HubLog(), 4000)));
    }
    hub_addr_ = std::string(TrimSpace(ReadFile(HubDir() + "/endpoint")));
    ::setenv("KESTIVA_SYNC_DATA_DIR", HubDir().c_str(), 1);
    auto out = testing::RunCommand({KESTIVA_SYNC_PROGRAM, "connect-link"}, "", seconds(30));
    ::unsetenv("KESTIVA_SYNC_DATA_DIR");
    if (!out) return Fail(out.error());
    if (out->exit_code != 0) return Fail(Error::New("connect-link: " + out->err));
    std::string link(TrimSpace(out->out));
    if (direct_) {
      // The hub's own address, under a name that is no loopback address
      // (so the desktop seals its traffic as it would to another machine).
      const size_t hash = link.find('#');
      const std::string port = hub_addr_.substr(hub_addr_.rfind(':') + 1);
      link = "http://hub.localhost:" + port + link.substr(hash);
    }
    return link;
  }

  Error StartDesk(Desk& d, const std::string& name) {
    d.name = name;
    d.root = dir_.path() + "/" + name;
    d.door = e2e::PrepareProgramEnv(d.root);
    d.data = d.root + "/kestiva";
    d.db = d.data + "/kestiva.db";
    d.log = d.root + "/program.err";
    auto bus = e2e::StartPrivateSessionBus(d.root);
    if (!bus) return bus.error();
    d.bus = std::move(*bus);
    e2e::UseTestServers(d.root, {cert_.ca_file}, d.data);
    ::setenv("KESTIVA_RELAY_URL", relay_url_.c_str(), 1);
    auto p = e2e::StartProgram(KESTIVA_PROGRAM, d.door, d.log);
    ::unsetenv("KESTIVA_RELAY_URL");
    if (!p) return Wrap(name, p.error());
    d.program = std::move(*p);
    return {};
  }

  // The desktop connects with a link of its own, as Settings › Cross Device
  // Sync › Connect does, and syncs.
  Error Connect(Desk& d) {
    auto link = ConnectLink();
    if (!link) return link.error();
    // The page is up once its bridge to the back end is.
    if (!Within(seconds(90),
                [&] {
                  auto up = d.program.client->Run(
                      "return typeof kestiva !== 'undefined' && typeof kestiva.callByName === 'function';", seconds(5));
                  return up && *up == true;
                },
                milliseconds(200))) {
      return Error::New(d.name + ": the page never answered\n" + d.Logs());
    }
    auto got = d.Call("CrossDeviceSyncService.EnableCrossDeviceRemote", Json::array({*link}), seconds(200));
    if (!got) return Error::New(d.name + ": connect: " + got.error().Message() + "\n" + d.Logs());
    auto on = d.Call("CrossDeviceSyncService.SetEnabled", Json::array({true}));
    if (!on) return Error::New(d.name + ": turn sync on: " + on.error().Message());
    return {};
  }

  bool direct_ = false;
  testing::TempDir dir_{"kestiva-latency-bench"};
  testing::TestCert cert_;
  std::string relay_url_, hub_addr_;
  std::unique_ptr<testing::Process> relay_, hub_;
  Desk a_, b_;
};

std::string Label(int i) { return "bench label " + std::to_string(i); }

// B holds the label of day i.
bool OnB(Desk& b, int i) {
  return b.One("SELECT label FROM calendar_day_labels WHERE day = '" + Day(i) + "'") == Label(i);
}

int Run(bool direct) {
  std::printf("crossdevice latency: %s, load %s\n", direct ? "desktops to the hub directly" : "through the relay",
              LoadAverage().c_str());
  World w(direct);
  if (Error e = w.Start()) {
    std::fprintf(stderr, "latency bench: %s\n", e.Message().c_str());
    return 1;
  }
  Desk& a = w.a();
  Desk& b = w.b();
  // The first change waits for what the desktops still settle between them
  // (B's copy of the group's data key, the first cycles).
  int next = 0;
  {
    const int i = next++;
    if (!a.Call("CalendarService.SetDayLabel", Json::array({Day(i), Label(i)}))) return 1;
    if (!Within(seconds(180), [&] { return OnB(b, i); }, milliseconds(50))) {
      std::fprintf(stderr, "latency bench: the first change never reached B\nA: %s\n%s\nB: %s\n%s\nhub:\n%s\n",
                   a.State().c_str(), a.SyncLog().c_str(), b.State().c_str(), b.SyncLog().c_str(),
                   testing::ReadFileTail(w.HubLog(), 6000).c_str());
      return 1;
    }
  }

  std::vector<double> ms;
  for (int k = 0; k < kSingles; ++k) {
    const int i = next++;
    const auto t0 = Steady::now();
    if (!a.Call("CalendarService.SetDayLabel", Json::array({Day(i), Label(i)}))) return 1;
    if (!Within(seconds(60), [&] { return OnB(b, i); })) {
      std::printf("  change %d: not on B after 60 s\n", k);
      ms.push_back(60000);
      continue;
    }
    ms.push_back(Ms(Steady::now() - t0));
    std::this_thread::sleep_for(milliseconds(200));
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const double median = (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::printf("  one change A -> B (%d): median %.0f ms, slowest %.0f ms, fastest %.0f ms  (goal: median <= 2000, "
              "slowest <= 5000)\n",
              kSingles, median, sorted.back(), sorted.front());

  // The hub dies; A goes on changing; the hub comes back.
  w.KillHub();
  const int first = next;
  std::string calls = "for (let i = 0; i < " + std::to_string(kBurst) + "; i++) { const d = new Date(Date.UTC(2031, 0, 1 + " +
                      std::to_string(first) +
                      " + i)).toISOString().slice(0, 10); await kestiva.callByName('services.CalendarService.SetDayLabel', "
                      "[d, 'bench label ' + (" +
                      std::to_string(first) + " + i)]); } return true;";
  const auto made0 = Steady::now();
  auto made = a.program.client->Run(calls, seconds(300));
  if (!made) {
    std::fprintf(stderr, "latency bench: the burst on A: %s\n", made.error().Message().c_str());
    return 1;
  }
  next += kBurst;
  std::printf("  %d changes made on A while the hub was down, in %.1f s\n", kBurst, Ms(Steady::now() - made0) / 1000);
  if (Error e = w.StartHub()) {
    std::fprintf(stderr, "latency bench: restart the hub: %s\n", e.Message().c_str());
    return 1;
  }
  if (!Within(seconds(90), [&] { return w.HubAnswers(); }, milliseconds(2))) {
    std::fprintf(stderr, "latency bench: the hub never came back\n%s\n", testing::ReadFileTail(w.HubLog(), 4000).c_str());
    return 1;
  }
  const auto back = Steady::now();
  const std::string last = Day(next - 1);
  auto all_on_b = [&] {
    return b.One("SELECT COUNT(*) FROM calendar_day_labels WHERE day >= '" + Day(first) + "' AND day <= '" + last +
                 "' AND label LIKE 'bench label %'") == std::to_string(kBurst);
  };
  if (!Within(seconds(180), all_on_b, milliseconds(10))) {
    std::printf("  %d changes after the hub answered again: only %s on B after 180 s\n", kBurst,
                b.One("SELECT COUNT(*) FROM calendar_day_labels WHERE day >= '" + Day(first) + "'").c_str());
  } else {
    std::printf("  %d changes made while the hub was down, on B %.0f ms after it answered again  (goal: <= 5000)\n",
                kBurst, Ms(Steady::now() - back));
  }
  std::printf("  load at the end %s\n", LoadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool direct = false;
  for (int i = 1; i < argc; ++i) direct = direct || std::string(argv[i]) == "--direct";
  return kestiva::Run(direct);
}
