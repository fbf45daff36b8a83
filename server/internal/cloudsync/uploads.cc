// Files the phone and the desktops attach, staged on the hub before the
// send that names them: opened with the user's data key and kept under
// <data dir>/lumbet_uploads/<user id>/<upload id> with a ".meta" beside
// it, until a send consumes them or the sweep finds them two hours old.
// Each user has a bounded share: a phone cannot fill the hub's disk or
// memory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "core/base/log.h"
#include "core/keys/bytes.h"
#include "core/keys/keys.h"
#include "server/internal/api/engine.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

constexpr size_t kMaxUpload = 26214400;  // 25 MiB, that size accepted
constexpr int kMaxStagedFiles = 32;
constexpr uintmax_t kMaxStagedBytes = 200ull * 1024 * 1024;
constexpr int kStagingsAtOnce = 2;
constexpr Duration kKeepFor = std::chrono::hours(2);

std::mutex stagingMu;  // guards staging
std::map<std::string, int> staging;

// Staged files of the user and their bytes (".meta" files not counted).
std::pair<int, uintmax_t> Staged(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec) || e.path().extension() == ".meta") continue;
    ++n;
    bytes += e.file_size(ec);
  }
  return {n, bytes};
}

Error WritePrivate(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (f == nullptr) return Errorf("%s", std::strerror(errno));
  ::fchmod(fileno(f), 0600);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) {
    std::remove(path.c_str());
    return Error::New("short write");
  }
  return {};
}

}  // namespace

Result<std::string> Engine::StageLumbetUpload(const std::string& user_id, const std::string& meta,
                                              const std::string& blob) {
  if (data_dir_.empty()) return Fail(Error::New("lumbet uploads not configured"));
  auto us = getUserSync(user_id);
  if (!us) return Fail(us.error());
  const std::string dir = data_dir_ + "/lumbet_uploads/" + user_id;
  {
    std::lock_guard lk(stagingMu);
    if (staging[user_id] >= kStagingsAtOnce) return Fail(api::ErrLumbetUploadsFull);
    ++staging[user_id];
  }
  struct Done {
    const std::string& u;
    ~Done() {
      std::lock_guard lk(stagingMu);
      if (--staging[u] <= 0) staging.erase(u);
    }
  } done{user_id};

  std::optional<Result<std::string>> out;
  (*us)->withDEK([&](std::string_view key) {
    auto file = keys::DecryptWithKey(key, blob);
    if (!file) {
      out = Fail(Wrap("decrypt upload", file.error()));
      return;
    }
    if (file->empty()) {
      out = Fail(Error::New("empty upload"));
      return;
    }
    if (file->size() > kMaxUpload) {
      out = Fail(api::ErrLumbetUploadTooLarge);
      return;
    }
    std::string filename, mime;
    if (!meta.empty()) {
      if (auto m = keys::DecryptWithKey(key, meta)) {
        auto j = nlohmann::json::parse(*m, nullptr, false);
        if (j.is_object()) {
          if (j.contains("filename") && j["filename"].is_string()) filename = j["filename"];
          if (j.contains("mimeType") && j["mimeType"].is_string()) mime = j["mimeType"];
        }
      }
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) {
      out = Fail(Errorf("stage dir: %s", ec.message().c_str()));
      return;
    }
    auto [n, bytes] = Staged(dir);
    if (n >= kMaxStagedFiles || bytes + file->size() > kMaxStagedBytes) {
      out = Fail(api::ErrLumbetUploadsFull);
      return;
    }
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
      out = Fail(Error::New("upload id: no randomness"));
      return;
    }
    const std::string id = keys::Hex(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
    if (Error e = WritePrivate(dir + "/" + id, *file)) {
      out = Fail(Wrap("write upload", e));
      return;
    }
    nlohmann::json m = {{"filename", filename}, {"mimeType", mime}};
    Ignore(WritePrivate(dir + "/" + id + ".meta", m.dump()));
    out = id;
  });
  if (!out) return Fail(Errorf("no key for user %s", user_id.c_str()));
  return std::move(*out);
}

void Engine::gcLumbetUploads() {
  if (data_dir_.empty()) return;
  const auto cutoff = std::filesystem::file_time_type::clock::now() -
                      std::chrono::duration_cast<std::filesystem::file_time_type::duration>(kKeepFor);
  std::error_code ec;
  for (const auto& user : std::filesystem::directory_iterator(data_dir_ + "/lumbet_uploads", ec)) {
    if (!user.is_directory(ec)) continue;
    std::error_code uec;
    for (const auto& f : std::filesystem::directory_iterator(user.path(), uec)) {
      std::error_code fec;
      const auto at = f.last_write_time(fec);
      if (fec || at > cutoff) continue;
      std::filesystem::remove(f.path(), fec);
    }
  }
}

}  // namespace kestiva::server::cloudsync
