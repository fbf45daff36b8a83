// The real kestiva-sync on loopback: start-up files, same-machine
// authentication, the sealed channel, a graceful stop, a restart that
// finds its vault key gone, the mail feed and remote images through the
// hub's image proxy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <fstream>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/bodies.h"
#include "core/db/open.h"
#include "core/imageprivacy/imageprivacy.h"
#include "core/keys/bytes.h"
#include "core/e2e/config.h"
#include "core/e2e/envelope.h"
#include "core/e2e/transport.h"
#include "core/net/http_client.h"
#include "core/services/ingest/bodies.h"
#include "server/internal/store/pg/pg_store.h"
#include "testing/fake_imagehost/fake_imagehost.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/raw_client.h"
#include "testing/tcp_proxy.h"
#include "testing/relay/fake_relay.h"
#include "testing/tempdir.h"
#include "testing/wait.h"

namespace kestiva::server {
namespace {

class Pins : public e2e::PinStore {
 public:
  explicit Pins(std::string pin) : pin_(std::move(pin)) {}
  Result<std::string> Pin(const std::string&) override { return pin_; }
  Error UpdatePin(const std::string&, const std::string&) override { return {}; }

 private:
  std::string pin_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

void SetHubEnv(const std::string& dir, const std::string& database) {
  ::setenv("KESTIVA_SYNC_DATA_DIR", dir.c_str(), 1);
  ::setenv("KESTIVA_SYNC_ADDR", "127.0.0.1:0", 1);
  ::setenv("KESTIVA_LOCAL_AUTH", "1", 1);
  for (const char* v : {"KESTIVA_SYNC_KEY_FILE", "KESTIVA_SYNC_KEY", "KESTIVA_SYNC_SEALER", "KESTIVA_SYNC_BACKEND",
                        "KESTIVA_SYNC_DATABASE"}) {
    ::unsetenv(v);
  }
  if (!database.empty()) {
    ::setenv("KESTIVA_SYNC_BACKEND", "postgres", 1);
    ::setenv("KESTIVA_SYNC_DATABASE", database.c_str(), 1);
  }
}

class HubProcess {
 public:
  // With `database`, the hub runs on that PostgreSQL database.
  explicit HubProcess(const std::string& dir, const std::string& database = "") : dir_(dir) {
    ::unlink((dir + "/endpoint").c_str());
    SetHubEnv(dir, database);
    auto p = testing::Process::Start({KESTIVA_SYNC_BINARY}, testing::ProcessIO{false, false, log_});
    EXPECT_OK(p);
    if (p) proc_ = std::move(*p);
  }
  // The listener's address once the hub has written it; "" (the failure
  // recorded) when it did not.
  std::string WaitForEndpoint() {
    if (!proc_) return "";
    auto addr = testing::WaitForFileText(*proc_, dir_ + "/endpoint", log_);
    EXPECT_OK(addr);
    return addr ? *addr : "";
  }
  int Stop() { return proc_->Stop(std::chrono::seconds(20)); }
  bool WaitExit(std::chrono::milliseconds limit) { return proc_->Wait(limit); }
  pid_t pid() const { return proc_->pid(); }

 private:
  std::string dir_;
  std::string log_ = dir_.substr(0, dir_.rfind('/')) + "/hub.log";
  std::unique_ptr<testing::Process> proc_;
};

TEST(KestivaSyncTest, ServesAndStops) {
  testing::TempDir root("kestiva-sync");
  const std::string dir = root.path() + "/data";
  net::ClientOptions co;
  co.control = {};
  net::Client client(co);
  std::string user;
  {
    HubProcess hub(dir);
    const std::string addr = hub.WaitForEndpoint();
    ASSERT_FALSE(addr.empty()) << testing::ReadFileTail(root.path() + "/hub.log");
    const std::string url = "http://" + addr;
    auto health = client.Get(Context::Background(), url + "/healthz");
    ASSERT_OK(health);
    EXPECT_EQ(health->body, "ok");

    const std::string token = ReadFile(dir + "/local-auth-token");
    EXPECT_EQ(token.size(), 64u);
    net::Request who;
    who.url = url + "/local-user-id";
    who.headers.Set("Authorization", "Bearer " + token);
    auto me = client.Do(Context::Background(), who);
    ASSERT_OK(me);
    ASSERT_EQ(me->status, 200) << me->body;
    user = (*ParseJSON(me->body))["userId"];

    // A device pairs on this machine and talks sealed to the pinned key.
    net::Request pair;
    pair.method = "POST";
    pair.url = url + "/pair/new";
    pair.body = R"({"deviceId":"desk-1","publicKey":"00","deviceName":"Desk"})";
    auto paired = client.Do(Context::Background(), pair);
    ASSERT_OK(paired);
    ASSERT_EQ(paired->status, 200);
    auto pin = e2e::ReadIdentityPub(dir + "/e2e");
    ASSERT_OK(pin);
    e2e::Transport t;
    t.Endpoint = url;
    t.Pins = std::make_shared<Pins>(*pin);
    net::Request list;
    list.url = url + "/devices";
    list.headers.Set("Authorization", "Bearer " + (*ParseJSON(paired->body))["accessToken"].get<std::string>());
    auto devices = t.RoundTrip(Context::Background(), list);
    ASSERT_OK(devices);
    EXPECT_EQ(devices->status, 200);
    EXPECT_NE(devices->body.find("\"desk-1\""), std::string::npos);

    EXPECT_EQ(Mode(dir), 0700u);
    EXPECT_EQ(Mode(dir + "/sealer.key"), 0600u);
    EXPECT_EQ(Mode(dir + "/endpoint"), 0600u);
    EXPECT_EQ(Mode(dir + "/local-auth-token"), 0600u);
    int status = hub.Stop();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  const std::string log = ReadFile(root.path() + "/hub.log");
  EXPECT_NE(log.find("kestiva-sync: stopped"), std::string::npos);
  EXPECT_EQ(log.find(ReadFile(dir + "/local-auth-token")), std::string::npos);

  // The vault key of a hub that already sealed data is never made again:
  // the hub runs without its vault and says so.
  ASSERT_EQ(::unlink((dir + "/sealer.key").c_str()), 0);
  {
    HubProcess hub(dir);
    ASSERT_FALSE(hub.WaitForEndpoint().empty());
    EXPECT_NE(ReadFile(root.path() + "/hub.log").find("credential vault disabled"), std::string::npos);
    EXPECT_NE(::access((dir + "/sealer.key").c_str(), F_OK), 0);
    hub.Stop();
  }
}

net::Response LocalGet(const std::string& url, const std::string& token);

// A hub started on a data folder another live hub holds says so, naming
// the folder and the holder, and ends before it touches anything there:
// the holder keeps serving at the address its "endpoint" file names, with
// its token. The processes of a hub on PostgreSQL share their folder and
// keep an embedded hub out of it, and the reverse.
TEST(KestivaSyncTest, AHubStartedOnAFolderALiveHubHoldsSaysSoAndEnds) {
  struct Case {
    const char* name;
    bool first_hosted, second_hosted;
    std::string says;  // the part of the second's words after the folder's holder
  };
  const std::vector<Case> cases = {
      {"embedded beside embedded", false, false, " already runs on the data folder "},
      {"embedded beside hosted", true, false, "the processes of a hub on PostgreSQL run on the data folder "},
      {"hosted beside embedded", false, true, " runs on the data folder "},
  };
  std::unique_ptr<testing::PostgresDatabase> database;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.first_hosted || c.second_hosted) && !database) {
      auto made = testing::PostgresDatabase::Create();
      ASSERT_OK(made);
      database = std::move(*made);
    }
    testing::TempDir root("kestiva-sync");
    const std::string dir = root.path() + "/data";
    HubProcess first(dir, c.first_hosted ? database->conninfo() : "");
    const std::string addr = first.WaitForEndpoint();
    ASSERT_FALSE(addr.empty()) << testing::ReadFileTail(root.path() + "/hub.log");
    const std::string token = ReadFile(dir + "/local-auth-token");

