// A password account on a throwaway Dovecot with two years of mail: the
// history ladder stops at the account's ceiling, the archive walk does not
// run under a ceiling, history counts as complete, and a deepened ceiling
// walks on. A join notice placed through the account lands in its Sent
// folder as the device's check expects it. A device's triage of mail older
// than the hub's window reaches the server. A reply to an invitation that
// failed for want of the password is mailed at the account's next start
// with its answer put back, unless a later answer stands; one that a device
// handed over is left to that device.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/base/log_capture.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/calendar/calendar.h"
#include "core/db/messages/emails.h"
#include "core/db/operations/payloads.h"
#include "core/encryption/base64.h"
#include "core/netguard/netguard.h"
#include "core/services/calendar/rsvp.h"
#include "core/services/content/content_service.h"
#include "core/services/operations/errors.h"
#include "core/services/send/send.h"
#include "core/smtp/smtp_client.h"
#include "server/internal/cloudsync/device/device.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/join_fixture_test.h"
#include "testing/dovecot.h"
#include "testing/smtp_server.h"
#include "testing/wait.h"

namespace kestiva::server::cloudsync {
namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 60;  // one every 12 days, over two years

std::string Raw(int i, TimePoint at) {
  return "From: Sender " + std::to_string(i % 7) + " <s" + std::to_string(i % 7) +
         "@example.org>\r\nTo: carol@example.com\r\nSubject: Old mail " + std::to_string(i) +
         "\r\nDate: " + FormatRFC3339(at) + "\r\nMessage-ID: <old-" + std::to_string(i) +
         "@example.org>\r\nContent-Type: text/plain\r\n\r\nBody\r\n";
}

class DovecotEngineTest : public EngineTest {
 protected:
  static void SetUpTestSuite() {
    netguard::SetAllowPrivateForTesting(true);
    auto d = kestiva::testing::Dovecot::Start(
        {{"carol", "secret"},
         {"dana@example.com", "secret"},
         {"erin@example.com", "secret"},
         {"fay@example.com", "secret"},
         {"gus@example.com", "secret"},
         {"hal@example.com", "secret"},
         {"ivy@example.com", "secret"}});
    ASSERT_TRUE(d) << d.error().Message();
    server_ = d->release();
    Deliver("carol");
    const TimePoint now = RealClock().Now();
    ASSERT_OK(server_->DeliverReceived("erin@example.com", {{Raw(1001, now - 24h * 250), now - 24h * 250},
                                                            {Raw(1002, now - 24h * 200), now - 24h * 200},
                                                            {Raw(1003, now - 24h * 2), now - 24h * 2}}));
    int n = 2000;
    for (const char* user : {"fay@example.com", "gus@example.com", "hal@example.com"}) {
      n += 10;
      ASSERT_OK(server_->DeliverReceived(user, {{Raw(n, now - 24h * 3), now - 24h * 3}, {Raw(n + 1, now), now}}));
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    netguard::SetAllowPrivateForTesting(false);
  }
  // Writes the messages straight into the user's INBOX, each received (the
  // file time) at its date, in the order they arrived, so UIDs grow with
  // time as on a real server.
  static void Deliver(const std::string& user) {
    const TimePoint now = RealClock().Now();
    std::vector<std::pair<std::string, TimePoint>> mail;
    for (int i = kMessages; i >= 0; --i) {  // i == 0: today's
      const TimePoint at = i == 0 ? now : now - 24h * (12 * (i - 1) + 3);
      mail.emplace_back(Raw(i, at), at);
    }
    ASSERT_OK(server_->DeliverReceived(user, mail, "S"));
  }
  // Messages on the server received within `days`.
  static int64_t Within(int days) {
    int64_t n = 1;  // today's
    for (int i = 0; i < kMessages; ++i) n += 12 * i + 3 <= days ? 1 : 0;
    return n;
  }

  StandinCredential Cred() {
    StandinCredential c;
    c.AccountEmail = "carol";
    c.Provider = "imap";
    c.AuthType = "password";
    c.IMAPHost = "127.0.0.1";
    c.IMAPPort = server_->imaps_port();
    c.SMTPHost = "127.0.0.1";
    c.SMTPPort = 2525;
    return c;
  }
  int64_t Rows(userSync& us, int64_t id) { return *db::CountEmailsByAccount(*us.db, id); }
  // The provider's outgoing server for hal@example.com, refusing the
  // password "secret" until told otherwise; the SMTP client trusts its
  // certificate while it lives.
  struct OutgoingSMTP {
    std::unique_ptr<kestiva::testing::SmtpServer> server;
    decltype(smtp::SetTLSConfigFor(nullptr)) previous;
    bool set = false;
    kestiva::testing::SmtpServer* operator->() const { return server.get(); }
    ~OutgoingSMTP() {
      if (set) smtp::SetTLSConfigFor(previous);
    }
  };
  // The engine, user `user` with hal@example.com deposited (its IMAP
  // password right) and the account's row made, sending through `out`.
  void SendingUser(const std::string& user, OutgoingSMTP& out, std::shared_ptr<userSync>* us, int64_t* id) {
    kestiva::testing::SmtpServerOptions so;
    so.user = "hal@example.com";
    so.password = "not-yet";
    auto started = kestiva::testing::SmtpServer::Start(so);
    ASSERT_TRUE(started) << started.error().Message();
    out.server = std::move(*started);
    out.previous = smtp::SetTLSConfigFor(
        [ca = out.server->ca_file()](const std::string& host) { return smtp::TLSConfig{host, ca}; });
    out.set = true;
    MakeEngine(false);
    engine_->Endpoints.imap_ca_file = server_->ca_file();
    StandinCredential cred = Cred();
    cred.AccountEmail = "hal@example.com";
    cred.SMTPPort = out.server->port();
    Deposit(user, cred, "secret");
    auto got = engine_->getUserSync(user);
    ASSERT_OK(got);
    *us = *got;
    auto row = (*us)->ensureAccount(cred);
    ASSERT_OK(row);
    *id = row->ID;
  }
  // The engine on the Dovecot, and `user` with a credential for `address`
  // deposited and the account's row made.
  void UserOnDovecot(const std::string& user, const std::string& address, std::shared_ptr<userSync>* us,
                     db::Account* row, StandinCredential* cred) {
    MakeEngine(false);
    engine_->Endpoints.imap_ca_file = server_->ca_file();
    *cred = Cred();
    cred->AccountEmail = address;
    Deposit(user, *cred, "secret");
    auto got = engine_->getUserSync(user);
    ASSERT_OK(got);
    *us = *got;
    auto made = (*us)->ensureAccount(*cred);
    ASSERT_OK(made);
    *row = *made;
  }
  std::vector<int64_t> Windows() {
    std::vector<int64_t> out;
    for (const auto& e : store_.EventsOf("backfill_complete")) {
      auto d = nlohmann::json::parse(e.Detail);
      if (d.contains("windowDays")) out.push_back(d["windowDays"].get<int64_t>());
    }
    return out;
  }

  static kestiva::testing::Dovecot* server_;
};
kestiva::testing::Dovecot* DovecotEngineTest::server_ = nullptr;

TEST_F(DovecotEngineTest, TheLadderStopsAtTheCeilingAndADeepenedCeilingWalksOn) {
  LogCapture log;
  Deposit("u1", Cred(), "secret");
  MakeEngine(false);
  engine_->Endpoints.imap_ca_file = server_->ca_file();
  engine_->configureUser = [](userSync& us) {
    us.backfillPause = [](int) { return Duration(1ms); };
    us.archiveDelay = 1ms;
    us.archivePause = 1ms;
    us.sentWalkDelay = 1h;
    us.warmPace = warmPacing{1h, 1h, 1h, 1h};
    // The unattended walk's pacing pauses.
    us.hist->seedSleeper = [](const Context& c, Duration) { return !c.Done(); };
  };
  // The user chose a year of history before the account started.
  auto got = engine_->getUserSync("u1");
  ASSERT_OK(got);
  auto us = *got;
  auto row = us->ensureAccount(Cred());
  ASSERT_OK(row);
  const int64_t id = row->ID;
  ASSERT_OK(db::SetAccountBackfillCeiling(*us->db, id, 365));
  ASSERT_OK(engine_->StartAccount(Context::Background(), "u1", "carol"));

  ASSERT_TRUE(Eventually([&] { return Windows().size() == 1; }, 60s)) << log.Text();
  EXPECT_EQ(Windows()[0], 365);
  EXPECT_EQ(us->firstPassSnapshot(id)->phase, "complete");
  EXPECT_NE(log.Text().find("backfill(730d) beyond ceiling 365d — stopping ladder"), std::string::npos);
  ASSERT_TRUE(Eventually([&] {
    return log.Text().find("archive backfill skipped — ceiling 365d (not Everything)") != std::string::npos;
  }));
  // The IMAP walk deepens by UID ranges, but keeps nothing past the
  // ceiling.
  EXPECT_EQ(Rows(*us, id), Within(365));
  auto st = engine_->StatusFor("u1");
  ASSERT_OK(st);
  ASSERT_EQ(st->size(), 1u);
  EXPECT_TRUE((*st)[0].backfillComplete);
  EXPECT_FALSE((*st)[0].backfillCapped);
  EXPECT_EQ((*st)[0].backfillDays, 365);
  EXPECT_EQ((*st)[0].firstPass, "complete");
  EXPECT_TRUE(store_.EventsOf("backfill_stalled").empty());

  ASSERT_OK(engine_->DeepenBackfillCeiling("u1", "carol"));
  ASSERT_TRUE(Eventually([&] { return Windows().size() == 2; }, 60s)) << log.Text();
  EXPECT_EQ(Windows()[1], 730);
  EXPECT_EQ(Rows(*us, id), Within(730));
  EXPECT_EQ(db::GetAccount(*us->db, id)->BackfillCeilingDays, 730);
  EXPECT_TRUE((*engine_->StatusFor("u1"))[0].backfillComplete);
}

// The ceiling deepened while the walk that stopped at the old one is still
// ending (it has told its window, it has not let go of the account yet): the
// deeper window is walked all the same.
TEST_F(DovecotEngineTest, ACeilingDeepenedWhileTheLadderIsEndingIsWalked) {
  LogCapture log;
  Deposit("u1", Cred(), "secret");
  MakeEngine(false);
  engine_->Endpoints.imap_ca_file = server_->ca_file();
  engine_->configureUser = [](userSync& us) {
    us.backfillPause = [](int) { return Duration(1ms); };
    us.archiveDelay = 1ms;
    us.archivePause = 1ms;
    us.sentWalkDelay = 1h;
    us.warmPace = warmPacing{1h, 1h, 1h, 1h};
    us.hist->seedSleeper = [](const Context& c, Duration) { return !c.Done(); };
  };
  // Shared with the hook, which the engine may still call after the test's
  // own frame is gone.
  struct Gate {
    std::promise<void> deepened, held;
    std::atomic<bool> first{true};
  };
  auto gate = std::make_shared<Gate>();
  std::shared_future<void> go = gate->deepened.get_future().share();
  std::future<void> held = gate->held.get_future();
  store_.OnEvent = [gate, go](const HubEvent& e) {
    if (e.Kind != "backfill_complete" || !gate->first.exchange(false)) return;
    gate->held.set_value();
    go.wait_for(60s);
  };
  auto got = engine_->getUserSync("u1");
  ASSERT_OK(got);
  auto us = *got;
  auto row = us->ensureAccount(Cred());
  ASSERT_OK(row);
  const int64_t id = row->ID;
  ASSERT_OK(db::SetAccountBackfillCeiling(*us->db, id, 365));
  ASSERT_OK(engine_->StartAccount(Context::Background(), "u1", "carol"));

  ASSERT_EQ(held.wait_for(60s), std::future_status::ready) << log.Text();
  Error deepen = engine_->DeepenBackfillCeiling("u1", "carol");
  gate->deepened.set_value();
  ASSERT_OK(deepen);
  ASSERT_TRUE(Eventually([&] { return Windows().size() == 2; }, 60s)) << log.Text();
  EXPECT_EQ(Windows()[1], 730);
  EXPECT_EQ(Rows(*us, id), Within(730));
}

TEST_F(DovecotEngineTest, AJoinNoticeLandsInSentUnsentAndPassesTheDevicesCheck) {
  std::shared_ptr<userSync> us;
  db::Account row;
  StandinCredential c;
  ASSERT_NO_FATAL_FAILURE(UserOnDovecot("u3", "dana@example.com", &us, &row, &c));

  const join::Notice n = JoinNoticeFor("dana@example.com");
  auto built = join::BuildNotice(n);
  ASSERT_OK(built);
  const auto props = join::NoticeProps(n);
  EXPECT_TRUE(engine_->PlaceJoinNotice("u3", "nobody@example.com", built->raw, props)) << "an unknown account";
  // A device may name the account in another case.
  ASSERT_OK(engine_->PlaceJoinNotice("u3", "Dana@Example.com", built->raw, props));

  auto in = [&](const char* mailbox) {
    auto got = server_->Doveadm({"search", "-u", "dana@example.com", "mailbox", mailbox, "ALL"});
    return got ? std::count(got->begin(), got->end(), '\n') : -1;
  };
  EXPECT_EQ(in("Sent"), 1);
  EXPECT_EQ(in("INBOX"), 0) << "a notice is placed, never sent";

  auto p = us->provide(row.ID);
  ASSERT_OK(p);
  auto* store = dynamic_cast<mailprovider::SentNoticeStore*>(p->get());
  ASSERT_NE(store, nullptr);
  ASSERT_OK((*p)->Connect(Context::Background()));
  mailprovider::SentNoticeQuery q;
  q.Header = std::string(join::kHeaderJoin);
  q.Value = n.RequestID;
  q.MessageID = built->message_id;
  auto found = store->FindSentNotices(Context::Background(), q);
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_OK(join::VerifyCandidate(CandidateOf((*found)[0], "imap"), "dana@example.com", n.RequestID, kJoinDev,
                                  kJoinNonce));
  // The check is not a formality: another request's values fail it.
  EXPECT_FALSE(join::VerifyCandidate(CandidateOf((*found)[0], "imap"), "dana@example.com", n.RequestID,
                                     std::string(32, '\x31'), kJoinNonce));
  Ignore((*p)->Close());
}

// Dovecot's Message-IDs in one of a user's mailboxes (erin's unless said),
// one per line.
std::string InMailbox(kestiva::testing::Dovecot& server, const std::string& mailbox, const std::string& flag = "",
                      const std::string& user = "erin@example.com") {
  std::vector<std::string> args = {"search", "-u", user, "mailbox", mailbox};
  if (!flag.empty()) args.push_back(flag);
  auto uids = server.Doveadm(args);
  if (!uids || TrimSpace(*uids).empty()) return "";
  auto got = server.Doveadm({"fetch", "-u", user, "hdr.message-id", "mailbox", mailbox,
                             flag.empty() ? "all" : flag});
  if (!got) return "";
  std::string out;
  for (size_t at = got->find("hdr.message-id: "); at != std::string::npos;
       at = got->find("hdr.message-id: ", at + 1)) {
    const size_t from = at + 16;
    out += got->substr(from, got->find('\n', from) - from) + "\n";
  }
  return out;
}

TEST_F(DovecotEngineTest, TriageOfMailOlderThanTheHubsWindowReachesTheServer) {
  std::shared_ptr<userSync> us;
  db::Account row;
  StandinCredential c;
  ASSERT_NO_FATAL_FAILURE(UserOnDovecot("u4", "erin@example.com", &us, &row, &c));
  const int64_t id = row.ID;
  // The hub keeps 90 days; a desktop that keeps a year triages older mail.
  ASSERT_OK(db::SetAccountBackfillCeiling(*us->db, id, 90));
  ASSERT_OK(engine_->StartAccount(Context::Background(), "u4", "erin@example.com"));
  ASSERT_TRUE(Eventually([&] { return Rows(*us, id) == 1 && us->firstPassSnapshot(id)->phase == "complete"; }, 60s));
  ASSERT_TRUE(Eventually([&] { return db::GetFolderByRemoteName(*us->db, id, "Archive").has_value(); }));

  // An archive of a message the hub never stored is looked up by its
  // Message-ID, stored and carried out at the server.
  wire::CloudTriageRequest archive;
  archive.Kind = "move";
  archive.FolderType = "archive";
  archive.MarkDone = true;
  archive.RFCMessageID = "old-1001@example.org";
  archive.SourceRemote = "INBOX";
  ASSERT_OK(ApplyTriage(*engine_, Context::Background(), "u4", "erin@example.com", archive));
  ASSERT_TRUE(Eventually([&] { return InMailbox(*server_, "Archive") == "<old-1001@example.org>\n"; }, 60s))
      << InMailbox(*server_, "INBOX");
  wire::CloudTriageRequest read;
  read.Kind = "flag";
  read.Flag = "read";
  read.Value = true;
  read.RFCMessageID = "<old-1002@example.org>";
  ASSERT_OK(ApplyTriage(*engine_, Context::Background(), "u4", "erin@example.com", read));
  ASSERT_TRUE(Eventually([&] { return InMailbox(*server_, "INBOX", "SEEN") == "<old-1002@example.org>\n"; }, 60s));
  EXPECT_TRUE(store_.TriageFailures("u4").empty());

  // A message the server does not hold either: acknowledged (no retry can
  // help) with a triage failure the devices read, not retried for good.
  wire::CloudTriageRequest gone = archive;
  gone.RFCMessageID = "<nowhere@example.org>";
  ASSERT_OK(ApplyTriage(*engine_, Context::Background(), "u4", "erin@example.com", gone));
  auto failures = store_.TriageFailures("u4");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].MessageID, "<nowhere@example.org>");
  EXPECT_EQ(failures[0].Kind, "move");
  EXPECT_EQ(failures[0].Detail, services::operations::errCloudTriageGone.Message());

