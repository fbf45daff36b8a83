/*
 * Turns synced records about ask states, ask feedback, sender suggestions, highlight states,
 * bundle rules and account aliases into changes of the local database. Keys are parts joined by
 * bars, which the split functions take apart and check; the payload readers pull out single fields
 * and fill in defaults. Three of the ApplySynced functions take an account id already looked up,
 * the other three take the raw key and find the account themselves. A record that cannot be used
 * is not an error: errors are kept for failing database calls. Live records equal to what is
 * stored are mostly not written again, so a repeat reports no change.
 */
#include "core/services/crossdevice/feature_appliers.h"

#include <charconv>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/assistant/assistant.h"
#include "core/db/bundles/bundle_rules.h"
#include "core/db/highlights/highlights.h"
#include "core/db/senders/suggestion_answers.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::crossdevice {

// Named, not anonymous: the package builds in batches of files.
namespace featurekeys {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
bool Blank(const std::string& s) { return TrimSpace(s).empty(); }

// The payload's trimmed text under `k`; nullopt when the payload does not
// read as an object.
std::optional<std::string> PayloadText(const std::string& payload, const char* k) {
  auto j = ParseJSON(payload);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find(k);
  // A missing or non-string field gives an empty string, not nullopt, which is kept for payloads
  // that are not objects. The callers below treat the two alike.
  if (it == j->end() || !it->is_string()) return std::string();
  return Trimmed(it->get<std::string>());
}

// account "|" middle "|" last, split at the first and the last bar.
struct ThreeParts {
  // The middle may itself hold bars; head and tail cannot.
  std::string head, middle, tail;
};
// "acct|t|1|done" gives "acct", "t|1" and "done". With a single bar the first and last positions
// coincide, so such a key is refused along with one that has no bar.
std::optional<ThreeParts> splitOuterBars(const std::string& key) {
  const size_t a = key.find('|'), b = key.rfind('|');
  if (a == std::string::npos || a >= b) return std::nullopt;
  return ThreeParts{key.substr(0, a), key.substr(a + 1, b - a - 1), key.substr(b + 1)};
}

// The account is trimmed, but the thread key and state are taken as they stand, so "Done" or "done
// " matches no allowed state and the key is refused.
std::optional<AskStateKey> splitStateKey(const std::string& key, std::initializer_list<const char*> states) {
  auto p = splitOuterBars(key);
  if (!p) return std::nullopt;
  AskStateKey k{Trimmed(p->head), p->middle, p->tail};
  if (k.account.empty() || k.thread_key.empty()) return std::nullopt;
  for (const char* s : states) {
    if (k.state == s) return k;
  }
  return std::nullopt;
}

}  // namespace featurekeys

std::optional<AskStateKey> splitAskStateKey(const std::string& key) {
  return featurekeys::splitStateKey(key, {"done", "aside", "dismissed"});
}

// Highlights have no "aside": "acct|t|aside" is a valid ask key but gives nullopt here.
std::optional<AskStateKey> splitHighlightStateKey(const std::string& key) {
  return featurekeys::splitStateKey(key, {"done", "dismissed"});
}

// The target is lower-cased so that spellings differing only in case reach the same stored row.
// The kind keeps its case and is checked only for being non-empty.
std::optional<SenderSuggestionKey> splitSenderSuggestionKey(const std::string& key) {
  auto p = featurekeys::splitOuterBars(key);
  if (!p) return std::nullopt;
  SenderSuggestionKey k{featurekeys::Trimmed(p->head), ToLowerASCII(featurekeys::Trimmed(p->middle)),
                        featurekeys::Trimmed(p->tail)};
  if (k.account.empty() || k.target.empty() || k.kind.empty()) return std::nullopt;
  return k;
}

// Four parts, of which only the thread key may hold bars. "acct|t|1|g|3" has its first bar at 4,
// its last at 10 and the one before that at 8, which gives account "acct", thread key "t|1", group
// "g" and version 3.
std::optional<AskFeedbackKey> splitAskFeedbackKey(const std::string& key) {
  const size_t a = key.find('|'), b = key.rfind('|');
  if (a == std::string::npos || a >= b) return std::nullopt;
  // The last bar lies after the first, so b is at least 1 and b - 1 cannot wrap. With only two
  // bars in the key this search lands on the first one again, and the next test refuses it.
  const size_t c = key.rfind('|', b - 1);
  if (c == std::string::npos || c <= a) return std::nullopt;
  AskFeedbackKey k;
  k.account = featurekeys::Trimmed(key.substr(0, a));
  k.thread_key = key.substr(a + 1, c - a - 1);
  k.ask_group = key.substr(c + 1, b - c - 1);
  const std::string version = key.substr(b + 1);
  if (k.account.empty() || k.thread_key.empty() || featurekeys::Blank(k.ask_group)) return std::nullopt;
  // The whole tail has to be a number: from_chars stops early on "3x", takes no leading space or
  // plus sign, and reports a value too large for the field. "-1" does parse, hence the separate
  // test for negatives.
  auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), k.rule_version);
  if (ec != std::errc() || end != version.data() + version.size() || version.empty() || k.rule_version < 0) {
    return std::nullopt;
  }
  return k;
}

