// The device's sync mode (its own local hub or one elsewhere), the hub plan
// that decides whether this computer may run a local hub, pointing the
// engine at the local hub, and the facts of the sync entry screen.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/crossdevice/groups.h"
#include "core/services/hubclient/url.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {


bool isLoopbackHost(std::string_view url_or_host) { return hubclient::IsLoopbackURL(url_or_host); }

// Keeps whatever port the authority carries; relaySubdomainLabel strips it from the hub's side
// before matching.
std::string relayHost(std::string_view url) {
  return hubclient::URLAuthority(TrimSpace(url), nullptr);
}

// Gives the single label in front of the relay's host, or "" when the hub is not a direct child of
// it. With relay "relay.test", hub host "H7.relay.test" is 13 characters against the 11 of
// ".relay.test", leaving "H7"; "a.h7.relay.test" leaves a label with a dot and gives "".
std::string relaySubdomainLabel(std::string_view hub_url, std::string_view relay_host) {
  const std::string relay = ToLowerASCII(TrimSpace(relay_host));
  if (relay.empty()) return "";
  std::string host = relayHost(hub_url);
  // A bracketed IPv6 literal has colons of its own, so cutting at the last one could break the
  // address.
  if (!host.empty() && host[0] != '[') {
    if (size_t colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
  }
  if (host.empty() || ToLowerASCII(host) == relay) return "";
  const std::string lower = ToLowerASCII(host);
  const std::string suffix = "." + relay;
  // The length test comes first because the subtraction in the compare would wrap around for a
  // host shorter than the suffix.
  if (lower.size() <= suffix.size() || lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  // Cut from `host`, not `lower`: matching ignores case, but the label keeps the case it was
  // written in.
  std::string label = host.substr(0, host.size() - suffix.size());
  if (label.empty() || label.find('.') != std::string::npos) return "";
  return label;
}

// A missing file, malformed JSON, and an absent or non-string id all give "", so callers cannot
// tell these cases apart.
std::string readRelayHubID(const std::string& path) {
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = ParseJSON(ss.str());
  if (!j || !j->is_object()) return "";
  auto it = j->find("id");
  if (it == j->end() || !it->is_string()) return "";
  return std::string(TrimSpace(it->get<std::string>()));
}

// Reduces a host name to its first label, cleaned for display: "Studio-Mac.local." becomes
// "Studio-Mac". An empty result means there is no usable name.
std::string deviceNameFromHost(std::string_view host) {
  std::string h(TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (size_t dot = h.find('.'); dot != std::string::npos) h = h.substr(0, dot);
  // Control characters as spaces, then runs of white space folded.
  std::string spaced;
  // Works on decoded characters, not bytes: the values 127 to 159 also occur as continuation bytes
  // inside ordinary UTF-8 letters, which a byte test would damage.
  for (size_t i = 0; i < h.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(h, i, &len);
    if (r <= 31 || (r >= 127 && r <= 159) || IsUnicodeSpace(r)) {
      spaced.push_back(' ');
    } else {
      spaced.append(h, i, len);
    }
    i += len;
  }
  std::string out;
  for (size_t i = 0; i < spaced.size();) {
    while (i < spaced.size() && spaced[i] == ' ') ++i;
    size_t start = i;
    while (i < spaced.size() && spaced[i] != ' ') ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(spaced, start, i - start);
    }
  }
  // Compared after the domain is cut, so "localhost.localdomain" gives "" as well.
  if (EqualFoldASCII(out, "localhost")) return "";
  // At most 64 characters.
  size_t count = 0, i = 0;
  // Counts characters but advances by bytes, so the cut never splits one: 64 two-byte letters keep
  // all 128 bytes.
  while (i < out.size() && count < 64) {
    size_t len = 1;
    DecodeRune(out, i, &len);
    i += len;
    ++count;
  }
  return out.substr(0, i);
}

std::string defaultDeviceName() {
  // The zeroed buffer and the size less one keep the name terminated even if gethostname truncates
  // it without a terminator.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return deviceNameFromHost(name);
}

CrossDeviceSyncService::Mode CrossDeviceSyncService::DeviceSyncMode() {
  Mode m;
  m.url = BaseURL();
  // No address at all counts as local too, so "local_server" alone does not show that a hub has
  // been set up; HubPlan looks at the url as well.
  if (m.url.empty() || isLoopbackHost(m.url)) {
    m.mode = "local_server";
    m.hub_id = readRelayHubID(RelayCredsPath);
    return m;
  }
  m.mode = "remote_hub";
  m.hub_id = relaySubdomainLabel(m.url, relayHost(RelayURL));
  return m;
}

std::string CrossDeviceSyncService::HubChoice() {
  std::string v(TrimSpace(Setting("crossdevice.hub_choice")));
  return v == "local" || v == "connect" ? v : "";
}

// Without a database, or when the accounts cannot be read, the answer is true, so a failed read
// makes HubPlan say "local" rather than offer the choice again.
bool CrossDeviceSyncService::hasCompletedAccount() {
  if (!DB) return true;
  auto accounts = db::ListAccounts(*DB);
  if (!accounts) return true;
  for (const auto& a : *accounts) {
    if (a.SetupCompleted) return true;
  }
  return false;
}

// The order decides: a remote address beats everything, then existing accounts, then the stored
// choice.
std::string CrossDeviceSyncService::HubPlan() {
  Mode m = DeviceSyncMode();
  if (m.mode == "remote_hub") return "remote";
  if (!DB) return "undecided";
  // A device that already holds set-up accounts hosts its hub, whatever
  // the stored choice.
  if (hasCompletedAccount()) return "local";
  const std::string choice = HubChoice();
  // Tested before the address, so "connect" holds even when a loopback address is already stored.
  if (choice == "connect") return "connect";
  // A non-empty url here can only be loopback, since a remote one returned above.
  if (!m.url.empty() || choice == "local") return "local";
  return "undecided";
}

Error PointAtLocalServer(CrossDeviceSyncService* s, const std::string& base_url, const std::string& token) {
  if (!s) return Error::New("localsync: nil cross-device service");
  if (TrimSpace(base_url).empty()) return Error::New("localsync: base URL is empty");
  if (TrimSpace(token).empty()) return Error::New("localsync: token is empty");
  if (Error e = s->SetServerURL(base_url)) return e;
  if (!s->DB) return Error::New("crossdevice: no database");
  // The local hub's token is its own: a refresh token another hub issued
  // must never be offered to it.
  const std::string origin = urlOrigin(base_url);
  // A missing or unreadable origin counts as a different one, so the refresh token goes then too.
  if (auto old = db::GetAppSetting(*s->DB, "crossdevice.token_origin"); !old || old->value != origin) {
    Ignore(db::DeleteAppSetting(*s->DB, "crossdevice.refresh_token"));
  }
  if (Error e = db::SetAppSetting(*s->DB, "crossdevice.access_token", token, true)) return e;
  // Written last: if storing the access token fails, the old origin remains, and a repeated call
  // still sees the mismatch.
  if (Error e = db::SetAppSetting(*s->DB, "crossdevice.token_origin", origin, false)) return e;
  s->setReachErr({});
  return {};
}

bool PointedAtLocalServer(CrossDeviceSyncService* s) {
  return s && !s->Bearer().empty() && isLoopbackHost(s->BaseURL());
}

// Success does not mean the account was provisioned: a device not pointed at a local hub also
// returns no error.
Error AutoProvisionLocalAccount(CrossDeviceSyncService* s, const Context& ctx, int64_t account_id) {
  if (!s) return Error::New("localsync: nil cross-device service");
  if (!PointedAtLocalServer(s)) return {};
  auto cloud = s->DB ? db::AccountCloudMode(*s->DB, account_id) : Result<bool>(false);
  // A failed read of the mode falls through to EnableCloudSync instead of being taken as done.
  if (cloud && *cloud) return {};
  return s->EnableCloudSync(ctx, account_id);
}

Error AutoProvisionAccount(CrossDeviceSyncService* s, const Context& ctx, int64_t account_id) {
  if (!s) return Error::New("localsync: nil cross-device service");
  if (PointedAtLocalServer(s)) return AutoProvisionLocalAccount(s, ctx, account_id);
  // With no token, or no remote hub, there is nothing to provision against, and that is not an
  // error.
  if (s->Bearer().empty() || s->DeviceSyncMode().mode != "remote_hub") return {};
  auto moved = s->EnsureHubProvision(ctx, account_id);
  return moved ? Error() : moved.error();
}

Result<bool> CrossDeviceSyncService::EnsureLocalProvision(const Context& ctx, int64_t account_id, Duration wait,
                                                          Duration poll) {
  if (!DB) return false;
  auto cloud = db::AccountCloudMode(*DB, account_id);
  if (cloud && *cloud) return true;
  // A steady clock, so changes to the wall clock neither stretch nor cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The hub is tested before the deadline: a zero wait still provisions when it is ready, and with
  // a wait of 10 s and a poll of 4 s the tests fall at about 0, 4, 8 and 12 s.
  while (!PointedAtLocalServer(this)) {
    // The local hub may still be starting: no error, just not provisioned.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!SleepFor(ctx, poll)) return false;
  }
  if (Error e = AutoProvisionLocalAccount(this, ctx, account_id)) return Fail(e);
  // Read again because AutoProvisionLocalAccount also succeeds without doing anything, should the
  // device no longer point at the local hub.
  auto now = db::AccountCloudMode(*DB, account_id);
  return now && *now;
}

// Returns the first sign found of earlier syncing; SyncEntry treats any non-empty text as a
// rejoin.
std::string CrossDeviceSyncService::pairingEvidence() {
  if (Setting("crossdevice.paired_once") == "1") return "this device held a sync session before";
  if (!Setting("crossdevice.dek").empty()) return "a sync key is stored on this device";
  if (Setting("crossdevice.dek_escrowed") == "1") return "this device escrowed a sync key";
  if (!TrimSpace(Setting("crossdevice.cursor")).empty()) return "this device has a server pull cursor";
  if (DB) {
    auto cloud = db::CloudModeAccounts(*DB);
    if (cloud && !cloud->empty()) {
      return std::to_string(cloud->size()) + " cloud-synced account(s) are provisioned here";
    }
  }
  return "";
}

// `known` becomes true only after a usable count, so each early return leaves the caller without a
// number to show.
CrossDeviceSyncService::LinkedDevices CrossDeviceSyncService::linkedDevices(const Context& ctx) {
  LinkedDevices out;
  if (Bearer().empty()) return out;
  // Caps the request at five seconds, as the entry screen's facts wait for it.
  auto [quick, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  auto got = Requester()->Get(quick, "/devices/count", "");
  cancel();
  if (!got) {
    Logf("crossdevice: device count unavailable, the wording degrades to the generic one: %s",
         got.error().Message().c_str());
    return out;
  }
  auto j = ParseJSON(*got);
  std::optional<int64_t> count;
  if (j && j->is_object()) {
    if (auto it = j->find("count"); it != j->end()) count = ExactInteger<int64_t>(*it);
  }
  // Covers an answer that is not an object, lacks the count, or holds one that is not an exact
  // integer.
  if (!count) {
    Logf("crossdevice: device count unavailable, the wording degrades to the generic one: bad answer");
    return out;
  }
  out.count = *count;
  auto it = j->find("thisDevice");
  out.this_device = it != j->end() && it->is_boolean() && it->get<bool>();
  out.known = true;
  return out;
}

CrossDeviceSyncService::SyncEntryInfo CrossDeviceSyncService::SyncEntry(const Context& ctx) {
  SyncEntryInfo info;
  info.Evidence = pairingEvidence();
  info.Rejoin = !info.Evidence.empty();
  info.SelfHosted = !BaseURL().empty();
  LinkedDevices d = linkedDevices(ctx);
  if (d.known) {
    info.DevicesKnown = true;
    // The total includes this device: a count of 3 stays 3 when the hub already counted it, and
    // becomes 4 when it did not.
    info.Devices = d.count + (d.this_device ? 0 : 1);
  }
  return info;
}

}  // namespace kestiva::services::crossdevice
