// The local hub's identity at the relay service, which gives a hub behind a
// home router a public address and keeps the mailboxes it claimed for push
// delivery. The desktop registers the identity on the hub's behalf, keeps
// it in a small credentials file ({"id", "token", "env"}, mode 0600) and
// hands it to the hub's environment; the push doorbell keeps a second one.
#pragma once

#include <string>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::localsync {

// Returned by WithdrawHubMailboxes when the relay cannot do it yet.
extern const Error ErrLeaveUnsupported;

// "dev" and "push" as written; anything else is "prod".
std::string normalizeRelayEnv(const std::string& env);

struct HubRegistration {
  std::string id;
  std::string token;
};

// The identity for the environment: the stored one when it fits, else a
// new registration, stored before it is returned.
Result<HubRegistration> EnsureHubRegistration(const std::string& relay_url, const std::string& creds_path,
                                              const std::string& env, Duration timeout);
// The stored identity when the file is valid and its environment matches.
bool CachedHubRegistration(const std::string& creds_path, const std::string& env, HubRegistration* out);
// Asks the relay to forget the mailbox claims of the stored identity.
// Nothing stored: false and no error, without a request.
Result<bool> WithdrawHubMailboxes(const std::string& relay_url, const std::string& creds_path, Duration timeout);

struct HubCreds {
  std::string id;
  std::string token;
  std::string env;
};
// A valid file only: readable JSON whose id and token have the forms the
// hub accepts (ids of 1 to 63 characters from [a-z0-9-], tokens of
// printable ASCII without blanks). They end up in URLs and headers.
bool readHubCreds(const std::string& path, HubCreds* out);
Error writeHubCreds(const std::string& path, const HubCreds& creds);
bool ValidRelayID(const std::string& id);
bool ValidRelayToken(const std::string& token);

}  // namespace kestiva::localsync
