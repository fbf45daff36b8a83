// Signals that tab choice and sender screening share: security-code and
// security-alert mail, public mail domains, the trusted organisation
// domains of senders the user accepted, and the first-contact data the tab
// resolver carries along.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/db/accounts/accounts.h"
#include "core/db/records/records.h"

namespace kestiva::services::tabs {

// Security-code mail: a one-time code, sign-in link or password reset.
bool IsSecurityCodeMail(const db::EmailDB& e);
bool securityCodeVerdict(std::string_view subject, bool bulk);
// An account-security notice (new sign-in, suspicious activity).
bool IsSecurityAlertMail(const db::EmailDB& e);
// Points the store's security-code hook at IsSecurityCodeMail; called once
// at start-up before any service runs.
void InstallSecurityCodeHook();

// Bulk mail: a non-blank List-Unsubscribe, or hard bulk.
bool isBulkMail(const db::EmailDB& e);
// Precedence (trimmed, folded) is bulk, junk or list.
bool isHardBulkMail(const db::EmailDB& e);

// A consumer mail service rather than an organisation.
bool isPublicMailProviderDomain(std::string_view domain);
// The part after the last "@", trimmed and lower-cased; "" when none.
std::string domainOf(std::string_view address);
// The address's domain unless it is empty or a public mail provider.
std::string accountCustomDomain(std::string_view address);
// The sender's domain: "" unless it holds a dot and no "@".
std::string senderDomain(std::string_view sender);
// The smaller test used for trusted domains.
bool isPublicMailboxDomain(std::string_view domain);
bool decisionTrustsDomain(std::string_view decision);
std::set<std::string> buildTrustedDomains(const std::unordered_map<std::string, std::string>& decisions);
bool domainAlreadyKnown(const std::set<std::string>& trusted, std::string_view sender);

// Carried through the tab resolver without being consulted.
struct firstContactCtx {
  bool enabled = false;
  bool arrival = false;
  std::unordered_set<std::string> prompted;
  std::set<std::string> ownAddrs;
  std::unordered_map<std::string, std::string> decided;
  std::set<std::string> trustedDomains;
};

firstContactCtx newFirstContactCtx(const std::vector<std::string>& aliases,
                                   const std::unordered_map<std::string, std::string>& decisions,
                                   const std::optional<std::set<std::string>>& trusted, const db::Account& account);

}  // namespace kestiva::services::tabs
