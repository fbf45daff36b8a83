// Two desktops and the real kestiva-sync on loopback: pairing, the key
// grant, sealed records in both directions, and the live signal across a
// restart of the hub process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "core/base/text.h"
#include "core/db/calendar/calendar.h"
#include "core/db/calendar/queries.h"
#include "core/e2e/config.h"
#include "core/encryption/aes.h"
#include "core/keys/bytes.h"
#include "core/netguard/netguard.h"
#include "core/services/calendar/answers.h"
#include "core/services/crossdevice/desktop_fixture_test.h"
#include "testing/process.h"
#include "testing/sync_hub.h"
#include "testing/tempdir.h"

namespace kestiva::services::crossdevice {
namespace {

using testdesk::Desktop;
using testdesk::Eventually;

// What the hub process may take for a step of its own on a loaded machine.
constexpr std::chrono::seconds kHubWait{60};

class RealHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "realhub-test-key", 0);
    // 127.0.0.2 stands for a mail server on the internet, as for the hub.
    netguard::SetTestPublicAddressesForTesting(true);
    ASSERT_OK(hub_.Start());
    a_.Open(kUUID);
    b_.Open(kUUID);
    b_.clock.AdvanceMs(1000);
    ASSERT_OK(a_.engine->SetServerURL(hub_.URL()));
    ASSERT_OK(b_.engine->SetServerURL(hub_.URL()));
  }
  void TearDown() override {
    netguard::SetTestPublicAddressesForTesting(false);
    if (HasFailure()) std::cerr << "hub log:\n" << testing::ReadFileTail(hub_.Log(), 6000) << "\n";
  }

  std::string MakeTab(Desktop& d, const std::string& name) {
    tabs::CreateSplitInboxRequest req;
    req.GroupID = d.group;
    req.Name = name;
    req.Query = "from:shop@example.com";
    auto made = d.tabs->CreateSplitInbox(&req);
    EXPECT_OK(made);
    return made ? made->ID : "";
  }
  // A makes the sync user, B claims a code, and the key reaches B.
  void PairBoth() {
    auto code = a_.engine->PairNew(Context());
    ASSERT_OK(code);
    ASSERT_OK(b_.engine->PairClaim(Context(), *code));
    ASSERT_OK(a_.engine->syncNow(Context()));
    ASSERT_OK(b_.engine->syncNow(Context()));
    ASSERT_TRUE(b_.engine->dek().has_value());
  }
  bool Has(Desktop& d, const std::string& tab) {
    return d.One("SELECT COUNT(*) FROM split_inboxes WHERE id = ?", {tab}) == "1";
  }

  static constexpr const char* kUUID = "5b0c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
  testing::TempDir hub_dir_{"kestiva-realhub"};
  testing::SyncHubProcess hub_{KESTIVA_SYNC_BINARY, hub_dir_.path() + "/data"};
  testing::TempDir relay_dir_{"kestiva-realhub-relay"};
  FakeClock clock_;  // outlives the desktops: their engines' threads read it
  Desktop a_, b_;
};

