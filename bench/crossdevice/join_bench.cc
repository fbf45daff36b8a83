// Joining by an account's address on the desktop, with the account's Sent
// folder on Dovecot (read over IMAP by the engine's own notice search) and
// the scripted relay and hub on loopback; the checks are driven the way the
// page drives them, one status check every 2 s:
//
//   BM_JoinApprovedByNotice  the search started, the hub's notice written
//                            into Sent over IMAP with its pending answer,
//                            found, then the hub's approved answer taken:
//                            start to "approved"
//   BM_JoinByTypedCode       the same to "found", then the six-digit code
//                            typed and checked with the hub: start to
//                            "approved"
//
//   BM_WholeJoin             a new desktop from the search to joined: the
//                            notice in Sent over IMAP, the approved answer,
//                            the claim over the hub's relay address with the
//                            notice's key checked, and the account handed to
//                            the hub (the fake hub, which also plays the
//                            relay under "relay.localhost")
//
// Everything is written under a temporary directory removed at the end.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/open.h"
#include "core/encryption/base64.h"
#include "core/join/testrelay_test.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/crossdevice/join_mailbox.h"
#include "core/services/crossdevice/join_state.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"
#include "core/services/hubclient/session.h"
#include "testing/dovecot.h"
#include "testing/fake_hub/fake_hub.h"
#include "testing/fake_hub/pairing/fake_hub_pairing.h"
#include "testing/fake_hub/records/fake_hub_records.h"
#include "testing/fake_hub/sealed/fake_hub_sealed.h"
#include "testing/tempdir.h"

namespace kestiva::services::crossdevice {
namespace {

namespace fs = std::filesystem;
const std::string kAddr = "ann@example.org";

void Must(const Error& e, const char* what = "") {
  if (e) {
    const auto* st = hubclient::FindHubStatus(e);
    std::fprintf(stderr, "join bench: %s%s%s\n", what, e.Message().c_str(), st ? (" " + st->body).c_str() : "");
    std::exit(1);
  }
}

// The account's Sent folder over IMAP: a fresh connection per search, as
// the engine's own mailbox opens the provider for each.
class ImapSent final : public join::Mailbox {
 public:
  explicit ImapSent(mailprovider::imap::Config cfg) : cfg_(std::move(cfg)) {}
  Result<std::vector<join::Candidate>> SentNotices(const Context& ctx, TimePoint since,
                                                   const std::string& rid) override {
    mailprovider::imap::Provider p(cfg_);
    if (Error e = p.Connect(ctx)) return Fail(e);
    auto got = readSentNotices(ctx, p, kAddr, since, rid);
    Ignore(p.Close());
    return got;
  }

 private:
  mailprovider::imap::Config cfg_;
};

struct World {
  testing::TempDir dir{"kestiva-bench-join"};
  std::unique_ptr<kestiva::testing::Dovecot> dovecot;
  mailprovider::imap::Config imap;
  std::unique_ptr<mailprovider::imap::Provider> writer;  // the hub's side
  std::shared_ptr<db::Database> db;
  std::shared_ptr<CrossDeviceSyncService> engine;
  int64_t account = 0;
  int runs = 0;

  World() {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "join-bench-key", 0);
    netguard::SetAllowPrivateForTesting(true);
    auto d = kestiva::testing::Dovecot::Start({{kAddr, "secret"}});
    Must(d ? Error() : d.error());
    dovecot = std::move(*d);
    imap.email = kAddr;
    imap.password = "secret";
    imap.host = "127.0.0.1";
    imap.port = dovecot->imaps_port();
    imap.imapOptions.ca_file = dovecot->ca_file();
    writer = std::make_unique<mailprovider::imap::Provider>(imap);
    Must(writer->Connect(Context()));

    fs::create_directories(dir.path() + "/desk");
    auto opened = db::OpenMailDatabase(dir.path() + "/desk");
    Must(opened ? Error() : opened.error());
    db = *opened;
    db::NewAccountGroup g;
    g.Name = "Personal";
    auto group = db::CreateAccountGroup(*db, g);
    Must(group ? Error() : group.error());
    db::NewAccount a;
    a.GroupID = group->ID;
    a.Email = kAddr;
    a.Provider = "imap";
    a.IMAPHost = "127.0.0.1";
    a.IMAPPort = dovecot->imaps_port();
    a.SetupCompleted = true;
    auto made = db::CreateAccount(*db, a);
    Must(made ? Error() : made.error());
    account = made->ID;
    engine = std::make_shared<CrossDeviceSyncService>(db, std::make_shared<MetasyncService>(db), nullptr);
    engine->JoinMailbox = [cfg = imap](int64_t) { return std::make_unique<ImapSent>(cfg); };
  }
  ~World() { Ignore(writer->Close()); }