    SetHubEnv(dir, c.second_hosted ? database->conninfo() : "");
    auto second = testing::RunCommand({KESTIVA_SYNC_BINARY}, "", std::chrono::seconds(120));
    ASSERT_OK(second);
    EXPECT_EQ(second->exit_code, 1) << second->err;
    const std::string holder =
        c.first_hosted ? "" : "another kestiva-sync (pid " + std::to_string(first.pid()) + ")";
    EXPECT_NE(second->err.find(holder + c.says + dir), std::string::npos) << second->err;
    EXPECT_NE(second->err.find("does not start"), std::string::npos) << second->err;
    EXPECT_EQ(second->err.find("listening on"), std::string::npos) << second->err;

    EXPECT_EQ(ReadFile(dir + "/endpoint"), addr);
    EXPECT_EQ(ReadFile(dir + "/local-auth-token"), token);
    EXPECT_EQ(LocalGet("http://" + addr + "/devices", token).status, 200);
    EXPECT_EQ(first.Stop(), 0);
  }
}

// An authorised GET on the hub as the same-machine user.
net::Response LocalGet(const std::string& url, const std::string& token) {
  net::ClientOptions co;
  co.control = {};
  net::Client client(co);
  net::Request req;
  req.url = url;
  req.headers.Set("Authorization", "Bearer " + token);
  auto got = client.Do(Context::Background(), req);
  EXPECT_OK(got);
  return got ? *got : net::Response{};
}

// The account me@example.com with its inbox, in the user's hub mail.
struct SeededInbox {
  int64_t account = 0, folder = 0;
};
void SeedInbox(db::Database& d, SeededInbox* out) {
  db::NewAccountGroup ng;
  ng.Name = "Personal";
  auto g = db::CreateAccountGroup(d, ng);
  ASSERT_OK(g);
  db::NewAccount a;
  a.GroupID = g->ID;
  a.Email = "me@example.com";
  a.Provider = "imap";
  a.IMAPHost = "imap.example.com";
  a.IMAPPort = 993;
  auto acc = db::CreateAccount(d, a);
  ASSERT_OK(acc);
  auto folder = d.Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                       {acc->ID});
  ASSERT_OK(folder);
  *out = {acc->ID, folder->last_insert_id};
}

// Writes the user's hub mail: one account with three messages in its
// inbox, one of them deleted.
void SeedHubMail(const std::string& user_dir) {
  auto d = db::OpenMailDatabase(user_dir);
  ASSERT_OK(d);
  SeededInbox in;
  SeedInbox(**d, &in);
  if (::testing::Test::HasFatalFailure()) return;
  struct Msg {
    const char* id;
    const char* message_id;
    const char* subject;
    bool deleted;
  } msgs[] = {{"m1", "<one@example.com>", "First", false},
              {"m2", "<two@example.com>", "Second", true},
              {"m3", "<three@example.com>", "Third", false}};
  int64_t uid = 100;
  for (const auto& m : msgs) {
    ASSERT_OK((*d)->Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, "
                         "subject, preview, timestamp, is_deleted) VALUES (?, ?, ?, ?, ?, '', 'ann@example.com', ?, "
                         "'', '2026-12-01T10:00:00Z', ?)",
                         {m.id, in.account, in.folder, ++uid, m.message_id, m.subject, m.deleted}));
  }
  ASSERT_OK((*d)->Close());
}

TEST(KestivaSyncTest, ADevicePullsTheFeedOfTheUsersHubMail) {
  testing::TempDir root("kestiva-sync-mail");
  const std::string dir = root.path() + "/data";
  std::string user, token;
  {
    HubProcess hub(dir);
    const std::string addr = hub.WaitForEndpoint();
    ASSERT_FALSE(addr.empty()) << testing::ReadFileTail(root.path() + "/hub.log");
    const std::string url = "http://" + addr;
    token = ReadFile(dir + "/local-auth-token");
    auto me = LocalGet(url + "/local-user-id", token);
    ASSERT_EQ(me.status, 200) << me.body;
    user = (*ParseJSON(me.body))["userId"];
    // The engine answers the mail routes and the push receivers are there.
    auto empty = LocalGet(url + "/mail/changes?account=me@example.com&since=7", token);
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ((*ParseJSON(empty.body))["emails"], Json::array());
    EXPECT_EQ((*ParseJSON(empty.body))["cursor"], 7);
    auto validate = LocalGet(url + "/graph/notify?validationToken=check-me", token);
    EXPECT_EQ(validate.status, 200);
    EXPECT_EQ(validate.body, "check-me");
    hub.Stop();
  }
  SeedHubMail(dir + "/mail/" + user);
  if (HasFatalFailure()) return;

  HubProcess hub(dir);
  const std::string addr = hub.WaitForEndpoint();
  ASSERT_FALSE(addr.empty()) << testing::ReadFileTail(root.path() + "/hub.log");
  const std::string base = "http://" + addr + "/mail/changes?account=me@example.com&limit=1";
  std::vector<std::string> seen;
  int64_t cursor = 0;
  for (int page = 0; page < 5; ++page) {
    auto got = LocalGet(base + "&since=" + std::to_string(cursor), token);
    ASSERT_EQ(got.status, 200) << got.body;
    auto j = ParseJSON(got.body);
    ASSERT_OK(j);
    for (const auto& row : (*j)["emails"]) seen.push_back(row["messageId"]);
    cursor = (*j)["cursor"];
    if (!(*j)["more"].get<bool>()) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"<one@example.com>", "<three@example.com>"}));
  auto row = LocalGet("http://" + addr + "/mail/row?account=me@example.com&messageId=%3Cthree@example.com%3E", token);
  ASSERT_EQ(row.status, 200) << row.body;
  EXPECT_EQ((*ParseJSON(row.body))["email"]["subject"], "Third");
  // Another address is not one of the user's accounts: nothing, cursor kept.
  auto other = LocalGet("http://" + addr + "/mail/changes?account=you@example.com&since=3", token);
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ((*ParseJSON(other.body))["emails"], Json::array());
  EXPECT_EQ((*ParseJSON(other.body))["cursor"], 3);
  int st = hub.Stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// One message whose body shows a logo from 127.0.0.2, an HTML page that
// claims to be a PNG, and a tracking pixel from 127.0.0.3.
void SeedImageMail(const std::string& user_dir, const std::string& html) {
  auto d = db::OpenMailDatabase(user_dir);
  ASSERT_OK(d);
  SeededInbox in;
  SeedInbox(**d, &in);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_OK((*d)->Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, "
                       "subject, preview, timestamp) VALUES ('m1', ?, ?, 7, '<news@shop.example>', '', "
                       "'news@shop.example', 'Sale', '', '2026-12-01T10:00:00Z')",
                       {in.account, in.folder}));
  services::ingest::InstallStoreHooks();
  ASSERT_OK(db::UpdateEmailBody(**d, "m1", "Sale", html));
  ASSERT_OK((*d)->Close());
}

