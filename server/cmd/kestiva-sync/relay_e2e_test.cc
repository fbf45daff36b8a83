// The real kestiva-sync behind the fake relay over https: devices pair with
// the links connect-link prints and exchange sealed records through the
// relay; a hub killed mid-push keeps every acknowledged record, its identity
// and its keys; a rotated identity is adopted by a paired device; the relay
// going away and coming back is a counted reconnect; SIGTERM drains.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/sqlite/sqlite.h"
#include <set>
#include "core/e2e/config.h"
#include "core/e2e/transport.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "core/keys/keys.h"
#include "core/metasync/metasync.h"
#include "core/net/round_tripper.h"
#include "testing/fake_gmail/fake_gmail.h"
#include "testing/fake_oauth/fake_oauth.h"
#include "testing/process.h"
#include "testing/relay/fake_relay.h"
#include "testing/scoped_env.h"
#include "testing/tempdir.h"
#include "testing/tls.h"
#include "testing/wait.h"

namespace kestiva::server {
namespace {

// Reads the whole file. A file that cannot be opened gives an empty string, so callers may poll a
// file the hub has not written yet.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A pin store that takes a hand-over to a rotated key.
class RotatingPins : public e2e::PinStore {
 public:
  explicit RotatingPins(std::string pin) : pin_(std::move(pin)) {}
  // The store holds one pin and ignores the hub id it is asked for, so each device needs a store
  // of its own.
  Result<std::string> Pin(const std::string&) override {
    std::lock_guard lock(mu_);
    return pin_;
  }
  // Takes the key as handed over and counts the hand-over. The tests read the count to tell a
  // plain restart, where it stays 0, from one rotation, where it is 1.
  Error UpdatePin(const std::string&, const std::string& key) override {
    std::lock_guard lock(mu_);
    pin_ = key;
    updates++;
    return {};
  }
  std::string pin() {
    std::lock_guard lock(mu_);
    return pin_;
  }
  // Atomic because the tests read it without taking mu_.
  std::atomic<int> updates{0};

 private:
  std::mutex mu_;  // guards pin_
  std::string pin_;
};

// The three parts of a pairing link. The pin is held decoded, and all three are empty when the
// text did not hold a link.
struct Link {
  std::string hub_url, code, pin;
};

// Splits the printed link at its two markers. Surrounding whitespace, such as the newline a
// command prints, is trimmed first because it would otherwise end up in the pin's base64.
Link ParseLink(const std::string& text) {
  Link l;
  std::string t(TrimSpace(text));
  size_t hash = t.find("#code="), amp = t.find("&pk=");
  if (hash == std::string::npos || amp == std::string::npos) return l;
  l.hub_url = t.substr(0, hash);
  l.code = t.substr(hash + 6, amp - hash - 6);
  auto pin = keys::DecodeBase64URL(t.substr(amp + 4));
  // A pin that does not decode stays empty while the address and the code are kept.
  if (pin) l.pin = *pin;
  return l;
}

// One hub process on a data directory that outlives it. Start after Kill or Stop runs a new
// process on the same files, which is how the tests see what a restart keeps.
class Hub {
 public:
  // `program`: the shipped one, or the tests' copy where a test sets what
  // only that copy reads (test_settings.h).
  Hub(std::string dir, std::string log, std::string program = KESTIVA_SYNC_BINARY)
      : dir_(std::move(dir)), log_(std::move(log)), program_(std::move(program)) {
    // The work sits in a void method because gtest's ASSERT macros return from the function they
    // are in and cannot be used in a constructor.
    Start();
  }
  // Starts the process and blocks until it has written its endpoint file. The file is removed
  // first, since one left by an earlier run would end the wait before the new process is
  // listening. The relay and address settings come from the environment the test has set up.
  void Start() {
    ::unlink((dir_ + "/endpoint").c_str());
    ::setenv("KESTIVA_SYNC_DATA_DIR", dir_.c_str(), 1);
    auto p = testing::Process::Start({program_}, testing::ProcessIO{false, false, log_});
    ASSERT_OK(p);
    proc_ = std::move(*p);
    ASSERT_OK(testing::WaitForFileText(*proc_, dir_ + "/endpoint", log_));
  }
  // SIGKILL cannot be caught, so the hub runs no shutdown code and the next Start finds just what
  // had been written by then. The Stop that follows waits for the process to be gone before its
  // directory is used again.
  void Kill() {
    ::kill(proc_->pid(), SIGKILL);
    proc_->Stop(std::chrono::seconds(5));
  }
  // Returns the raw wait status and not an exit code: callers take it apart with WIFEXITED and
  // WEXITSTATUS.
  int Stop() { return proc_->Stop(std::chrono::seconds(20)); }
  testing::Process& proc() { return *proc_; }
  // Read from the data directory at each call, so a call after a restart shows the identity now on
  // disk. The file must exist and parse, so call it once the hub has registered.
  std::string id() const { return (*ParseJSON(Slurp(dir_ + "/relay-hub.json")))["id"]; }
  // Runs a subcommand of the shipped program on the hub's own data directory, also while the hub
  // is running. A command that could not be run gives a default CommandOutput, so callers check
  // the exit code or the text.
  testing::CommandOutput Sub(std::vector<std::string> args) const {
    ::setenv("KESTIVA_SYNC_DATA_DIR", dir_.c_str(), 1);
    args.insert(args.begin(), KESTIVA_SYNC_BINARY);
    auto out = testing::RunCommand(args, "", std::chrono::seconds(30));
    return out ? *out : testing::CommandOutput{};
  }

