// The learnings service; see learning.h.
#include "core/services/learning/learning.h"

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/senders/decisions.h"
#include "core/db/tabs/tabs.h"

namespace kestiva::services::learning {

namespace {

// The cap is compared with the size of the caller's proposals vector, so it counts per question
// only when the caller begins each question with an empty vector.
constexpr int kMaxRemembersPerQuestion = 4;

std::string Trim(const std::string& s) { return std::string(TrimSpace(s)); }

const Error& NoDatabase() {
  static const Error kErr = Error::New("learnings: no database");
  return kErr;
}
const Error& GroupAndID() {
  static const Error kErr = Error::New("learnings: group and id are required");
  return kErr;
}

// One domain label: 1 to 63 letters, digits or hyphens, with no hyphen at either end, so "x-y"
// passes and "-a" does not. The casts matter because isalnum is undefined for negative char
// values.
bool LabelOK(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  }
  return true;
}

// A missing key and a value of another JSON type both read as "", so {"kind":5} behaves like an
// action without a kind.
std::string ReadField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Cuts the text at each dot and checks every piece, the last one included. "a..example" and
// "a.example." fail on an empty label, and "localhost" fails because at least two labels are
// needed.
bool IsDomain(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0, labels = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view label(s.data() + start, (dot == std::string::npos ? s.size() : dot) - start);
    if (!LabelOK(label)) return false;
    ++labels;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// Requires exactly one '@' with 1 to 64 bytes before it. The local part excludes spaces, colons
// and parentheses, which separate or structure terms in a tab rule; the part after the '@' must
// pass IsDomain.
bool IsAddress(const std::string& s) {
  size_t at = s.find('@');
  if (at == std::string::npos || at == 0 || s.find('@', at + 1) != std::string::npos || at > 64) return false;
  for (char c : std::string_view(s).substr(0, at)) {
    if (!(isalnum(static_cast<unsigned char>(c)) || std::string_view("._%+-'").find(c) != std::string_view::npos)) {
      return false;
    }
  }
  return IsDomain(s.substr(at + 1));
}

// Only computes; executeLearningAction does the writing. A successful result holds either
// VIPAddress alone, or TabID together with RuleQuery, or nothing at all.
Result<LearningEffect> ResolveLearningEffect(const std::string& action) {
  LearningEffect out;
  const std::string text = Trim(action);
  // An empty action is the normal case for plain guidance, so it must leave before the parser,
  // which would reject empty text.
  if (text.empty()) return out;
  auto j = ParseJSON(text);
  if (!j) return Fail(Wrap("learnings: bad action JSON", j.error()));
  if (!j->is_object()) return Fail(Error::New("learnings: bad action JSON: not an object"));
  const std::string kind = Trim(ReadField(*j, "kind"));
  auto refuse = [](const std::string& target) {
    return Fail(Errorf("learnings: the action names neither one address nor one domain: %s", Quote(target).c_str()));
  };
  if (kind == "route_rule") {
    // "match" takes precedence, and "value" is read only when "match" is blank. With both blank
    // the action has no effect and is not an error.
    std::string target = Trim(ReadField(*j, "match"));
    if (target.empty()) target = Trim(ReadField(*j, "value"));
    if (target.empty()) return out;
    std::string lower = ToLowerASCII(target);
    // The target is pasted into the rule after "from:", so "bank OR subject:pay" must stop here or
    // it would add terms of its own. The refusal quotes the target in its original letter case.
    if (!IsAddress(lower) && !IsDomain(lower)) return refuse(target);
    // The comparison is exact: "vip" selects the vip tab, while "Vip", an unknown tab or none at
    // all gives imbox.
    out.TabID = Trim(ReadField(*j, "tab")) == "vip" ? "vip" : "imbox";
    out.RuleQuery = "from:" + lower;
  } else if (kind == "vip_sender") {
    std::string value = ToLowerASCII(TrimSpace(ReadField(*j, "value")));
    if (value.empty()) return out;
    if (value.find('@', 1) != std::string::npos) {
      if (!IsAddress(value)) return refuse(value);
      out.VIPAddress = value;
    } else {
      std::string domain = value.front() == '@' ? value.substr(1) : value;
      if (!IsDomain(domain)) return refuse(value);
      // A VIP domain becomes a term of the vip tab's rule rather than a sender preference, which
      // is written only for a full address.
      out.TabID = "vip";
      out.RuleQuery = "from:" + domain;
    }
  }
  return out;
}

// Compares in lower case but returns the existing rule's text untouched. With
// "from:bank.example.org" and the addition "from:bank.example", the only term differs, so the
// result is "from:bank.example.org OR from:bank.example" and true.
std::pair<std::string, bool> MergeSplitRuleQuery(const std::string& existing, const std::string& addition) {
  const std::string add = Trim(addition);
  if (add.empty()) return {existing, false};
  const std::string want = ToLowerASCII(add);
  // Whole terms only: "from:bank.example" is not a term of
  // "from:bank.example.org".
  std::string_view rest = existing;
  while (!rest.empty()) {
    // Parentheses count as separators like white space, so "(from:a.example)" yields the term
    // "from:a.example".
    size_t start = rest.find_first_not_of(" \t\r\n()");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t\r\n()");
    std::string term = ToLowerASCII(rest.substr(0, end));
    if (term == want) return {existing, false};
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // A blank rule is replaced by the addition, which avoids a rule that begins with " OR ".
  if (TrimSpace(existing).empty()) return {add, true};
  return {existing + " OR " + add, true};
}

// ---- Records.

void LearningService::enqueueLearningSync(int64_t group_id, const std::string& text, const std::string& source,
                                          const std::string& status, bool deleted, const std::string& action) {
  // The service's methods call this without checking for an outbox themselves, so the test for one
  // belongs here.
  if (!Metasync || !DB || TrimSpace(text).empty()) return;
  auto uuid = Metasync->GroupUUID(group_id);
  // Without the group's UUID no key can be formed. The record is dropped silently, and the
  // caller's database change stands.
  if (!uuid || uuid->empty()) return;
  OrderedJson payload = OrderedJson::object();
  payload["action"] = action;
  payload["source"] = source;
  payload["status"] = status;
  payload["text"] = text;
  // The key depends on the group and the text only. A new status therefore goes out under the same
  // key, while a new text needs a deletion under the old key as well.
  ai::enqueueGroupScopedChange(Metasync.get(), group_id, "ai_learning", *uuid + "|" + db::LearningContentHash(text),
                               DumpJSON(payload), deleted);
}

// Records queued before a listing fails stay queued. A second run produces the same keys for
// unchanged texts.
Error LearningService::BackfillSync() {
  if (!Metasync || !DB) return {};
  auto groups = db::ListAccountGroups(*DB);
  if (!groups) return groups.error();
  for (const auto& g : *groups) {
    if (!Metasync->GroupMarkerOn(g.ID)) continue;
    auto all = db::ListLearnings(*DB, g.ID, "");
    if (!all) return all.error();
    for (const auto& l : *all) {
      if (l.Status != "dismissed") enqueueLearningSync(g.ID, l.Text, l.Source, l.Status, false, l.Action);
    }
  }
  return {};
}

// ---- Bound methods.

Result<std::vector<Learning>> LearningService::ListLearnings(int64_t group_id) {
  // Reading without a database gives an empty list, whereas the methods that change something
  // return an error.
  if (!DB) return std::vector<Learning>{};
  if (group_id <= 0) return Fail(Error::New("learnings: no group"));
  auto all = db::ListLearnings(*DB, group_id, "");
  if (!all) return Fail(all.error());
  std::vector<Learning> out;
  for (auto& l : *all) {
    if (l.Status != "dismissed") out.push_back(std::move(l));
  }
  return out;
}

Result<int64_t> LearningService::AddLearning(int64_t group_id, const std::string& text) {
  if (!DB) return Fail(NoDatabase());
  if (group_id <= 0) return Fail(Error::New("learnings: no group"));
  if (TrimSpace(text).empty()) return Fail(Error::New("learnings: text is required"));
  auto id = db::AddLearning(*DB, group_id, text, "user", "active", "");
  if (!id) return id;
  enqueueLearningSync(group_id, Trim(text), "user", "active", false, "");
  return id;
}

Error LearningService::UpdateLearning(int64_t group_id, int64_t learning_id, const std::string& text) {
  if (!DB) return NoDatabase();
  if (group_id <= 0 || learning_id <= 0) return GroupAndID();
  if (TrimSpace(text).empty()) return Error::New("learnings: text is required");
  // The old row must be read before the update, because its text forms the key of the record to
  // delete. A failed read does not stop the update; it only leaves no old record to delete.
  auto before = db::GetLearning(*DB, group_id, learning_id);
  std::optional<Learning> old = before ? *before : std::nullopt;
  if (Error e = db::UpdateLearningText(*DB, group_id, learning_id, text)) return e;
  const std::string now = Trim(text);
  if (old) {
    // The deletion has to come first. When the text is saved unchanged both records share one key
    // and one text, and the reverse order would end with the learning removed on the receiving
    // device.
    enqueueLearningSync(group_id, old->Text, old->Source, old->Status, true, old->Action);
    enqueueLearningSync(group_id, now, old->Source, old->Status, false, old->Action);
  } else {
    enqueueLearningSync(group_id, now, "user", "active", false, "");
  }
  return {};
}

Error LearningService::RemoveLearning(int64_t group_id, int64_t learning_id) {
  if (!DB) return NoDatabase();
  if (group_id <= 0 || learning_id <= 0) return GroupAndID();
  // Read first, since after the deletion the text needed for the record's key is gone.
  auto before = db::GetLearning(*DB, group_id, learning_id);
  if (Error e = db::DeleteLearning(*DB, group_id, learning_id)) return e;
  if (before && *before) {
    const Learning& l = **before;
    enqueueLearningSync(group_id, l.Text, l.Source, l.Status, true, l.Action);
  }
  return {};
}

Error LearningService::ApproveLearning(int64_t group_id, int64_t learning_id) {
  if (!DB) return NoDatabase();
  if (group_id <= 0 || learning_id <= 0) return GroupAndID();
  // The status is stored before the action runs and is not rolled back, so from here on every
  // outcome returns success.
  if (Error e = db::SetLearningStatus(*DB, group_id, learning_id, "active")) return e;
  auto got = db::GetLearning(*DB, group_id, learning_id);
  if (!got) {
    Logf("learnings: could not load learning %lld (group %lld) for its action: %s",
         static_cast<long long>(learning_id), static_cast<long long>(group_id), got.error().Message().c_str());
    return {};
  }
  if (!*got) return {};
  const Learning& l = **got;
  // Sent before the action and regardless of its result. The receiving device stores the status
  // and action text but does not carry out the action.
  enqueueLearningSync(group_id, l.Text, l.Source, "active", false, l.Action);
  if (Error e = executeLearningAction(group_id, l.Action)) {
    Logf("learnings: action for learning %lld (group %lld) failed: %s", static_cast<long long>(learning_id),
         static_cast<long long>(group_id), e.Message().c_str());
  }
  return {};
}

// The record is an update with status "dismissed", not a deletion, so other devices keep the row
// too. Sender preferences and tab rules from an earlier approval are left as they are.
Error LearningService::DismissLearning(int64_t group_id, int64_t learning_id) {
  if (!DB) return NoDatabase();
  if (group_id <= 0 || learning_id <= 0) return GroupAndID();
  if (Error e = db::SetLearningStatus(*DB, group_id, learning_id, "dismissed")) return e;
  if (auto got = db::GetLearning(*DB, group_id, learning_id); got && *got) {
    const Learning& l = **got;
    enqueueLearningSync(group_id, l.Text, l.Source, "dismissed", false, l.Action);
  }
  return {};
}

// ---- Effects.

Error LearningService::executeLearningAction(int64_t group_id, const std::string& action) {
  auto effect = ResolveLearningEffect(action);
  if (!effect) return effect.error();
  // Returning here also skips the re-sort, as nothing that affects tabs has changed.
  if (effect->VIPAddress.empty() && effect->RuleQuery.empty()) return {};
  if (!effect->VIPAddress.empty()) {
    auto accounts = db::ListActiveAccountIDsByGroup(*DB, group_id);
    if (!accounts) return accounts.error();
    // The first failing account ends the loop. Accounts already handled keep their preference, and
    // no re-sort follows.
    for (int64_t account : *accounts) {
      if (Error e = db::UpsertSenderPreference(*DB, account, effect->VIPAddress, "vip", "learning")) return e;
    }
  } else if (Error e = mergeSplitRule(group_id, effect->TabID, effect->RuleQuery)) {
    return e;
  }
  // Also reached when the rule already held the term, so approving a learning again still re-sorts
  // the group.
  if (Recategorize) Recategorize(group_id);
  return {};
}

// Reads, merges and writes back the whole rule text. The write is skipped when the term is already
// there, which counts as success.
Error LearningService::mergeSplitRule(int64_t group_id, const std::string& tab_id, const std::string& query) {
  auto existing = db::GetSplitInboxRule(*DB, group_id, tab_id);
  if (!existing) return existing.error();
  auto [merged, changed] = MergeSplitRuleQuery(*existing, query);
  if (!changed) return {};
  return db::UpsertSplitInboxRule(*DB, group_id, tab_id, merged);
}

// The payload is checked before the deletion flag because a deletion also finds its learning by
// the text inside it. Missing fields are passed on as "".
Error ApplySyncedLearning(db::Database& db, int64_t group_id, const std::string& payload, bool deleted) {
  auto j = ParseJSON(payload);
  if (!j || !j->is_object()) return Error::New("ai_learning: the payload is not a JSON object");
  const std::string text = Trim(ReadField(*j, "text"));
  if (text.empty()) return {};
  if (deleted) return db::DeleteLearningByText(db, group_id, text);
  return db::UpsertLearningByContent(db, group_id, text, ReadField(*j, "source"), ReadField(*j, "status"),
                                     ReadField(*j, "action"));
}

// ---- Remember step.

std::string recordRemember(db::Database* db, LearningService* service, int64_t group_id,
                           const std::optional<RememberRequest>& request, std::vector<LearningProposal>& proposals) {
  if (!request) return "A remember needs the text to remember.";
  const std::string text = Trim(request->Text);
  if (text.empty()) {
    return "A remember needs the text to remember, in the form {\"remember\":{\"text\":\"…\"}}.";
  }
  // Tested after the blank-text replies and before any write: with four proposals held, a fifth is
  // answered without touching the database.
  if (static_cast<int>(proposals.size()) >= kMaxRemembersPerQuestion) {
    return "You have proposed enough to remember for this question. Answer the user now.";
  }
  std::string action = Trim(request->Action);
  // The text "null" would be stored as an action and then fail on approval, being JSON but not an
  // object.
  if (action == "null") action.clear();
  if (!db) return "Could not propose that: learnings: no database";
  // The action is stored as the model gave it; ResolveLearningEffect judges its target only when
  // the user approves.
  auto id = db::AddLearning(*db, group_id, text, "agent", "proposed", action);
  if (!id) return "Could not propose that: " + id.error().Message();
  if (service) service->enqueueLearningSync(group_id, text, "agent", "proposed", false, action);
  // Added only once the row exists, so a failed insert does not use up one of the question's
  // proposals.
  proposals.push_back({*id, text, action});
  return "Proposed to remember: \"" + text +
         "\". It waits for the user's approval. Do not tell the user it is saved; say it has been proposed.";
}

}  // namespace kestiva::services::learning
