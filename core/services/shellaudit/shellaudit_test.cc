/*
 * Runs the shell audit end to end against a local HTTPS server that plays the relay, with a key
 * made for each test, a real database and a recording event sink. The fixture builds a release,
 * signs its code list and serves both; a test then changes what is served, runs an audit and
 * checks the state, the detail sentence and the alert. Results stored by one run feed the next, so
 * the order of releases within a test matters. The last tests call the address, name, build number
 * and jitter rules directly, with no server.
 */
#include "core/services/shellaudit/shellaudit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/base/assert_ok.h"
#include "core/base/random.h"
#include "core/db/accounts/settings.h"
#include "core/db/open.h"
#include "core/encryption/base64.h"
#include "core/events/emitter.h"
#include "core/keys/curve.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "testing/tempdir.h"
#include "testing/tls.h"
#include "tools/release/release.h"

namespace kestiva::services::shellaudit {
namespace {

// A static HTTPS host of the phone shell: files by path, each with its
// status, and every request recorded with its query and headers.
class ShellHost {
 public:
  struct Seen {
    std::string path, query, accept, agent;
  };

  // Failures are recorded with EXPECT and the constructor returns early, so server_ is set only
  // after both the certificate and the server start succeeded. The handler captures this, so the
  // host must stay at one address while the server lives.
  explicit ShellHost(const std::string& dir) {
    auto cert = testing::MakeTestCert(dir);
    EXPECT_OK(cert);
    if (!cert) return;
    ca_ = cert->ca_file;
    net::HttpServerOptions o;
    o.tls_cert_file = cert->cert_file;
    o.tls_key_file = cert->key_file;
    auto srv = net::HttpServer::Start(o, [this](net::ServerRequest& req, net::ResponseWriter& w) {
      std::lock_guard lk(mu_);
      // Recorded before the lookup, so a request that ends in 404 counts too. Path and query are
      // kept apart: files are found by path alone, and app.js?v=200 gets the body stored for
      // app.js.
      seen_.push_back({req.path, req.raw_query, req.headers.Get("Accept"), req.headers.Get("User-Agent")});
      auto it = files_.find(req.path);
      // A path that was never put, or was removed, answers 404. Tests use this for a file the
      // relay does not serve, while Put with a status covers answers such as 503.
      if (it == files_.end()) {
        w.SetStatus(404);
        return;
      }
      w.SetStatus(it->second.first);
      Ignore(w.Write(it->second.second));
    });
    EXPECT_OK(srv);
    if (srv) server_ = std::move(*srv);
  }
  // Ends in "/" because Audit takes its base that way and file names are appended to it. The path
  // part must match the prefix in Put and Remove: Put("app.js") is served at /hub-1/lumbet/app.js,
  // and Put("") is the start page itself.
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(server_->port()) + "/hub-1/lumbet/"; }
  const std::string& CA() const { return ca_; }
  // Replaces both body and status, so putting a name again without a status brings it back to 200
  // after an earlier 404 or 503.
  void Put(const std::string& name, std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    files_["/hub-1/lumbet/" + name] = {status, std::move(body)};
  }
  void Remove(const std::string& name) {
    std::lock_guard lk(mu_);
    files_.erase("/hub-1/lumbet/" + name);
  }
  // Returns a copy made under the lock, so a test can walk the requests without holding up the
  // handler.
  std::vector<Seen> Seen_() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void Forget() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> files_;
  std::vector<Seen> seen_;
  std::string ca_;
  // Declared last so that it is destroyed first: the handler uses the mutex, the files and the
  // request list, which must outlive the server.
  std::unique_ptr<net::HttpServer> server_;
};

// Keeps events in the order they were sent. The mutex is public because the fixture's Events()
// takes it to copy the list.
class Recorder final : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    events.push_back({name, payload});
  }
  bool IsAppFocused() const override { return false; }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

