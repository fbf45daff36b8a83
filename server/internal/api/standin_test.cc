// Standin credentials and user secrets over the real chain and the real
// vault: what goes in sealed comes back only wrapped to the asking device.
#include <gtest/gtest.h>

#include <thread>

#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "core/keys/keys.h"
#include "core/oauth/oauth.h"
#include "server/internal/api/fake_engine_test.h"
#include "server/internal/api/hub_test.h"

namespace kestiva::server::api {
namespace {

// Polls a condition that another task makes true.
template <class F>
bool WaitFor(F cond) {
  // Each round sleeps at least a millisecond, so a condition that stays false fails after five
  // seconds or more, while one that comes true returns within about a round.
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, for a change made during the final sleep.
  return cond();
}

// The tests search stored rows and answers for this exact text, so finding it there means the
// secret was left in the open.
constexpr const char* kSecret = "hunter2-app-password";

// A device whose row carries a real X25519 public key.
struct KeyedDevice {
  TestHub::Device d;
  // Keeps the private half in the test, which needs it to open what the hub wraps for this device.
  keys::X25519KeyPair kp;
};

KeyedDevice NewKeyedDevice(TestHub& hub) {
  KeyedDevice k;
  k.d = hub.NewDevice();
  auto kp = keys::GenerateKeypair();
  EXPECT_OK(kp);
  k.kp = std::move(*kp);
  // Only the public half goes into the device's row, as hex, the form wrapToDevice decodes.
  EXPECT_OK(hub.SQL("UPDATE devices SET public_key = ? WHERE id = ?", {keys::Hex(k.kp.pub), k.d.device}));
  return k;
}

// Plays the device's part: decodes the box and opens it with the private key. Failures come back
// as marker strings, so a failed comparison shows which of the two steps went wrong.
std::string Opened(const KeyedDevice& k, const std::string& wrapped_b64) {
  auto box = encryption::Base64Decode(wrapped_b64);
  if (!box) return "<not base64>";
  auto plain = keys::OpenSealed(std::string_view(k.kp.priv), *box);
  return plain ? *plain : "<does not open>";
}

// The SMTP members are sent even at their defaults, as an empty host and port 0, which is how a
// second upload without SMTP settings is tested below.
std::string Upload(const std::string& email, const std::string& smtp_host = "", int smtp_port = 0,
                   const std::string& provider = "imap", const std::string& auth_type = "password") {
  Json j = {{"accountEmail", email},  {"provider", provider},   {"authType", auth_type},
            {"imapHost", "imap.example.org"}, {"imapPort", 993}, {"smtpHost", smtp_host},
            {"smtpPort", smtp_port},  {"credential", kSecret}, {"syncTransport", "imap"},
            {"groupUuid", "g-1"},     {"groupName", "Work"}};
  return j.dump();
}

TEST(StandinTest, UploadIsSealedAtRestAndFetchedOnlyWrapped) {
  // Declared before the hub, so it is destroyed after it: the server holds a bare pointer to the
  // engine.
  RecordingEngine engine;
  TestHub hub;
  hub.server().Engine = &engine;
  KeyedDevice k = NewKeyedDevice(hub);
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/standin/credential", Upload("Ann@Example.ORG", "smtp.example.org", 465),
                     k.d.access).status,
            204);
  // The 204 can arrive before the background task has told the engine, so the test has to wait for
  // the notice. The lock is needed because that task writes the list.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(engine.mu);
    return engine.updated.size() == 1;
  }));
  {
    std::lock_guard lock(engine.mu);
    // The engine gets the address as the device spelled it, unlike the stored row checked next.
    EXPECT_EQ(engine.updated[0], k.d.user + "|Ann@Example.ORG");
  }

  // Stored under the lower-cased address, the secret only sealed.
  auto stored = hub.store().GetStandinCredential(k.d.user, "ANN@example.org");
  ASSERT_OK(stored);
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->AccountEmail, "ann@example.org");
  EXPECT_EQ((*stored)->GroupName, "Work");
  EXPECT_EQ((*stored)->Sealed.find(kSecret), std::string::npos);
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/standin/credential/present?account=ANN@EXAMPLE.ORG", "", k.d.access).body,
            "{\"present\":true}\n");

  // Names the account by header this time; the presence check above used the query.
  Answer fetched = hub.Send(Via::kSealed, "GET", "/standin/credential/fetch", "", k.d.access,
                            {{"X-Kestiva-Account", "ann@example.org"}});
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  // Checks the whole answer for the plain secret, not just the wrapped field.
  EXPECT_EQ(fetched.body.find(kSecret), std::string::npos);
  Json f = fetched.json();
  EXPECT_EQ(f["authType"], "password");
  EXPECT_EQ(f["imapPort"], 993);
  EXPECT_EQ(f["syncTransport"], "imap");
  EXPECT_FALSE(f.contains("smtpHost"));
  EXPECT_EQ(Opened(k, f["wrappedSecret"]), kSecret);

  // Sealed for this user and address only: moved to another row it does
  // not open.
  KeyedDevice other = NewKeyedDevice(hub);
  // Copies the sealed bytes into a row of another user under another address. That user has a good
  // key, so the 500 comes from the vault refusing the changed place and not from the wrapping.
  store::StandinCredential moved = **stored;
  moved.AccountEmail = "bob@example.org";
  ASSERT_OK(hub.store().PutStandinCredential(other.d.user, moved));
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/standin/credential/fetch?account=bob@example.org", "", other.d.access)
                .status,
            500);

  // A device without a key, and the same-machine token (no device), get
  // nothing.
  TestHub::Device keyless = hub.NewDevice("", true, k.d.user);
  // A second device of the same user, so the credential is found and opened, and the refusal comes
  // from wrapToDevice.
  ASSERT_OK(hub.SQL("UPDATE devices SET public_key = '' WHERE id = ?", {keyless.device}));
  Answer refused = hub.Send(Via::kSealed, "GET", "/standin/credential/fetch?account=ann@example.org", "",
                            keyless.access);
  EXPECT_EQ(refused.status, 404);
  // A missing credential answers 404 too, so the body is compared to tell the two cases apart.
  EXPECT_EQ(refused.body, "requesting device has no key to wrap to\n");
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/standin/credential/fetch?account=nobody@example.org", "", k.d.access)
                .body,
            "no credential held for this account\n");
  Answer list = hub.Send(Via::kSealed, "GET", "/standin/accounts", "", k.d.access);
  EXPECT_EQ(list.body, "{\"accounts\":[\"ann@example.org\"]}\n");
}