// A payload that is unreadable, or has no time in it, still yields a usable decision dated to the
// caller's now.
std::string askStateDecidedAt(const std::string& payload, const std::string& now) {
  auto at = featurekeys::PayloadText(payload, "decided_at");
  return at && !at->empty() ? *at : now;
}

// Unlike the ask state there is no fallback to the present here: a missing time is handed on as an
// empty string.
std::string highlightStateDecidedAt(const std::string& payload) {
  return featurekeys::PayloadText(payload, "decided_at").value_or("");
}

AskFeedbackPayload askFeedbackFromPayload(const std::string& payload, const std::string& now) {
  AskFeedbackPayload out;
  // Only "bad" is copied from the payload. Any other verdict leaves the struct's own default, and
  // ApplySyncedAskFeedback refuses a live record whose verdict is not "bad".
  if (featurekeys::PayloadText(payload, "verdict").value_or("") == "bad") out.verdict = "bad";
  auto at = featurekeys::PayloadText(payload, "created_at");
  out.created_at = at && !at->empty() ? *at : now;
  return out;
}

SenderSuggestionPayload senderSuggestionFromPayload(const std::string& payload, const std::string& now) {
  SenderSuggestionPayload out;
  const std::string state = featurekeys::PayloadText(payload, "state").value_or("");
  // An unknown state is not passed through, so text from a payload cannot reach the table as a
  // state.
  if (state == "accepted" || state == "dismissed") out.state = state;
  auto at = featurekeys::PayloadText(payload, "decided_at");
  out.decided_at = at && !at->empty() ? *at : now;
  return out;
}

// The result tells whether the store changed, so false covers both unusable input and a record
// already in place. An account id of 0 means no account.
Result<bool> ApplySyncedAskState(db::Database* db, int64_t account_id, const std::string& thread_key_in,
                                 const std::string& state, const std::string& decided_at, bool present) {
  const std::string thread_key = featurekeys::Trimmed(thread_key_in);
  if (!db || account_id == 0 || thread_key.empty()) return false;
  if (state != "done" && state != "aside" && state != "dismissed") return false;
  // One state is stored per thread, but the key names a state as well, so a tombstone hands on the
  // state it belongs to for the conditional clear.
  if (!present) return db::ClearThreadAskStateIf(*db, account_id, thread_key, state);
  auto stored = db::GetThreadAskState(*db, account_id, thread_key);
  if (!stored) return Fail(stored.error());
  // Both state and time have to match to skip the write; the same state with another decided_at is
  // stored again.
  if (*stored && (*stored)->State == state && (*stored)->DecidedAt == decided_at) return false;
  if (Error e = db::SetThreadAskState(*db, account_id, thread_key, state, decided_at)) return Fail(e);
  return true;
}

Result<bool> ApplySyncedAskFeedback(db::Database* db, int64_t account_id, const std::string& thread_key_in,
                                    const std::string& ask_group_in, int rule_version, const std::string& verdict,
                                    const std::string& created_at, bool present) {
  const std::string thread_key = featurekeys::Trimmed(thread_key_in), ask_group = featurekeys::Trimmed(ask_group_in);
  if (!db || account_id == 0 || thread_key.empty() || ask_group.empty() || rule_version < 0) return false;
  // Tombstones are dealt with before the verdict is looked at, since a deletion need not carry
  // one.
  if (!present) return db::ClearAskFeedback(*db, account_id, thread_key, ask_group, rule_version);
  if (verdict != "bad") return false;
  auto stored = db::GetAskFeedback(*db, account_id, thread_key, ask_group, rule_version);
  if (!stored) return Fail(stored.error());
  if (*stored && (*stored)->Verdict == "bad" && (*stored)->CreatedAt == created_at) return false;
  // The threshold is this device's own and stays.
  const std::string threshold = *stored ? (*stored)->Threshold : "";
  if (Error e =
          db::SetAskFeedback(*db, account_id, thread_key, ask_group, rule_version, "bad", created_at, threshold)) {
    return Fail(e);
  }
  return true;
}

Result<bool> ApplySyncedSenderSuggestion(db::Database* db, int64_t account_id, const std::string& target_in,
                                         const std::string& kind_in, const std::string& state, bool present,
                                         const std::string& decided_at) {
  // The same normalising as in splitSenderSuggestionKey, repeated so that a caller passing raw
  // parts reaches the same row.
  const std::string target = ToLowerASCII(featurekeys::Trimmed(target_in)), kind = featurekeys::Trimmed(kind_in);
  if (!db || account_id == 0 || target.empty() || kind.empty()) return false;
  if (!present) return db::ClearSenderSuggestionState(*db, account_id, target, kind);
  if (state != "accepted" && state != "dismissed") return false;
  auto stored = db::GetSenderSuggestionState(*db, account_id, target, kind);
  if (!stored) return Fail(stored.error());
  if (*stored && (*stored)->State == state && (*stored)->DecidedAt == decided_at) return false;
  if (Error e = db::SetSenderSuggestionState(*db, account_id, target, kind, state, decided_at)) return Fail(e);
  return true;
}

