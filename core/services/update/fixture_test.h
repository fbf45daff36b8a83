// The update service against the loopback update server: a throwaway
// release key, a database on disk, an emitter that records, and helpers
// that publish signed manifests and artifacts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/random.h"
#include "core/db/open.h"
#include "core/events/emitter.h"
#include "core/netguard/netguard.h"
#include "core/services/update/update.h"
#include "testing/fake_update/fake_update.h"
#include "testing/tempdir.h"

namespace kestiva::services::update {

// Gives a test an update service wired to a loopback server, a database on disk and an emitter
// that stores events instead of sending them. SetUp builds these anew; the test then publishes a
// manifest, makes a service from Config and reads the outcome from the stored events or the files.
// One random seed links both ends: Publish signs with it and Config derives the public key from
// it. The event list has its own mutex because the service can emit from another thread while the
// test waits.
class RecordingEmitter final : public events::Emitter {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    events_.push_back({name, payload});
    cv_.notify_all();
  }
  bool IsAppFocused() const override { return false; }
  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Event> Named(const std::string& name) {
    // Filters a snapshot taken by Events, so mu_ is free during the comparison and events that
    // come later are not in the result.
    std::vector<Event> out;
    for (auto& e : Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits (bounded) until an event of that name whose payload passes `match`
  // has come.
  bool WaitFor(const std::string& name, const std::function<bool(const Json&)>& match = nullptr,
               std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    // The list is scanned before the first sleep, so an event from before the call counts too;
    // call Clear first to wait for a fresh one. match runs with mu_ held and must not call back
    // into this emitter.
    return cv_.wait_for(lk, bound, [&] {
      for (const auto& e : events_) {
        if (e.name == name && (!match || match(e.payload))) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the data is written out before
  // the mode is set.
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

inline std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With an error code, a missing folder gives an empty set instead of a throw.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

class UpdateFixture : public ::testing::Test {
 protected:
  static constexpr char kRunning[] = "v1.0.0";

  void SetUp() override {
    // The server is on loopback, so private addresses stay allowed for the whole test. TearDown
    // turns this off again, and gtest runs it even when an assertion here fails.
    netguard::SetAllowPrivateForTesting(true);
    auto srv = testing::FakeUpdateServer::Start(dir_.path() + "/server");
    ASSERT_OK(srv);
    server_ = std::move(*srv);
    seed_ = RandomBytes(32);
    auto db = OpenDB("db");
    ASSERT_OK(db);
    db_ = *db;
    events_ = std::make_shared<RecordingEmitter>();
    app_dir_ = dir_.path() + "/apps";
    app_path_ = app_dir_ + "/Kestiva.AppImage";
    WriteFile(app_path_, "old program", 0755);
  }
  void TearDown() override { netguard::SetAllowPrivateForTesting(false); }

  Result<std::shared_ptr<db::Database>> OpenDB(const std::string& name) {
    std::filesystem::create_directories(dir_.path() + "/" + name);
    return db::OpenMailDatabase(dir_.path() + "/" + name);
  }

  std::string Port() const { return server_->BaseURL().substr(server_->BaseURL().rfind(':') + 1); }

  UpdateConfig Config(const std::string& kind) const {
    UpdateConfig c;
    c.Version = kRunning;
    c.Channel = "prod";
    c.BaseURL = server_->BaseURL();
    c.PubKey = testing::ReleaseKeyOf(seed_);
    c.ArtifactHosts = {"127.0.0.1:" + Port()};
    c.CAFile = server_->CAFile();
    c.Kind = kind;
    c.SelfPath = kind == "appimage" ? app_path_ : "";
    c.Args = {"--flag", "two words"};
    std::string home = dir_.path() + "/home";
    // Answers only HOME, so other variables of the tester's machine do not come through here. home
    // is captured by value because the function is called after Config has returned.
    c.Env = [home](const char* name) -> std::string {
      if (std::string_view(name) == "HOME") return home;
      return "";
    };
    return c;
  }

  std::shared_ptr<UpdateService> Service(const std::string& kind, std::shared_ptr<db::Database> db = nullptr) {
    // Services made without a db share db_, so a second one can read the downloaded update that
    // the first one saved.
    return UpdateService::New(db ? db : db_, events_, Config(kind));
  }

  // An artifact entry for bytes published under /updates/prod/<name>.
  Artifact PutArtifact(const std::string& name, const std::string& bytes) {
    server_->Put("/updates/prod/" + name, bytes);
    return Artifact{name, testing::SHA256Hex(bytes), static_cast<int64_t>(bytes.size()), ""};
  }

  static std::string ManifestText(const std::string& version, const std::map<std::string, Artifact>& arts,
                                  const std::string& channel = "prod", int schema = 1) {
    OrderedJson a = OrderedJson::object();
    for (const auto& [key, art] : arts) {
      OrderedJson e{{"filename", art.Filename}, {"sha256", art.SHA256}, {"size", art.Size}};
      // Left out when empty, as it is in the entries PutArtifact makes.
      if (!art.URL.empty()) e["url"] = art.URL;
      a[key] = e;
    }
    return DumpJSON(OrderedJson{{"schema", schema},
                                {"channel", channel},
                                {"version", version},
                                {"published_at", "2025-06-01T10:00:00Z"},
                                {"artifacts", a}});
  }

  void Publish(const std::string& version, const std::map<std::string, Artifact>& arts,
               const std::string& channel = "prod", int schema = 1) {
    // The manifest is stored under prod whatever channel says; channel changes only the signed
    // text. Passing another channel thus yields a well signed manifest that disagrees with the
    // place it is served from.
    server_->PublishManifest("prod", ManifestText(version, arts, channel, schema), seed_);
  }

  // Declared first and so destroyed last: the server and the database keep their files in this
  // folder.
  testing::TempDir dir_{"update"};
  std::unique_ptr<testing::FakeUpdateServer> server_;
  std::string seed_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<RecordingEmitter> events_;
  std::string app_dir_, app_path_;
};

}  // namespace kestiva::services::update