// The service holds this object by shared pointer, so a test can assign sync between runs and the
// next audit sees the new value. Left unset, it answers that cross-device sync is not set up.
class FixedTarget final : public ShellAuditTarget {
 public:
  std::optional<DeviceSync> sync;
  std::optional<DeviceSync> DeviceSyncMode() override { return sync; }
};

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own folder, database,
// key and server, and no stored result from another test.
class ShellAuditTest : public ::testing::Test {
 public:  // the rows of the tables change the served release
  void SetUp() override {
    netguard::SetAllowPrivateForTesting(true);
    std::filesystem::create_directories(dir_.path() + "/db");
    auto db = db::OpenMailDatabase(dir_.path() + "/db");
    ASSERT_OK(db);
    svc_.DB = *db;
    target_->sync = DeviceSync{"remote_hub", "hub-1", ""};
    svc_.Target = target_;
    svc_.Events = events_;
    // The public half of seed_ takes the place of the build's release key, so whatever Sign and
    // Publish sign with seed_ verifies, and a signature from another seed does not.
    svc_.PubKey = encryption::Base64Encode(*keys::Ed25519Public(seed_));
    svc_.BaseURLFor = [this](const std::string& hub) {
      // Checks on each call that the service asks for the hub the target named, since the served
      // paths are fixed to hub-1.
      EXPECT_EQ(hub, "hub-1");
      return host_.Base();
    };
    net::ClientOptions o = net::Transport();
    o.timeout = std::chrono::seconds(30);
    // The server's certificate is made for the test, so the client must be given its CA file or
    // the TLS handshake would fail.
    o.ca_file = host_.CA();
    svc_.HTTPClient = net::Client(o);
    // A fixed clock keeps the times in the results independent of when the test runs.
    svc_.Now = [] { return TimePoint(std::chrono::milliseconds(1766140000000)); };
  }
  void TearDown() override { netguard::SetAllowPrivateForTesting(false); }

  // A release: the files as served, the signed code list naming their
  // digests, and its signature.
  std::map<std::string, std::string> Release(const std::string& build) {
    // Only app.js depends on the build, so two releases differ in that one file and in their
    // lists.
    std::map<std::string, std::string> files{{"index.html", "<!doctype html><script src=app.js></script>"},
                                             {"app.js", "console.log('" + build + "')"},
                                             {"sw.js", "self.addEventListener('fetch', () => {})"},
                                             {"styles.css", "body{margin:0}"},
                                             {"icon.svg", "<svg/>"},
                                             {"vendor/jsqr.js", "var jsQR;"}};
    for (const auto& [name, body] : files) host_.Put(name, body);
    // The start page gets the same bytes as index.html but no entry in the returned map. Lists
    // built from the map therefore never name it, and a test can change it without touching
    // index.html.
    host_.Put("", files["index.html"]);
    return files;
  }
  std::string ListOf(const std::string& build, const std::map<std::string, std::string>& files,
                     const std::string& kind = "kestiva-lumbet-shell") {
    OrderedJson digests = OrderedJson::object();
    // Digests come from the map passed in, not from what the host serves. A test can thus list a
    // file that is not served, or leave out one that is.
    for (const auto& [name, body] : files) digests[name] = ShellSHA256Hex(body);
    return DumpJSON(OrderedJson{{"schema", 1}, {"kind", kind}, {"build", build}, {"files", digests}});
  }
  void Sign(const std::string& list) {
    host_.Put("manifest.json", list);
    // The signature covers exactly the text served as manifest.json, so the two must be put
    // together: a list replaced on its own no longer verifies. The newline after the Base64 text
    // is part of what the audit has to accept.
    host_.Put("manifest.json.sig", encryption::Base64Encode(*keys::Ed25519Sign(seed_, list)) + "\n");
  }
  // A release as the release machine makes it: the built shell listed and
  // signed by the release tool.
  void Publish(const std::string& build) {
    const std::string shell = dir_.path() + "/shell-" + build;
    for (const auto& [name, body] : Release(build)) {
      // Names such as vendor/jsqr.js need their folder first; an ofstream does not create one.
      std::filesystem::create_directories(std::filesystem::path(shell + "/" + name).parent_path());
      // The stream is a temporary, closed at the end of this statement, so each file is complete
      // on disk before LumbetManifest reads the folder.
      std::ofstream(shell + "/" + name, std::ios::binary) << body;
    }
    auto list = release::LumbetManifest(shell, build);
    // In a helper an ASSERT ends only the helper, not the test. If one fails here, the list and
    // signature served before stay in place and the test goes on.
    ASSERT_OK(list);
    auto sig = release::SignBytes(seed_, *list);
    ASSERT_OK(sig);
    host_.Put("manifest.json", *list);
    host_.Put("manifest.json.sig", *sig);
  }

  Info Run() { return svc_.RunAndRecord(Context::Background()); }
  std::vector<std::pair<std::string, Json>> Events() {
    std::lock_guard lk(events_->mu);
    return events_->events;
  }