  // With no time left to ask the provider, the device is told to ask again.
  auto [spent, cancel] = WithCancel(Context::Background());
  cancel();
  wire::CloudTriageRequest later = read;
  later.RFCMessageID = "<old-1001-unknown@example.org>";
  EXPECT_TRUE(Is(ApplyTriage(*engine_, spent, "u4", "erin@example.com", later), api::ErrTriageNotYetOnServer));
  EXPECT_EQ(store_.TriageFailures("u4").size(), 1u);
}

// A change of an account the hub no longer serves is refused in words, with
// nothing changed or queued at the hub and nothing at the server: taken, it
// would be confirmed to the device that made it and never made. So for an
// account whose sign-in the store no longer holds, and for one the user's
// devices withdrew.
TEST_F(DovecotEngineTest, AChangeOfAnAccountTheHubNoLongerServesIsRefusedInWords) {
  const std::string address = "hal@example.com";
  std::shared_ptr<userSync> us;
  db::Account row;
  StandinCredential c;
  ASSERT_NO_FATAL_FAILURE(UserOnDovecot("u10", address, &us, &row, &c));
  const int64_t id = row.ID;
  ASSERT_OK(engine_->StartAccount(Context::Background(), "u10", address));
  ASSERT_TRUE(Eventually([&] { return Rows(*us, id) == 2 && us->firstPassSnapshot(id)->phase == "complete"; }, 60s));

  wire::CloudTriageRequest archive;
  archive.Kind = "move";
  archive.FolderType = "archive";
  archive.RFCMessageID = "<old-2031@example.org>";
  archive.SourceRemote = "INBOX";
  wire::CloudTriageRequest flag;
  flag.Kind = "flag";
  flag.Flag = "flagged";
  flag.Value = true;
  flag.RFCMessageID = "<old-2030@example.org>";
  // The hub's copies, its queue and the server's mailboxes.
  const auto state = [&] {
    return us->db->QueryRow("SELECT group_concat(folder_name || ':' || is_important, ' ') FROM (SELECT folder_name, "
                            "is_important FROM emails WHERE account_id = ? ORDER BY message_id)",
                            {id})
               .Text(0) +
           " ops " + us->db->QueryRow("SELECT COUNT(*) FROM operations").Text(0) + " server " +
           InMailbox(*server_, "INBOX", "", address) + "|" + InMailbox(*server_, "INBOX", "FLAGGED", address);
  };
  const std::string before = state();
  ASSERT_EQ(before, "INBOX:0 INBOX:0 ops 0 server <old-2030@example.org>\n<old-2031@example.org>\n|");

  struct Case {
    const char* name;
    std::function<void()> make;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"its sign-in gone from the store and from the engine's hands",
       [&] {
         store_.DropCredential("u10", address);
         std::lock_guard lk(us->mu);
         us->creds.erase(id);
       },
       "this sync server has no sign-in for hal@example.com, so it cannot change its mail"},
      {"withdrawn by the user's devices", [&] { engine_->StopAccount("u10", address); },
       "hal@example.com was removed from this sync server on one of your devices, so the sync server no longer "
       "changes its mail"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.make();
    for (const auto& req : {archive, flag}) {
      Error err = ApplyTriage(*engine_, Context::Background(), "u10", address, req);
      EXPECT_TRUE(Is(err, api::ErrTriageNotServed)) << err.Message();
      EXPECT_EQ(err.Message(), k.words);
    }
    EXPECT_EQ(state(), before);
  }
}