TEST(StandinTest, SMTPAndGroupSettingsSurviveWhatIsNotSent) {
  RecordingEngine engine;
  TestHub hub;
  hub.server().Engine = &engine;
  TestHub::Device d = hub.NewDevice();
  // Reads the row back as "host:port group", for example "smtp.one:465 g-1", or "none" without a
  // row.
  auto smtp = [&] {
    auto c = hub.store().GetStandinCredential(d.user, "ann@example.org");
    EXPECT_OK(c);
    return c->has_value() ? (*c)->SMTPHost + ":" + std::to_string((*c)->SMTPPort) + " " + (*c)->GroupUUID : "none";
  };
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/standin/credential", Upload("ann@example.org", "smtp.one", 465), d.access)
                .status,
            204);
  // This upload carries an empty host and port 0; the stored smtp.one:465 must outlast it.
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/standin/credential", Upload("ann@example.org"), d.access).status, 204);
  EXPECT_EQ(smtp(), "smtp.one:465 g-1");
  struct Meta {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  // The steps run in order on one row, and each expected text builds on the step before. The first
  // also shows that the host is stored trimmed; the refused ones at the end must leave the row as
  // it was.
  const Meta steps[] = {
      {"port 0 means 587", R"({"accountEmail":"ANN@example.org","smtpHost":" smtp.two ","smtpPort":0})", 204,
       "smtp.two:587 g-1"},
      {"empty group keeps the stored one", R"({"accountEmail":"ann@example.org","groupUuid":"","groupName":"X"})", 204,
       "smtp.two:587 g-1"},
      {"new group", R"({"accountEmail":"ann@example.org","groupUuid":"g-2"})", 204, "smtp.two:587 g-2"},
      {"unknown account", R"({"accountEmail":"zed@example.org","smtpHost":"smtp.z"})", 404, "smtp.two:587 g-2"},
      {"no account", R"({"smtpHost":"smtp.z"})", 400, "smtp.two:587 g-2"},
  };
  for (const Meta& m : steps) {
    Answer a = hub.Send(Via::kSealed, "POST", "/standin/credential/meta", m.body, d.access);
    EXPECT_EQ(a.status, m.status) << m.name << ": " << a.body;
    EXPECT_EQ(smtp(), m.want) << m.name;
  }
  // Two uploads and the one SMTP change reach the running account.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(engine.mu);
    // The group steps send no host and the refused ones return before the notice, so the count is
    // 2 + 1 = 3.
    return engine.updated.size() == 3;
  }));
}

