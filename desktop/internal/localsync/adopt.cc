/*
 * Takes over an earlier install's sync server in three steps: start it, probe it for a user id,
 * then point this device at it. A server that cannot start or answer leads to a clean start, in
 * which its service is removed and its data folder moved aside, not deleted. The steps are
 * callbacks; the probe and the move are supplied by the functions at the end.
 */
#include "desktop/internal/localsync/adopt.h"

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/net/http_client.h"
#include "core/services/crossdevice/service.h"
#include "desktop/internal/localsync/upgrade.h"

namespace kestiva::localsync {

const Error ErrOtherSetupChosen = Error::New("this device chose another setup meanwhile");

// Returns true only after a full adoption. A false result covers quite different states, from
// nothing changed to the old data moved aside, and the log tells them apart.
bool LocalHubAdopter::Run(const Context& ctx) {
  auto started = Start(ctx);
  auto fallback = [&]() {
    // Checked first because a cancelled context can itself make the start or probe fail, which
    // says nothing about the server and must not cost the user its service.
    if (ctx.Done()) {
      Logf("upgrade: stopped (the app is closing); the next launch tries again");
      return false;
    }
    Logf("upgrade: falling back to a clean start");
    if (StopSubprocess) StopSubprocess();
    if (Uninstall) {
      auto removed = Uninstall(ctx);
      // Stops before the move: a service that could not be removed may still be using the folder.
      if (!removed) {
        Logf("upgrade: the earlier service could not be removed (" + removed.error().Message() +
             "); its data was not moved");
        return false;
      }
      if (*removed) Logf("upgrade: stopped and removed the earlier service");
    }
    if (MoveHubDataAside) {
      auto [moves, backup, err] = MoveHubDataAside();
      // Logged before the error is looked at, so moves made before a failure are still reported.
      for (const auto& m : moves) Logf("upgrade: moved " + m + " (kept, not deleted)");
      if (err) {
        Logf("upgrade: moving the old sync server data aside stopped: " + err.Message() + " (nothing was deleted)");
      } else {
        Logf("upgrade: clean start: onboarding continues as a first run and the mail downloads again; the old sync "
             "server data is in " +
             backup +
             " (the device database stays: it is open, and the setup steps ignore its leftovers)");
        // Signalled only when something was really moved and no error occurred.
        if (!moves.empty() && CleanStarted) CleanStarted(backup);
      }
    }
    return false;
  };
  if (!started) {
    // The user's other choice is not a failure of the server, so the fallback is skipped and its
    // service and data stay as they are.
    if (Is(started.error(), ErrOtherSetupChosen)) {
      Logf("upgrade: not adopting the earlier sync server: " + started.error().Message() + "; nothing changed");
      return false;
    }
    Logf("upgrade: the earlier sync server did not start on the new binary: " + started.error().Message());
    return fallback();
  }
  const auto& [base, token] = *started;
  auto user = Probe(ctx, base, token);
  if (!user) {
    Logf("upgrade: the earlier sync server started at " + base + " but is not usable: " + user.error().Message());
    return fallback();
  }
  // The probe has already shown the server to work, so a failure here keeps it running and its
  // data in place for another attempt.
  if (Error err = Adopt(base, token)) {
    Logf("upgrade: the earlier sync server runs at " + base + ", but this device could not use it yet (" +
         err.Message() + "); trying again next launch");
    return false;
  }
  Logf("upgrade: adopted the earlier install's sync server at " + base + " (user " + *user +
       ") as this computer's sync server");
  return true;
}

Result<std::string> ProbeLocalHub(const Context& ctx, const std::string& base_url, const std::string& token) {
  // Comes before the request is built, because the token is sent along in a header.
  if (!services::crossdevice::isLoopbackHost(base_url)) return Fail(Error::New("not a loopback address"));
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(10);
  o.control = nullptr;  // loopback only, checked above
  o.max_body_bytes = 65536;
  net::Client client(o);
  net::Request req;
  req.url = base + "/local-user-id";
  req.headers.Set("Authorization", "Bearer " + token);
  auto r = client.Do(ctx, std::move(req));
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(Errorf("local user id: status %d", r->status));
  // Parsing without exceptions turns bad input into a discarded value, tested next.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error::New("local user id: invalid JSON"));
  auto it = j.find("userId");
  // A missing or non-string id becomes empty and is refused below: {"userId":7} fails just like
  // {}.
  std::string id = it != j.end() && it->is_string() ? it->get<std::string>() : "";
  if (TrimSpace(id).empty()) return Fail(Error::New("local user id: empty"));
  return id;
}

std::function<std::tuple<std::vector<std::string>, std::string, Error>()> MoveHubDataAsideFn(
    const std::string& data_dir, std::function<TimePoint()> now, const std::string& hub_data_dir) {
  // Captures copies, so the function can outlive the arguments. The clock is read when it runs, so
  // the backup path belongs to the time of the move.
  return [data_dir, now, hub_data_dir]() -> std::tuple<std::vector<std::string>, std::string, Error> {
    // Tested before anything is created, hence the empty backup path in this result.
    if (Error running = HubStillRunsOn(hub_data_dir)) return {{}, "", running};
    const std::string backup = BackupPath(data_dir, now());
    std::error_code ec;
    std::filesystem::create_directories(backup, ec);
    if (ec) return {{}, backup, Error::New(ec.message())};
    ::chmod(backup.c_str(), 0700);
    // A folder that does not exist passes; one that exists must look like hub data, so a wrong
    // path does not get some other folder moved.
    if (std::filesystem::exists(hub_data_dir) && !LooksLikeHubData(hub_data_dir)) {
      return {{}, backup, Errorf("%s is not a sync server data folder of this user", hub_data_dir.c_str())};
    }
    auto [moves, err] = MoveAside(backup, {hub_data_dir});
    return {moves, backup, err};
  };
}

}  // namespace kestiva::localsync