// A variable of the environment the hub started below inherits.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  const char* name_;
};

TEST(KestivaSyncTest, DevicesGetRemoteImagesThroughTheHubAndNoTrackerIsContacted) {
  testing::TempDir root("kestiva-sync-images");
  const std::string dir = root.path() + "/data";
  // Plain HTTP: the hub tries https first and falls back, as for any
  // http image on the internet.
  auto images = testing::FakeImageHost::Start("127.0.0.2", nullptr);
  ASSERT_OK(images);
  auto trackers = testing::FakeImageHost::Start("127.0.0.3", nullptr);
  ASSERT_OK(trackers);
  const std::string png = std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR\x00\x00\x00\x01\x00\x00\x00\x01", 24) +
                          std::string(300, 'p');
  (*images)->Serve("/logo.png", {200, "text/html", png});
  (*images)->Serve("/page.png", {200, "image/png", "<!doctype html><title>not an image</title>"});
  (*trackers)->Serve("/open.gif", {200, "image/gif", "GIF89a"});
  const std::string logo = (*images)->URL("/logo.png"), page = (*images)->URL("/page.png"),
                    pixel = (*trackers)->URL("/open.gif");
  const std::string html = "<p>Sale</p><img src=\"" + logo + "\"><img src=\"" + page + "\"><img src=\"" + pixel +
                           "\" width=\"1\" height=\"1\">";
  const imageprivacy::Analysis analysis = imageprivacy::Analyze(html);
  ASSERT_EQ(analysis.Trackers.size(), 1u);

  ScopedEnv hosts("KESTIVA_SYNC_TEST_IMAGE_HOSTS", "1");
  std::string user, token;
  {
    HubProcess hub(dir);
    const std::string addr = hub.WaitForEndpoint();
    ASSERT_FALSE(addr.empty()) << testing::ReadFileTail(root.path() + "/hub.log");
    token = ReadFile(dir + "/local-auth-token");
    auto me = LocalGet("http://" + addr + "/local-user-id", token);
    ASSERT_EQ(me.status, 200) << me.body;
    user = (*ParseJSON(me.body))["userId"];
    hub.Stop();
  }
  std::filesystem::create_directories(dir + "/mail/" + user);
  SeedImageMail(dir + "/mail/" + user, html);
  if (HasFatalFailure()) return;

  auto image = [&](const std::string& addr, const std::string& param, const std::string& value) {
    return LocalGet("http://" + addr + "/mail/image?account=me@example.com&messageId=%3Cnews@shop.example%3E&" + param +
                        "=" + value,
                    token);
  };
  {
    HubProcess hub(dir);
    const std::string addr = hub.WaitForEndpoint();
    ASSERT_FALSE(addr.empty()) << testing::ReadFileTail(root.path() + "/hub.log");
    EXPECT_NE(ReadFile(root.path() + "/hub.log").find("image privacy on (hub prefetches + caches remote images"),
              std::string::npos);
    const std::string key = *imageprivacy::KeyForURL(logo);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto got = image(addr, "key", key);
      ASSERT_EQ(got.status, 200) << got.body << testing::ReadFileTail(root.path() + "/hub.log");
      EXPECT_EQ(got.body, png);
      EXPECT_EQ(got.headers.Get("Content-Type"), "image/png") << "the type comes from the bytes";
      EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(got.headers.Get("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
      EXPECT_EQ(got.headers.Get("ETag"), "\"" + key + "\"");
    }
    EXPECT_EQ((*images)->Requests("/logo.png"), 1) << "the second answer came from the hub's cache";
    const auto seen = (*images)->Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].user_agent, "Mozilla/5.0");
    EXPECT_EQ(seen[0].cookie, "");

    auto refused = image(addr, "url", page);
    EXPECT_EQ(refused.status, 410);
    EXPECT_EQ(ParseJSON(refused.body).value_or(Json()), (Json{{"error", "refused"}, {"reason", "bad_type"}}));
    auto tracker = image(addr, "key", analysis.Trackers[0].Key);
    EXPECT_EQ(tracker.status, 410);
    EXPECT_EQ(ParseJSON(tracker.body).value_or(Json()), (Json{{"error", "tracker"}}));

    net::ClientOptions co;
    co.control = {};
    net::Client client(co);
    net::Request fire;
    fire.method = "POST";
    fire.url = "http://" + addr + "/mail/trackers/fire?account=me@example.com";
    fire.headers.Set("Authorization", "Bearer " + token);
    fire.body = R"({"messageId":"<news@shop.example>"})";
    auto fired = client.Do(Context::Background(), fire);
    ASSERT_OK(fired);
    EXPECT_EQ(fired->status, 403) << "the user never allowed this sender's trackers";
    EXPECT_EQ((*trackers)->TotalRequests(), 0);
    hub.Stop();
  }

  // Switched off, the hub says so and the routes answer 501.
  ScopedEnv off("KESTIVA_IMAGE_PRIVACY", "0");
  HubProcess hub(dir);
  const std::string addr = hub.WaitForEndpoint();
  ASSERT_FALSE(addr.empty()) << testing::ReadFileTail(root.path() + "/hub.log");
  auto got = image(addr, "url", logo);
  EXPECT_EQ(got.status, 501);
  EXPECT_EQ(got.body, "image privacy is off on this sync server\n");
  EXPECT_NE(ReadFile(root.path() + "/hub.log").find("image privacy off (KESTIVA_IMAGE_PRIVACY=0)"), std::string::npos);
  hub.Stop();
}

// Runs a sub-command of the built program against the data directory.
testing::CommandOutput Sub(const std::string& dir, std::vector<std::string> args) {
  ::setenv("KESTIVA_SYNC_DATA_DIR", dir.c_str(), 1);
  args.insert(args.begin(), KESTIVA_SYNC_BINARY);
  auto out = testing::RunCommand(args, "", std::chrono::seconds(30));
  EXPECT_OK(out);
  return out ? *out : testing::CommandOutput{};
}

