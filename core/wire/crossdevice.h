// The JSON forms of the cross-device protocol that the desktop shows and
// keeps: a join attempt's status and its stored record, a typed-code
// failure, a hub's fingerprint, and the advice a sealed-channel failure
// turns into (pair again, or update the hub).
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/join/attempt.h"
#include "core/wire/wire.h"

namespace kestiva::wire {

// {"requestId","state","sas"?,"hubId"?,"expiresAt","error"?,"hubSeen"?,"codeReady"?,"legacy"?}
void to_json(OrderedJson& j, const join::Status& s);
// The keys of a join answer, as it is signed.
void to_json(OrderedJson& j, const join::Answer& a);

// The stored form of an attempt (it holds keys: keep it encrypted at rest).
std::string AttemptRecordText(const join::AttemptRecord& r);
// Missing keys stay empty; a wrongly typed value fails.
Result<join::AttemptRecord> ParseAttemptRecord(std::string_view text);

// A failed typed-code run: {"error": its text, "triesLeft": n}, n -1 when
// the failure is not about the code.
OrderedJson CodeErrorJSON(const Error& err);

enum class HubAdvice {
  kNone,
  kPairAgain,  // the hub's identity, signature or id is not the pinned one
  kUpdateHub,  // the hub has no sealed channel
};
HubAdvice AdviceFor(const Error& err);
// {"error": text, "advice": "pair_again" | "update_hub"} (advice omitted
// when there is none).
OrderedJson HubErrorJSON(const Error& err);

// {"key": key text, "fingerprint": "XXXX-XXXX-XXXX-XXXX-XXXX"}.
OrderedJson FingerprintJSON(std::string_view identity_pub);

}  // namespace kestiva::wire

KESTIVA_WIRE_TO_JSON(kestiva::join::Status)
KESTIVA_WIRE_TO_JSON(kestiva::join::Answer)