TEST(StandinTest, RefusalsOfTheUpload) {
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  // The OAuth settings are shared by the whole process, so they are saved here and put back after
  // the loop. The loop uses EXPECT and not ASSERT, so that a failed case cannot skip the
  // restoring.
  const oauth::Settings saved = oauth::CurrentSettings();
  oauth::Settings none = saved;
  none.MicrosoftClientID.clear();
  oauth::SetSettings(none);
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // The port sent as text passes the string checks and is refused by IntMember. The two Outlook
  // uploads differ in address and sign-in type: without a client id, oauth2 is refused and a
  // password is accepted.
  const Case cases[] = {
      {"no address", R"({"credential":"x"})", 400},
      {"no credential", R"({"accountEmail":"a@example.org"})", 400},
      {"port is text", R"({"accountEmail":"a@example.org","credential":"x","imapPort":"993"})", 400},
      {"not JSON", "[", 400},
      {"outlook oauth without a Microsoft client",
       Upload("o@outlook.example", "", 0, "outlook", "oauth2"), 422},
      {"outlook with a password", Upload("p@outlook.example", "", 0, "outlook", "password"), 204},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/standin/credential", c.body, d.access).status, c.status) << c.name;
  }
  oauth::SetSettings(saved);
  // Of all the cases just the accepted one left a row, so a refusal stores nothing.
  EXPECT_EQ(*hub.store().StandinAccounts(d.user), std::vector<std::string>{"p@outlook.example"});
}

TEST(StandinTest, DeleteStopsTheAccountAndSyncStartsTheHeldOnes) {
  RecordingEngine engine;
  // The failing account sits between two good ones, so the sync below shows that the loop goes on
  // after an error.
  engine.start_errors["b@example.org"] = Error::New("imap: login failed");
  TestHub hub;
  hub.server().Engine = &engine;
  TestHub::Device d = hub.NewDevice();
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/standin/sync", "", d.access).body, "no accounts opted into cloud sync\n");
  for (const char* a : {"a@example.org", "b@example.org", "c@example.org"}) {
    ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/standin/credential", Upload(a), d.access).status, 204);
  }
  Answer sync = hub.Send(Via::kSealed, "POST", "/standin/sync", "", d.access);
  EXPECT_EQ(sync.status, 202);
  // The failed account is missing from the list, and the status is still 202.
  EXPECT_EQ(sync.body, "{\"started\":[\"a@example.org\",\"c@example.org\"]}\n");

  EXPECT_EQ(hub.Send(Via::kSealed, "DELETE", "/standin/credential", "", d.access).status, 400);
  ASSERT_EQ(hub.Send(Via::kSealed, "DELETE", "/standin/credential?account=A@example.org", "", d.access).status, 204);
  {
    std::lock_guard lock(engine.mu);
    // No wait is needed here: the handler calls StopAccount itself before it answers. The engine
    // sees the capital A of the request, while the presence check below finds the lower-case row
    // gone.
    EXPECT_EQ(engine.stopped, std::vector<std::string>{d.user + "|A@example.org"});
  }
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/standin/credential/present?account=a@example.org", "", d.access).body,
            "{\"present\":false}\n");
  // Deleting again is not an error.
  EXPECT_EQ(hub.Send(Via::kSealed, "DELETE", "/standin/credential?account=a@example.org", "", d.access).status, 204);
}