  // The order of these members matters: host_ writes its certificate below dir_, so dir_ must be
  // built before it and destroyed after it. svc_ comes last and goes first, while the things it
  // uses still exist.
  testing::TempDir dir_{"shellaudit"};
  ShellHost host_{dir_.path() + "/cert"};
  std::string seed_ = RandomBytes(32);
  std::shared_ptr<FixedTarget> target_ = std::make_shared<FixedTarget>();
  std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
  LumbetShellAuditService svc_;
};

TEST_F(ShellAuditTest, ASignedMatchingShellIsOkAndAnOlderSignedBuildAfterItIsARollback) {
  Publish("b200");
  Info ok = Run();
  EXPECT_EQ(ok.state, "ok") << ok.detail;
  EXPECT_EQ(ok.build, "b200");
  EXPECT_EQ(ok.highestBuild, "b200");
  EXPECT_FALSE(ok.alert);
  EXPECT_EQ(ok.lastOkAt, ok.checkedAt);
  EXPECT_EQ(ok.hubId, "hub-1");

  // Every file fetched as the phone's browser would, the scripts and styles
  // at the top with the build's cache-busting query.
  std::map<std::string, std::pair<std::string, std::string>> asked;
  for (const auto& s : host_.Seen_()) {
    // Cutting off the common prefix leaves the names as they stand in the list, with "" for the
    // start page. The map holds one entry per path, so a repeated request overwrites the earlier
    // one.
    asked[s.path.substr(std::string("/hub-1/lumbet/").size())] = {s.query, s.accept};
    EXPECT_NE(s.agent.find("iPhone"), std::string::npos);
  }
  // The query carries the build number without its letter: b200 gives v=200. vendor/jsqr.js is a
  // script too but lies in a folder, so it is asked for without one.
  const std::map<std::string, std::pair<std::string, std::string>> want{
      {"", {"", AcceptFor("index.html")}},
      {"manifest.json", {"", "*/*"}},
      {"manifest.json.sig", {"", "*/*"}},
      {"index.html", {"", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}},
      {"app.js", {"v=200", "*/*"}},
      {"sw.js", {"v=200", "*/*"}},
      {"styles.css", {"v=200", "text/css,*/*;q=0.1"}},
      {"icon.svg", {"", "image/webp,image/avif,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5"}},
      {"vendor/jsqr.js", {"", "*/*"}},
  };
  EXPECT_EQ(asked, want);

  // Drops the event of the first audit, so that the count below covers the rollback alone.
  events_->events.clear();
  // This release is complete and correctly signed. Nothing but its number, 199 after an accepted
  // 200, can make the audit refuse it.
  Publish("b199");
  Info back = Run();
  EXPECT_EQ(back.state, "rollback");
  EXPECT_EQ(back.detail, "The relay serves an older Lumbet build (b199) than before (b200).");
  EXPECT_TRUE(back.alert);
  EXPECT_EQ(back.highestBuild, "b200");
  // A rollback keeps the time of the last good audit and the highest build, rather than replacing
  // them with its own.
  EXPECT_EQ(back.lastOkAt, ok.checkedAt);
  auto got = Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "lumbet:shell-audit");
  EXPECT_EQ(got[0].second["state"], "rollback");
  EXPECT_EQ(got[0].second["alert"], true);

  // What the page reads is what was stored, across a new service.
  LumbetShellAuditService again;
  // The second service shares the database, target and key but runs no audit, so what it returns
  // can only come from the stored setting.
  again.DB = svc_.DB;
  again.Target = target_;
  again.PubKey = svc_.PubKey;
  again.BaseURLFor = svc_.BaseURLFor;
  Info read = again.LumbetShellAudit();
  EXPECT_EQ(read.state, "rollback");
  EXPECT_TRUE(read.alert);
  EXPECT_EQ(read.highestBuild, "b200");

  // A build above the highest one ends the alert without any reset: 201 is accepted after 200 and
  // becomes the new mark.
  Publish("b201");
  Info newer = Run();
  EXPECT_EQ(newer.state, "ok");
  EXPECT_EQ(newer.highestBuild, "b201");
  EXPECT_FALSE(newer.alert);
}

