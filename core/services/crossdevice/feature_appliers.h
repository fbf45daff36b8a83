// Appliers of the feature kinds that other devices publish: ask states and
// verdicts, tidy-up answers, highlight decisions, bundle rules and account
// aliases. Each leaves newer state in place: a removal only takes away the
// value it names. The desktop's dispatcher and the hub's replay share them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::crossdevice {

// ---- Keys. Only the first and the last "|" split a key whose middle
// part (a thread key) may hold bars itself.

struct AskStateKey {
  std::string account, thread_key, state;
};
// "account|thread key|done, aside or dismissed".
std::optional<AskStateKey> splitAskStateKey(const std::string& key);
// "account|thread key|done or dismissed".
std::optional<AskStateKey> splitHighlightStateKey(const std::string& key);

struct SenderSuggestionKey {
  std::string account, target, kind;  // target lower-cased
};
std::optional<SenderSuggestionKey> splitSenderSuggestionKey(const std::string& key);

struct AskFeedbackKey {
  std::string account, thread_key, ask_group;
  int rule_version = 0;
};
// "account|thread key|ask group|rule version (0 or more)".
std::optional<AskFeedbackKey> splitAskFeedbackKey(const std::string& key);

// ---- Payloads. `now` is the time a missing one is taken as.

std::string askStateDecidedAt(const std::string& payload, const std::string& now);
std::string highlightStateDecidedAt(const std::string& payload);
struct AskFeedbackPayload {
  std::string verdict, created_at;  // verdict "bad" or ""
};
AskFeedbackPayload askFeedbackFromPayload(const std::string& payload, const std::string& now);
struct SenderSuggestionPayload {
  std::string state, decided_at;  // state "accepted", "dismissed" or ""
};
SenderSuggestionPayload senderSuggestionFromPayload(const std::string& payload, const std::string& now);

// ---- Appliers. (changed, error) unless told otherwise.

Result<bool> ApplySyncedAskState(db::Database* db, int64_t account_id, const std::string& thread_key,
                                 const std::string& state, const std::string& decided_at, bool present);
Result<bool> ApplySyncedAskFeedback(db::Database* db, int64_t account_id, const std::string& thread_key,
                                    const std::string& ask_group, int rule_version, const std::string& verdict,
                                    const std::string& created_at, bool present);
Result<bool> ApplySyncedSenderSuggestion(db::Database* db, int64_t account_id, const std::string& target,
                                         const std::string& kind, const std::string& state, bool present,
                                         const std::string& decided_at);

struct HighlightStateApplied {
  bool changed = false;
  bool handled = false;  // false: malformed, or the account is not here
  int64_t group_id = 0;
};
Result<HighlightStateApplied> ApplySyncedHighlightStateRecord(db::Database* db, const std::string& key,
                                                              const std::string& payload, bool deleted);

struct BundleRuleApplied {
  int64_t account_id = 0;
  bool changed = false;
  bool handled = true;  // false: the account is not here
};
// `mode` is "sender" or "sender_subject".
Result<BundleRuleApplied> ApplySyncedBundleRule(db::Database* db, const std::string& key, const std::string& mode,
                                                bool present);
// The kind's bundle mode ("bundle_rule_sender" -> "sender", ...).
std::optional<std::string> bundleModeFor(const std::string& ns);

// Applied is false only while the account is not here. An alias the store
// refuses is logged and consumed.
Result<bool> ApplySyncedAccountAlias(db::Database* db, const std::string& key, bool present);

}  // namespace kestiva::services::crossdevice