TEST_F(RealHubTest, TwoDesktopsPairShareTheKeyAndSyncBothWaysThenByTheLiveSignalAcrossARestart) {
  auto code = a_.engine->PairNew(Context());
  ASSERT_OK(code);
  ASSERT_FALSE(code->empty());
  ASSERT_OK(b_.engine->PairClaim(Context(), *code));
  EXPECT_FALSE(b_.engine->Bearer().empty());
  // A grants the key on its next exchange; B opens it on its own.
  ASSERT_OK(a_.engine->syncNow(Context()));
  ASSERT_OK(b_.engine->syncNow(Context()));
  ASSERT_TRUE(b_.engine->dek().has_value());
  ASSERT_TRUE(a_.engine->dek().has_value());
  EXPECT_EQ(*b_.engine->dek(), *a_.engine->dek());

  const std::string from_a = MakeTab(a_, "Receipts");
  const std::string from_b = MakeTab(b_, "Travel");
  ASSERT_OK(a_.engine->syncNow(Context()));
  ASSERT_OK(b_.engine->syncNow(Context()));
  ASSERT_OK(a_.engine->syncNow(Context()));
  EXPECT_TRUE(Has(b_, from_a));
  EXPECT_TRUE(Has(a_, from_b));

  // B's timers never fire: only the hub's signal can start its cycles.
  b_.engine->EngineClock = &clock_;
  b_.engine->Drift = [](TimePoint) { return Duration::zero(); };
  auto [ctx, cancel] = WithCancel(Context());
  b_.engine->start(ctx);
  ASSERT_TRUE(Eventually([&] { return b_.engine->streamLive(); }, kHubWait))
      << "B's live stream to the hub never came up";
  const std::string live = MakeTab(a_, "Signalled");
  ASSERT_OK(a_.engine->syncNow(Context()));
  ASSERT_TRUE(Eventually([&] { return Has(b_, live); }, kHubWait))
      << "A's new tab never reached B by the hub's signal; B's stream is "
      << (b_.engine->streamLive() ? "live" : "down");

  // The process restarts on the same address and data: the stream is
  // dialled again after its back-off and the next change also arrives.
  // The stream is seen down while the process is away: once it is back,
  // another request of B's reaching it may redial at once.
  hub_.Stop();
  ASSERT_TRUE(Eventually([&] { return !b_.engine->streamLive(); }, kHubWait))
      << "B's stream still counts as live with the hub stopped";
  ASSERT_OK(hub_.Start());
  for (int i = 0; i < 10 && !b_.engine->streamLive(); ++i) {
    clock_.Advance(std::chrono::seconds(2));
    Eventually([&] { return b_.engine->streamLive(); });
  }
  ASSERT_TRUE(b_.engine->streamLive()) << "B never dialled the restarted hub's stream again, 20 s of back-off on";
  clock_.Advance(std::chrono::seconds(30));  // the hold after a cycle that met the hub down
  const std::string after = MakeTab(a_, "After restart");
  ASSERT_OK(a_.engine->syncNow(Context()));
  ASSERT_TRUE(Eventually([&] { return Has(b_, after); }, kHubWait))
      << "A's tab made after the restart never reached B; B's stream is "
      << (b_.engine->streamLive() ? "live" : "down");
  cancel();
  b_.engine->Stop();
}