 private:
  std::string dir_, log_, program_;
  std::unique_ptr<testing::Process> proc_;
};

// What a paired client holds. The pin store is shared with the transport, so a key the transport
// adopts shows up here and is still there when a test replaces the transport.
struct Device {
  std::string id, token, dek, hub_url, hub_id;
  std::shared_ptr<RotatingPins> pins;
  std::shared_ptr<e2e::Transport> transport;
  std::unique_ptr<metasync::HTTPClient> records;
};

// Builds a transport that seals requests to the given hub and checks its identity against the
// pins, over an https client that trusts the test's CA. Of the link it reads just the address, so
// a link without code and pin is enough for a device that is already paired.
std::shared_ptr<e2e::Transport> SealedTo(const Link& link, const std::string& hub_id, std::shared_ptr<RotatingPins> pins,
                                         const std::string& ca) {
  net::ClientOptions co;
  co.control = {};
  co.ca_file = ca;
  co.timeout = std::chrono::seconds(30);
  auto t = std::make_shared<e2e::Transport>();
  t->Base = std::make_shared<net::ClientRoundTripper>(net::Client(co));
  t->Endpoint = link.hub_url;
  t->HubID = hub_id;
  t->Pins = std::move(pins);
  return t;
}

// Pairs as a device would: the hub prints a link, its pin goes into the transport, the code is
// claimed through the relay, and the answer's token and data key set up the record client. It
// reports failures with EXPECT and still returns a Device, so callers check the token before going
// on.
Device Pair(const Hub& hub, const std::string& device_id, const std::string& ca) {
  Device d;
  d.id = device_id;
  auto out = hub.Sub({"connect-link"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  Link link = ParseLink(out.out);
  EXPECT_FALSE(link.code.empty()) << out.out;
  // The pin has to be in place before the claim, which is the first request sent over the sealed
  // transport.
  d.pins = std::make_shared<RotatingPins>(link.pin);
  d.hub_url = link.hub_url;
  d.hub_id = hub.id();
  d.transport = SealedTo(link, hub.id(), d.pins, ca);
  auto kp = keys::GenerateKeypair();
  OrderedJson claim;
  claim["code"] = link.code;
  claim["deviceId"] = device_id;
  claim["publicKey"] = keys::Hex(kp->pub);
  claim["deviceName"] = "Device " + device_id;
  net::Request req;
  req.method = "POST";
  req.url = link.hub_url + "/pair/claim";
  req.body = DumpJSON(claim);
  auto resp = d.transport->RoundTrip(Context::Background(), req);
  EXPECT_OK(resp);
  // Without an answer there is nothing to read. The device goes back with an empty token and no
  // record client.
  if (!resp) return d;
  EXPECT_EQ(resp->status, 200) << resp->body;
  auto j = ParseJSON(resp->body);
  d.token = (*j)["accessToken"];
  // A missing or undecodable key leaves dek empty. The first relay test catches that by asking for
  // 32 bytes.
  auto dek = encryption::Base64Decode((*j).value("dek", ""));
  d.dek = dek ? *dek : "";
  // The lambda below gets a copy of its own. A reference to the local Device could dangle once it
  // has been returned.
  const std::string token = d.token;
  d.records = std::make_unique<metasync::HTTPClient>(link.hub_url, [token] { return token; });
  // Sends the record traffic through the sealed transport, and so through its pin check, like the
  // claim before it.
  d.records->WithTransport(d.transport);
  return d;
}

metasync::SyncRecord Record(const Device& d, int i) {
  metasync::SyncRecord r{"sender_rules", "ann@example.com|" + std::to_string(i), "",
                         std::to_string(metasync::NowMillis()) + "-" + std::to_string(i) + "-" + d.id, false, d.id};
  // Sealed last, because SealPayload is handed the record itself and needs its other fields filled
  // in.
  r.Payload = *metasync::SealPayload(d.dek, r, "payload-" + std::to_string(i));
  return r;
}

// The relay holds the restarted hub's stream alone: one opened since
// `connects_before`, the old process's gone. Until the relay has noticed the
// old one end, a device's request could go down it and fail.
::testing::AssertionResult HoldsOnlyANewStream(testing::FakeRelay& relay, const std::string& id, int connects_before) {
  return testing::WaitUntil("the relay to hold the restarted hub's stream alone", std::chrono::seconds(30),
                            [&](std::string& seen) {
                              // With 1 connect before the kill and 2 after it, opened is 1. While
                              // the old stream lingers open is 2, and the wait goes on until it
                              // drops to 1.
                              const int opened = relay.stream_connects.load() - connects_before;
                              const size_t open = relay.OpenStreams(id);
                              seen = std::to_string(opened) + " streams opened since, " + std::to_string(open) + " open";
                              // Both conditions are needed: a single open stream may still be the
                              // old one, and a new one may be open beside it.
                              return opened >= 1 && open == 1;
                            });
}

class RelayHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both names are listed because a wildcard does not match the bare host name.
    auto cert = testing::MakeTestCert(root_.path() + "/tls", {"relay.localhost", "*.relay.localhost"});
    ASSERT_OK(cert);
    // One CA file serves both sides: the hub gets it through the environment, and the devices get
    // it through Pair.
    ca_ = cert->ca_file;
    testing::FakeRelayOptions o;
    o.tls_cert_file = cert->cert_file;
    o.tls_key_file = cert->key_file;
    auto relay = testing::FakeRelay::Start(o);
    ASSERT_OK(relay);
    relay_ = std::move(*relay);
    ::setenv("KESTIVA_RELAY_URL", relay_->url().c_str(), 1);
    ::setenv("KESTIVA_RELAY_CA_FILE", ca_.c_str(), 1);
    ::setenv("KESTIVA_HUB_SELF_REGISTER", "1", 1);
    ::setenv("KESTIVA_LOCAL_AUTH", "1", 1);
    ::setenv("KESTIVA_SYNC_ADDR", "127.0.0.1:0", 1);
    // The hub inherits this process's environment, so a key setting from the machine running the
    // tests would otherwise reach it.
    for (const char* v : {"KESTIVA_SYNC_KEY_FILE", "KESTIVA_SYNC_KEY", "KESTIVA_SYNC_SEALER"}) ::unsetenv(v);
    dir_ = root_.path() + "/data";
    log_ = root_.path() + "/hub.log";
  }
  void TearDown() override {
    // The environment belongs to the whole test process. Left in place, these would point a later
    // test's hub at a relay that is gone.
    for (const char* v : {"KESTIVA_RELAY_URL", "KESTIVA_RELAY_CA_FILE", "KESTIVA_HUB_SELF_REGISTER"}) ::unsetenv(v);
  }

  // Declared first and so destroyed last: the relay's certificate files stay on disk until the
  // relay itself is gone.
  testing::TempDir root_{"relay-hub"};
  std::string ca_, dir_, log_;
  // Held by pointer so that a test can take the relay away while its hub keeps running.
  std::unique_ptr<testing::FakeRelay> relay_;
};

TEST_F(RelayHubTest, DevicesPairThroughTheRelayAndSurviveAKillAndARotation) {
  Hub hub(dir_, log_);
  const std::string id = hub.id();
  // Pairing goes through the relay, so the hub's tunnel has to be up first.
  ASSERT_TRUE(relay_->WaitConnected(id)) << testing::ReadFileTail(log_);
  Device a = Pair(hub, "desk-a", ca_);
  ASSERT_FALSE(a.token.empty());
  ASSERT_EQ(a.dek.size(), 32u);
  ASSERT_OK(a.records->Push(Context::Background(), {Record(a, 0), Record(a, 1)}));
  Device b = Pair(hub, "desk-b", ca_);
  auto page = b.records->Pull(Context::Background(), "");
  ASSERT_OK(page);
  ASSERT_EQ(page->records.size(), 2u);
  // A sealed this record and B opens it with the key from its own pairing, which shows that both
  // devices were given the same data key.
  EXPECT_EQ(*metasync::OpenPayload(b.dek, page->records[1]), "payload-1");

  // Kill the hub while A pushes through the tunnel; every push answered
  // 200 is there after the restart.
  const std::string pub_before = Slurp(dir_ + "/e2e/identity.pub");
  std::vector<std::string> epoch_before;
  for (auto& e : std::filesystem::directory_iterator(dir_ + "/e2e/epoch")) epoch_before.push_back(e.path().string());
  // A directory is listed in no particular order. Both lists are sorted so that the comparison
  // after the restart is about the file names alone.
  std::sort(epoch_before.begin(), epoch_before.end());
  std::atomic<bool> stop{false};
  std::vector<int> acked;
  std::mutex acked_mu;
  std::thread pusher([&] {
    // Numbers from 100 on keep clear of records 0 and 1 above, and the upper bound ends the thread
    // even if stop were never set.
    for (int i = 100; i < 400 && !stop.load(); ++i) {
      // Only an acknowledged push is noted. One cut off by the kill may or may not have been
      // stored, so the test claims nothing about it.
      if (a.records->Push(Context::Background(), {Record(a, i)})) {
        std::lock_guard lock(acked_mu);
        acked.push_back(i);
      }
    }
  });
  // EXPECT and not ASSERT: an early return here would destroy a thread that has not been joined,
  // which ends the whole test program.
  EXPECT_TRUE(testing::WaitUntil("five pushes answered before the kill", std::chrono::seconds(30),
                                 [&](std::string& seen) {
                                   std::lock_guard lock(acked_mu);
                                   seen = std::to_string(acked.size()) + " answered";
                                   return acked.size() >= 5;
                                 }))
      << testing::ReadFileTail(log_);
  // Taken before the kill, so that the restarted hub's stream counts as a new one.
  const int connects_before_kill = relay_->stream_connects.load();
  // The kill comes before stop is set, so the pusher is still sending when the hub dies.
  hub.Kill();
  stop = true;
  pusher.join();
  // Read without the lock, as the thread that wrote it has been joined.
  ASSERT_GE(acked.size(), 5u);
  hub.Start();
  ASSERT_TRUE(HoldsOnlyANewStream(*relay_, id, connects_before_kill)) << testing::ReadFileTail(log_);
  EXPECT_EQ(hub.id(), id);
  EXPECT_EQ(Slurp(dir_ + "/e2e/identity.pub"), pub_before);
  std::vector<std::string> epoch_after;
  for (auto& e : std::filesystem::directory_iterator(dir_ + "/e2e/epoch")) epoch_after.push_back(e.path().string());
  std::sort(epoch_after.begin(), epoch_after.end());
  EXPECT_EQ(epoch_after, epoch_before);
  EXPECT_FALSE(Slurp(dir_ + "/endpoint").empty());
  // Start waited for "endpoint" after removing it: the restart wrote it again.
  std::set<std::string> keys;
  // An empty cursor starts from the beginning, so the restarted hub has to serve its whole store
  // again and not just what is new.
  std::string cursor;
  for (;;) {
    auto p = b.records->Pull(Context::Background(), cursor);
    ASSERT_OK(p);
    for (const auto& r : p->records) keys.insert(r.LogicalKey);
    // Also stops when the cursor does not move, which would otherwise fetch the same page for
    // ever.
    if (!p->more || p->cursor == cursor) break;
    cursor = p->cursor;
  }
  // Checked in one direction only: a record may have been stored although its answer was lost in
  // the kill, so extra keys are no failure.
  for (int i : acked) EXPECT_TRUE(keys.count("ann@example.com|" + std::to_string(i))) << i;
  // A crash is not a rotation: the device went on with the pin from its link.
  EXPECT_EQ(a.pins->updates.load(), 0);

  // A rotated identity: after the restart the paired device follows the
  // signed hand-over and keeps working.
  auto rotated = hub.Sub({"e2e", "rotate-identity"});
  ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
  EXPECT_NE(rotated.out.find("New fingerprint: "), std::string::npos);
  const int connects_before_stop = relay_->stream_connects.load();
  int stopped = hub.Stop();
  // The status is an exit with code 0, so the rotated identity is picked up after an orderly stop
  // and not after a crash.
  ASSERT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
  hub.Start();
  ASSERT_TRUE(HoldsOnlyANewStream(*relay_, id, connects_before_stop)) << testing::ReadFileTail(log_);
  // The device starts afresh (a new configuration fetch) with its pin.
  a.transport = SealedTo(Link{a.hub_url, "", ""}, a.hub_id, a.pins, ca_);
  // The record client keeps its token and is merely given the new transport, so the device does
  // not pair again.
  a.records->WithTransport(a.transport);
  ASSERT_OK(a.records->Push(Context::Background(), {Record(a, 999)}));
  // Exactly one hand-over, made during the push above. The pin then has to equal the identity the
  // hub has on disk.
  EXPECT_EQ(a.pins->updates.load(), 1);
  EXPECT_EQ(a.pins->pin(), *e2e::ReadIdentityPub(dir_ + "/e2e"));
  EXPECT_NE(a.pins->pin(), pub_before);
  hub.Stop();
}

TEST_F(RelayHubTest, RelayRestartIsACountedReconnectAndSigtermDrains) {
  Hub hub(dir_, log_);
  const std::string id = hub.id();
  ASSERT_TRUE(relay_->WaitConnected(id));
  // The relay holds the stream before the hub has read its answer: a relay
  // gone before that would leave the hub's first connect uncounted.
  auto connects = [&] {
    // A file that is missing or caught half-written counts as 0 connects, so a poll simply tries
    // again.
    auto j = ParseJSON(Slurp(dir_ + "/tunnel-status.json"));
    return j && j->is_object() ? j->value("connects", 0) : 0;
  };
  // Waits for at least n. The failure message shows the file as it was last read.
  auto counted = [&](int n) {
    return testing::WaitUntil("the hub's tunnel status to count " + std::to_string(n) + " connects",
                              std::chrono::seconds(30), [&](std::string& seen) {
                                seen = Slurp(dir_ + "/tunnel-status.json");
                                return connects() >= n;
                              });
  };
  ASSERT_TRUE(counted(1)) << testing::ReadFileTail(log_);
  // The wait accepts more than one, so the exact count is checked here. From this baseline, a
  // later count of 2 means the hub connected again.
  ASSERT_EQ(connects(), 1) << testing::ReadFileTail(log_);
  // The relay goes away and comes back on the same port.
  const uint16_t port = relay_->port();
  // Kept for the checks below that neither the status file nor the log contains it.
  std::string token = (*ParseJSON(Slurp(dir_ + "/relay-hub.json")))["token"];
  // Destroying the relay closes its port and the hub's stream while the hub process runs on.
  relay_.reset();
  auto cert_dir = root_.path() + "/tls";
  testing::FakeRelayOptions o;
  // The hub has the relay's address from its environment and cannot be told another, so the new
  // relay must take the same port. The certificate is reused as well, because the hub goes on
  // trusting the same CA.
  o.port = port;
  o.tls_cert_file = cert_dir + "/cert.pem";
  o.tls_key_file = cert_dir + "/key.pem";
  // The port may stay taken a moment after the old relay closed it.
  std::unique_ptr<testing::FakeRelay> again;
  ASSERT_TRUE(testing::WaitUntil(
      "the relay to listen again on its port", std::chrono::seconds(30),
      [&](std::string& seen) {
        auto r = testing::FakeRelay::Start(o);
        if (!r) {
          seen = r.error().Message();
          return false;
        }
        again = std::move(*r);
        return true;
      },
      std::chrono::milliseconds(50)));
  // The new relay knows nothing: the stored certificate reclaims the
  // registration after the first 401.
  ASSERT_TRUE(again->WaitConnected(id, std::chrono::seconds(40))) << testing::ReadFileTail(log_);
  EXPECT_GE(again->reclaims.load(), 1);
  // The relay sees the tunnel before the hub's connect hook has written the
  // file; on a loaded machine that can take seconds.
  EXPECT_TRUE(counted(2)) << testing::ReadFileTail(log_);
  auto status = ParseJSON(Slurp(dir_ + "/tunnel-status.json"));
  ASSERT_OK(status);
  EXPECT_EQ((*status)["connected"], true);
  EXPECT_GE((*status)["reconnects"].get<int>(), 1) << status->dump() << "\n" << testing::ReadFileTail(log_);
  EXPECT_EQ(Slurp(dir_ + "/tunnel-status.json").find(token), std::string::npos);

  // A long request (the live stream) is open when SIGTERM comes twice: the
  // hub drains, stops once and exits 0.
  const std::string addr = Slurp(dir_ + "/endpoint");
  const std::string local = Slurp(dir_ + "/local-auth-token");
  // Two flags, so that the wait below can tell a stream that opened from a request that ended
  // without a head.
  std::atomic<bool> stream_ended{false}, stream_open{false};
  std::thread stream([&] {
    net::ClientOptions co;
    co.control = {};
    co.timeout = std::chrono::seconds(30);
    net::Request req;
    req.url = "http://" + addr + "/notify";
    req.headers.Set("Authorization", "Bearer " + local);
    // Called when the response head arrives, which shows the hub is serving the stream. The empty
    // Error lets the request go on.
    req.on_head = [&](const net::Response&) {
      stream_open = true;
      return Error();
    };
    req.on_chunk = [](std::string_view) { return Error(); };
    // Blocks for as long as the stream lives. The result is ignored, since the hub's shutdown may
    // end the stream either cleanly or with an error.
    Ignore(net::Client(co).Do(Context::Background(), req));
    stream_ended = true;
  });
  // Either flag ends the wait, so a refused request fails at once and does not use up the 30
  // seconds.
  ASSERT_TRUE(testing::WaitUntil("the live stream's head", std::chrono::seconds(30),
                                 [&] { return stream_open.load() || stream_ended.load(); }));
  ASSERT_TRUE(stream_open.load()) << "the live stream ended before its head";
  ::kill(hub.proc().pid(), SIGTERM);
  ::kill(hub.proc().pid(), SIGTERM);
  // The hub has to leave by itself while a client still holds its stream open. The Stop below is
  // there for the exit status.
  ASSERT_TRUE(hub.proc().Wait(std::chrono::seconds(20)));
  int st = hub.Stop();
  // Returns once the hub is gone, because its end closes the connection the request is reading
  // from.
  stream.join();
  EXPECT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(stream_ended.load());
  std::string log = Slurp(log_);
  size_t first = log.find("kestiva-sync: shutdown signal received");
  ASSERT_NE(first, std::string::npos);
  // Two signals were sent, and a second line would mean that the shutdown had been started twice.
  EXPECT_EQ(log.find("kestiva-sync: shutdown signal received", first + 1), std::string::npos);
  EXPECT_NE(log.find("kestiva-sync: stopped"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(local), std::string::npos);
}

// A hub the desktop manages retires itself once the desktop program is
// gone: it leaves the relay's directory and ends through the normal
// shutdown (store closed, exit 0).
TEST_F(RelayHubTest, OrphanedHubLeavesTheRelayAndStopsCleanly) {
  const std::string app = root_.path() + "/kestiva";
  // An ordinary file is enough here. It has to exist before the hub starts, so that removing it
  // later is a change the hub can notice.
  std::ofstream(app) << "app";
  ::setenv("KESTIVA_HUB_SELF_REGISTER", "0", 1);
  // With self-registration switched off, the hub cannot register on its own. The relay is given
  // the hub first, and its id and token go to the process through the environment.
  auto [hub_id, token] = relay_->AddHub("managed-hub");
  ::setenv("KESTIVA_RELAY_ID", hub_id.c_str(), 1);
  ::setenv("KESTIVA_RELAY_TOKEN", token.c_str(), 1);
  ::setenv("KESTIVA_MANAGED_BY", "desktop", 1);
  ::setenv("KESTIVA_MANAGED_SERVICE", "subprocess", 1);
  ::setenv("KESTIVA_MANAGED_APP_PATH", app.c_str(), 1);
  ::setenv("KESTIVA_ORPHAN_INTERVAL", "100ms", 1);
  ::setenv("KESTIVA_ORPHAN_EXIT_GRACE", "10ms", 1);
  ::unlink((dir_ + "/endpoint").c_str());
  ::setenv("KESTIVA_SYNC_DATA_DIR", dir_.c_str(), 1);
  auto p = testing::Process::Start({KESTIVA_SYNC_BINARY}, testing::ProcessIO{false, false, log_});
  // The process already has its copy of the environment. Clearing these before the result is
  // checked keeps them from later tests even when the start failed.
  for (const char* v : {"KESTIVA_RELAY_ID", "KESTIVA_RELAY_TOKEN", "KESTIVA_MANAGED_BY", "KESTIVA_MANAGED_SERVICE",
                        "KESTIVA_MANAGED_APP_PATH", "KESTIVA_ORPHAN_INTERVAL", "KESTIVA_ORPHAN_EXIT_GRACE"}) {
    ::unsetenv(v);
  }
  ASSERT_OK(p);
  // The hub must be in the relay's directory before the app disappears, or there would be no claim
  // to drop.
  ASSERT_TRUE(relay_->WaitConnected(hub_id)) << testing::ReadFileTail(log_);
  ASSERT_EQ(::unlink(app.c_str()), 0);
  // Nothing signals the process before this point, so its end within 30 seconds is the hub's own
  // decision.
  ASSERT_TRUE((*p)->Wait(std::chrono::seconds(30))) << testing::ReadFileTail(log_);
  int st = (*p)->Stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(relay_->leaves.load(), 1);
  const std::string log = Slurp(log_);
  // The hub acts on the second failed check and not the first, so an app file missing for a single
  // check does not retire it.
  EXPECT_NE(log.find("orphan: the app is gone (" + app + ") (check 2 of 2)"), std::string::npos) << log;
  EXPECT_NE(log.find("orphan: dropped this hub's relay directory claims"), std::string::npos);
  EXPECT_NE(log.find("orphan: exiting"), std::string::npos);
  EXPECT_NE(log.find("kestiva-sync: stopped"), std::string::npos);
}


// The same hub behind the real relay program, kestiva-relay, over TLS on
// "*.relay.localhost": two devices pair and sync through it; a relay
// restart keeps every registration and the hub reconnects; a hub whose row
// the relay lost reclaims it with its certificate. (The fault switches stay
// with the fake relay above.)
class RealRelay {
 public:
  RealRelay(std::string root, std::string cert, std::string key, std::string push_token = "")
      : root_(std::move(root)), cert_(cert), key_(key), push_token_(std::move(push_token)) {
    // Port 0 lets the system pick a free one, which Start then reads from the relay's log.
    Start(0);
  }
  ~RealRelay() { Stop(); }
  // Runs the relay on its lasting data directory and waits for it to log its port. The log is
  // removed first, so the wait cannot match an earlier run's line; after a restart the log
  // therefore holds the latest run alone.
  void Start(uint16_t port) {
    ::unlink(log().c_str());
    // Set just while the process is started, so the token does not stay in the environment that
    // the hub inherits later.
    testing::ScopedEnv token("KRELAY_GMAIL_PUSH_TOKEN", push_token_);
    auto p = testing::Process::Start({KESTIVA_RELAY_BINARY, "serve", "--host", "relay.localhost", "--listen",
                                      "127.0.0.1:" + std::to_string(port), "--cert", cert_, "--key", key_, "--data-dir",
                                      root_ + "/relay", "--rate-limits", "0,0,0,0"},
                                     testing::ProcessIO{false, false, log()});
    ASSERT_OK(p);
    proc_ = std::move(*p);
    port_ = 0;
    auto text = testing::WaitForLogText(*proc_, log(), " on port ");
    ASSERT_OK(text);
    // The marker " on port " is 9 characters long, so parsing starts at the first digit and stops
    // at the first character that is not one: "... on port 8443" gives 8443.
    port_ = static_cast<uint16_t>(std::atoi(text->c_str() + text->find(" on port ") + 9));
    ASSERT_NE(port_, 0) << *text;
  }
  void Stop() {
    // The check lets Stop be called twice, as when the destructor follows an explicit Stop.
    if (proc_) proc_->Stop(std::chrono::seconds(10));
    proc_.reset();
  }
  // Comes back on the same port and data directory, so the address the hub and the devices hold
  // stays good and the registrations are still there.
  void Restart() {
    const uint16_t port = port_;
    Stop();
    Start(port);
  }
  std::string url() const { return "https://relay.localhost:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  std::string log() const { return root_ + "/relay.log"; }
  std::string db() const { return root_ + "/relay/relay.db"; }

 private:
  std::string root_, cert_, key_, push_token_;
  std::unique_ptr<testing::Process> proc_;
  uint16_t port_ = 0;
};

::testing::AssertionResult WaitTunnel(const std::string& dir, int reconnects) {
  return testing::WaitUntil("the hub's tunnel status to say connected after " + std::to_string(reconnects) +
                                " reconnects",
                            std::chrono::seconds(30), [&](std::string& seen) {
                              // Handed to the wait as the last thing seen, so a timeout shows the
                              // status file's content.
                              seen = Slurp(dir + "/tunnel-status.json");
                              auto st = ParseJSON(seen);
                              // A missing or half-written file is simply not ready yet. The
                              // reconnect count is needed as well, because right after a relay
                              // restart the file may still say connected for the old tunnel.
                              return st && st->is_object() && (*st)["connected"] == true &&
                                     (*st).value("reconnects", 0) >= reconnects;
                            });
}

TEST(RealRelayHubTest, DevicesSyncThroughKestivaRelayAcrossItsRestartAndALostRow) {
  testing::TempDir root("real-relay-hub");
  auto cert = testing::MakeTestCert(root.path() + "/tls", {"relay.localhost", "*.relay.localhost"});
  ASSERT_OK(cert);
  RealRelay relay(root.path(), cert->cert_file, cert->key_file);
  ::setenv("KESTIVA_RELAY_URL", relay.url().c_str(), 1);
  ::setenv("KESTIVA_RELAY_CA_FILE", cert->ca_file.c_str(), 1);
  ::setenv("KESTIVA_HUB_SELF_REGISTER", "1", 1);
  ::setenv("KESTIVA_LOCAL_AUTH", "1", 1);
  ::setenv("KESTIVA_SYNC_ADDR", "127.0.0.1:0", 1);
  for (const char* v : {"KESTIVA_SYNC_KEY_FILE", "KESTIVA_SYNC_KEY", "KESTIVA_SYNC_SEALER", "KESTIVA_RELAY_ID",
                        "KESTIVA_RELAY_TOKEN"}) {
    ::unsetenv(v);
  }
  const std::string dir = root.path() + "/data", log = root.path() + "/hub.log";
  {
    // The inner scope ends the hub before the relay settings are cleared and before the relay goes
    // away.
    Hub hub(dir, log);
    ASSERT_TRUE(WaitTunnel(dir, 0)) << testing::ReadFileTail(log);
    Device a = Pair(hub, "desk-a", cert->ca_file);
    ASSERT_FALSE(a.token.empty()) << testing::ReadFileTail(log);
    ASSERT_OK(a.records->Push(Context::Background(), {Record(a, 0), Record(a, 1)}));
    Device b = Pair(hub, "desk-b", cert->ca_file);
    // Pulls from the start each time, so the figure is the number of records in the first page. It
    // waits for at least `want` but returns what it got, so the caller's comparison also catches a
    // surplus: 5 records for pull(4) would fail.
    auto pull = [&](size_t want) {
      size_t got = 0;
      EXPECT_TRUE(testing::WaitUntil(
          std::to_string(want) + " records at the other device", std::chrono::seconds(30),
          [&](std::string& seen) {
            auto page = b.records->Pull(Context::Background(), "");
            seen = page ? std::to_string(page->records.size()) + " records" : page.error().Message();
            got = page ? page->records.size() : 0;
            return got >= want;
          },
          std::chrono::milliseconds(50)));
      return got;
    };
    ASSERT_EQ(pull(2), 2u);

    // The relay restarts: the hub comes back on its registration.
    relay.Restart();
    ASSERT_TRUE(WaitTunnel(dir, 1)) << testing::ReadFileTail(log);
    ASSERT_OK(a.records->Push(Context::Background(), {Record(a, 2)}));
    EXPECT_EQ(pull(3), 3u);

    // The relay loses the hub's row: the hub's certificate brings it back.
    const std::string id = hub.id();
    // The relay is stopped before its database is opened, so the row is not deleted under a
    // running process.
    relay.Stop();
    {
      // Opened without the create flag: a wrong path is an error here and not a new, empty
      // database.
      auto conn = db::Conn::Open("file:" + relay.db(), SQLITE_OPEN_READWRITE);
      ASSERT_OK(conn);
      auto gone = (*conn)->Exec("DELETE FROM hubs WHERE id = ?", {id});
      ASSERT_OK(gone);
      // One row shows the hub really was registered under this id. With none, the reclaim below
      // would prove nothing.
      ASSERT_EQ(gone->rows_affected, 1);
    }
    relay.Start(relay.port());
    ASSERT_TRUE(WaitTunnel(dir, 2)) << testing::ReadFileTail(log);
    // Start removed the old log, so this line can only come from the run that began without the
    // row.
    EXPECT_NE(Slurp(relay.log()).find("hub " + id + " reclaimed its registration"), std::string::npos)
        << testing::ReadFileTail(relay.log());
    ASSERT_OK(a.records->Push(Context::Background(), {Record(a, 3)}));
    EXPECT_EQ(pull(4), 4u);
    // Nothing secret in the relay's log.
    const std::string token = (*ParseJSON(Slurp(dir + "/relay-hub.json")))["token"];
    EXPECT_EQ(Slurp(relay.log()).find(token), std::string::npos);
    hub.Stop();
  }
  for (const char* v : {"KESTIVA_RELAY_URL", "KESTIVA_RELAY_CA_FILE", "KESTIVA_HUB_SELF_REGISTER"}) ::unsetenv(v);
}

// A Gmail change notice as Google's publish-subscribe service pushes it to
// kestiva-relay reaches the hub behind it through the hub's tunnel, and the
// hub syncs the mailbox at once: the new mail is in the hub's feed.
TEST(RealRelayHubTest, AGmailNoticePushedToTheRelaySyncsTheHubsAccount) {
  constexpr char kAccount[] = "ann@gmail.com";
  const std::string secret = "relay-push-secret-42";
  testing::TempDir root("real-relay-push");
  auto cert = testing::MakeTestCert(root.path() + "/tls", {"relay.localhost", "*.relay.localhost"});
  ASSERT_OK(cert);
  RealRelay relay(root.path(), cert->cert_file, cert->key_file, secret);
  // Google's API and token endpoint, which the hub reaches only under its
  // test switch.
  auto oauth = testing::FakeOAuthServer::Start("127.0.0.2");
  ASSERT_OK(oauth);
  (*oauth)->SetRotateRefreshTokens(false);
  auto gmail = testing::FakeGmailServer::Start(kAccount, "127.0.0.2");
  ASSERT_OK(gmail);
  (*gmail)->AcceptTokensWhere((*oauth)->AccessTokenCheck());
  // The number goes into the sender, subject and message id, which makes each mail distinct and
  // lets the feed be searched for "Pushed 0" or "Pushed 1".
  auto mail = [](int i) {
    return "From: Sender <s" + std::to_string(i) + "@example.com>\r\nTo: ann@gmail.com\r\nSubject: Pushed " +
           std::to_string(i) + "\r\nDate: " + FormatRFC3339(std::chrono::system_clock::now() - std::chrono::hours(1)) +
           "\r\nMessage-ID: <p" + std::to_string(i) + "@example.com>\r\nContent-Type: text/plain\r\n\r\nBody\r\n";
  };
  (*gmail)->AddMessage(mail(0), {"INBOX"}, UnixMillis(std::chrono::system_clock::now() - std::chrono::hours(2)));

  // Scoped settings are undone when the test returns, also when an ASSERT leaves it early.
  testing::ScopedEnv e1("KESTIVA_RELAY_URL", relay.url());
  testing::ScopedEnv e2("KESTIVA_RELAY_CA_FILE", cert->ca_file);
  testing::ScopedEnv e3("KESTIVA_HUB_SELF_REGISTER", "1");
  testing::ScopedEnv e4("KESTIVA_LOCAL_AUTH", "1");
  testing::ScopedEnv e5("KESTIVA_SYNC_ADDR", "127.0.0.1:0");
  testing::ScopedEnv e6("KESTIVA_SYNC_TEST_IMAGE_HOSTS", "1");
  testing::ScopedEnv e7("KESTIVA_SYNC_TEST_GMAIL_API", (*gmail)->BaseURL());
  testing::ScopedEnv e8("KESTIVA_SYNC_TEST_GOOGLE_TOKEN_URL", (*oauth)->GoogleTokenURL());
  testing::ScopedEnv e9("KESTIVA_GOOGLE_CLIENT_ID", "hub-test-client");
  testing::ScopedEnv e10("KESTIVA_GOOGLE_CLIENT_SECRET", "hub-test-secret");
  testing::ScopedEnv e11("KESTIVA_GMAIL_PUSH_TOPIC", "projects/hub-test/topics/kestiva");
  testing::ScopedEnv e12("KESTIVA_DEBUG", "1");
  testing::ScopedEnv e13("KESTIVA_TELEGRAM_API", "http://127.0.0.1:9");
  for (const char* v : {"KESTIVA_SYNC_KEY_FILE", "KESTIVA_SYNC_KEY", "KESTIVA_SYNC_SEALER", "KESTIVA_RELAY_ID",
                        "KESTIVA_RELAY_TOKEN"}) {
    ::unsetenv(v);
  }
  const std::string dir = root.path() + "/data", log = root.path() + "/hub.log";
  // Calls the hub's local API. The address and token are read from the data directory each time,
  // because the hub started second listens on a port of its own. A failed request gives a default
  // Response, so the polls below just try again.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    net::Request req;
    req.method = method;
    req.url = "http://" + std::string(TrimSpace(Slurp(dir + "/endpoint"))) + path;
    req.body = body;
    req.headers.Set("Authorization", "Bearer " + std::string(TrimSpace(Slurp(dir + "/local-auth-token"))));
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    net::ClientOptions co;
    co.control = {};
    auto got = net::Client(co).Do(Context::Background(), req);
    return got ? *got : net::Response{};
  };
  // `done` is left generic so that a condition can either take the `seen` text or do without it.
  auto eventually = [](std::string_view what, auto done) {
    return testing::WaitUntil(what, std::chrono::seconds(60), done, std::chrono::milliseconds(50));
  };
  {
    Hub hub(dir, log, KESTIVA_SYNC_TESTBUILD_BINARY);
    ASSERT_TRUE(WaitTunnel(dir, 0)) << testing::ReadFileTail(log);
    const Json sign_in{{"accountEmail", kAccount},
                       {"provider", "gmail"},
                       {"authType", "oauth2"},
                       {"credential", (*oauth)->IssueRefreshToken("hub-test-client")}};
    auto put = call("POST", "/standin/credential", sign_in.dump());
    ASSERT_EQ(put.status, 204) << put.body;
    auto started = call("POST", std::string("/standin/sync?account=") + kAccount);
    ASSERT_EQ(started.status / 100, 2) << started.body;
    // Both have to hold before the hub is stopped: the first mail is in the feed, so the pushed
    // one can be told apart, and the watch has been set up.
    ASSERT_TRUE(eventually("the first pass and the Gmail watch", [&] {
      return call("GET", std::string("/mail/changes?account=") + kAccount + "&since=0&limit=100").body.find("Pushed 0") !=
                 std::string::npos &&
             (*gmail)->Watching();
    })) << testing::ReadFileTail(log);
    hub.Stop();
  }
  // Started again, the hub reports its mailbox to the relay as its tunnel
  // connects.
  Hub hub(dir, log, KESTIVA_SYNC_TESTBUILD_BINARY);
  ASSERT_TRUE(WaitTunnel(dir, 0)) << testing::ReadFileTail(log);
  (*gmail)->AddMessage(mail(1), {"INBOX"}, UnixMillis(std::chrono::system_clock::now()));
  // The history id is taken after the new mail was added, so the notice points at a state that
  // includes it. The JSON then travels base64-encoded inside the envelope, as publish-subscribe
  // pushes carry their data.
  const std::string data = DumpJSON(Json{{"emailAddress", kAccount}, {"historyId", (*gmail)->HistoryID()}});
  const std::string envelope = DumpJSON(Json{{"message", {{"data", encryption::Base64Encode(data)}, {"messageId", "7"}}},
                                             {"subscription", "projects/hub-test/subscriptions/kestiva-relay"}});
  net::ClientOptions co;
  co.control = {};
  co.ca_file = cert->ca_file;
  net::Client client(co);
  // Returns 0 when no answer came, which matches none of the expected statuses.
  auto push = [&](const std::string& token) {
    net::Request req;
    req.method = "POST";
    req.url = relay.url() + "/gmail/push?token=" + token;
    req.body = envelope;
    req.headers.Set("Content-Type", "application/json");
    auto r = client.Do(Context::Background(), req);
    return r ? r->status : 0;
  };
  // The envelope is the same as in the accepted push below, so the token alone makes the
  // difference.
  EXPECT_EQ(push("not-the-secret-at-all"), 403);
  // The relay takes every notice and hands it to the connected tunnels
  // that reported its mailbox: the push goes once both hold for the hub.
  // The relay routes to the tunnel once a request reaches the hub through
  // it (the hub's own answer, not the relay's "hub offline").
  const std::string id = hub.id();
  ASSERT_TRUE(eventually("the relay to route to the hub's tunnel", [&](std::string& seen) {
    net::Request req;
    req.method = "POST";
    req.url = relay.url() + "/e2e/v1";
    req.body = "{}";
    req.headers.Set("X-Kestiva-Hub", id);
    auto r = client.Do(Context::Background(), req);
    seen = r ? std::to_string(r->status) + " " + r->body : r.error().Message();
    // Gateway errors are the relay's own, so any other status counts, even a refusal of the empty
    // body: it shows that the request got as far as the hub.
    return r && r->status != 502 && r->status != 503 && r->status != 504;
  })) << testing::ReadFileTail(log) << testing::ReadFileTail(relay.log());
  ASSERT_TRUE(eventually("the hub's mailbox in the relay's directory", [&](std::string& seen) {
    // Asks the relay program itself, through its command line on the running relay's data
    // directory.
    auto hubs = testing::RunCommand({KESTIVA_RELAY_BINARY, "hubs", "--data-dir=" + root.path() + "/relay"}, "",
                                    std::chrono::seconds(30));
    seen = hubs ? hubs->out + hubs->err : hubs.error().Message();
    if (!hubs) return false;
    const size_t at = hubs->out.find(id);
    // Looks at this hub's line alone, from its id to the line's end. Without a newline the length
    // is larger than what is left, and substr stops at the end of the text.
    return at != std::string::npos &&
           hubs->out.substr(at, hubs->out.find('\n', at) - at).find("  1 address") != std::string::npos;
  })) << testing::ReadFileTail(log);
  // And the hub acts on a notice once the account's session runs again.
  ASSERT_TRUE(eventually("the account's session to run", [&](std::string& seen) {
    auto status = ParseJSON(call("GET", "/sync/status").body);
    if (!status || !status->is_object() || !(*status)["accounts"].is_array()) return false;
    for (const Json& a : (*status)["accounts"]) {
      // Entries for other accounts are passed over, and a status without this account counts as
      // not ready.
      if (!a.is_object() || a.value("email", "") != kAccount) continue;
      seen = a.dump();
      return a.value("sessionState", "") == "poll";
    }
    return false;
  })) << testing::ReadFileTail(log);
  EXPECT_EQ(push(secret), 204);
  ASSERT_TRUE(eventually("the relay's push to reach the hub", [&] {
    // The log line is what shows that the notice came through the tunnel. The mail in the feed
    // alone would not, since the account's session is running and may find it too.
    return Slurp(log).find(std::string("cloudsync: gmail push ") + kAccount) != std::string::npos;
  })) << testing::ReadFileTail(log) << testing::ReadFileTail(relay.log());
  EXPECT_TRUE(eventually("the pushed mail in the hub's feed", [&] {
    return call("GET", std::string("/mail/changes?account=") + kAccount + "&since=0&limit=100").body.find("Pushed 1") !=
           std::string::npos;
  })) << testing::ReadFileTail(log);
  // The relay logs no token.
  EXPECT_EQ(Slurp(relay.log()).find(secret), std::string::npos);
  hub.Stop();
}

}  // namespace
}  // namespace kestiva::server