// Accounts added on a desktop already linked to the hub: the desktop puts
// the account's credential and then asks the hub to sync it, and the hub
// answers the put at once and works on it in the background, so the two
// meet in either order; the ask can also be lost on the way. Each account
// added gets its own first sync, from the server's mail, and a session of
// its own, also while the first sync of the one added before is running.
TEST_F(DovecotEngineTest, AnAccountAddedAfterTheHubIsLinkedGetsItsOwnFirstSync) {
  std::shared_ptr<userSync> us;
  db::Account first;
  StandinCredential c;
  ASSERT_NO_FATAL_FAILURE(UserOnDovecot("u7", "fay@example.com", &us, &first, &c));
  ASSERT_OK(engine_->StartAccount(Context::Background(), "u7", "fay@example.com"));
  auto synced = [&](const std::string& address) {
    auto id = db::AccountIDByEmail(*us->db, address);
    if (!id || !*id) return false;
    auto fp = us->firstPassSnapshot(**id);
    auto marker = us->firstPassMarker(**id, address);
    std::lock_guard lk(us->mu);
    return Rows(*us, **id) == 2 && fp && fp->phase == "complete" && marker && marker->state == "done" &&
           !marker->legacy && us->sessions.count(**id) == 1;
  };
  ASSERT_TRUE(Eventually([&] { return synced("fay@example.com"); }, 60s));

  struct Added {
    const char* address;
    bool asked;  // the desktop's ask to sync reached the hub
  };
  const Added added[] = {{"gus@example.com", true}, {"hal@example.com", false}};
  for (const Added& a : added) {
    SCOPED_TRACE(a.address);
    StandinCredential cred = c;
    cred.AccountEmail = a.address;
    Deposit("u7", cred, "secret");
    // The put's own work, and the ask racing it.
    auto put = std::async(std::launch::async, [&] { engine_->CredentialUpdated("u7", a.address); });
    if (a.asked) {
      EXPECT_OK(engine_->StartAccount(Context::Background(), "u7", a.address));
    }
    put.get();
  }
  for (const Added& a : added) {
    EXPECT_TRUE(Eventually([&] { return synced(a.address); }, 60s)) << a.address;
  }
  // Once each: no second session of an account.
  std::lock_guard lk(us->mu);
  EXPECT_EQ(us->sessions.size(), 3u);
}