// An invitation answered on one desktop reads answered on the other, in
// the order the user answered: an answer taken back after its reply failed
// never overrides a later answer the other desktop gave before hearing of
// it, and one given before the other desktop read the invitation is there
// once it does.
TEST_F(RealHubTest, AnInvitationsAnswerHoldsOnBothDesktopsInTheOrderItWasGiven) {
  ASSERT_NO_FATAL_FAILURE(PairBoth());
  for (Desktop* d : {&a_, &b_}) {
    d->engine->InstallApplier(calendar::kAnswerKind, [d](const metasync::SyncRecord& r) {
      switch (calendar::ApplyAnswerRecord(d->db.get(), d->events.get(), r.LogicalKey, r.Payload, r.Deleted)) {
        case calendar::AnswerRecordOutcome::kApplied:
          return CrossDeviceSyncService::ApplyOutcome::kApplied;
        case calendar::AnswerRecordOutcome::kHeld:
          return CrossDeviceSyncService::ApplyOutcome::kHeld;
        case calendar::AnswerRecordOutcome::kFailed:
          break;
      }
      return CrossDeviceSyncService::ApplyOutcome::kFailed;
    });
  }
  auto invite = [](Desktop& d, const std::string& uid) {
    db::CalendarEvent e;
    e.AccountID = d.account;
    e.ICalUID = uid;
    e.StartKind = "utc";
    e.StartUTC = "2030-03-04T08:00:00Z";
    e.EndUTC = "2030-03-04T09:00:00Z";
    e.DTStamp = "2030-01-01T00:00:00Z";
    e.Method = "REQUEST";
    e.OrganizerEmail = "boss@corp.example";
    e.MyPartStat = "NEEDS-ACTION";
    ASSERT_OK(db::UpsertCalendarEvents(*d.db, {e}));
  };
  // What the answering desktop's calendar service does: its own answer
  // recorded, then told.
  auto answer = [](Desktop& d, const std::string& uid, const std::string& given, const std::string& status) {
    db::OwnAnswer a{given, status, 0, given.empty() ? "" : db::FormatCalendarTime(d.clock.Now())};
    ASSERT_OK(db::SetOwnCalendarAnswer(*d.db, d.account, uid, "", "me@example.com", a));
    calendar::PublishAnswer(d.metasync.get(), *d.db, {d.account, uid, "", given, status, 0, a.DTStamp});
  };
  auto sync = [](std::initializer_list<Desktop*> order) {
    for (Desktop* d : order) ASSERT_OK(d->engine->syncNow(Context()));
  };
  auto shown = [](Desktop& d, const std::string& uid) {
    auto open = db::ListUnansweredInvitations(*d.db, db::AccountScope::All(), "2030-01-01T00:00:00Z", 0);
    EXPECT_OK(open);
    bool asks = false;
    for (const auto& e : open ? *open : std::vector<db::CalendarEvent>{}) asks = asks || e.ICalUID == uid;
    return d.One("SELECT my_partstat FROM calendar_events WHERE ical_uid = ?", {uid}) + (asks ? " asks" : "");
  };
  invite(a_, "u1");
  invite(b_, "u1");

  answer(a_, "u1", "ACCEPTED", "ACCEPTED");
  sync({&a_, &b_});
  EXPECT_EQ(shown(b_, "u1"), "ACCEPTED");
  EXPECT_GE(b_.events->Count("calendar:events-changed"), 1);

  // B declines; A's reply fails for good before A hears of it, and A takes
  // its answer back at a moment later than B's decline.
  b_.clock.AdvanceMs(1000);
  answer(b_, "u1", "DECLINED", "DECLINED");
  a_.clock.AdvanceMs(60 * 1000);
  answer(a_, "u1", "", "NEEDS-ACTION");
  sync({&b_, &a_, &b_});
  EXPECT_EQ(shown(a_, "u1"), "DECLINED");
  EXPECT_EQ(shown(b_, "u1"), "DECLINED");

  // With nothing given since, an answer taken back is taken back there too.
  a_.clock.AdvanceMs(1000);
  answer(a_, "u1", "TENTATIVE", "TENTATIVE");
  sync({&a_, &b_});
  EXPECT_EQ(shown(b_, "u1"), "TENTATIVE");
  answer(a_, "u1", "", "NEEDS-ACTION");
  sync({&a_, &b_});
  EXPECT_EQ(shown(b_, "u1"), "NEEDS-ACTION asks");

  // Answered on A before B read the invitation at all.
  invite(a_, "u2");
  answer(a_, "u2", "ACCEPTED", "ACCEPTED");
  sync({&a_, &b_});
  invite(b_, "u2");
  EXPECT_EQ(shown(b_, "u2"), "ACCEPTED");
}

