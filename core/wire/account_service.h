// The small records that the account set-up screens get from the account
// service and the autoconfiguration lookup, with their JSON forms. They
// belong to no store table, so they are defined here beside their forms.
#pragma once

#include <cstdint>
#include <string>

#include "core/wire/wire.h"

namespace kestiva::wire {

// Whether the user's own Google client pair is installed. The secret is
// never sent back to the page.
struct OAuthOverrideStatus {
  bool Configured = false;  // both halves stored and non-empty
  std::string ClientID;
};

// IMAP and SMTP servers guessed for a mail domain, to prefill the manual
// set-up form.
struct AutoconfigResult {
  std::string IMAPHost;
  int64_t IMAPPort = 0;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string Source;  // "domain-autoconfig" or "thunderbird-ispdb"
};

void to_json(OrderedJson& j, const OAuthOverrideStatus& s);
void to_json(OrderedJson& j, const AutoconfigResult& r);

}  // namespace kestiva::wire

KESTIVA_WIRE_TO_JSON(kestiva::wire::OAuthOverrideStatus)
KESTIVA_WIRE_TO_JSON(kestiva::wire::AutoconfigResult)
