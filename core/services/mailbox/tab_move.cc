// Moving a message to a tab by hand, optionally with a rule (sender,
// domain or subject) OR-ed into the tab's rule text so that the rest of
// that mail follows; and clearing a manual choice again.
#include <re2/re2.h>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/sqlite/sqlite.h"
#include "core/db/tabs/tabs.h"
#include "core/db/tabs/thread_tabs.h"
#include "core/db/triage/triage.h"
#include "core/services/mailbox/internal.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/searchlang/query.h"
#include "core/services/tabs/resolve/settle.h"
#include "core/services/tabs/resolve/split_inbox.h"

namespace kestiva::services::mailbox {

namespace {

// An id listed here is accepted without a lookup, and its rule is kept per group. An id outside
// the list must name a stored split inbox, whose own Query then holds the rule.
// MoveEmailToSplitInbox and applyMoveScope both branch on this.
bool IsBuiltinTab(const std::string& id) {
  return IsOneOf(id, {"vip", "paper_trail", "calendar", "feed", "imbox", "other"});
}

// The rule text's terms, split at blanks and parentheses outside double
// quotes, lower-cased.
std::vector<std::string> RuleTerms(const std::string& text) {
  std::vector<std::string> terms;
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')')) {
      if (!cur.empty()) terms.push_back(ToLowerASCII(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) terms.push_back(ToLowerASCII(cur));
  return terms;
}

}  // namespace

// When the clause is already a term, the trimmed old text comes back unchanged, and applyMoveScope
// relies on that to see that nothing needs writing. Otherwise the old rule goes into parentheses,
// so that the OR applies to all of it whatever operators it holds.
std::string orAppendClause(const std::string& existing, const std::string& clause) {
  std::string old(TrimSpace(existing));
  if (old.empty()) return clause;
  std::string want = ToLowerASCII(clause);
  // Whole terms only: "from:a@x.co" is not already covered by "from:a@x.com".
  for (const auto& t : RuleTerms(old))
    if (t == want) return old;
  return "(" + old + ") OR " + clause;
}

// The scope must arrive trimmed and in lower case, as the names are compared exactly. A missing
// sender, domain or subject is an error, not an empty clause, because orAppendClause would add an
// empty one as a dangling OR.
Result<std::string> moveClause(const std::string& scope, const db::EmailDB& email) {
  std::string addr = ToLowerASCII(TrimSpace(email.SenderEmail));
  if (scope == "sender") {
    if (addr.empty()) return Fail(Error::New("email has no sender"));
    return "from:" + addr;
  }
  if (scope == "domain") {
    auto at = addr.rfind('@');
    // The second test catches an address that ends in the at sign, such as "ann@", which would
    // give a bare "domain:".
    if (at == std::string::npos || at + 1 >= addr.size()) return Fail(Error::New("email sender has no domain"));
    return "domain:" + addr.substr(at + 1);
  }
  if (scope == "subject") {
    static const RE2 kPrefix(R"((?i)^\s*(re|fwd?):\s*)");
    std::string s(TrimSpace(ToValidUTF8(email.Subject)));
    // Replace changes the first match only, so one reply or forward prefix goes and a second one
    // stays in the clause.
    RE2::Replace(&s, kPrefix, "");
    // A double quote inside the subject would end the quoted term early, so quotes are dropped.
    // That can bare blanks at the ends, hence the second trim.
    std::string cleaned;
    for (char c : s)
      if (c != '"') cleaned += c;
    cleaned = std::string(TrimSpace(cleaned));
    if (cleaned.empty()) return Fail(Error::New("email has no subject"));
    return "subject:\"" + cleaned + "\"";
  }
  return Fail(Errorf("unknown scope %s", Quote(scope).c_str()));
}

// The checks come before the first write, so a refused request changes nothing. After that the
// manual choice must be stored, the placement may fail with a warning, and the rule comes last. If
// the rule fails, the caller gets an error although the message has already moved.
Error MailboxActions::MoveEmailToSplitInbox(const MoveEmailRequest* req) {
  if (!req) return Error::New("move: nil request");
  if (req->EmailID.empty()) return Error::New("move: emailId required");
  std::string tab(TrimSpace(req->SplitInboxID));
  if (tab.empty()) return Error::New("move: splitInboxId required");
  if (!IsBuiltinTab(tab)) {
    auto stored = db::GetSplitInbox(DB(), tab);
    if (!stored) return Around("move: load split inbox: ", stored.error());
    if (!*stored) return Errorf("move: unknown split inbox %s", Quote(tab).c_str());
  }
  auto e = db::GetEmail(DB(), req->EmailID);
  if (!e) {
    if (Is(e.error(), db::kErrNoRows)) return Errorf("move: email not found: %s", C(req->EmailID));
    return Around("move: load email: ", e.error());
  }
  if (Error err = refuseForMessage(e->ID)) return err;
  if (Error err = db::UpdateEmailManualSplitInbox(DB(), e->ID, tab))
    return Around("move: write manual override: ", err);
  OrderedJson p = {{"split_inbox_id", tab}};
  recordSynced(*e, "email_split_override", DumpJSON(p), false);
  // This shows the message in its new tab at once. The manual choice is already stored by now, so
  // a failed update is only logged.
  if (TabOf(e->SplitInboxID) != tab) {
    if (Error err = db::UpdateEmailSplitInbox(DB(), e->ID, tab))
      Warnf("move: instant placement for %s: %s", C(e->ID), C(err));
  }
  std::string scope = ToLowerASCII(TrimSpace(req->Scope));
  // The flag counts only when no scope is given. An explicit "email" moves the message alone, even
  // with the flag set.
  if (scope.empty() && req->AlsoMoveSender) scope = "sender";
  if (!scope.empty() && scope != "email") {
    if (Error err = applyMoveScope(tab, *e, scope)) return Around("move: apply " + scope + " rule: ", err);
  }
  if (opts_.events)
    opts_.events->Emit("emails:new", Json{{"reason", "manual_move"}, {"emailId", e->ID}, {"splitInboxId", tab}});
  return Error();
}

// The rule is stored first and existing mail is moved after it. The fan-out also runs when the
// rule already held the clause, so repeating a move still collects matching mail that sits in
// other tabs.
Error MailboxActions::applyMoveScope(const std::string& tab_id, const db::EmailDB& email, const std::string& scope) {
  auto clause = moveClause(scope, email);
  if (!clause) return clause.error();
  auto group = groupOfAccount(email.AccountID);
  if (!group || *group <= 0) return Errorf("no group for account %lld", (long long)email.AccountID);
  if (IsBuiltinTab(tab_id)) {
    auto old = db::GetSplitInboxRule(DB(), *group, tab_id);
    if (!old) return old.error();
    std::string next = orAppendClause(*old, *clause);
    if (next != std::string(TrimSpace(*old))) {
      // The combined text is parsed before it is stored, so a rule that does not parse leaves the
      // old one in place.
      if (auto q = searchlang::ParseQuery(next); !q) return Around("invalid rule after append: ", q.error());
      if (Error err = db::UpsertSplitInboxRule(DB(), *group, tab_id, next)) return err;
    }
  } else {
    auto stored = db::GetSplitInbox(DB(), tab_id);
    if (!stored) return stored.error();
    if (!*stored) return Errorf("unknown split inbox %s", Quote(tab_id).c_str());
    // The whole row is copied and written back with only Query changed, so the tab's other fields
    // keep the values just read.
    db::SplitInbox inbox = **stored;
    std::string old = inbox.Query.value_or("");
    std::string next = orAppendClause(old, *clause);
    if (next != std::string(TrimSpace(old))) {
      if (auto q = searchlang::ParseQuery(next); !q) return Around("invalid query after append: ", q.error());
      inbox.Query = next;
      if (Error err = db::UpdateSplitInbox(DB(), inbox)) return err;
    }
  }
  return fanOutClause(*group, *clause, tab_id, email.ID);
}

// Only the new clause is matched, not the tab's full rule, so mail that fits just the older terms
// stays where it is. The manual choice of the matched messages is not written.
Error MailboxActions::fanOutClause(int64_t group_id, const std::string& clause, const std::string& tab_id,
                                   const std::string& moved_id) {
  auto q = searchlang::ParseQuery(clause);
  if (!q) return Around("parse clause: ", q.error());
  auto rows = db::ListEmailDBsByGroup(DB(), group_id);
  if (!rows) return Around("list group emails: ", rows.error());
  int64_t moved = 0;
  for (const auto& e : *rows) {
    if (e.ID == moved_id) continue;
    if (!(*q)->Match(tabs::parseLabelsJSON(e.Labels), e)) continue;
    if (TabOf(e.SplitInboxID) != tab_id) {
      if (Error err = db::UpdateEmailSplitInbox(DB(), e.ID, tab_id)) {
        Warnf("move fan-out: update %s: %s", C(e.ID), C(err));
        // One failed update is logged and left out of the count, and the remaining messages are
        // still handled.
        continue;
      }
    }
    ++moved;
  }
  Logf("move: rule %s on %s moved %lld existing email(s)", Quote(clause).c_str(), C(tab_id), (long long)moved);
  return Error();
}

// The manual choice is set to null before the message is recategorized, so the new result is
// worked out without it. Rule text that an earlier move added is left alone. A failed
// recategorization is only logged, and the event still goes out.
Error MailboxActions::ClearManualMove(const std::string& email_id) {
  if (Error err = refuseForMessage(email_id)) return err;
  if (Error err = db::UpdateEmailManualSplitInbox(DB(), email_id, std::nullopt))
    return Around("clear manual move: ", err);
  recordSyncedByID(email_id, "email_split_override", "", true);
  if (auto r = recategorizeOneEmailResult(DB(), email_id); !r)
    Warnf("clear manual move: recategorize %s: %s", C(email_id), C(r.error()));
  tabs::settleEmailThread(&DB(), email_id);
  if (opts_.events) opts_.events->Emit("emails:new", Json{{"reason", "manual_move_cleared"}, {"emailId", email_id}});
  return Error();
}

}  // namespace kestiva::services::mailbox