TEST(KestivaSyncTest, SelfRegistersTunnelsAndAnswersItsSubCommands) {
  testing::TempDir root("kestiva-sync-relay");
  const std::string dir = root.path() + "/data";
  auto relay = testing::FakeRelay::Start();
  ASSERT_OK(relay);
  ::setenv("KESTIVA_RELAY_URL", (*relay)->url().c_str(), 1);
  ::setenv("KESTIVA_HUB_SELF_REGISTER", "1", 1);
  {
    HubProcess hub(dir);
    ASSERT_FALSE(hub.WaitForEndpoint().empty()) << testing::ReadFileTail(root.path() + "/hub.log");
    auto creds = ParseJSON(ReadFile(dir + "/relay-hub.json"));
    ASSERT_OK(creds);
    const std::string id = (*creds)["id"];
    ASSERT_TRUE((*relay)->WaitConnected(id)) << testing::ReadFileTail(root.path() + "/hub.log");
    // The relay holds the stream before the hub's connect hook has written
    // its status file, which `stats` below reads.
    ASSERT_TRUE(testing::WaitUntil("the hub's tunnel status to say connected", std::chrono::seconds(30),
                                   [&](std::string& seen) {
                                     seen = ReadFile(dir + "/tunnel-status.json");
                                     return seen.find("\"connected\":true") != std::string::npos;
                                   }))
        << testing::ReadFileTail(root.path() + "/hub.log");

    // A public client reaches the hub through the tunnel; plaintext from
    // outside the machine is refused there, the open routes answer.
    auto health = (*relay)->Forward(id, "GET", "/healthz", "", {}, "");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    auto devices_plain = (*relay)->Forward(id, "GET", "/devices", "", {}, "");
    EXPECT_EQ(devices_plain.status, 426);

    auto link = Sub(dir, {"connect-link"});
    EXPECT_EQ(link.exit_code, 0) << link.err;
    auto info = ParseJSON(ReadFile(dir + "/hub-info.json"));
    ASSERT_OK(info);
    EXPECT_EQ(link.out.rfind((*info)["hubURL"].get<std::string>() + "#code=", 0), 0u) << link.out;
    EXPECT_NE(link.out.find("&pk=" + keys::Base64URL(*e2e::ReadIdentityPub(dir + "/e2e"))), std::string::npos);

    auto fp = Sub(dir, {"e2e"});
    EXPECT_EQ(fp.exit_code, 0) << fp.err;
    EXPECT_NE(fp.out.find("Fingerprint: " + e2e::Fingerprint(*e2e::ReadIdentityPub(dir + "/e2e"))), std::string::npos);
    EXPECT_NE(fp.out.find("Hub:         " + id), std::string::npos);

    auto devices = Sub(dir, {"devices"});
    EXPECT_EQ(devices.exit_code, 0) << devices.err;
    EXPECT_EQ(devices.out, "No devices are linked.\n");
    auto bad = Sub(dir, {"devices", "remove"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("devices: usage: kestiva-sync devices [remove <id>]"), std::string::npos);
    auto gone = Sub(dir, {"devices", "rm", "no-such-device"});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_NE(gone.err.find("no such device"), std::string::npos) << gone.err;

    auto stats = Sub(dir, {"stats", "--json"});
    EXPECT_EQ(stats.exit_code, 0) << stats.err;
    auto report = ParseJSON(stats.out);
    ASSERT_OK(report);
    EXPECT_EQ((*report)["dataDir"], dir);
    EXPECT_EQ((*report)["accounts"], Json::array());
    EXPECT_EQ((*report)["tunnel"]["connected"], true);
    EXPECT_EQ((*report)["hubUrl"], (*ParseJSON(ReadFile(dir + "/hub-info.json")))["hubURL"]);
    auto text = Sub(dir, {"stats"});
    EXPECT_NE(text.out.find("No accounts are synced by this hub yet."), std::string::npos) << text.out;
    auto flag = Sub(dir, {"stats", "-json"});
    EXPECT_NE(flag.err.find("unknown flag \"-json\""), std::string::npos);

    auto unknown = Sub(dir, {""});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.err.rfind("kestiva-sync: unknown command \"\"\n\nkestiva-sync ", 0), 0u) << unknown.err;

    auto status = testing::ReadFileTail(dir + "/tunnel-status.json");
    EXPECT_NE(status.find("\"connected\":true"), std::string::npos) << status;
    EXPECT_NE(status.find("\"tunnelId\":\"" + id + "\""), std::string::npos);
    int st = hub.Stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  // A restart keeps the identity at the relay.
  {
    HubProcess hub(dir);
    ASSERT_FALSE(hub.WaitForEndpoint().empty());
    auto creds = ParseJSON(ReadFile(dir + "/relay-hub.json"));
    EXPECT_TRUE((*relay)->WaitConnected((*creds)["id"]));
    EXPECT_EQ((*relay)->registers.load(), 1);
    hub.Stop();
  }
  ::unsetenv("KESTIVA_RELAY_URL");
  ::unsetenv("KESTIVA_HUB_SELF_REGISTER");
}

// A relay that is down when the hub starts: the hub serves on this machine
// and pairs with a direct link meanwhile, registers once the relay is up
// (without a restart) and then links through it.
TEST(KestivaSyncTest, ARegistrationThatFailedAtStartIsTriedAgainAndTheLinkIsDirectMeanwhile) {
  testing::TempDir root("kestiva-sync-late-relay");
  const std::string dir = root.path() + "/data";
  uint16_t port = 0;
  {
    auto probe = testing::FakeRelay::Start();
    ASSERT_OK(probe);
    port = (*probe)->port();
  }
  ScopedEnv url("KESTIVA_RELAY_URL", "http://127.0.0.1:" + std::to_string(port));
  ScopedEnv self("KESTIVA_HUB_SELF_REGISTER", "1");
  HubProcess hub(dir);
  const std::string addr = hub.WaitForEndpoint();
  ASSERT_FALSE(addr.empty()) << testing::ReadFileTail(root.path() + "/hub.log");

  auto direct = Sub(dir, {"connect-link"});
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_EQ(direct.out.rfind("http://" + addr + "#code=", 0), 0u) << direct.out;
  EXPECT_NE(direct.out.find("&pk=" + keys::Base64URL(*e2e::ReadIdentityPub(dir + "/e2e"))), std::string::npos);
  EXPECT_NE(direct.err.find("the link reaches it directly at http://" + addr), std::string::npos) << direct.err;

  testing::FakeRelayOptions o;
  o.port = port;
  auto relay = testing::FakeRelay::Start(o);
  ASSERT_OK(relay);
  std::string id;
  ASSERT_TRUE(testing::WaitUntil("the hub to register at the relay once it is up", std::chrono::seconds(120),
                                 [&](std::string& seen) {
                                   seen = ReadFile(dir + "/relay-hub.json");
                                   if (auto creds = ParseJSON(seen); creds && creds->is_object()) {
                                     id = creds->value("id", "");
                                   }
                                   return !id.empty();
                                 }))
      << testing::ReadFileTail(root.path() + "/hub.log");
  ASSERT_TRUE((*relay)->WaitConnected(id, std::chrono::seconds(60))) << testing::ReadFileTail(root.path() + "/hub.log");
  auto health = (*relay)->Forward(id, "GET", "/healthz", "", {}, "");
  EXPECT_EQ(health.status, 200);

  auto relayed = Sub(dir, {"connect-link"});
  EXPECT_EQ(relayed.exit_code, 0) << relayed.err;
  auto info = ParseJSON(ReadFile(dir + "/hub-info.json"));
  ASSERT_OK(info);
  EXPECT_EQ(relayed.out.rfind((*info)["hubURL"].get<std::string>() + "#code=", 0), 0u) << relayed.out;
  EXPECT_EQ(relayed.err, "");
  int st = hub.Stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
}  // namespace kestiva::server

namespace kestiva::server {
namespace {

// A hub moved from its SQLite files to PostgreSQL keeps its paired device:
// the same access token opens the sealed channel pinned to the identity it
// had, whose epoch key is still advertised. A rotation of the identity in
// the database is followed by the device on its old pin.
TEST(KestivaSyncTest, AStoppedHubCopiedIntoPostgresKeepsItsPairedDevice) {
  testing::TempDir root("kestiva-sync");
  const std::string dir = root.path() + "/data";
  auto database = testing::PostgresDatabase::Create();
  ASSERT_OK(database);
  net::ClientOptions co;
  co.control = {};
  net::Client client(co);
  auto run = [&](std::vector<std::string> args) {
    SetHubEnv(dir, (*database)->conninfo());
    args.insert(args.begin(), KESTIVA_SYNC_BINARY);
    auto r = testing::RunCommand(args, "", std::chrono::seconds(60));
    EXPECT_OK(r);
    return r ? *r : testing::CommandOutput{};
  };
  auto copy = [&]() { return run({"store", "copy"}); };
  auto devices = [&](const std::string& url, const std::string& access, const std::string& pin) {
    e2e::Transport t;
    t.Endpoint = url;
    t.Pins = std::make_shared<Pins>(pin);
    net::Request list;
    list.url = url + "/devices";
    list.headers.Set("Authorization", "Bearer " + access);
    auto answer = t.RoundTrip(Context::Background(), list);
    EXPECT_OK(answer);
    return answer && answer->status == 200 ? answer->body : std::string();
  };
  auto config = [&](const std::string& addr) {
    net::Request get;
    get.url = "http://" + addr + "/e2e/v1/config";
    auto resp = client.Do(Context::Background(), get);
    EXPECT_OK(resp);
    auto cfg = e2e::Config::UnmarshalJSON(resp ? resp->body : "");
    EXPECT_OK(cfg);
    return cfg ? *cfg : e2e::Config{};
  };
  std::string access, pinned;
  uint32_t kid = 0;
  {
    HubProcess hub(dir);
    const std::string addr = hub.WaitForEndpoint();
    ASSERT_FALSE(addr.empty()) << testing::ReadFileTail(root.path() + "/hub.log");
    net::Request pair;
    pair.method = "POST";
    pair.url = "http://" + addr + "/pair/new";
    pair.body = R"({"deviceId":"desk-1","publicKey":"00","deviceName":"Desk"})";
    auto paired = client.Do(Context::Background(), pair);
    ASSERT_OK(paired);
    ASSERT_EQ(paired->status, 200);
    access = (*ParseJSON(paired->body))["accessToken"].get<std::string>();
    pinned = *e2e::ReadIdentityPub(dir + "/e2e");
    const e2e::Config before = config(addr);
    ASSERT_FALSE(before.Keys.empty());
    kid = before.Keys.front().Kid;
    // A running hub is not copied: what it writes meanwhile would be lost.
    auto refused = copy();
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("is running: stop it first"), std::string::npos) << refused.err;
    EXPECT_EQ(hub.Stop(), 0);
  }
  auto copied = copy();
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  // The hub's local user and the one the device's pairing made; the
  // identity and the epoch key.
  EXPECT_NE(copied.out.find("Copied 2 user(s)"), std::string::npos) << copied.out;
  EXPECT_NE(copied.out.find("e2e_keys"), std::string::npos) << copied.out;
  auto again = copy();
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("already holds users"), std::string::npos) << again.err;

  {
    HubProcess hub(dir, (*database)->conninfo());
    const std::string addr = hub.WaitForEndpoint();
    ASSERT_FALSE(addr.empty()) << testing::ReadFileTail(root.path() + "/hub.log");
    EXPECT_NE(devices("http://" + addr, access, pinned).find("\"desk-1\""), std::string::npos)
        << testing::ReadFileTail(root.path() + "/hub.log");
    const e2e::Config after = config(addr);
    EXPECT_EQ(after.IK, pinned);
    ASSERT_FALSE(after.Keys.empty());
    EXPECT_EQ(after.Keys.front().Kid, kid);
    EXPECT_NE(testing::ReadFileTail(root.path() + "/hub.log").find("store: postgres, primary"), std::string::npos);
    EXPECT_EQ(hub.Stop(), 0);
  }

  auto rotated = run({"e2e", "rotate-identity"});
  ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
  HubProcess hub(dir, (*database)->conninfo());
  const std::string addr = hub.WaitForEndpoint();
  ASSERT_FALSE(addr.empty()) << testing::ReadFileTail(root.path() + "/hub.log");
  const e2e::Config next = config(addr);
  EXPECT_NE(next.IK, pinned);
  EXPECT_EQ(*e2e::ReadIdentityPub(dir + "/e2e"), next.IK);
  EXPECT_NE(rotated.out.find("New fingerprint: " + e2e::Fingerprint(next.IK)), std::string::npos) << rotated.out;
  EXPECT_NE(devices("http://" + addr, access, pinned).find("\"desk-1\""), std::string::npos)
      << testing::ReadFileTail(root.path() + "/hub.log");
  EXPECT_EQ(hub.Stop(), 0);
}

}  // namespace
}  // namespace kestiva::server