// A copy of an account that is only switched off (seeded so from a
// device's store, where another device had removed it) syncs at the hub's
// start once its sign-in is here, as it always did; one that the user's
// devices withdrew stays stopped at the next start.
TEST_F(DovecotEngineTest, OnlyAnAccountTheDevicesWithdrewStaysStoppedAtTheHubsStart) {
  std::shared_ptr<userSync> us;
  db::Account row;
  StandinCredential c;
  ASSERT_NO_FATAL_FAILURE(UserOnDovecot("u9", "fay@example.com", &us, &row, &c));
  ASSERT_OK(db::SetAccountActive(*us->db, row.ID, false));
  const auto running = [&](userSync& u) {
    std::lock_guard lk(u.mu);
    return u.sessions.count(row.ID) == 1;
  };
  EXPECT_EQ(engine_->ResumeUser(Context::Background(), "u9"), 1) << "a copy switched off by its seed is not started";
  EXPECT_TRUE(Eventually([&] { return running(*us); }, 60s)) << "no session of the seeded copy within 60 s";
  auto copy = db::GetAccount(*us->db, row.ID);
  ASSERT_OK(copy);
  EXPECT_TRUE(copy->IsActive) << "the started copy is still switched off";

  engine_->StopAccount("u9", "fay@example.com");
  EXPECT_TRUE(Eventually([&] { return !running(*us); }, 60s)) << "the withdrawn account's session did not end in 60 s";
  us.reset();
  engine_->Shutdown();
  MakeEngine(false);
  engine_->Endpoints.imap_ca_file = server_->ca_file();
  EXPECT_EQ(engine_->ResumeUser(Context::Background(), "u9"), 0) << "the withdrawn account started again";
  auto again = engine_->getUserSync("u9");
  ASSERT_OK(again);
  EXPECT_FALSE(running(**again));
}