TEST_F(RealHubTest, DevicesAreListedRenamedAndUnlinkedAndAlertSettingsKeepTheirToken) {
  PairBoth();
  auto listed = b_.engine->ListDevices(Context());
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // In order of linking: A made the sync user, B joined it.
  const auto a_entry = (*listed)[0], b_entry = (*listed)[1];
  EXPECT_FALSE(a_entry.Current);
  EXPECT_TRUE(b_entry.Current);
  EXPECT_EQ(lumbetPhoneCount(*listed), 0);

  ASSERT_OK(b_.engine->RenameDevice(Context(), " " + a_entry.ID + " ", "  Work \t  laptop "));
  listed = b_.engine->ListDevices(Context());
  ASSERT_OK(listed);
  EXPECT_EQ((*listed)[0].Name, "Work laptop");

  struct Refused {
    std::string id, name, error;
  } refused[] = {
      {"", "x", "select a device to rename"},
      {a_entry.ID, " \t ", "give the device a name"},
  };
  for (const auto& r : refused) EXPECT_EQ(b_.engine->RenameDevice(Context(), r.id, r.name).Message(), r.error);
  EXPECT_EQ(b_.engine->RevokeDevice(Context(), "  " + b_entry.ID + " ").Message(),
            "this is the device you're using \xE2\x80\x94 unlink it from the sync panel instead");
  EXPECT_EQ(b_.engine->RevokeDevice(Context(), " ").Message(), "select a device to unlink");

  // Alerts: the token goes up once and stays; the severity defaults to
  // warnings; the hub refuses another one.
  auto fresh = b_.engine->GetTelegramConfig(Context());
  ASSERT_OK(fresh);
  EXPECT_FALSE(fresh->Enabled);
  EXPECT_FALSE(fresh->HasToken);
  EXPECT_EQ(fresh->MinSeverity, "warn");
  ASSERT_OK(b_.engine->SetTelegramConfig(Context(), " 4242 ", " 123:bot-token ", true, ""));
  ASSERT_OK(b_.engine->SetTelegramConfig(Context(), "4242", "", true, "error"));
  auto saved = b_.engine->GetTelegramConfig(Context());
  ASSERT_OK(saved);
  EXPECT_TRUE(saved->Enabled);
  EXPECT_EQ(saved->ChatID, "4242");
  EXPECT_TRUE(saved->HasToken) << "an empty token field keeps the stored token";
  EXPECT_EQ(saved->MinSeverity, "error");
  EXPECT_EQ(b_.engine->SetTelegramConfig(Context(), "4242", "", true, "fatal").Message(), "sync server returned 400");
  // The hub's Telegram is a closed port on loopback: the test reports the
  // refusal in its result, and changes nothing.
  auto test = b_.engine->TestTelegram(Context());
  ASSERT_OK(test);
  EXPECT_FALSE(test->OK);
  EXPECT_FALSE(test->Error.empty());
  ASSERT_OK(b_.engine->ClearTelegramConfig(Context()));
  auto cleared = b_.engine->GetTelegramConfig(Context());
  ASSERT_OK(cleared);
  EXPECT_FALSE(cleared->HasToken);
  EXPECT_EQ(cleared->ChatID, "");

  auto beyond = b_.engine->GetRecentSyncEvents(Context(), 1'000'000, " warn ");
  ASSERT_OK(beyond);
  EXPECT_TRUE(beyond->Events.empty());
  EXPECT_EQ(beyond->Cursor, 1'000'000);
  EXPECT_GT(beyond->Now, 0);

  // Unlinking A ends its session at the hub.
  ASSERT_OK(b_.engine->RevokeDevice(Context(), a_entry.ID));
  listed = b_.engine->ListDevices(Context());
  ASSERT_OK(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_FALSE(a_.engine->ListDevices(Context()));
}

// A desktop unlinked from another one learns it at its next exchange with
// the hub: it says in words that it was unlinked, holds no session and
// sends nothing more, also after its next turns; a fresh code links it
// again and it syncs as before.
TEST_F(RealHubTest, AnUnlinkedDesktopSaysSoStopsTryingAndLinksAgain) {
  PairBoth();
  auto listed = b_.engine->ListDevices(Context());
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  ASSERT_OK(b_.engine->RevokeDevice(Context(), (*listed)[0].ID));

  const std::string sentence =
      "This computer was unlinked from your sync server. Link it again with a connection link to resume syncing.";
  auto refused = a_.engine->syncNow(Context());
  ASSERT_FALSE(refused);
  auto status = [&] {
    auto st = a_.engine->GetStatus();
    EXPECT_OK(st);
    return st ? *st : nlohmann::ordered_json();
  };
  auto st = status();
  EXPECT_EQ(st["paired"], false);
  EXPECT_EQ(st["relinkRequired"], true);
  EXPECT_EQ(st["serverReachable"], false);
  EXPECT_EQ(st["reachError"], sentence);
  // Its loop's next turns ask the hub for nothing: no session to pair with,
  // no silent new sync user, the same words.
  EXPECT_EQ(a_.engine->syncNow(Context()).error().Message(), "not paired yet");
  auto again = a_.engine->PairNew(Context());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrUnlinked)) << again.error().Message();
  a_.engine->setReachErr(Error::New("metasync: POST /sync/changes -> 401: unauthorized"));
  EXPECT_EQ(status()["reachError"], sentence);

  // B hands out a fresh code; A links again with it and syncs.
  auto code = b_.engine->GeneratePairingCode(Context());
  ASSERT_OK(code);
  ASSERT_OK(a_.engine->PairClaim(Context(), *code));
  ASSERT_OK(a_.engine->syncNow(Context()));
  st = status();
  EXPECT_EQ(st["paired"], true);
  EXPECT_EQ(st["relinkRequired"], false);
  EXPECT_EQ(st["reachError"], "");
  EXPECT_EQ(a_.One("SELECT COUNT(*) FROM app_settings WHERE key = 'crossdevice.unlinked'"), "0");
}

