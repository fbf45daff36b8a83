/*
 * Supplies the tab lists used for filing mail and decides whether a tab's structured conditions
 * hold for a message. Built-in tabs are made in code and may get a group's stored rule text, while
 * custom tabs come from the database; both pass through prepareCustomQueries, which compiles their
 * query text. A condition travels from matchEmailDBCondition, which picks the field, to
 * matchString, which applies the operator, and for "regex" on to MatchRegex. Prepared regex values
 * sit in one process-wide cache that threads share under a lock.
 */
#include "core/services/tabs/resolve/split_inbox.h"

#include <re2/re2.h>

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/services/tabs/resolve/internal.h"

namespace kestiva::services::tabs {

using internal::Lower;
using internal::Norm;

namespace {

FilterCondition Cond(const char* field, const char* op, const char* value) {
  FilterCondition c;
  c.Field = field;
  c.Operator = op;
  c.Value = value;
  return c;
}

// Query and parsedQuery stay unset here; only loadDefaultsWithRules attaches them. The fixed
// timestamps keep the list identical from call to call.
SplitInbox Builtin(const char* id, const char* name, const char* description, std::vector<FilterCondition> conds) {
  SplitInbox s;
  s.ID = id;
  s.Name = name;
  s.Description = description;
  s.Conditions = std::move(conds);
  s.IsActive = true;
  s.IsDefault = true;
  s.CreatedAt = "2024-01-01T00:00:00Z";
  s.UpdatedAt = "2024-01-01T00:00:00Z";
  return s;
}

// ---- Condition values, prepared once per distinct value.

// A value between parentheses holding none of the regular-expression
// metacharacters but "|" is a list of words: tested as substrings, never
// compiled.
bool isFlatPipeList(std::string_view v) {
  // The size test must come first: front() and back() need a non-empty value, and size() - 2 below
  // would wrap around for a single character. "()" passes and yields a list without words, which
  // matches nothing.
  if (v.size() < 2 || v.front() != '(' || v.back() != ')') return false;
  for (char c : v.substr(1, v.size() - 2)) {
    switch (c) {
      case '(':
      case ')':
      case '[':
      case ']':
      case '\\':
      case '+':
      case '*':
      case '?':
      case '{':
      case '}':
      case '.':
      case '^':
      case '$':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Holds one of three states: a flat list with its pieces, a compiled expression, or neither. In
// the last state MatchRegex falls back to a plain substring test.
struct RegexMatcher {
  bool flat = false;
  std::vector<std::string> pieces;  // flat lists
  std::unique_ptr<RE2> re;          // null when the value does not compile
};

RegexMatcher Prepare(const std::string& value) {
  RegexMatcher m;
  if (isFlatPipeList(value)) {
    m.flat = true;
    std::string_view inner = std::string_view(value).substr(1, value.size() - 2);
    size_t start = 0;
    // "(receipt| order |  )" gives the pieces "receipt" and "order". Blank pieces are dropped
    // because an empty string is found in every text and would make the whole list match anything.
    // When no bar is left, npos as the length takes the rest of the value.
    for (;;) {
      size_t bar = inner.find('|', start);
      std::string_view piece = TrimUnicodeSpace(inner.substr(start, bar == std::string_view::npos ? bar : bar - start));
      if (!piece.empty()) m.pieces.emplace_back(piece);
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    return m;
  }
  // The pattern keeps its case: folding it would turn escapes such as \D
  // into their opposites, and the match is case-insensitive anyway.
  RE2::Options opts;
  // A value that does not compile is an expected case with its own fallback, so RE2 is kept from
  // logging it.
  opts.set_log_errors(false);
  opts.set_case_sensitive(false);
  auto re = std::make_unique<RE2>(value, opts);
  if (re->ok()) m.re = std::move(re);
  return m;
}

// Condition values come from code and from the few stored condition rows,
// so the cache stays small; a bound keeps odd input from growing it.
class MatcherCache {
 public:
  // Looks up under the shared lock, prepares the matcher with no lock held, then inserts under the
  // exclusive lock. Two threads may therefore prepare the same value at once; emplace keeps the
  // first entry and both get that one. Cached entries are never removed, and the map holds them by
  // unique_ptr, so a rehash does not move a matcher that a caller is using.
  const RegexMatcher* Get(const std::string& value) {
    {
      std::shared_lock lock(mu_);
      auto it = cache_.find(value);
      if (it != cache_.end()) return it->second.get();
    }
    auto m = std::make_unique<RegexMatcher>(Prepare(value));
    std::unique_lock lock(mu_);
    // Once 4096 values are cached, a new value is prepared again on every call. Its matcher lives
    // until 4096 newer ones have followed it into overflow_, so callers use the pointer at once
    // and do not store it.
    if (cache_.size() >= kMaxEntries) {
      overflow_.push_back(std::move(m));
      if (overflow_.size() > kMaxEntries) overflow_.erase(overflow_.begin());
      return overflow_.back().get();
    }
    auto [it, inserted] = cache_.emplace(value, std::move(m));
    return it->second.get();
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<RegexMatcher>> cache_;
  // Matchers handed out after the cache filled up; kept so that the
  // pointer stays valid for the caller's test.
  std::vector<std::unique_ptr<RegexMatcher>> overflow_;
};

// Allocated once and never deleted, so the cache is still usable by code that runs during static
// destruction.
MatcherCache& Matchers() {
  static MatcherCache* cache = new MatcherCache();
  return *cache;
}

bool MatchRegex(std::string_view text, const std::string& value, bool case_sensitive) {
  // Flat lists compare folded text unless the condition keeps case; real
  // expressions always fold case themselves.
  std::string folded_value = case_sensitive ? value : Lower(value);
  // The cache key differs by form. A flat list is looked up by its folded value, so its pieces are
  // already lower case when compared with the folded text, and "(Order)" shares an entry with
  // "(order)" unless case counts. A real expression is looked up by its unchanged value.
  if (isFlatPipeList(value)) {
    const RegexMatcher* m = Matchers().Get(folded_value);
    std::string t = case_sensitive ? std::string(text) : Lower(text);
    for (const std::string& p : m->pieces) {
      if (t.find(p) != std::string::npos) return true;
    }
    return false;
  }
  const RegexMatcher* m = Matchers().Get(value);
  // No compiled form means the value is searched for literally: "[abc" is found in "x [abc y" but
  // not in "x abc y".
  if (!m->re) return (case_sensitive ? std::string(text) : Lower(text)).find(folded_value) != std::string::npos;
  // RE2 reads its input as UTF-8 by default, so text with ill-formed bytes is repaired before
  // matching. Valid text skips the copy.
  if (!IsValidUTF8(text)) return RE2::PartialMatch(ToValidUTF8(text), *m->re);
  return RE2::PartialMatch(text, *m->re);
}

}  // namespace

// Serves both as the visiting order and as the list IsBuiltinID checks against, so a new built-in
// id has to be added here as well as in getDefaultSplitInboxes. The two orders differ, so an index
// into one must not be used on the other.
const std::vector<std::string>& builtinOrder() {
  static const std::vector<std::string> kOrder = {kVIP, kPaperTrail, kCalendar, kFeed, kImbox, kOther};
  return kOrder;
}

// Compares exactly, without trimming or folding: "VIP" is not recognised here.
// IsUserCustomSplitInbox normalises the id before it asks.
bool IsBuiltinID(std::string_view id) {
  for (const std::string& b : builtinOrder()) {
    if (id == b) return true;
  }
  return false;
}

std::vector<SplitInbox> getDefaultSplitInboxes() {
  std::vector<SplitInbox> out;
  out.push_back(Builtin(kImbox, "Imbox",
                        "Everything that landed in your main INBOX folder and didn't match another category",
                        {Cond("folder", "equals", "INBOX")}));
  out.push_back(Builtin(kVIP, "VIP", "Flagged emails and messages from your most important contacts",
                        {Cond("is_important", "equals", "true"), Cond("labels", "contains", "VIP"),
                         Cond("labels", "contains", "Important")}));
  // These values are flat lists, so each word is tested as a substring: "order" also matches
  // "reorder". Adding a character such as "." or "?" to any word would turn its whole list into a
  // real expression.
  out.push_back(Builtin(
      kPaperTrail, "Paper Trail", "Receipts, invoices, confirmations & account activity",
      {Cond("subject", "regex",
            "(receipt|invoice|order|confirmation|payment|billing|subscription|installment|shop pay|shoppay)"),
       Cond("subject", "regex",
            "(monthly statement|quarterly statement|annual statement|account statement|your statement|new "
            "statement|have a statement|a new statement|statement is ready|statement available|statement is "
            "now|statement of account|tax document|tax form|tax statement|1099|1098|w-2|w2 form|year-end summary)"),
       Cond("subject", "regex",
            "(your bill|bill is ready|bill is now|bill is available|wireless bill|monthly bill|view your bill|pay "
            "your bill|bill due|amount due|payment due|past due|autopay|auto-pay)"),
       Cond("subject", "regex",
            "(verify|verification|verification code|2fa|two-factor|password reset|reset your password|new "
            "sign-in|sign-in attempt|new device|security alert|account access|suspicious activity|unusual "
            "activity)"),
       Cond("sender", "regex", "(billing|payments|receipts)")}));
  // The sender and first subject values contain metacharacters and are compiled. In the sender
  // value "." therefore stands for any one character, while [\s-] lets "security update" and
  // "security-update" both match. The folder value is still a flat list.
  out.push_back(Builtin(
      kFeed, "Feed", "Social updates, newsletters, and non-urgent notifications",
      {Cond("sender", "regex", "(newsletter|updates|notifications|github.com|linkedin.com|twitter.com|facebook.com)"),
       Cond("subject", "regex",
            "(weekly|daily|monthly|digest|newsletter|(?:product|software|security|system|company|release|service|"
            "status|app|build|version|policy|terms|account)[\\s-]update|(?:account|security|system|service|app)[\\s-]"
            "notification)"),
       Cond("folder", "regex", "(news|feed|newsletter|social|promotions)")}));
  // "invit" is cut short on purpose of matching: as a substring it covers "invite", "invitation"
  // and "inviting".
  out.push_back(Builtin(kCalendar, "Calendar", "Meeting invites, calendar events, and scheduling emails",
                        {Cond("subject", "regex",
                              "(meeting|invit|calendar|event|schedule|appointment|zoom|teams|webex|video "
                              "conference|google meet)"),
                         Cond("labels", "contains", "Calendar")}));
  out.push_back(Builtin(kOther, "Other", "All other emails that don't fit into specific categories", {}));
  return out;
}

// " VIP " becomes "vip" and is built-in, so the answer is false; "preset.github" is on no built-in
// list, so it is true. Nothing checks that such a tab exists.
bool IsUserCustomSplitInbox(std::string_view id) {
  std::string s = Lower(TrimUnicodeSpace(id));
  return !s.empty() && !IsBuiltinID(s);
}

SplitInbox fromDBSplitInbox(const db::SplitInbox& d) {
  SplitInbox s;
  s.ID = d.ID;
  s.Name = d.Name;
  s.Description = d.Description;
  s.Query = d.Query;
  s.Icon = d.Icon;
  s.Color = d.Color;
  s.HideWhenEmpty = d.HideWhenEmpty;
  s.ShowInOther = d.ShowInOther;
  s.Preload = d.Preload;
  s.IsActive = d.IsActive;
  s.IsDefault = d.IsDefault;
  // Fractions of a second are dropped before formatting, which keeps the text in the same shape as
  // the built-in timestamps.
  s.CreatedAt = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(d.CreatedAt));
  s.UpdatedAt = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(d.UpdatedAt));
  return s;
}

void prepareCustomQueries(std::vector<SplitInbox>& tabs) {
  for (SplitInbox& t : tabs) {
    if (!t.Query || TrimUnicodeSpace(*t.Query).empty()) continue;
    auto q = searchlang::ParseQuery(*t.Query);
    // A failed parse overwrites any earlier compiled query with null, so an old compiled form
    // never stays beside a new text.
    t.parsedQuery = q ? *q : nullptr;
  }
}

std::vector<SplitInbox> loadDefaultsWithRules(db::Database* db, int64_t group_id) {
  std::vector<SplitInbox> out = getDefaultSplitInboxes();
  if (!db || group_id <= 0) return out;
  auto rules = db::ListSplitInboxRules(*db, group_id);
  if (!rules || rules->empty()) return out;
  // The loop runs over the built-in tabs, not over the rules, so a rule stored under any other id
  // is ignored. A blank rule counts as no rule and leaves Query unset.
  for (SplitInbox& t : out) {
    auto it = rules->find(t.ID);
    if (it != rules->end() && !TrimUnicodeSpace(it->second).empty()) t.Query = it->second;
  }
  prepareCustomQueries(out);
  return out;
}

// Tabs belong to the account's group, so accounts in one group get the same list. Read errors are
// swallowed: a caller cannot tell a failure from a group without tabs.
std::vector<SplitInbox> loadActiveCustomsForAccount(db::Database& db, int64_t account_id) {
  std::vector<SplitInbox> out;
  auto account = db::GetAccount(db, account_id);
  if (!account) return out;
  auto defs = db::ListActiveSplitInboxesForGroup(db, account->GroupID);
  if (!defs) return out;
  for (const db::SplitInbox& d : *defs) out.push_back(fromDBSplitInbox(d));
  prepareCustomQueries(out);
  return out;
}

// Operator names are matched exactly, so an unknown one, or "Equals" with a capital, is false.
// "regex" branches off before any folding because MatchRegex needs the value as written.
bool matchString(std::string_view text, const FilterCondition& c) {
  const std::string& op = c.Operator;
  if (op == "regex") return MatchRegex(text, c.Value, c.CaseSensitive);
  std::string t = c.CaseSensitive ? std::string(text) : Lower(text);
  std::string v = c.CaseSensitive ? c.Value : Lower(c.Value);
  if (op == "equals") return t == v;
  if (op == "not_equals") return t != v;
  if (op == "contains") return t.find(v) != std::string::npos;
  // An empty value makes "not_contains" false, just as it makes "contains" true, so the two stay
  // opposites.
  if (op == "not_contains") return !v.empty() && t.find(v) == std::string::npos;
  if (op == "starts_with") return t.starts_with(v);
  if (op == "ends_with") return t.ends_with(v);
  return false;
}

bool matchEmailDBCondition(const std::vector<std::string>& labels, const db::EmailDB& e, const FilterCondition& c) {
  const std::string& f = c.Field;
  // Only the exact value "true" asks for a set flag; any other value, even "TRUE", asks for an
  // unset one. The operator is not looked at.
  auto flag = [&](bool set) { return set == (c.Value == "true"); };
  if (f == "subject") return matchString(e.Subject, c);
  if (f == "preview") return matchString(e.Preview, c);
  if (f == "content") return matchString(e.Content, c);
  if (f == "sender" || f == "sender_email") return matchString(e.SenderEmail, c);
  if (f == "sender_name") return matchString(e.SenderName, c);
  if (f == "folder" || f == "folder_name") return matchString(e.FolderName, c);
  if (f == "labels") {
    // One matching label is enough. This holds for negative operators too: with the labels "Work"
    // and "Other", "not_contains work" is true because of "Other". A message without labels fails
    // every label condition.
    for (const std::string& l : labels) {
      if (matchString(l, c)) return true;
    }
    return false;
  }
  if (f == "is_read") return flag(e.IsRead);
  if (f == "is_important") return flag(e.IsImportant);
  if (f == "has_attachment") return flag(e.HasAttachment);
  return false;
}

std::vector<std::string> parseLabelsJSON(const std::optional<std::string>& labels) {
  std::vector<std::string> out;
  if (!labels || labels->empty()) return out;
  auto j = ParseJSON(*labels);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j) {
    // One element that is not a string discards the whole list, including what was already
    // collected: ["a", 1] gives an empty result, not "a".
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace kestiva::services::tabs