// Applies a highlight decision from its raw key. The handled flag is set only once the account and
// its row are found; a bad key or an account that is not here returns before that, without an
// error.
Result<HighlightStateApplied> ApplySyncedHighlightStateRecord(db::Database* db, const std::string& key,
                                                              const std::string& payload, bool deleted) {
  HighlightStateApplied out;
  auto k = splitHighlightStateKey(key);
  if (!db || !k) return out;
  auto account = db::AccountIDByEmail(*db, k->account);
  if (!account) return Fail(account.error());
  if (!*account || **account == 0) return out;
  auto row = db::GetAccount(*db, **account);
  if (!row) {
    // The account can be gone between the two reads; that counts as an account that is not here,
    // while any other read failure is passed up.
    if (Is(row.error(), db::kErrNoRows)) return out;
    return Fail(row.error());
  }
  out.handled = true;
  out.group_id = row->GroupID;
  // Highlights are addressed by the account's group and the thread key, so the account row is read
  // just for its GroupID, which also goes back to the caller.
  db::HighlightChange change = deleted ? db::ReopenHighlightByThreadIf(*db, row->GroupID, k->thread_key, k->state)
                                       : db::SetHighlightStateByThread(*db, row->GroupID, k->thread_key, k->state,
                                                                       highlightStateDecidedAt(payload));
  if (change.err) return Fail(change.err);
  out.changed = change.changed;
  return out;
}

// The mode is part of the namespace, not of the payload or key, so a sender's two possible modes
// arrive as records of two separate kinds.
std::optional<std::string> bundleModeFor(const std::string& ns) {
  if (ns == "bundle_rule_sender") return "sender";
  if (ns == "bundle_rule_sender_subject") return "sender_subject";
  return std::nullopt;
}

// Here handled is turned false only when the account is not on this device. A malformed key or
// unknown mode returns the result as constructed, which lets the caller tell the two apart.
Result<BundleRuleApplied> ApplySyncedBundleRule(db::Database* db, const std::string& key, const std::string& mode,
                                                bool present) {
  BundleRuleApplied out;
  const size_t bar = key.find('|');
  if (!db || bar == std::string::npos) return out;
  // The key is cut at its first bar, so further bars stay in the sender, which is lower-cased to
  // match however it was written.
  const std::string sender = ToLowerASCII(featurekeys::Trimmed(key.substr(bar + 1)));
  if (sender.empty() || (mode != "sender" && mode != "sender_subject")) return out;
  auto account = db::AccountIDByEmail(*db, featurekeys::Trimmed(key.substr(0, bar)));
  if (!account) return Fail(account.error());
  if (!*account || **account == 0) {
    out.handled = false;
    return out;
  }
  out.account_id = **account;
  // A sender has one stored mode. After a switch from "sender" to "sender_subject", the tombstone
  // of the old kind finds "sender_subject" stored and must not remove it.
  auto stored = db::BundleRuleMode(*db, out.account_id, sender);
  if (!stored) return Fail(Wrap("bundle_rule: read", stored.error()));
  if (present) {
    if (*stored == mode) return out;
    if (Error e = db::UpsertBundleRule(*db, out.account_id, sender, mode)) return Fail(Wrap("bundle_rule: upsert", e));
    out.changed = true;
    return out;
  }
  // A tombstone of another mode leaves the newer rule.
  if (*stored != mode) return out;
  if (Error e = db::RemoveBundleRule(*db, out.account_id, sender)) return Fail(Wrap("bundle_rule: remove", e));
  out.changed = true;
  return out;
}

// The result says whether the record is finished with, not whether anything changed. Malformed
// keys and blank aliases are true, as they could never apply; false is returned only when the
// account is not on this device. A failed account lookup is an error, but a failed add or remove
// is merely logged.
Result<bool> ApplySyncedAccountAlias(db::Database* db, const std::string& key, bool present) {
  const size_t bar = key.find('|');
  if (!db || bar == std::string::npos) return true;
  const std::string alias = featurekeys::Trimmed(key.substr(bar + 1));
  if (alias.empty()) return true;
  auto account = db::AccountIDByEmail(*db, featurekeys::Trimmed(key.substr(0, bar)));
  if (!account) return Fail(account.error());
  if (!*account || **account == 0) return false;
  // A leading "@" marks an alias for a whole domain, which has its own add and remove calls. The
  // alias is known to be non-empty here, so reading its first character is valid.
  const bool domain = alias[0] == '@';
  Error e =
      domain ? (present ? db::AddAccountDomainAlias(*db, **account, alias)
                        : db::RemoveAccountDomainAlias(*db, **account, alias))
             : (present ? db::AddAccountAlias(*db, **account, alias) : db::RemoveAccountAlias(*db, **account, alias));
  // An alias this device refuses (an address that is an account here, say)
  // would be refused again: consumed.
  if (e) Logf("account alias sync: %s: %s", key.c_str(), e.Message().c_str());
  return true;
}

}  // namespace kestiva::services::crossdevice