TEST_F(RealHubTest, ASecondDesktopConnectsWithACodeFromAnInviteThatCarriesTheHubsKey) {
  auto first = a_.engine->PairNew(Context());
  ASSERT_OK(first);
  // Probing: the hub answers, a path without one does not, nothing listens.
  ASSERT_OK(b_.engine->ProbeServer(hub_.URL() + "/", ""));
  EXPECT_EQ(b_.engine->ProbeServer(hub_.URL() + "/nope", "").Message(),
            "the hub at " + hub_.URL() + "/nope returned status 404");
  EXPECT_EQ(b_.engine->ProbeServer("http://127.0.0.1:9", "").Message().rfind("could not reach the hub at http://127.0.0.1:9", 0), 0u);
  EXPECT_EQ(b_.engine->ProbeServer(" ", "").Message(), "remotehub: hub address is empty");
  // A remote hub whose key this device never pinned: refused before any
  // request leaves.
  EXPECT_EQ(b_.engine->ConnectToHub("https://hub.example.invalid", "token").Message(),
            "connect with a connection link from your server first \xE2\x80\x94 this device does not hold your "
            "server's key yet");

  EXPECT_EQ(a_.engine->GenerateConnectInvite(Context()).error().Message(),
            "this computer is not reachable as a hub yet \xE2\x80\x94 turn on Cross Device Sync first");
  const std::string creds = relay_dir_.path() + "/relay-hub.json";
  ASSERT_OK(testing::WriteFileAtomic(creds, R"({"id":"h1"})", 0600));
  a_.engine->RelayCredsPath = creds;
  a_.engine->RelayURL = "https://relay.example";
  auto invite = a_.engine->GenerateConnectInvite(Context());
  ASSERT_OK(invite);
  EXPECT_EQ(invite->Link.rfind("https://h1.relay.example#code=", 0), 0u) << invite->Link;
  auto parsed = parseConnectLink(invite->Link);
  ASSERT_FALSE(parsed.code.empty());
  auto key = keys::DecodeBase64URL(parsed.pin);
  ASSERT_OK(key);
  EXPECT_EQ(e2e::Fingerprint(*key), invite->Fingerprint);

  // B connects to the same hub over loopback with the invite's code.
  ASSERT_OK(b_.engine->ConnectToHubWithPin(Context(), hub_.URL(), parsed.code, ""));
  EXPECT_FALSE(b_.engine->Bearer().empty());
  ASSERT_OK(a_.engine->syncNow(Context()));
  ASSERT_OK(b_.engine->syncNow(Context()));
  EXPECT_TRUE(b_.engine->dek().has_value());
  EXPECT_EQ(b_.engine->SyncServerInfo().DeviceSyncMode, "local_server");
  ASSERT_OK(b_.engine->TestCurrentServer());
  hub_.Stop();
  EXPECT_EQ(b_.engine->TestCurrentServer().Message().rfind("could not reach the hub at " + hub_.URL(), 0), 0u);
}

