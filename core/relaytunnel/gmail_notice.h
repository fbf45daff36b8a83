// The Gmail change notice as the relay forwards it through a tunnel
// ("POST /gmail/push" with {"emailAddress", "historyId"}), read the same
// way by the relay that takes it in, the hub and the desktop's doorbell.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "core/base/json.h"

namespace kestiva::relaytunnel {

struct GmailNotice {
  std::string address;      // as sent, never empty
  uint64_t history_id = 0;  // 0 when absent, null or empty
};

// Reads one decoded notice object: "emailAddress" must be a non-empty text
// ("gmail push: payload missing emailAddress"); "historyId" may be absent,
// null, an unsigned number or its digits as text (white space and double
// quotes around them are dropped); anything else is an error.
Result<GmailNotice> GmailNoticeFromJSON(const Json& j);

// The body the relay forwards for a notice.
std::string GmailNoticeBody(const GmailNotice& n);

}  // namespace kestiva::relaytunnel