// The hub's requeue at an account's start is one more road by which a
// reply whose failure undid its answer is mailed again: the answer goes
// back on the invitation as the reply goes out. One that a later answer
// replaced meanwhile is never mailed.
TEST_F(DovecotEngineTest, AReplyRequeuedAtTheAccountsStartPutsItsAnswerBackOrIsDropped) {
  OutgoingSMTP smtp;
  std::shared_ptr<userSync> us;
  int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(SendingUser("u11", smtp, &us, &id));
  auto status = [&](const std::string& uid) {
    auto e = db::GetCalendarEvent(*us->db, id, uid, "");
    return e && *e ? (*e)->MyPartStat : std::string("<none>");
  };
  auto op_state = [&](const std::string& message_id) {
    db::Row r = us->db->QueryRow("SELECT state || ': ' || last_error FROM operations WHERE rfc_message_id = ?",
                                 {message_id});
    return r.ok() ? r.Text(0) : r.Err().Message();
  };

  for (bool answered_since : {false, true}) {
    SCOPED_TRACE(answered_since ? "answered again elsewhere" : "nothing since");
    const std::string uid = answered_since ? "hub-b@corp.example" : "hub-a@corp.example";
    db::CalendarEvent e;
    e.AccountID = id;
    e.ICalUID = uid;
    e.Sequence = 0;
    e.DTStamp = FormatRFC3339(RealClock().Now());
    e.Method = "REQUEST";
    e.Summary = "Planning";
    e.OrganizerEmail = "olga@corp.example";
    e.StartKind = "utc";
    e.StartUTC = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(RealClock().Now() + 72h));
    e.EndUTC = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(RealClock().Now() + 73h));
    e.MyPartStat = "NEEDS-ACTION";
    ASSERT_OK(db::UpsertCalendarEvents(*us->db, {e}));

    // The provider refuses the password: the reply fails and the
    // invitation is unanswered again.
    ASSERT_OK(smtp->SetPassword("not-yet"));
    services::calendar::SendCalendarRSVPRequest req{id, uid, "", "accept"};
    auto answered = us->rsvp->SendCalendarRSVP(&req);
    ASSERT_OK(answered);
    const std::string msgid = answered->MessageID;
    ASSERT_TRUE(kestiva::testing::WaitUntil("the reply to fail and its answer to be undone", 60s, [&](std::string& seen) {
      seen = op_state(msgid) + " / " + status(uid);
      return seen.rfind("failed", 0) == 0 && status(uid) == "NEEDS-ACTION";
    }));
    const size_t mailed = smtp->Received().size();
    if (answered_since) {
      db::CalendarReply later;
      later.AccountID = id;
      later.ICalUID = uid;
      later.AttendeeEmail = "hal@example.com";
      later.PartStat = "DECLINED";
      later.DTStamp = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(RealClock().Now() + 1h));
      later.UpdatedAt = later.DTStamp;
      later.IsSelf = true;
      ASSERT_OK(db::UpsertCalendarReplies(*us->db, {later}));
      ASSERT_OK(db::SetCalendarMyPartStat(*us->db, id, uid, "", "DECLINED"));
    }

    // The password is right again and the account starts.
    ASSERT_OK(smtp->SetPassword("secret"));
    ASSERT_OK(engine_->StartAccount(Context::Background(), "u11", "hal@example.com"));
    ASSERT_TRUE(kestiva::testing::WaitUntil("the reply to be settled", 90s, [&](std::string& seen) {
      seen = op_state(msgid);
      return seen.rfind("confirmed", 0) == 0;
    }));
    const auto received = smtp->Received();
    if (answered_since) {
      EXPECT_EQ(received.size(), mailed) << "the replaced answer was mailed";
      EXPECT_EQ(status(uid), "DECLINED");
      continue;
    }
    ASSERT_EQ(received.size(), mailed + 1);
    EXPECT_NE(received.back().data.find("UID:" + uid), std::string::npos);
    EXPECT_NE(received.back().data.find("PARTSTAT=ACCEPTED"), std::string::npos);
    EXPECT_EQ(status(uid), "ACCEPTED");
  }
}