TEST_F(RealHubTest, SecretsGoUpComeBackSealedToTheDeviceAndADeletionWaitsForTheHub) {
  PairBoth();
  EXPECT_EQ(a_.engine->UploadSecret("  ", "value").Message(), "secret key and value required");
  EXPECT_EQ(a_.engine->UploadSecret("ai.cfgkey.c1", "").Message(), "secret key and value required");
  ASSERT_OK(a_.engine->UploadSecret("ai.cfgkey.c1", "sk-test-123"));
  EXPECT_TRUE(b_.engine->SecretPresent("ai.cfgkey.c1"));
  EXPECT_FALSE(b_.engine->SecretPresent(""));
  auto fetched = b_.engine->FetchSecret("ai.cfgkey.c1");
  ASSERT_OK(fetched);
  EXPECT_EQ(fetched->value_or("<none>"), "sk-test-123");
  auto absent = b_.engine->FetchSecret("ai.cfgkey.nope");
  ASSERT_OK(absent);
  EXPECT_FALSE(absent->has_value());

  // The hub is down when the key is deleted here: the deletion waits, the
  // card says so, and the next cycle after the hub is back finishes it.
  hub_.Stop();
  a_.engine->DeleteSecretBestEffort("ai.cfgkey.c1");
  EXPECT_EQ(a_.engine->PendingSecretDeletions(), std::vector<std::string>{"ai.cfgkey.c1"});
  auto st = a_.engine->GetStatus();
  ASSERT_OK(st);
  EXPECT_EQ((*st)["pendingHubDeletions"], 1);
  ASSERT_OK(hub_.Start());
  ASSERT_OK(a_.engine->syncNow(Context()));
  EXPECT_TRUE(a_.engine->PendingSecretDeletions().empty());
  EXPECT_FALSE(b_.engine->SecretPresent("ai.cfgkey.c1"));
}

TEST_F(RealHubTest, StopSharingUnlinksEveryOtherDeviceAndNeverThisOne) {
  PairBoth();
  auto unlinked = a_.engine->StopSharing(Context());
  ASSERT_OK(unlinked);
  EXPECT_EQ(*unlinked, 1);
  auto left = a_.engine->ListDevices(Context());
  ASSERT_OK(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_TRUE((*left)[0].Current);
  EXPECT_FALSE(b_.engine->ListDevices(Context())) << "B's session ended with its unlinking";
  ASSERT_OK(b_.engine->SetServerURL("https://hub.example.invalid"));
  EXPECT_EQ(b_.engine->StopSharing(Context()).error().Message(),
            "only a computer that is its own sync server can stop sharing");
}

TEST_F(RealHubTest, ASignInGoesUpOnceAnotherDesktopFetchesItSealedAndItsDeletionWaitsForTheHub) {
  PairBoth();
  // The hub's own sync of the account fails fast on a closed port of a
  // stand-in for a server on the internet.
  ASSERT_OK(a_.db->Exec("UPDATE accounts SET imap_host = '127.0.0.2', imap_port = 9 WHERE id = ?", {a_.account}));
  auto sealed = encryption::Encrypt("imap-password");
  ASSERT_OK(sealed);
  ASSERT_OK(db::CreateAccountCredential(*a_.db, a_.account, "password", *sealed, std::nullopt, std::nullopt));
  ASSERT_OK(a_.engine->EnableCloudSync(Context(), a_.account));
  EXPECT_TRUE(b_.engine->standinCredentialPresent(Context(), "me@example.com"));
  auto held = b_.engine->CloudSyncedAccounts(Context());
  ASSERT_OK(held);
  EXPECT_EQ(*held, std::vector<std::string>{"me@example.com"});

  // B mirrors the account and holds no sign-in: the hub's copy comes
  // sealed to B's key and is stored sealed with B's master key.
  ASSERT_OK(db::SetAccountCloudMode(*b_.db, b_.account, true));
  ASSERT_TRUE(b_.engine->FetchCloudCredentialIfMissing(b_.account));
  auto cred = db::GetAccountCredential(*b_.db, b_.account);
  ASSERT_OK(cred);
  auto opened = encryption::Decrypt(cred->PasswordEncrypted.value_or(""));
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, "imap-password");
  // B switches the account over without uploading anything.
  ASSERT_OK(b_.engine->EnableCloudSync(Context(), b_.account));

  // Cloud mode off while the hub is down: local again at once, the hub's
  // copy goes when it answers.
  hub_.Stop();
  ASSERT_OK(a_.engine->DisableCloudSync(Context(), a_.account));
  EXPECT_EQ(a_.One("SELECT cloud_mode FROM accounts WHERE id = ?", {a_.account}), "0");
  EXPECT_EQ(a_.engine->PendingCredentialDeletions(), std::vector<std::string>{"me@example.com"});
  ASSERT_OK(hub_.Start());
  ASSERT_OK(a_.engine->syncNow(Context()));
  EXPECT_TRUE(a_.engine->PendingCredentialDeletions().empty());
  EXPECT_FALSE(b_.engine->standinCredentialPresent(Context(), "me@example.com"));
}

