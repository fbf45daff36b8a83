/*
 * Reduces the gathered inputs to one TrayStatus, keeping nothing between calls.
 * SummarizeTrayStatus gives every account a state and level, lets helpers fill the server, outbox
 * and update lines, then picks the headline from a chain where the first match wins. Lines and
 * headline are worked out separately, so a problem that loses the headline still appears in its
 * own line or account entry. ToJSON then gives the result the page's key names.
 */
#include "desktop/internal/tray/status.h"

#include "core/base/text.h"

namespace kestiva::tray {

// Changes already in flight and failed ones stay. With 2 pending and 1 in flight, the headline
// goes from "Sending 3 changes…" to "Sending 1 change…".
TrayStatusInputs TrayStatusInputs::WithoutTransient() const {
  TrayStatusInputs c = *this;
  for (auto& a : c.Accounts) a.Syncing = false;
  c.OutboxPending = 0;
  return c;
}

// Only exactly 1 takes the singular, so 0 reads "0 changes". The two forms may carry the rest of
// the phrase, as in "change failed".
std::string plural(int64_t n, const std::string& singular, const std::string& many) {
  if (n == 1) return "1 " + singular;
  return std::to_string(n) + " " + many;
}

std::string outboxLine(int64_t in_flight, int64_t failed) {
  std::string f = plural(failed, "change failed", "changes failed");
  if (failed > 0 && in_flight > 0) return f + " · " + std::to_string(in_flight) + " sending";
  if (failed > 0) return f;
  if (in_flight > 0) return plural(in_flight, "change sending", "changes sending");
  return "";
}

// Names at most two entries and counts the rest. The early returns guarantee at least three at the
// last line, so the unsigned subtraction cannot wrap.
std::string namesLine(const std::vector<std::string>& a) {
  if (a.empty()) return "";
  if (a.size() == 1) return a[0];
  if (a.size() == 2) return a[0] + ", " + a[1];
  return a[0] + ", " + a[1] + " +" + std::to_string(a.size() - 2);
}

namespace {

TrayAccount accountState(const TrayAccountInput& in) {
  // Starts as paused, which is what an unknown connection state keeps. Disabled outranks
  // everything, and the failure states come before Syncing: an account in "error" that is also
  // syncing shows "error", while one that is connecting and syncing shows "syncing".
  TrayAccount a{in.ID, in.Email, "paused", "off"};
  const std::string& c = in.ConnState;
  if (in.Disabled) {
    a.State = "off";
  } else if (c == "auth_error") {
    a.State = "needs sign-in", a.Level = "error";
  } else if (c == "cloud_offline") {
    a.State = "server offline", a.Level = "error";
  } else if (c == "error") {
    a.State = "error", a.Level = "error";
  } else if (in.Syncing) {
    a.State = "syncing", a.Level = "working";
  } else if (c == "poll" || c == "push" || c == "cloud") {
    a.State = "connected", a.Level = "ok";
  } else if (c == "connecting") {
    a.State = "connecting", a.Level = "working";
  }
  return a;
}

void serverLine(const TrayServerInput& s, TrayStatus& out) {
  // Both server fields stay empty when the status could not be read, which differs from "Sync
  // server not set up".
  if (!s.Known) return;
  std::string base = s.Mode == "remote_hub"     ? "Sync server (remote)"
                     : s.Mode == "local_server" ? "Sync server (this computer)"
                                                : "Sync server";
  // Pairing is tested before reachability, so a server that answers but needs pairing again does
  // not read "connected".
  if (s.Enabled && s.MustPairAgain) {
    out.ServerLine = base + ": pair again", out.ServerLevel = "error";
  } else if (s.Enabled && s.Reachable) {
    out.ServerLine = base + ": connected", out.ServerLevel = "ok";
  } else if (s.Enabled && s.Starting) {
    out.ServerLine = base + ": starting", out.ServerLevel = "working";
  } else if (s.Enabled) {
    out.ServerLine = base + ": can't reach", out.ServerLevel = "error";
  } else if (!s.AgentLine.empty()) {
    out.ServerLine = s.AgentLine, out.ServerLevel = "off";
  } else {
    out.ServerLine = "Sync server not set up", out.ServerLevel = "off";
  }
}

void updateItem(const TrayUpdateInput& u, TrayStatus& out) {
  out.UpdateState = u.State;
  out.UpdateVersion = u.AvailableVersion;
  out.UpdateEnabled = u.Enabled;
  // This label stands for every state not matched below, including "ready" without CanSelfUpdate
  // and "available" without a version.
  out.UpdateLabel = "Check for Updates…";
  if (u.State == "ready" && u.CanSelfUpdate) {
    out.UpdateLabel =
        u.AvailableVersion.empty() ? "Restart to Update" : "Restart to Update (" + u.AvailableVersion + ")";
    // The one place this becomes true, so it goes together with a "Restart to Update" label.
    out.UpdateCanRestart = true;
  } else if (u.State == "checking") {
    out.UpdateLabel = "Checking for Updates…";
  } else if (u.State == "available" && !u.AvailableVersion.empty()) {
    out.UpdateLabel = "Update Available (" + u.AvailableVersion + ")…";
  } else if (u.State == "downloading") {
    out.UpdateLabel = "Downloading Update…";
  }
}

}  // namespace

// Absent keys fall back to false or "". Starting and AgentLine keep their defaults for the caller
// to fill in.
TrayServerInput ServerInputFromStatus(const OrderedJson& st) {
  TrayServerInput in;
  in.Known = true;
  in.Enabled = st.value("enabled", false);
  in.Mode = st.value("deviceSyncMode", "");
  in.Reachable = st.value("serverReachable", false);
  const std::string e2e = st.value("hubE2EState", "");
  in.MustPairAgain = e2e == "no_pin" || e2e == "identity_changed" || e2e == "legacy_session";
  return in;
}

TrayStatus SummarizeTrayStatus(const TrayStatusInputs& in) {
  TrayStatus out;
  out.Version = std::string(TrimSpace(in.Version));
  // Pending and in-flight changes are merged here, so the line and the headline both count 2 + 1
  // as 3.
  out.OutboxInFlight = in.OutboxPending + in.OutboxInflight;
  out.OutboxFailed = in.OutboxFailed;
  out.OutboxFailedChanges = in.OutboxFailedChanges;
  out.ServiceMode = in.ServiceMode;
  out.KeepRunning = in.KeepRunning;

  std::vector<std::string> sign_in, trouble, connecting;
  bool syncing = false;
  for (const auto& a : in.Accounts) {
    out.Accounts.push_back(accountState(a));
    // A disabled account is listed but never drives the headline. It still counts as an account at
    // the end of the chain, so a lone disabled one gives "All synced", not "No accounts yet".
    if (a.Disabled) continue;
    if (a.ConnState == "auth_error") sign_in.push_back(a.Email);
    if (a.ConnState == "error") trouble.push_back(a.Email);
    if (a.ConnState == "connecting") connecting.push_back(a.Email);
    syncing = syncing || a.Syncing;
  }
  serverLine(in.Server, out);
  out.OutboxLine = outboxLine(out.OutboxInFlight, out.OutboxFailed);
  updateItem(in.Update, out);

  const TrayServerInput& s = in.Server;
  auto set = [&](const char* level, std::string headline) {
    out.Level = level;
    out.Headline = std::move(headline);
  };
  // The order is the priority: server, sign-in, failed changes, account trouble, then ongoing
  // work. Moving a branch changes which problem the user sees first. An account in "error" gives a
  // "working" headline, although its own entry has level "error".
  if (s.Known && s.Enabled && s.MustPairAgain) {
    set("error", "Pair this device again");
  } else if (s.Known && s.Enabled && !s.Reachable && s.Starting) {
    set("working", "Starting sync server…");
  } else if (s.Known && s.Enabled && !s.Reachable) {
    set("error", "Can't reach your sync server");
  } else if (!sign_in.empty()) {
    set("error", "Sign-in needed for " + namesLine(sign_in));
  } else if (out.OutboxFailed >= 1) {
    set("error", plural(out.OutboxFailed, "change failed", "changes failed"));
  } else if (!trouble.empty()) {
    set("working", "Trouble syncing " + namesLine(trouble));
  } else if (syncing) {
    set("working", "Syncing…");
  } else if (out.OutboxInFlight >= 1) {
    set("working", "Sending " + plural(out.OutboxInFlight, "change…", "changes…"));
  } else if (!connecting.empty()) {
    set("working", "Connecting…");
  } else if (!in.Accounts.empty()) {
    set("ok", "All synced");
  } else {
    set("ok", "No accounts yet");
  }
  return out;
}

OrderedJson ToJSON(const TrayStatus& s) {
  // Made an array explicitly, so having no accounts gives [] and not null.
  OrderedJson accounts = OrderedJson::array();
  for (const auto& a : s.Accounts) {
    accounts.push_back({{"id", a.ID}, {"email", a.Email}, {"state", a.State}, {"level", a.Level}});
  }
  // The page depends on these names. OutboxFailedChanges is not among them; it stays in the native
  // struct.
  return {{"level", s.Level},
          {"headline", s.Headline},
          {"version", s.Version},
          {"serverLine", s.ServerLine},
          {"serverLevel", s.ServerLevel},
          {"accounts", accounts},
          {"outboxInFlight", s.OutboxInFlight},
          {"outboxFailed", s.OutboxFailed},
          {"outboxLine", s.OutboxLine},
          {"updateState", s.UpdateState},
          {"updateVersion", s.UpdateVersion},
          {"updateLabel", s.UpdateLabel},
          {"updateEnabled", s.UpdateEnabled},
          {"updateCanRestart", s.UpdateCanRestart},
          {"serviceMode", s.ServiceMode},
          {"keepRunning", s.KeepRunning}};
}

}  // namespace kestiva::tray