// A reply that a device handed over carries the device's answer. When the
// hub cannot send it for want of the password, the device hears of it and
// undoes the answer there: the hub's copy leaves the queue, so that the
// account's next start mails nothing, and the device's own new try (with
// the answer it puts back) goes once. A plain message that failed the same
// way is still tried again at the start.
TEST_F(DovecotEngineTest, ADevicesReplyThatFailedForThePasswordIsTheDevicesToSendAgain) {
  OutgoingSMTP smtp;
  std::shared_ptr<userSync> us;
  int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(SendingUser("u12", smtp, &us, &id));
  auto raw = [](const std::string& msgid, const std::string& subject) {
    return encryption::Base64Encode("From: hal@example.com\r\nTo: olga@corp.example\r\nSubject: " + subject +
                                    "\r\nMessage-ID: " + msgid + "\r\n\r\nbody\r\n");
  };
  auto ops = [&](const std::string& msgid) {
    db::Row r = us->db->QueryRow(
        "SELECT COUNT(*) || ' ' || COALESCE(group_concat(state || ': ' || last_error), '') FROM operations WHERE "
        "kind = 'send' AND rfc_message_id = ?",
        {services::send::GuardMessageID(msgid)});
    return r.ok() ? r.Text(0) : r.Err().Message();
  };
  const wire::MailSendRSVP answer{"hub-c@corp.example", "", "hal@example.com", "ACCEPTED", "NEEDS-ACTION", 0,
                                  "2027-01-01T10:00:00Z", "Planning"};
  const std::string reply = "<reply-c@example.com>", plain = "<plain-c@example.com>";
  // How many failures the devices could read when last woken: the user
  // who undoes an answer should not wait for the device's next timed pull.
  auto told_when_woken = std::make_shared<std::atomic<size_t>>(0);
  engine_->OnActivity = [this, told_when_woken](const std::string& user) {
    *told_when_woken = std::max(told_when_woken->load(), store_.TriageFailures(user).size());
  };
  auto sent = SendRawMail(*engine_, "u12", "hal@example.com", raw(reply, "Accepted: Planning"), reply,
                          {"olga@corp.example"}, "", answer);
  ASSERT_OK(sent);
  EXPECT_EQ(*sent, "queued");
  ASSERT_OK(SendRawMail(*engine_, "u12", "hal@example.com", raw(plain, "Notes"), plain, {"olga@corp.example"}, ""));

  ASSERT_TRUE(kestiva::testing::WaitUntil("both to fail for the password", 60s, [&](std::string& seen) {
    seen = "reply " + ops(reply) + "; plain " + ops(plain);
    return ops(reply) == "0 " && ops(plain).rfind("1 failed: ", 0) == 0;
  }));
  // The devices are told of both; the reply by the title of the invitation
  // its answer names.
  ASSERT_TRUE(kestiva::testing::WaitUntil("the failures to be told to the devices", 30s, [&](std::string& seen) {
    seen.clear();
    for (const auto& f : store_.TriageFailures("u12")) seen += f.MessageID + " \"" + f.Subject + "\"; ";
    return seen.find(services::send::GuardMessageID(reply) + " \"Planning\"") != std::string::npos &&
           seen.find(services::send::GuardMessageID(plain)) != std::string::npos;
  }));
  EXPECT_TRUE(kestiva::testing::WaitUntil("the devices to be woken once both failures are there", 30s,
                                          [&](std::string& seen) {
                                            seen = std::to_string(told_when_woken->load()) + " failures when woken";
                                            return told_when_woken->load() >= 2;
                                          }));

  // A new password: the account's start tries the plain message again and
  // leaves the reply to the device.
  ASSERT_OK(smtp->SetPassword("secret"));
  ASSERT_OK(engine_->StartAccount(Context::Background(), "u12", "hal@example.com"));
  ASSERT_TRUE(kestiva::testing::WaitUntil("the plain message to go", 60s, [&](std::string& seen) {
    seen = ops(plain);
    return seen.rfind("1 confirmed", 0) == 0;
  }));
  EXPECT_EQ(ops(reply), "0 ");
  auto mailed = [&](const std::string& msgid) {
    size_t n = 0;
    for (const auto& m : smtp->Received()) n += m.data.find("Message-ID: " + msgid) != std::string::npos;
    return n;
  };
  EXPECT_EQ(mailed(plain), 1u);
  EXPECT_EQ(mailed(reply), 0u) << "the hub mailed an answer the device had undone";

  // The device puts its answer back and hands the reply over again.
  auto again = SendRawMail(*engine_, "u12", "hal@example.com", raw(reply, "Accepted: Planning"), reply,
                           {"olga@corp.example"}, "", answer);
  ASSERT_OK(again);
  EXPECT_EQ(*again, "queued");
  ASSERT_TRUE(kestiva::testing::WaitUntil("the reply to go", 60s, [&](std::string& seen) {
    seen = ops(reply);
    return seen.rfind("1 confirmed", 0) == 0;
  }));
  EXPECT_EQ(mailed(reply), 1u);
}