// Each row serves a b200 release and then changes one thing.
TEST_F(ShellAuditTest, WhatDoesNotMatchTheSignedReleaseIsTampered) {
  struct Row {
    const char* name;
    // Gets the fixture and the row's file map by reference. Names a row adds to the map or erases
    // from it also change what the clean-up at the end of the loop removes.
    std::function<void(ShellAuditTest&, std::map<std::string, std::string>&)> change;
    std::string state;
    std::string detail;
  };
  // Signs the changed list with the right key, so the signature holds and the audit has to object
  // to the list's content. It does not put new files on the host.
  auto relist = [](ShellAuditTest& t, const std::map<std::string, std::string>& files, const std::string& build = "b200",
                   const std::string& kind = "kestiva-lumbet-shell") { t.Sign(t.ListOf(build, files, kind)); };
  const Row rows[] = {
      {"a changed script", [](ShellAuditTest& t, auto&) { t.host_.Put("app.js", "steal()"); }, "tampered",
       "The Lumbet file app.js does not agree with the signed code list."},
      {"a changed start page", [](ShellAuditTest& t, auto&) { t.host_.Put("", "<p>other</p>"); }, "tampered",
       "The Lumbet start page does not agree with the signed code list."},
      {"a missing file", [](ShellAuditTest& t, auto&) { t.host_.Remove("icon.svg"); }, "tampered",
       "The relay does not serve the Lumbet file icon.svg."},
      {"no start page", [](ShellAuditTest& t, auto&) { t.host_.Put("", "gone", 404); }, "tampered",
       "The relay does not serve the Lumbet start page."},
      {"start page failing", [](ShellAuditTest& t, auto&) { t.host_.Put("", "", 503); }, "unavailable",
       "The check could not reach the relay. It tries again later."},
      {"another key's signature",
       [](ShellAuditTest& t, auto&) {
         // Well-formed Base64 of a real signature, but made with a random key over other text, so
         // the row tests verification and not decoding.
         t.host_.Put("manifest.json.sig", encryption::Base64Encode(*keys::Ed25519Sign(RandomBytes(32), "x")));
       },
       "tampered", "The Lumbet code list signature is not valid."},
      {"a list without sw.js",
       [relist](ShellAuditTest& t, auto& files) {
         // Only the list loses sw.js; the host still serves it. The clean-up then skips it as
         // well, and the next row's Release writes it again.
         files.erase("sw.js");
         relist(t, files);
       },
       "tampered", "The signed Lumbet code list does not include sw.js."},
      {"a dot-dot name",
       [relist](ShellAuditTest& t, auto& files) {
         // The file is listed but not served, and the expected sentence is about the name, so the
         // name has to be judged before a fetch could report it missing.
         files["vendor/../x.js"] = "x";
         relist(t, files);
       },
       "tampered", "The signed Lumbet code list has an incorrect file name."},
      {"an empty part",
       [relist](ShellAuditTest& t, auto& files) {
         files["vendor//x.js"] = "x";
         relist(t, files);
       },
       "tampered", "The signed Lumbet code list has an incorrect file name."},
      {"501 files",
       [relist](ShellAuditTest& t, auto& files) {
         // Release gives 6 names, so the loop adds f/0 to f/494, 495 more, and stops at 501. None
         // of them is served, so the count must be refused before the files are fetched.
         for (int i = 0; files.size() < 501; ++i) files["f/" + std::to_string(i)] = "x";
         relist(t, files);
       },
       "tampered", "The signed Lumbet code list has too many files."},
      {"the kind in other letters", [relist](ShellAuditTest& t, auto& files) { relist(t, files, "b200", "Kestiva-Lumbet-Shell"); },
       "tampered", "The signed Lumbet code list has an incorrect format."},
      {"build b0", [relist](ShellAuditTest& t, auto& files) { relist(t, files, "b0"); }, "tampered",
       "The signed Lumbet code list has an incorrect build number."},
      {"build 200", [relist](ShellAuditTest& t, auto& files) { relist(t, files, "200"); }, "tampered",
       "The signed Lumbet code list has an incorrect build number."},
      {"build bx", [relist](ShellAuditTest& t, auto& files) { relist(t, files, "bx"); }, "tampered",
       "The signed Lumbet code list has an incorrect build number."},
      {"upper-case digests match",
       [](ShellAuditTest& t, auto& files) {
         // Built by hand because ListOf writes the digests as ShellSHA256Hex returns them. The row
         // checks two tolerances at once: digests compare without regard to case, and spaces
         // around the build number are ignored.
         OrderedJson digests = OrderedJson::object();
         for (const auto& [name, body] : files) digests[name] = Upper(ShellSHA256Hex(body));
         t.Sign(DumpJSON(OrderedJson{{"schema", 1}, {"kind", "kestiva-lumbet-shell"}, {"build", " b200 "}, {"files", digests}}));
       },
       "ok", "The Lumbet code from the relay agrees with the signed release."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the stored latch, so that a signed list or a highest build seen in one row cannot
    // change the verdict of the next.
    ASSERT_OK(db::DeleteAppSetting(*svc_.DB, kSettingKey));
    auto files = Release("b200");
    // Each row starts from a valid signed release, and the change must come after this, or Sign
    // would overwrite it. Release also puts the start page back with status 200 after the rows
    // that made it fail.
    Sign(ListOf("b200", files));
    row.change(*this, files);
    Info got = Run();
    EXPECT_EQ(got.state, row.state);
    EXPECT_EQ(got.detail, row.detail);
    // The alert belongs to tampering here: a start page answering 404 raises it, while one
    // answering 503 reads as unavailable and does not.
    EXPECT_EQ(got.alert, row.state == "tampered");
    // The served folder is rebuilt for the next row.
    for (const auto& [name, body] : files) host_.Remove(name);
  }
}

TEST_F(ShellAuditTest, AnUnsignedListIsOnlyUnsignedUntilASignedOneWasSeen) {
  auto files = Release("b200");
  // The list is served without a signature file, which therefore answers 404. With no signed list
  // seen for this hub before, that is reported without an alert.
  host_.Put("manifest.json", ListOf("b200", files));
  Info first = Run();
  EXPECT_EQ(first.state, "unsigned");
  EXPECT_FALSE(first.alert);
  EXPECT_EQ(first.build, "b200");

  // The same build again, now signed. This audit records that a signature was seen, and the two
  // removals below are judged as tampering because of it.
  Publish("b200");
  EXPECT_EQ(Run().state, "ok");
  host_.Remove("manifest.json.sig");
  Info lost = Run();
  EXPECT_EQ(lost.state, "tampered");
  EXPECT_EQ(lost.detail, "The Lumbet code list has no signature now. Before, it had one.");
  host_.Remove("manifest.json");
  Info gone = Run();
  EXPECT_EQ(gone.state, "tampered");
  EXPECT_EQ(gone.detail, "The relay does not serve the signed Lumbet code list any more. Before, it did.");
}

TEST_F(ShellAuditTest, TheCodeTogetherIsBounded) {
  // Five files of 7 MiB pass one by one but not together.
  auto files = Release("b200");
  for (int i = 0; i < 5; ++i) {
    std::string name = "big/" + std::to_string(i) + ".bin";
    // 7 << 20 is 7,340,032 bytes, so the five files come to 35 MiB. Each is served and listed with
    // its true digest, which leaves the total size as the only reason to refuse.
    files[name] = std::string(7 << 20, static_cast<char>('a' + i));
    host_.Put(name, files[name]);
  }
  Sign(ListOf("b200", files));
  Info got = Run();
  EXPECT_EQ(got.state, "tampered");
  EXPECT_EQ(got.detail, "The Lumbet code is too large.");
}

TEST_F(ShellAuditTest, WithoutTheRelayTheAuditIsOffAndStoresNothing) {
  struct Row {
    const char* name;
    std::optional<DeviceSync> sync;
    std::string key;
    std::string detail;
  };
  // A copy, because the loop overwrites svc_.PubKey and the last row sets it to empty.
  const std::string key = svc_.PubKey;
  // Test builds carry no release key, so an empty key stays empty.
  const Row rows[] = {
      // No sync server, so no phone app: whatever relay the build names.
      {"no cross-device sync", std::nullopt, key,
       "There is no phone app to check: this computer is not paired with a sync server yet."},
      {"no sync server", DeviceSync{"local_server", "", "https://relay.example", true}, key,
       "There is no phone app to check: this computer is not paired with a sync server yet."},
      {"own hub without a relay", DeviceSync{"local_server", "hub-1", " "}, key,
       "Lumbet does not go through the relay on this device. No check is necessary."},
      {"no hub id", DeviceSync{"remote_hub", " ", "wss://relay.example"}, key,
       "Lumbet does not go through the relay on this device. No check is necessary."},
      // The own hub goes through the relay but is not registered there (the
      // relay is out of reach): the sentence says so rather than "not".
      {"own hub not registered with the relay yet", DeviceSync{"local_server", "", "https://relay.example"}, key,
       "Lumbet goes through the relay, but this computer's sync server is not registered with the relay yet. The "
       "check runs once it is."},
      {"no release key", DeviceSync{"remote_hub", "hub-1", ""}, "", "This build has no release key. The check is off."},
  };
  // A good release is on offer throughout, so an audit that did not stop early would reach the
  // host and leave requests, an event and a stored result behind.
  Publish("b200");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    target_->sync = row.sync;
    svc_.PubKey = row.key;
    Info got = Run();
    EXPECT_EQ(got.state, "off");
    EXPECT_EQ(got.detail, row.detail);
  }
  auto stored = db::GetAppSetting(*svc_.DB, kSettingKey);
  ASSERT_OK(stored);
  // A setting that was never written reads back without an error, as an empty value.
  EXPECT_EQ(stored->value, "");
  // Nothing is cleared between the rows, so this covers the requests of all of them together, as
  // the event check does.
  EXPECT_TRUE(host_.Seen_().empty());
  EXPECT_TRUE(Events().empty());
  // The program's own target until cross-device sync runs.
  LumbetShellAuditService program;
  program.Target = std::make_shared<OffTarget>();
  EXPECT_EQ(program.RunAndRecord(Context::Background()).state, "off");
}