TEST(SecretsTest, SealedStoredUnderTheTrimmedKeyAndWrapped) {
  TestHub hub;
  KeyedDevice k = NewKeyedDevice(hub);
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // The blank key is not empty as sent; it becomes so by trimming. The last case is the one that
  // stores a secret, under "ai.key.1" without its padding.
  const Case puts[] = {
      {"blank key", R"({"key":"   ","value":"v"})", 400},
      {"empty value", R"({"key":"ai.key.1","value":""})", 400},
      {"padded key", R"({"key":"  ai.key.1  ","value":"sk-live-123"})", 204},
  };
  for (const Case& c : puts) {
    EXPECT_EQ(hub.Send(Via::kSealed, "PUT", "/secrets", c.body, k.d.access).status, c.status) << c.name;
  }
  auto sealed = hub.store().GetUserSecret(k.d.user, "ai.key.1");
  ASSERT_OK(sealed);
  ASSERT_TRUE(sealed->has_value());
  EXPECT_EQ((*sealed)->find("sk-live-123"), std::string::npos);

  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/secrets/present", "", k.d.access, {{"X-Kestiva-Secret-Key", "ai.key.1"}})
                .body,
            "{\"present\":true}\n");
  // With neither the header nor the query parameter the request is refused, rather than answered
  // with "present": false.
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/secrets/present", "", k.d.access).body, "key required\n");
  Answer fetched = hub.Send(Via::kSealed, "GET", "/secrets/fetch?key=ai.key.1", "", k.d.access);
  ASSERT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body.find("sk-live-123"), std::string::npos);
  // The value comes back exactly as it was put, once opened with the device's private key.
  EXPECT_EQ(Opened(k, fetched.json()["wrappedSecret"]), "sk-live-123");
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/secrets/fetch?key=nope", "", k.d.access).body,
            "no secret held for this key\n");

  ASSERT_EQ(hub.Send(Via::kSealed, "DELETE", "/secrets?key=ai.key.1", "", k.d.access).status, 204);
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/secrets/present?key=ai.key.1", "", k.d.access).body,
            "{\"present\":false}\n");
}

TEST(SecretsTest, WithoutAVaultSealingRoutesAnswer501) {
  TestHub hub;
  // The hook is set before the restart, so that the server started there runs without a vault. The
  // device is made after it.
  hub.configure = [](Server& s) { s.Sealer = nullptr; };
  hub.Restart();
  TestHub::Device d = hub.NewDevice();
  struct Case {
    std::string method, target, body, want;
  };
  // The sync route is here for another reason than the rest: this hub was given no engine. The
  // requests are well formed, so a 501 cannot be mistaken for a refusal of the input.
  const Case cases[] = {
      {"POST", "/standin/credential", Upload("a@example.org"), "cloud sync not configured on this server\n"},
      {"GET", "/standin/credential/fetch?account=a@example.org", "", "credential store not configured\n"},
      {"PUT", "/secrets", R"({"key":"k","value":"v"})", "secret store not configured on this server\n"},
      {"GET", "/secrets/fetch?key=k", "", "secret store not configured\n"},
      {"POST", "/standin/sync", "", "cloud sync engine not configured on this server\n"},
  };
  for (const Case& c : cases) {
    Answer a = hub.Send(Via::kSealed, c.method, c.target, c.body, d.access);
    EXPECT_EQ(a.status, 501) << c.target;
    // Putting and fetching word their refusals differently, so comparing the body also shows which
    // handler answered.
    EXPECT_EQ(a.body, c.want) << c.target;
  }
  // Presence checks and deletions need no vault.
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/secrets/present?key=k", "", d.access).status, 200);
  // Nothing was ever stored for this account, and deleting it still answers 204.
  EXPECT_EQ(hub.Send(Via::kSealed, "DELETE", "/standin/credential?account=a@example.org", "", d.access).status, 204);
}

}  // namespace
}  // namespace kestiva::server::api