// Another device with a sign-in of its own archived one message and
// deleted another before the hub's next look at INBOX: a device's prefetch
// of the first finds it by its Message-ID where it is now, and the hub's
// row follows it there; only the one in no folder is not available, and
// its row is left to the folder pass.
TEST_F(DovecotEngineTest, APrefetchOfAMessageMovedBeforeTheHubsNextLookFindsItWhereItIsNow) {
  const std::string address = "ivy@example.com";
  std::shared_ptr<userSync> us;
  db::Account row;
  StandinCredential c;
  ASSERT_NO_FATAL_FAILURE(UserOnDovecot("u21", address, &us, &row, &c));
  for (const std::string name : {"moved", "deleted"}) {
    ASSERT_OK(server_->Append(address, "INBOX",
                              "From: Ann <ann@example.org>\r\nTo: ivy@example.com\r\nSubject: The " + name +
                                  " one\r\nMessage-ID: <" + name +
                                  "@example.org>\r\nContent-Type: text/plain\r\n\r\nThe " + name + " one.\r\n"));
  }
  auto inbox = us->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                            {row.ID});
  ASSERT_OK(inbox);
  auto archive = us->db->Exec(
      "INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'Archive', 'archive')", {row.ID});
  ASSERT_OK(archive);
  // The hub's rows, as its last look at INBOX left them.
  {
    auto p = us->provide(row.ID);
    ASSERT_OK(p);
    ASSERT_OK((*p)->Connect(Context::Background()));
    auto listed = (*p)->ListRecentMessages(Context::Background(), "INBOX", 10);
    Ignore((*p)->Close());
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 2u);
    for (const auto& m : *listed) {
      ASSERT_OK(us->db->Exec("INSERT INTO emails (id, account_id, folder_id, uid, provider_message_id, message_id, "
                             "sender_name, sender_email, subject, preview, timestamp) VALUES (?, ?, ?, ?, ?, ?, 'Ann', "
                             "'ann@example.org', ?, '', ?)",
                             {"e-" + m.RFCMessageID, row.ID, inbox->last_insert_id,
                              services::content::parseUIDFromProviderID(m.MessageID), m.MessageID, m.RFCMessageID,
                              m.Subject, FormatRFC3339(RealClock().Now())}));
    }
  }
  ASSERT_OK(server_->Doveadm(
      {"move", "-u", address, "Archive", "mailbox", "INBOX", "HEADER", "Message-ID", "moved@example.org"}));
  ASSERT_OK(server_->Doveadm({"expunge", "-u", address, "mailbox", "INBOX", "HEADER", "Message-ID",
                              "deleted@example.org"}));
  const std::string moved_was = db::GetEmail(*us->db, "e-moved@example.org")->ProviderMessageID;

  api::MailBodyAnswer got = MailBodyOpenWith(*engine_, "u21", address, "moved@example.org", true, false, false);
  ASSERT_OK(got.Err);
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Source, "provider");
  EXPECT_NE(got.Plain.find("The moved one."), std::string::npos) << got.Plain;
  auto moved = db::GetEmail(*us->db, "e-moved@example.org");
  ASSERT_OK(moved);
  EXPECT_EQ(moved->FolderID, archive->last_insert_id) << "the row is where the message is";
  EXPECT_NE(moved->ProviderMessageID, moved_was);
  EXPECT_NE(moved->Content.find("The moved one."), std::string::npos) << "and holds its body";

  api::MailBodyAnswer gone = MailBodyOpenWith(*engine_, "u21", address, "deleted@example.org", true, false, false);
  ASSERT_OK(gone.Err);
  EXPECT_FALSE(gone.Found);
  EXPECT_EQ(gone.Source, "gone");
  EXPECT_FALSE(db::GetEmail(*us->db, "e-deleted@example.org")->IsDeleted) << "left to the folder pass";
}

TEST_F(DovecotEngineTest, DeepeningSteps) {
  MakeEngine(false);
  auto us = engine_->getUserSync("u2");
  ASSERT_OK(us);
  StandinCredential c = Cred();
  c.AccountEmail = "dave";
  const int64_t id = (*us)->ensureAccount(c)->ID;
  const std::pair<int64_t, int64_t> steps[] = {{365, 730}, {1825, 3650}, {3650, 0}, {0, 0}, {100, 180}};
  for (const auto& [from, to] : steps) {
    SCOPED_TRACE(from);
    ASSERT_OK(db::SetAccountBackfillCeiling(*(*us)->db, id, from));
    ASSERT_OK(engine_->DeepenBackfillCeiling("u2", "dave"));
    EXPECT_EQ(db::GetAccount(*(*us)->db, id)->BackfillCeilingDays, to);
  }
  EXPECT_TRUE(engine_->SetBackfillCeiling("u2", "dave", -1));
  EXPECT_TRUE(engine_->DeepenBackfillCeiling("u2", "nobody"));
}

}  // namespace
}  // namespace kestiva::server::cloudsync