namespace kestiva::server {
namespace {

// A client without the public-address guard: the hubs are on loopback.
net::Client PlainClient() {
  net::ClientOptions co;
  co.control = {};
  return net::Client(co);
}

uint16_t PortOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

// Two hub processes on one PostgreSQL database and one data directory; the
// first one started is the primary.
struct TwoHubs {
  testing::TempDir root{"kestiva-sync"};
  const std::string dir = root.path() + "/data";
  const std::string log = root.path() + "/hub.log";
  std::unique_ptr<testing::PostgresDatabase> database;
  std::optional<HubProcess> a, b;
  std::string addr_a, addr_b;
};

// Whether the hubs' log shows `text` within 30 s.
::testing::AssertionResult WaitForLog(const std::string& log, const std::string& text) {
  return testing::WaitUntil(
      "\"" + text + "\" in the hubs' log", std::chrono::seconds(30),
      [&] { return testing::ReadFileTail(log, 1 << 20).find(text) != std::string::npos; },
      std::chrono::milliseconds(100));
}

// Starts both, or fails the test with the log's tail.
void StartTwoHubs(TwoHubs& h) {
  auto database = testing::PostgresDatabase::Create();
  ASSERT_OK(database);
  h.database = std::move(*database);
  h.a.emplace(h.dir, h.database->conninfo());
  h.addr_a = h.a->WaitForEndpoint();
  ASSERT_FALSE(h.addr_a.empty()) << testing::ReadFileTail(h.log);
  h.b.emplace(h.dir, h.database->conninfo());
  h.addr_b = h.b->WaitForEndpoint();
  ASSERT_FALSE(h.addr_b.empty()) << testing::ReadFileTail(h.log);
  ASSERT_NE(h.addr_a, h.addr_b);
}

// Two hub processes behind a front that sends each new connection to the
// other one.
TEST(KestivaSyncTest, TwoProcessesBehindOneAddressServeOneDevice) {
  TwoHubs hubs;
  ASSERT_NO_FATAL_FAILURE(StartTwoHubs(hubs));
  const std::string &dir = hubs.dir, &log = hubs.log, &addr_a = hubs.addr_a, &addr_b = hubs.addr_b;
  HubProcess &a = *hubs.a, &b = *hubs.b;
  auto front = testing::TcpProxy::Start("127.0.0.1", PortOf(addr_a));
  ASSERT_OK(front);
  (*front)->AlternateWith("127.0.0.1", PortOf(addr_b));
  const std::string url = "http://127.0.0.1:" + std::to_string((*front)->port());

  auto pin = e2e::ReadIdentityPub(dir + "/e2e");
  ASSERT_OK(pin);
  // Each exchange on a connection of its own, so the front alternates.
  auto sealed = [&](const std::string& base, const std::string& method, const std::string& path,
                    const std::string& body, const std::string& access) {
    e2e::Transport t;
    t.Base = std::make_shared<net::ClientRoundTripper>(PlainClient());
    t.Endpoint = base;
    t.Pins = std::make_shared<Pins>(*pin);
    net::Request req;
    req.method = method;
    req.url = base + path;
    req.body = body;
    if (!access.empty()) req.headers.Set("Authorization", "Bearer " + access);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto r = t.RoundTrip(Context::Background(), req);
    EXPECT_OK(r);
    return r ? *r : net::Response{};
  };

  net::Request pair;
  pair.method = "POST";
  pair.url = url + "/pair/new";
  pair.body = R"({"deviceId":"desk-1","publicKey":"00","deviceName":"Desk"})";
  auto paired = PlainClient().Do(Context::Background(), pair);
  ASSERT_OK(paired);
  ASSERT_EQ(paired->status, 200) << paired->body;
  const std::string access = (*ParseJSON(paired->body))["accessToken"];
  const std::string refresh = (*ParseJSON(paired->body))["refreshToken"];

  // A live stream on A wakes on a push that lands at B.
  testing::RawClient stream(PortOf(addr_a), std::chrono::seconds(20));
  ASSERT_TRUE(stream.connected());
  // The stream's keep-alive comments keep each read short: the wait is
  // bounded in all.
  auto until = [&stream](const std::string& text) {
    return stream.ReadUntil("\"" + text + "\" on the live stream", std::chrono::seconds(60),
                            [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(stream.Write("GET /notify HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + access + "\r\n\r\n"));
  ASSERT_OK(until(": connected"));

  // Pushed through one process, pulled through the other.
  for (int turn = 0; turn < 2; ++turn) {
    const std::string key = "theme" + std::to_string(turn);
    auto push = sealed(url, "POST", "/sync/changes",
                       R"({"records":[{"ns":"settings","k":")" + key + R"(","p":"dark","h":"1-0-d","d":false,"o":""}]})",
                       access);
    EXPECT_EQ(push.status, 200) << push.body;
    auto pull = sealed(url, "GET", "/sync/changes?since=0", "", access);
    ASSERT_EQ(pull.status, 200) << pull.body;
    EXPECT_NE(pull.body.find("\"" + key + "\""), std::string::npos) << pull.body;
  }
  EXPECT_OK(until("event: changed"));
  // One connection per exchange (pairing, then push and pull twice), so
  // every push went to B and every pull to A.
  EXPECT_EQ((*front)->ConnectionsAccepted(), 5u);

  // An envelope seen at A is a replay at B.
  {
    e2e::Transport t;
    t.Endpoint = "http://" + addr_a;
    t.Pins = std::make_shared<Pins>(*pin);
    auto cfg = t.Config(Context::Background(), false);
    ASSERT_OK(cfg);
    e2e::Head h;
    h.M = "GET";
    h.P = "/devices";
    h.TS = UnixMillis(RealClock().Now());
    h.RID = e2e::NewRID();
    h.H["Authorization"] = {"Bearer " + access};
    auto once = e2e::SealRequest("", cfg->key, h, "");
    ASSERT_OK(once);
    for (const auto& [addr, want] : {std::pair{addr_a, 200}, std::pair{addr_b, 409}}) {
      net::Request req;
      req.method = "POST";
      req.url = "http://" + addr + "/e2e/v1";
      req.body = once->envelope;
      auto resp = PlainClient().Do(Context::Background(), req);
      ASSERT_OK(resp);
      ASSERT_EQ(resp->status, 200) << resp->body;
      auto opened = once->ctx.OpenResponse(resp->body);
      ASSERT_OK(opened);
      EXPECT_EQ(opened->head.S, want) << addr << ": " << opened->body;
    }
  }

  // A refresh retried at B within the grace gets A's pair.
  const std::string body = R"({"refreshToken":")" + refresh + R"("})";
  auto at_a = sealed("http://" + addr_a, "POST", "/session/refresh", body, "");
  auto at_b = sealed("http://" + addr_b, "POST", "/session/refresh", body, "");
  ASSERT_EQ(at_a.status, 200) << at_a.body;
  EXPECT_EQ(at_b.status, 200) << at_b.body;
  EXPECT_EQ(at_b.body, at_a.body);

  std::string text = testing::ReadFileTail(log, 1 << 20);
  EXPECT_NE(text.find("store: postgres, primary"), std::string::npos);
  EXPECT_NE(text.find("store: postgres, secondary"), std::string::npos);

  // The primary dies without a word: the secondary sees the lock free and
  // takes the tunnel over as it runs, and with it the
  // users whose engines ran in the dead one; the device carries on through
  // it, its engine routes included.
  ASSERT_EQ(::kill(a.pid(), SIGKILL), 0);
  a.Stop();
  const std::string fresh = (*ParseJSON(at_a.body))["accessToken"];  // the refresh above replaced the pair
  auto pull = sealed("http://" + addr_b, "GET", "/sync/changes?since=0", "", fresh);
  EXPECT_EQ(pull.status, 200) << pull.body;
  // Its engine is taken over within a few sweeps (a bound wait).
  net::Response state;
  ASSERT_TRUE(testing::WaitUntil(
      "the survivor to answer the engine's status", std::chrono::seconds(30),
      [&](std::string& seen) {
        state = sealed("http://" + addr_b, "GET", "/sync/status", "", fresh);
        seen = std::to_string(state.status) + " " + state.body;
        return state.status == 200;
      },
      std::chrono::milliseconds(100)))
      << testing::ReadFileTail(log);
  EXPECT_EQ((*ParseJSON(state.body))["store"]["pid"], b.pid());
  EXPECT_TRUE(WaitForLog(log, "store: postgres, primary (taken over: relay tunnel)"))
      << testing::ReadFileTail(log);
  // `status` names the store and the part of the process that answers on
  // the data folder's endpoint (B's, the last written).
  auto status = Sub(dir, {"status"});
  EXPECT_NE(status.out.find("Store    postgres, primary process (pid " + std::to_string(b.pid()) +
                            "; runs the relay tunnel and the mail engines of "),
            std::string::npos)
      << status.out << status.err;
  EXPECT_EQ(b.Stop(), 0);
}


// Of two processes on one store one runs the local user's mail engine; the
// other hands the engine's routes to it with the session it checked and
// passes the answer on. What it hands over is signed: nothing else gets
// into the engine's process that way.
TEST(KestivaSyncTest, TheSecondProcessHandsTheEngineRoutesToTheOneRunningTheEngine) {
  TwoHubs hubs;
  ASSERT_NO_FATAL_FAILURE(StartTwoHubs(hubs));
  const std::string &dir = hubs.dir, &log = hubs.log, &addr_a = hubs.addr_a, &addr_b = hubs.addr_b;
  HubProcess &a = *hubs.a, &b = *hubs.b;
  const std::string token = ReadFile(dir + "/local-auth-token");
  net::ClientOptions co;
  co.control = {};
  net::Client client(co);
  auto call = [&](const std::string& addr, const std::string& method, const std::string& path,
                  const std::string& body, bool signed_in = true) {
    net::Request req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.body = body;
    if (signed_in) req.headers.Set("Authorization", "Bearer " + token);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto got = client.Do(Context::Background(), req);
    EXPECT_OK(got) << method << " " << path;
    return got ? *got : net::Response{};
  };

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    bool signed_in;
  };
  const Case cases[] = {
      {"GET", "/sync/status", "", true},
      {"GET", "/mail/download-status", "", true},
      {"GET", "/mail/folders?account=me@example.com", "", true},
      {"GET", "/standin/accounts", "", true},
      {"GET", "/push/vapid-key", "", true},
      // The session is checked where the device called.
      {"GET", "/mail/download-status", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto at_a = call(addr_a, c.method, c.path, c.body, c.signed_in);
    auto at_b = call(addr_b, c.method, c.path, c.body, c.signed_in);
    EXPECT_NE(at_b.status, 501) << at_b.body;
    EXPECT_NE(at_b.status, 503) << at_b.body;
    EXPECT_EQ(at_b.status, at_a.status) << at_b.body;
    // The same answer, from the same process (its status names it), but
    // for the moment it was given.
    auto same = [](const std::string& body) {
      auto j = ParseJSON(body);
      if (!j || !j->is_object()) return body;
      j->erase("now");
      return j->dump();
    };
    EXPECT_EQ(same(at_b.body), same(at_a.body));
    EXPECT_EQ(at_b.headers.Get("Content-Type"), at_a.headers.Get("Content-Type"));
  }

  // The hand-over's own door: signed requests only.
  for (const auto& addr : {addr_a, addr_b}) {
    net::Request req;
    req.method = "POST";
    req.url = "http://" + addr + "/internal/engine";
    req.headers.Set("X-Kestiva-Forward-Method", "GET");
    req.headers.Set("X-Kestiva-Forward-Target", "/sync/status");
    req.headers.Set("X-Kestiva-Forward-User", "someone");
    req.headers.Set("X-Kestiva-Forward-Class", "1");
    req.headers.Set("X-Kestiva-Forward-Time", std::to_string(UnixMillis(RealClock().Now())));
    req.headers.Set("X-Kestiva-Forward-Sig", std::string(64, '0'));
    auto got = client.Do(Context::Background(), req);
    ASSERT_OK(got);
    EXPECT_EQ(got->status, 403) << addr << ": " << got->body;
  }
  EXPECT_EQ(testing::ReadFileTail(log, 1 << 20).find("to the engine's process at"), std::string::npos)
      << testing::ReadFileTail(log);
  EXPECT_EQ(b.Stop(), 0);
  EXPECT_EQ(a.Stop(), 0);
}

// Users spread over two processes: each runs the engines of its share of
// the users, and a user's engine route is answered by its owner whichever
// process the device called. When one process stops, the other takes its
// users over as it runs.
TEST(KestivaSyncTest, UsersSpreadOverTwoProcessesAndTheSurvivorTakesThemOver) {
  const std::string admin(40, 'a');
  ScopedEnv admin_env("KESTIVA_ADMIN_TOKEN", admin);
  TwoHubs hubs;
  ASSERT_NO_FATAL_FAILURE(StartTwoHubs(hubs));
  const std::string &dir = hubs.dir, &log = hubs.log, &addr_a = hubs.addr_a, &addr_b = hubs.addr_b;
  HubProcess &a = *hubs.a, &b = *hubs.b;
  net::Client client = PlainClient();
  auto call = [&](const std::string& addr, const std::string& path, const std::string& access) {
    net::Request req;
    req.method = "GET";
    req.url = "http://" + addr + path;
    req.headers.Set("Authorization", "Bearer " + access);
    auto got = client.Do(Context::Background(), req);
    EXPECT_OK(got) << path;
    return got ? *got : net::Response{};
  };
  // The pid of the process that answered the user's engine route there
  // (0 while none could).
  auto owner_pid = [&](const std::string& addr, const std::string& access) -> int64_t {
    auto got = call(addr, "/sync/status", access);
    if (got.status != 200) return 0;
    auto j = ParseJSON(got.body);
    return j ? (*j)["store"].value("pid", int64_t{0}) : 0;
  };

  // Users that exist once both processes run, each with a device of its
  // own, paired at either process.
  std::vector<std::string> tokens;
  for (int i = 0; i < 6; ++i) {
    net::Request pair;
    pair.method = "POST";
    pair.url = "http://" + (i % 2 ? addr_b : addr_a) + "/pair/new";
    pair.body = R"({"deviceId":"desk-)" + std::to_string(i) + R"(","publicKey":"00","deviceName":"Desk"})";
    auto paired = client.Do(Context::Background(), pair);
    ASSERT_OK(paired);
    ASSERT_EQ(paired->status, 200) << paired->body;
    tokens.push_back((*ParseJSON(paired->body))["accessToken"]);
  }

  // Both processes take their share of the seven users (the hub's local
  // user too) in their sweeps: a bound wait on the rows beside the locks,
  // as the local user's status shows them.
  const std::string local = ReadFile(dir + "/local-auth-token");
  std::map<int64_t, std::pair<int64_t, std::string>> engines;  // pid: users, address
  EXPECT_TRUE(testing::WaitUntil(
      "both processes to run engines for the seven users", std::chrono::seconds(30),
      [&](std::string& seen) {
        engines.clear();
        auto status = call(addr_a, "/sync/status", local);
        auto j = ParseJSON(status.body);
        if (j && (*j)["store"]["owners"]["engines"].is_array()) {
          for (const auto& e : (*j)["store"]["owners"]["engines"]) {
            engines[e.value("pid", int64_t{0})] = {e.value("users", int64_t{0}), e.value("address", "")};
          }
        }
        seen = std::to_string(engines[a.pid()].first) + " at A, " + std::to_string(engines[b.pid()].first) + " at B";
        return engines[a.pid()].first + engines[b.pid()].first == 7 && engines[a.pid()].first > 0 &&
               engines[b.pid()].first > 0;
      },
      std::chrono::milliseconds(100)));
  // Four and three, whichever swept first.
  EXPECT_EQ(std::minmax(engines[a.pid()].first, engines[b.pid()].first), std::minmax(int64_t{3}, int64_t{4}))
      << testing::ReadFileTail(log);
  EXPECT_EQ(engines[a.pid()].second, "127.0.0.1:" + std::to_string(PortOf(addr_a)));
  EXPECT_EQ(engines[b.pid()].second, "127.0.0.1:" + std::to_string(PortOf(addr_b)));
  // Each user's engine route is answered by its one owner at either door.
  std::map<int64_t, int> per_pid;
  for (const auto& t : tokens) {
    const int64_t at_a = owner_pid(addr_a, t), at_b = owner_pid(addr_b, t);
    EXPECT_EQ(at_a, at_b);
    ++per_pid[at_a];
  }
  EXPECT_GE(per_pid[a.pid()], 2);
  EXPECT_GE(per_pid[b.pid()], 2);
  EXPECT_EQ(per_pid[a.pid()] + per_pid[b.pid()], 6);
  auto stats = Sub(dir, {"stats"});
  EXPECT_NE(stats.out.find("Engines  pid "), std::string::npos) << stats.out << stats.err;

  // An operator deletes a user at the process that does not run it: its
  // owner stops the user's engine and removes its mail.
  {
    // The users whose engines have loaded at A.
    auto loaded = [&] {
      net::Request req;
      req.method = "GET";
      req.url = "http://" + addr_a + "/admin/status";
      req.headers.Set("Authorization", "Bearer " + admin);
      auto got = client.Do(Context::Background(), req);
      std::set<std::string> ids;
      if (!got || got->status != 200) return ids;
      const Json j = *ParseJSON(got->body);
      for (const auto& u : j["status"]["users"]) ids.insert(u.value("userId", ""));
      return ids;
    };
    std::string user;
    for (size_t i = 0; i < tokens.size() && user.empty(); ++i) {
      if (owner_pid(addr_a, tokens[i]) != a.pid()) continue;
      const std::set<std::string> before = loaded();
      call(addr_b, "/mail/folders?account=me@example.com", tokens[i]);  // loads the user at its owner
      std::set<std::string> now = loaded();
      for (const auto& id : before) now.erase(id);
      ASSERT_EQ(now.size(), 1u) << testing::ReadFileTail(log);
      user = *now.begin();
      net::Request del;
      del.method = "DELETE";
      del.url = "http://" + addr_b + "/admin/users/" + user;
      del.headers.Set("Authorization", "Bearer " + admin);
      auto gone = client.Do(Context::Background(), del);
      ASSERT_OK(gone);
      EXPECT_EQ(gone->status, 200) << gone->body;
      EXPECT_FALSE(loaded().contains(user));
      EXPECT_FALSE(std::filesystem::exists(dir + "/mail/" + user));
      tokens.erase(tokens.begin() + static_cast<long>(i));
    }
    ASSERT_FALSE(user.empty());
  }
  EXPECT_NE(stats.out.find("pid " + std::to_string(a.pid()) + " at 127.0.0.1:" + std::to_string(PortOf(addr_a))),
            std::string::npos)
      << stats.out;

  // A stops; B takes every user over without a restart: the same pid
  // answers all of them.
  EXPECT_EQ(a.Stop(), 0);
  const int left = static_cast<int>(tokens.size());
  EXPECT_TRUE(testing::WaitUntil(
      "B to run every user's engine", std::chrono::seconds(30),
      [&](std::string& seen) {
        int on_b = 0;
        for (const auto& t : tokens) on_b += owner_pid(addr_b, t) == b.pid() ? 1 : 0;
        seen = std::to_string(on_b) + " of " + std::to_string(left) + " users at B";
        return on_b == left;
      },
      std::chrono::milliseconds(100)))
      << testing::ReadFileTail(log);
  // And the tunnel with the primary's lock.
  EXPECT_TRUE(WaitForLog(log, "store: postgres, primary (taken over: relay tunnel)"))
      << testing::ReadFileTail(log);
  EXPECT_EQ(b.Stop(), 0);
}

// A secondary holds no tunnel, yet the owner can free a held join there,
// and a join it completes frees the relay's slot: it posts to the relay
// with the credentials the primary registered in the shared folder.
TEST(KestivaSyncTest, ASecondaryFreesAHeldJoinAtTheRelay) {
  testing::TempDir root("kestiva-sync");
  const std::string dir = root.path() + "/data";
  const std::string log = root.path() + "/hub.log";
  auto database = testing::PostgresDatabase::Create();
  ASSERT_OK(database);
  auto relay = testing::FakeRelay::Start();
  ASSERT_OK(relay);
  ScopedEnv relay_url("KESTIVA_RELAY_URL", (*relay)->url());
  ScopedEnv self_register("KESTIVA_HUB_SELF_REGISTER", "1");
  HubProcess a(dir, (*database)->conninfo());
  ASSERT_FALSE(a.WaitForEndpoint().empty()) << testing::ReadFileTail(log);
  auto creds = ParseJSON(ReadFile(dir + "/relay-hub.json"));
  ASSERT_OK(creds);
  const std::string id = creds->value("id", "");
  ASSERT_TRUE((*relay)->WaitConnected(id)) << testing::ReadFileTail(log);
  HubProcess b(dir, (*database)->conninfo());
  const std::string addr_b = b.WaitForEndpoint();
  ASSERT_FALSE(addr_b.empty()) << testing::ReadFileTail(log);

  net::Request pair;
  pair.method = "POST";
  pair.url = "http://" + addr_b + "/pair/new";
  pair.body = R"({"deviceId":"desk-1","publicKey":"00","deviceName":"Desk"})";
  auto paired = PlainClient().Do(Context::Background(), pair);
  ASSERT_OK(paired);
  ASSERT_EQ(paired->status, 200) << paired->body;
  const std::string access = (*ParseJSON(paired->body))["accessToken"];

  // A request that no longer waits but may still hold the relay's slot.
  auto st = store::PgStore::Open(store::PgOptions{(*database)->conninfo()});
  ASSERT_OK(st);
  std::string user;
  auto users = (*st)->AllUserIDs();
  ASSERT_OK(users);
  for (const std::string& u : *users) {
    auto devices = (*st)->ListDevices(u, "");
    ASSERT_OK(devices);
    for (const store::Device& d : *devices) {
      if (d.ID == "desk-1") user = u;
    }
  }
  ASSERT_FALSE(user.empty());
  const std::string rid(32, 'a');
  const int64_t now = UnixMillis(RealClock().Now());
  ASSERT_OK((*st)->PutJoinHeld(now, {rid, user, "ann@example.org", "Pixel 9", now - 1200000, now + 82800000}));

  auto pin = e2e::ReadIdentityPub(dir + "/e2e");
  ASSERT_OK(pin);
  e2e::Transport t;
  t.Base = std::make_shared<net::ClientRoundTripper>(PlainClient());
  t.Endpoint = "http://" + addr_b;
  t.HubID = id;
  t.Pins = std::make_shared<Pins>(*pin);
  net::Request req;
  req.method = "POST";
  req.url = t.Endpoint + "/join/free";
  req.body = Json{{"requestId", rid}}.dump();
  req.headers.Set("Authorization", "Bearer " + access);
  req.headers.Set("Content-Type", "application/json");
  auto freed = t.RoundTrip(Context::Background(), req);
  ASSERT_OK(freed);
  EXPECT_EQ(freed->status, 200) << freed->body;
  EXPECT_TRUE((*relay)->JoinReleased(rid));
  EXPECT_TRUE((*st)->ListJoinHeld(user, now)->empty());
  EXPECT_EQ(b.Stop(), 0);
  EXPECT_EQ(a.Stop(), 0);
}

// A local hub turns the hub AI and the learning loop on; an account the
// user's hub does not hold has no model, so the agent routes refuse it.
TEST(KestivaSyncTest, ALocalHubRunsTheHubAI) {
  testing::TempDir root("kestiva-sync-ai");
  const std::string dir = root.path() + "/data";
  HubProcess hub(dir);
  const std::string addr = hub.WaitForEndpoint();
  ASSERT_FALSE(addr.empty()) << testing::ReadFileTail(root.path() + "/hub.log");
  const std::string token = ReadFile(dir + "/local-auth-token");
  net::ClientOptions co;
  co.control = {};
  net::Client client(co);
  net::Request req;
  req.method = "POST";
  req.url = "http://" + addr + "/agent/summarize-inbox";
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Content-Type", "application/json");
  req.body = R"({"account":"me@example.com"})";
  auto got = client.Do(Context::Background(), req);
  ASSERT_OK(got);
  EXPECT_EQ(got->status, 503) << got->body;
  EXPECT_EQ(got->body, "agent unavailable\n");
  EXPECT_EQ(hub.Stop(), 0);
  const std::string log = ReadFile(root.path() + "/hub.log");
  EXPECT_NE(log.find("server-side AI agent enabled (proactive ask.rank on new mail; per-group config resolved from "
                     "synced records + vault)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("hub learning loop enabled"), std::string::npos);
  EXPECT_NE(log.find("agent/summarize-inbox: user="), std::string::npos) << "the refusal's cause stays in the log";
}

}  // namespace
}  // namespace kestiva::server