  // A request id of its own per run, so that no notice of an earlier run
  // answers this one.
  std::string NextRid() {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016x%016x", 0xbe7c4u, ++runs);
    return buf;
  }
};

World& W() {
  static World w;
  return w;
}

// One join to "approved"; `typed` settles it with the mailed code instead
// of the hub's approved answer.
void RunJoin(benchmark::State& state, bool typed) {
  World& w = W();
  for (auto _ : state) {
    state.PauseTiming();
    // The daily limit is the user's, not the benchmark's.
    Ignore(db::DeleteAppSetting(*w.db, "join_code_requests"));
    join::TestRelay relay(w.NextRid());
    join::TestJoinHub hub;
    w.engine->JoinRelayURL = "http://relay.localhost" + relay.url().substr(relay.url().rfind(':'));
    state.ResumeTiming();

    auto started = w.engine->StartJoinRequest(w.account);
    Must(started ? Error() : started.error());
    const std::string rid = started->RequestID;
    // The hub's part: the notice into Sent, the pending answer.
    auto entry = w.engine->joinEntry(rid);
    Must(entry ? Error() : entry.error());
    const join::Attempt& a = *(*entry)->attempt;
    join::Notice n = hub.NoticeFor(kAddr, rid, a.DevicePublic(), a.Nonce());
    Must(w.writer->InsertIntoSent(Context(), join::BuildNotice(n)->raw, join::NoticeProps(n)));
    relay.Queue(hub.Answer("pending", rid, a.DevicePublic()));
    relay.ServeCodeFor(&hub, a.DevicePublic());
    bool approved_sent = false;
    std::string state_now;
    for (int i = 0; i < 30; ++i) {
      auto st = w.engine->JoinStatus(rid);
      Must(st ? Error() : st.error());
      state_now = st->State;
      if (state_now == "approved") break;
      if (state_now == "found") {
        if (typed) {
          auto done = w.engine->SubmitJoinCode(rid, "123456");
          Must(done ? Error() : done.error());
          state_now = done->State;
          break;
        }
        if (!approved_sent) {
          relay.Queue(hub.Answer("approved", rid, a.DevicePublic(), "PAIR-BENCH"));
          approved_sent = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    if (state_now != "approved") state.SkipWithError(("the join ended " + state_now).c_str());
    state.PauseTiming();
    w.engine->CancelJoin(rid);
    w.engine->forgetJoin(rid);
    state.ResumeTiming();
  }
}

// The hub a new desktop joins, which also answers as the relay.
struct JoinHub {
  std::unique_ptr<kestiva::testing::FakeHub> fake;
  std::shared_ptr<kestiva::testing::FakeHubRecords> records;
  std::shared_ptr<kestiva::testing::FakeHubPairing> pairing;
  std::shared_ptr<kestiva::testing::FakeHubSealed> sealed;
  join::TestJoinHub signer;
  std::mutex mu;  // guards rid, answers
  std::string rid;
  std::vector<std::string> answers;
  std::shared_ptr<CrossDeviceSyncService> first;  // made the sync user; mints codes
  std::shared_ptr<db::Database> first_db;

  explicit JoinHub(const std::string& dir) {
    auto h = kestiva::testing::FakeHub::Start();
    Must(h ? Error() : h.error());
    fake = std::move(*h);
    records = kestiva::testing::FakeHubRecords::Attach(*fake);
    pairing = kestiva::testing::FakeHubPairing::Attach(*fake);
    sealed = kestiva::testing::FakeHubSealed::Attach(*fake, "hub-a");
    signer.hub_id = "hub-a";
    signer.identity = sealed->Identity();
    using Req = kestiva::testing::FakeHub::Request;
    using Resp = kestiva::testing::FakeHub::Response;
    fake->HandlePublic("POST", "/join/request", [this](const Req&) {
      std::lock_guard lk(mu);
      return Resp{202, R"({"requestId":")" + rid + R"("})"};
    });
    fake->HandlePublic("POST", "/join/cancel", [](const Req&) { return Resp{200, "{}"}; });
    fake->Handle("GET", "/standin/credential/present", [](const Req&) { return Resp{200, R"({"present":true})"}; });
    fake->Handle("POST", "/standin/sync", [](const Req&) { return Resp{202, "{}"}; });
    fs::create_directories(dir);
    auto opened = db::OpenMailDatabase(dir);
    Must(opened ? Error() : opened.error());
    first_db = *opened;
    first = std::make_shared<CrossDeviceSyncService>(first_db, std::make_shared<MetasyncService>(first_db), nullptr);
    Must(first->SetServerURL(fake->BaseURL()));
    auto made = first->PairNew(Context());
    Must(made ? Error() : made.error(), "pair the first desktop: ");
  }
  void Serve(const std::string& next) {
    std::lock_guard lk(mu);
    rid = next;
    answers.clear();
    fake->HandlePublic("GET", "/join/answer/" + next, [this](const kestiva::testing::FakeHub::Request&) {
      std::lock_guard lk(mu);
      return kestiva::testing::FakeHub::Response{200, Json{{"answers", answers}}.dump()};
    });
  }
  std::string relay() const { return "http://relay.localhost" + fake->BaseURL().substr(fake->BaseURL().rfind(':')); }
};

void BM_WholeJoin(benchmark::State& state) {
  World& w = W();
  static JoinHub hub(w.dir.path() + "/first");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new desktop each time, with the account on Dovecot.
    const std::string dir = w.dir.path() + "/new-" + std::to_string(++n);
    fs::create_directories(dir);
    auto opened = db::OpenMailDatabase(dir);
    Must(opened ? Error() : opened.error());
    auto desk = *opened;
    db::NewAccountGroup g;
    g.Name = "Personal";
    auto group = db::CreateAccountGroup(*desk, g);
    Must(group ? Error() : group.error());
    db::NewAccount na;
    na.GroupID = group->ID;
    na.Email = kAddr;
    na.Provider = "imap";
    na.IMAPHost = "127.0.0.1";
    na.IMAPPort = w.dovecot->imaps_port();
    na.SetupCompleted = true;
    auto account = db::CreateAccount(*desk, na);
    Must(account ? Error() : account.error());
    auto engine = std::make_shared<CrossDeviceSyncService>(desk, std::make_shared<MetasyncService>(desk), nullptr);
    engine->JoinMailbox = [cfg = w.imap](int64_t) { return std::make_unique<ImapSent>(cfg); };
    engine->JoinRelayURL = hub.relay();
    engine->RelayURL = hub.relay();
    const std::string rid = w.NextRid();
    hub.Serve(rid);
    auto code = hub.first->GeneratePairingCode(Context());
    Must(code ? Error() : code.error(), "mint a code: ");
    state.ResumeTiming();

    auto started = engine->StartJoinRequest(account->ID);
    Must(started ? Error() : started.error(), "start: ");
    auto entry = engine->joinEntry(rid);
    Must(entry ? Error() : entry.error());
    const join::Attempt& a = *(*entry)->attempt;
    join::Notice notice = hub.signer.NoticeFor(kAddr, rid, a.DevicePublic(), a.Nonce());
    Must(w.writer->InsertIntoSent(Context(), join::BuildNotice(notice)->raw, join::NoticeProps(notice)));
    {
      std::lock_guard lk(hub.mu);
      hub.answers.push_back(encryption::Base64Encode(hub.signer.Answer("approved", rid, a.DevicePublic(), *code)));
    }
    std::string state_now;
    for (int i = 0; i < 30 && state_now != "approved"; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
      auto st = engine->JoinStatus(rid);
      Must(st ? Error() : st.error());
      state_now = st->State;
    }
    if (state_now != "approved") state.SkipWithError(("the join ended " + state_now).c_str());
    if (Error e = engine->CompleteJoin(rid)) state.SkipWithError(e.Message().c_str());

    state.PauseTiming();
    engine.reset();
    desk.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WholeJoin)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_JoinApprovedByNotice(benchmark::State& state) { RunJoin(state, false); }
BENCHMARK(BM_JoinApprovedByNotice)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_JoinByTypedCode(benchmark::State& state) { RunJoin(state, true); }
BENCHMARK(BM_JoinByTypedCode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace kestiva::services::crossdevice

int main(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  // The world (Dovecot, the temporary directory) goes with the static's
  // destructor.
  return 0;
}
