#include "desktop/internal/localsync/relay.h"

#include "core/base/text.h"
#include "core/relaytunnel/relaytunnel.h"

namespace kestiva::localsync {

const Error ErrLeaveUnsupported =
    Error::New("relay does not support withdrawing mailbox claims yet (POST /hub/leave)");

std::string normalizeRelayEnv(const std::string& env) { return relaytunnel::NormalizeEnv(env); }

bool ValidRelayID(const std::string& id) { return relaytunnel::ValidID(id); }

bool ValidRelayToken(const std::string& token) { return relaytunnel::ValidToken(token); }

bool readHubCreds(const std::string& path, HubCreds* out) {
  auto c = relaytunnel::ReadIdentity(path);
  if (!c) return false;
  if (out) *out = HubCreds{c->ID, c->Token, c->Env};
  return true;
}

Error writeHubCreds(const std::string& path, const HubCreds& creds) {
  return relaytunnel::WriteIdentity(path, relaytunnel::Identity{creds.id, creds.token, creds.env});
}

Result<HubRegistration> EnsureHubRegistration(const std::string& relay_url, const std::string& creds_path,
                                              const std::string& env, Duration timeout) {
  auto r = relaytunnel::EnsureRegistration(relay_url, creds_path, env, timeout);
  if (!r) return Fail(r.error());
  return HubRegistration{r->identity.ID, r->identity.Token};
}

bool CachedHubRegistration(const std::string& creds_path, const std::string& env, HubRegistration* out) {
  HubCreds c;
  if (!readHubCreds(creds_path, &c) || normalizeRelayEnv(c.env) != normalizeRelayEnv(env)) return false;
  if (out) *out = HubRegistration{c.id, c.token};
  return true;
}

Result<bool> WithdrawHubMailboxes(const std::string& relay_url, const std::string& creds_path, Duration timeout) {
  HubCreds c;
  if (!readHubCreds(creds_path, &c)) return false;
  auto parts = relaytunnel::SplitRelayURL(relay_url);
  if (TrimSpace(relay_url).empty()) return Fail(Error::New("localsync: relay URL is empty"));
  if (!parts) return Fail(parts.error());
  const std::string url = relaytunnel::EndpointURL(*parts, "/hub/leave", true);
  static const net::Client client = relaytunnel::RelayClient();
  auto r = relaytunnel::PostAsIdentity(Context::Background(), client, url, "{}", c.id, c.token,
                                       timeout > Duration::zero() ? timeout : std::chrono::seconds(15));
  if (!r) return Fail(Errorf("POST %s: %s", url.c_str(), r.error().Message().c_str()));
  if (r->status == 200 || r->status == 204) return true;
  if (r->status == 404 || r->status == 405) return Fail(ErrLeaveUnsupported);
  return Fail(Errorf("relay POST /hub/leave returned %d", r->status));
}

}  // namespace kestiva::localsync