TEST_F(RealHubTest, TheOwnHubOpensTheSeededCopyOfThisDesktopsMailAndHoldsNoSignInInIt) {
  // This computer's own hub is the real one: its local token from its
  // data folder, the mail copy placed where it keeps the user's database.
  const std::string data = hub_dir_.path() + "/data";
  std::ifstream token_file(data + "/local-auth-token");
  std::string token((std::istreambuf_iterator<char>(token_file)), {});
  token = std::string(TrimSpace(token));
  ASSERT_FALSE(token.empty());
  a_.engine->ServerDataDir = data;
  a_.engine->EnsureServerRunning = [&](const Context&) -> Result<std::pair<std::string, std::string>> {
    return std::pair{hub_.URL(), token};
  };
  // The account's server is a closed port: whatever mail the hub holds
  // came from the copy.
  ASSERT_OK(a_.db->Exec("UPDATE accounts SET imap_host = '127.0.0.2', imap_port = 9, setup_completed = 1"));
  auto sealed = encryption::Encrypt("imap-password");
  ASSERT_OK(sealed);
  ASSERT_OK(db::CreateAccountCredential(*a_.db, a_.account, "password", *sealed, std::nullopt, std::nullopt));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_OK(a_.db->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
        "preview, timestamp) VALUES (?, ?, ?, ?, ?, '', 'ann@example.com', 'Hello', '', "
        "'2026-01-01 00:00:00+00:00')",
        {"m" + std::to_string(i), a_.account, a_.inbox, i, "<m" + std::to_string(i) + "@example.com>"}));
  }
  ASSERT_OK(a_.engine->EnableCrossDevice(Context()));
  EXPECT_EQ(a_.One("SELECT cloud_mode FROM accounts WHERE id = ?", {a_.account}), "1");

  auto uid = a_.engine->fetchServerUserID(Context());
  ASSERT_OK(uid);
  const std::string copy = data + "/mail/" + *uid + "/kestiva.db";
  std::ifstream f(copy, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), {});
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(a_.One("SELECT password_encrypted FROM account_credentials")), std::string::npos);
  ASSERT_TRUE(Eventually([&] {
    auto st = a_.engine->SyncServerStatus(Context());
    return st && !st->empty() && (*st)[0].Messages == 3;
  }, kHubWait)) << "the hub reads the three messages it never fetched";
}

TEST_F(RealHubTest, TheJoinListsAndTheirActionsSpeakTheRealHubsWords) {
  PairBoth();
  auto joined = a_.engine->ListJoinedDevices();
  ASSERT_OK(joined);
  EXPECT_TRUE(joined->empty());
  auto held = a_.engine->ListHeldJoinRequests();
  ASSERT_OK(held);
  EXPECT_TRUE(held->empty());
  const std::string rid = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(a_.engine->RemoveJoinedDevice(rid).Message(), "this notice is no longer on your sync server");
  // A hub without a relay cannot free an address; its refusal passes on.
  Error free = a_.engine->FreeJoinAddress(rid);
  EXPECT_TRUE(free);
  EXPECT_NE(free.Message().find("501"), std::string::npos) << free.Message();
  // The watch's look at the list is quiet when nothing joined.
  a_.engine->checkJoinRequests();
  EXPECT_EQ(a_.events->Count("join:joined"), 0);
}

}  // namespace
}  // namespace kestiva::services::crossdevice
