// The downloaded Linux update the user has not installed yet. It is offered
// until it is installed or a newer release supersedes it, across restarts
// of the program too: the database keeps what was downloaded (the file, the
// version, the signed manifest's entry), and the next start offers it again
// once the file still matches that entry.
#include <sys/stat.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/sqlite/database.h"
#include "core/services/update/internal.h"
#include "core/services/update/update.h"

namespace kestiva::services::update {
namespace {

constexpr char kHeldKey[] = "update.downloaded";

}  // namespace

void UpdateService::Hold(const LinuxDownload& d) {
  const std::string method = InstallMethod();
  const std::string command = FallbackCommand(d.path);
  std::string notice;
  if (command.find("~/Kestiva-app") != std::string::npos) {
    notice = "This copy is in a system folder no package manager owns, so the new version unpacks into "
             "~/Kestiva-app. Start Kestiva from there.";
  } else if (method == "flatpak" &&
             ReadFlatpakInfo(Hooks.flatpakInfo.empty() ? "/.flatpak-info" : Hooks.flatpakInfo).system_wide) {
    notice = "Kestiva is installed for all users, so this needs your password (sudo).";
  }
  {
    std::lock_guard lk(mu_);
    lx_ = d;
    st_.State = "ready";
    st_.AvailableVersion = d.version;
    st_.DownloadedPath = d.path;
    st_.InstallMethod = method;
    st_.InstallCommand = command;
    st_.ManualHint = command;
    st_.InstallFailed = false;
    st_.Notice = notice;
  }
  // Kept before anyone hears of it: a program quit at the news still
  // offers it at its next start.
  SaveHeld();
  Emit("update:ready", Json{{"version", d.version}});
  Emit("update:changed", Json{{"state", "ready"}});
}

void UpdateService::SaveHeld() {
  if (!db_) return;
  std::lock_guard store(held_store_mu_);
  std::string text;
  {
    std::lock_guard lk(mu_);
    if (lx_) {
      text = DumpJSON(OrderedJson{{"version", lx_->version},
                                  {"path", lx_->path},
                                  {"key", lx_->key},
                                  {"filename", lx_->art.Filename},
                                  {"sha256", lx_->art.SHA256},
                                  {"size", lx_->art.Size},
                                  {"url", lx_->art.URL},
                                  {"checked_at", st_.LastCheckedAt}});
    }
  }
  Error e = text.empty() ? db::DeleteAppSetting(*db_, kHeldKey) : db::SetAppSetting(*db_, kHeldKey, text, false);
  if (e) Logf("update: keep the downloaded update: %s", e.Message().c_str());
}

void UpdateService::RestoreHeld() {
  if (!db_ || (cfg_.Kind != version::kPackage && cfg_.Kind != version::kFlatpak)) return;
  auto stored = db::GetAppSetting(*db_, kHeldKey);
  if (!stored || stored->value.empty()) return;
  auto j = ParseJSON(stored->value);
  LinuxDownload d;
  std::string checked_at;
  if (j && j->is_object()) {
    auto text = [&](const char* k) {
      auto it = j->find(k);
      return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    d.version = text("version");
    d.path = text("path");
    d.key = text("key");
    d.art.Filename = text("filename");
    d.art.SHA256 = text("sha256");
    d.art.URL = text("url");
    if (auto it = j->find("size"); it != j->end()) d.art.Size = ExactInteger<int64_t>(*it).value_or(0);
    checked_at = text("checked_at");
  }
  // Offered again only while it is still an update for this copy and the
  // file on disk is still the one the signed manifest described.
  std::string why;
  struct stat st;
  if (!version::IsNewer(d.version, cfg_.Version)) {
    why = "it is not newer than the running " + cfg_.Version;
  } else if (!LinuxDownloadable(d.key) || !SafeArtifactName(BaseName(d.path), d.key) || CheckArtifactMeta(d.art)) {
    why = "it is not a download for this copy";
  } else if (::lstat(d.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "the file is gone";
  } else if (Error e = VerifyFile(d.path, d.art)) {
    why = "the file changed: " + e.Message();
  }
  if (why.empty()) {
    std::lock_guard lk(mu_);
    // A check or a download of this run came first and knows better.
    if (lx_ || lx_cancel_ || installing_ || (lx_want_ && version::IsNewer(lx_want_->version, d.version)) ||
        (!st_.RestartVersion.empty() && !version::IsNewer(d.version, st_.RestartVersion))) {
      why = "this start has moved on";
    } else if (st_.LastCheckedAt.empty()) {
      st_.LastCheckedAt = checked_at;
    }
  }
  if (!why.empty()) {
    Logf("update: the downloaded update %s is no longer offered: %s", d.version.c_str(), why.c_str());
    SaveHeld();
    return;
  }
  Hold(d);
}

}  // namespace kestiva::services::update
