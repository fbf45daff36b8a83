/*
 * Picks the mails that may wake a user's phone and hands them to the users' important-mail hook.
 * Ids come from three places: a scan of unread mail for security codes, the glance snapshot, and
 * the catch of a watch. Each id goes through candidateFor, which reads the mail's current row and
 * applies the rules on state, age, own address and muted sender. One report shares a single time
 * and identity cache across its candidates. The two report methods return early when the hook is
 * not wired, log exceptions instead of passing them on, and deliver through reportImportant on
 * separate tasks.
 */
#include "server/internal/cloudsync/lumbet/lumbet_important.h"

#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/bundles/bundle_rules.h"
#include "core/db/records/records.h"
#include "core/db/senders/sender_rules.h"
#include "core/services/tabs/resolve/security.h"
#include "server/internal/cloudsync/lumbet/lumbet_schedule.h"

namespace kestiva::server::cloudsync {

// Returns nullopt when the row cannot be read, and reads NULL text columns as empty. Read and
// deleted mail is returned too, for the caller to judge. The indexes below follow the order of the
// SELECT list, so the two must change together.
std::optional<importantRow> lookupImportantRow(db::Database& db, const std::string& email_id) {
  db::Row r = db.QueryRow(
      "SELECT thread_id, split_inbox_id, list_unsubscribe, precedence, sender_email, sender_name, subject, "
      "message_id, timestamp, account_id, is_read, is_deleted FROM emails WHERE id = ?",
      {email_id});
  if (!r.ok()) return std::nullopt;
  auto text = [&](int i) { return r.IsNull(i) ? std::string() : r.Text(i); };
  importantRow row;
  row.threadID = text(0);
  row.splitInbox = text(1);
  row.listUnsub = text(2);
  row.precedence = text(3);
  row.senderEmail = text(4);
  row.senderName = text(5);
  row.subject = text(6);
  row.messageID = text(7);
  row.timestamp = text(8);
  row.accountID = r.Int64(9);
  row.isRead = r.Bool(10);
  row.isDeleted = r.Bool(11);
  return row;
}

// One mark is enough, and the rule lookup in the database comes last. Header values are compared
// trimmed and in lower case, so " Bulk " counts, while "first-class" does not. A failed rule
// lookup counts as no rule.
bool isBulk(db::Database& db, const importantRow& row) {
  if (!TrimSpace(row.listUnsub).empty()) return true;
  const std::string p = ToLowerASCII(TrimSpace(row.precedence));
  if (p == "bulk" || p == "junk" || p == "list") return true;
  if (row.splitInbox == "feed") return true;
  auto mode = db::BundleRuleMode(db, row.accountID, row.senderEmail);
  return mode && !mode->empty();
}

// The kind sets the age limit and is copied into the result; the other checks are the same for all
// kinds. State is read from the database, so a mail read or deleted since its id was collected
// drops out here.
std::optional<LumbetImportantMail> ImportantChoice::candidateFor(db::Database& db, const std::string& kind,
                                                                 const std::string& email_id, TimePoint now,
                                                                 IdentityCache& ids) {
  if (TrimSpace(email_id).empty()) return std::nullopt;
  auto row = lookupImportantRow(db, email_id);
  if (!row || row->isDeleted || row->isRead) return std::nullopt;
  // A mail exactly at the limit still passes: for "security" 29 minutes is in and 31 is out, for
  // other kinds the limit is 24 hours. A timestamp in the future has a negative age and passes
  // too.
  const Duration limit = kind == "security" ? kSecurityMaxAge : kImportantMaxAge;
  // A time that does not read passes: the mail is new as far as we know.
  if (auto at = ParseRFC3339(row->timestamp); at && now - *at > limit) return std::nullopt;
  // The first mail of an account loads its identity; later ones in the same report reuse it.
  auto it = ids.find(row->accountID);
  if (it == ids.end()) it = ids.emplace(row->accountID, db::AccountSelfIdentity(db, row->accountID)).first;
  if (it->second.IsSelf(row->senderEmail)) return std::nullopt;
  // Only a lookup that succeeds and says muted drops the mail; a failed lookup lets it through.
  if (auto muted = db::IsSenderMuted(db, row->accountID, row->senderEmail); muted && *muted) return std::nullopt;
  LumbetImportantMail m;
  m.Kind = kind;
  m.EmailID = email_id;
  m.ThreadID = row->threadID;
  m.Account = it->second.Primary();
  m.MessageID = row->messageID;
  m.Sender = TrimSpace(row->senderName).empty() ? row->senderEmail : std::string(TrimSpace(row->senderName));
  m.Subject = row->subject;
  // Bulk mail is not dropped, only marked, which leaves the decision to the receiver of the hook.
  m.Bulk = isBulk(db, *row);
  return m;
}

// The limit applies to the unread mails scanned, not to the codes found: a code behind fifty newer
// unread mails in tabs is not seen. Mail without a tab is not scanned.
std::vector<LumbetImportantMail> ImportantChoice::securityCandidates(db::Database& db, TimePoint now,
                                                                     IdentityCache& ids) {
  std::vector<LumbetImportantMail> out;
  auto rows = db.Query(
      "SELECT id, subject, sender_email, list_unsubscribe, precedence FROM emails WHERE is_read = 0 AND "
      "is_deleted = 0 AND split_inbox_id IS NOT NULL AND split_inbox_id <> '' ORDER BY timestamp DESC LIMIT ?",
      {int64_t{kSecurityScan}});
  if (!rows) return out;
  std::vector<std::string> kept;
  while (rows->Next()) {
    db::EmailDB e;
    e.ID = rows->Text(0);
    e.Subject = rows->IsNull(1) ? "" : rows->Text(1);
    e.SenderEmail = rows->IsNull(2) ? "" : rows->Text(2);
    if (!rows->IsNull(3)) e.ListUnsubscribe = rows->Text(3);
    if (!rows->IsNull(4)) e.Precedence = rows->Text(4);
    if (services::tabs::IsSecurityCodeMail(e)) kept.push_back(e.ID);
  }
  // Ids are collected before any is judged, so a scan that breaks off midway gives an empty list,
  // not part of one.
  if (rows->Err()) return out;
  for (const auto& id : kept) {
    if (auto m = candidateFor(db, "security", id, now, ids)) out.push_back(std::move(*m));
  }
  return out;
}

std::vector<LumbetImportantMail> ImportantChoice::glanceCandidates(db::Database& db, TimePoint now,
                                                                   const wire::LumbetSnapshot& snap,
                                                                   IdentityCache& ids) {
  std::vector<LumbetImportantMail> out;
  std::set<std::string> tried;
  auto consider = [&](const std::string& kind, const std::string& id) {
    // An id counts as tried even if candidateFor turns it down, and its first kind stays. Groups
    // are walked in order, so a mail that is a pick in the first group and VIP in the second is
    // reported as "pick".
    if (id.empty() || !tried.insert(id).second) return;
    if (auto m = candidateFor(db, kind, id, now, ids)) out.push_back(std::move(*m));
  };
  for (const auto& g : snap.Groups) {
    for (const auto& tab : g.Tabs) {
      if (tab.ID != "vip") continue;
      for (const auto& it : tab.Items) {
        // An item skipped here is not marked as tried, so the same mail can still come in as a
        // "pick" from Priorities or NeedsYou.
        if (!it.Read && !it.Mine) consider("vip", it.ID);
      }
    }
    for (const auto& p : g.Priorities) consider("pick", p.EmailID);
    for (const auto& n : g.NeedsYou) consider("pick", n.EmailID);
  }
  return out;
}

void ImportantChoice::reportGlanceImportant(const LumbetUser& user, const wire::LumbetSnapshot& snap) {
  if (!lumbet_.users()->ImportantMailWired() || !user.DB) return;
  try {
    const TimePoint now = lumbet_.clock().Now();
    IdentityCache ids;
    auto security = securityCandidates(*user.DB, now, ids);
    auto glance = glanceCandidates(*user.DB, now, snap, ids);
    std::set<std::string> codes;
    for (const auto& m : security) codes.insert(m.EmailID);
    // A code that is also VIP or a pick stays only in the security list. A code older than 30
    // minutes is not in that list, so it can still be reported by the glance under the 24-hour
    // limit.
    std::erase_if(glance, [&](const LumbetImportantMail& m) { return codes.count(m.EmailID) > 0; });
    reportImportant(user.ID, "glance", std::move(glance));
    reportImportant(user.ID, "security", std::move(security));
  } catch (const std::exception& e) {
    Logf("lumbet: important mail for %s: %s", user.ID.c_str(), e.what());
  }
}

// Blank and repeated ids are dropped before the lookup. Codes are not taken out here, so a code
// caught by a watch is reported as "watch" as well.
void ImportantChoice::reportWatchImportant(const LumbetUser& user, int64_t group_id,
                                           const std::vector<std::string>& email_ids) {
  if (!lumbet_.users()->ImportantMailWired() || !user.DB) return;
  try {
    const TimePoint now = lumbet_.clock().Now();
    IdentityCache ids;
    std::set<std::string> seen;
    std::vector<LumbetImportantMail> out;
    for (const auto& id : email_ids) {
      if (id.empty() || !seen.insert(id).second) continue;
      if (auto m = candidateFor(*user.DB, "watch", id, now, ids)) out.push_back(std::move(*m));
    }
    reportImportant(user.ID, "watch:" + std::to_string(group_id), std::move(out));
  } catch (const std::exception& e) {
    Logf("lumbet: watch mail for %s: %s", user.ID.c_str(), e.what());
  }
}

void ImportantChoice::reportImportant(const std::string& user_id, const std::string& source,
                                      std::vector<LumbetImportantMail> mails) {
  if (user_id.empty() || !lumbet_.users()->ImportantMailWired()) return;
  LumbetUsers* users = lumbet_.users();
  // The task owns copies of the id, the source and the mails and does not touch this object. The
  // users pointer is only borrowed, so what it points to must outlive the task.
  tasks_.Go("important mail", [users, user_id, source, mails = std::move(mails)] {
    users->OnImportantMail(user_id, source, mails);
  });
}

}  // namespace kestiva::server::cloudsync