TEST(ShellAuditRules, WhereTheShellIsServed) {
  struct Row {
    const char* name;
    DeviceSync sync;
    std::optional<std::string> env;
    std::string want;
  };
  const Row rows[] = {
      {"the phone app's host", {"remote_hub", "h7", ""}, std::nullopt, "https://lumbet.kestiva.app/h7/lumbet/"},
      {"a host of one's own", {"local_server", "h7", "wss://r.example"}, " l.example ", "https://l.example/h7/lumbet/"},
      {"set but empty: the relay's host", {"local_server", "h7", "wss://user@relay.example.net:8443/tunnel"}, "",
       "https://h7.relay.example.net/lumbet/"},
      {"no relay address: the default relay", {"remote_hub", "h7", ""}, "", "https://h7.relay.kestiva.app/lumbet/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto target = std::make_shared<FixedTarget>();
    target->sync = row.sync;
    // BaseURLFor stays unset, unlike in the fixture, so the address is worked out from the
    // environment and the relay address.
    LumbetShellAuditService svc;
    svc.Target = target;
    svc.Env = [&](const char*) { return row.env; };
    auto w = svc.TargetNow();
    EXPECT_TRUE(w.on);
    EXPECT_EQ(w.base, row.want);
  }
}

TEST(ShellAuditRules, NamesBuildsAndQueries) {
  // Empty, "." and ".." parts are refused, as are characters that would change the meaning of a
  // URL: "?", "#", "\" and "%". Dots inside a longer part are fine, which is why "a..b" passes
  // below.
  for (const char* bad : {"", "/abs", "a/../b", "a//b", "./a", "a/.", "a?b", "a#b", "a\\b", "a%2e"}) {
    EXPECT_FALSE(SafeShellPath(bad)) << bad;
  }
  for (const char* good : {"index.html", "vendor/jsqr.js", ".well-known/x", "a..b"}) EXPECT_TRUE(SafeShellPath(good)) << good;
  EXPECT_EQ(ParseShellBuild(" b200 "), 200);
  // Needs the letter b and then digits alone with a value above zero: b-3 fails on the sign and
  // b2x on what follows the number.
  for (const char* bad : {"b0", "b", "200", "bx", "b-3", "b2x"}) EXPECT_EQ(ParseShellBuild(bad), std::nullopt) << bad;
  EXPECT_EQ(ShellQuery("app.js", "200"), "?v=200");
  EXPECT_EQ(ShellQuery("styles.css", "200"), "?v=200");
  EXPECT_EQ(ShellQuery("vendor/jsqr.js", "200"), "");
  EXPECT_EQ(ShellQuery("index.html", "200"), "");
  EXPECT_EQ(ShellQuery("app.js", ""), "");
  // When the upper bound is not above the lower one, the first argument comes back unchanged: 7 h
  // and 5 h give 7 h.
  EXPECT_EQ(JitterBetween(std::chrono::hours(7), std::chrono::hours(5)), std::chrono::hours(7));
  // The result is random, so many draws are checked against the half-open range: 2 minutes may
  // occur, 6 minutes may not.
  for (int i = 0; i < 100; ++i) {
    Duration d = JitterBetween(std::chrono::minutes(2), std::chrono::minutes(6));
    EXPECT_GE(d, std::chrono::minutes(2));
    EXPECT_LT(d, std::chrono::minutes(6));
  }
}

}  // namespace
}  // namespace kestiva::services::shellaudit
