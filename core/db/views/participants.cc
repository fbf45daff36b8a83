#include "core/db/views/participants.h"

#include <set>

#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/views/internal.h"
#include "core/db/views/lists.h"

namespace kestiva::db {
namespace {

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

struct RawEntry {
  std::string display;
  std::string email;
  bool isSelf = false;
};

std::string ParticipantDisplay(const std::string& sender_name, const std::string& sender_email,
                               const std::string& profile_name, const std::string& override_name) {
  std::string over(TrimSpace(override_name));
  if (!over.empty()) return over;
  std::string name(TrimSpace(sender_name));
  if (!name.empty() && !EqualFoldASCII(name, TrimSpace(sender_email))) return name;
  if (!profile_name.empty()) return profile_name;
  size_t at = sender_email.find('@');
  if (at == std::string::npos || at == 0) return sender_email;
  return sender_email.substr(0, at);
}

}  // namespace

std::string qualifyEmailClauses(const std::vector<std::string>& clauses) {
  std::string joined;
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (i) joined += " AND ";
    joined += clauses[i];
  }
  static const char* const kBare[] = {"thread_id ", "is_deleted ", "account_id "};
  std::string out;
  out.reserve(joined.size() + 16);
  for (size_t i = 0; i < joined.size();) {
    bool done = false;
    if (i == 0 || !IsIdentChar(joined[i - 1])) {
      for (const char* col : kBare) {
        std::string_view c(col);
        if (joined.compare(i, c.size(), c) == 0) {
          out += "e.";
          out += c;
          i += c.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += joined[i++];
  }
  return out;
}

Result<ThreadParticipantsResult> threadParticipants(Database& db, const std::vector<std::string>& thread_ids,
                                                    const std::vector<int64_t>& account_ids) {
  ThreadParticipantsResult res;
  if (thread_ids.empty()) return res;
  // The unary plus keeps the lookup on the threads: an index led by
  // is_deleted would read every live message.
  std::vector<std::string> conds = {"thread_id IN (SELECT value FROM json_each(?))", "+is_deleted = 0"};
  Args args{JSONList(thread_ids)};
  SqlCond acct = accountFilterClause(account_ids, "account_id");
  if (!acct.sql.empty()) {
    conds.push_back(acct.sql);
    args.insert(args.end(), acct.args.begin(), acct.args.end());
  }
  auto rows = db.Query(
      std::string("SELECT e.thread_id, e.sender_name, e.sender_email, COALESCE(sp.name, ''), "
                  "COALESCE(CASE WHEN json_valid(sp.user_overrides) THEN json_extract(sp.user_overrides, '$.name') "
                  "END, ''), COALESCE(own.display_name, ''), own.address IS NOT NULL "
                  "FROM emails e JOIN accounts acc ON acc.id = e.account_id "
                  "LEFT JOIN sender_profiles sp ON sp.email = lower(e.sender_email) AND sp.group_id = acc.group_id "
                  "LEFT JOIN ") +
          kOwnAddressSet + " own ON own.address = lower(e.sender_email) WHERE " + qualifyEmailClauses(conds) +
          " ORDER BY e.timestamp DESC, e.uid DESC",
      args);
  if (!rows) return Fail(rows.error());

  struct ThreadEntries {
    std::vector<RawEntry> entries;
    bool have_self = false;
    std::set<std::string> seen;
  };
  std::map<std::string, ThreadEntries> by_thread;
  while (rows->Next()) {
    std::string tid = rows->Text(0);
    std::string sender_name = rows->Text(1);
    std::string sender_email = rows->Text(2);
    std::string own_name(TrimSpace(rows->Text(5)));
    RawEntry entry;
    entry.email = sender_email;
    // Mail from one of the user's own addresses is theirs whether or not
    // the account has a display name: without one, the user's reply would
    // name the user as the person the conversation is with.
    if (rows->Int64(6) != 0) {
      entry.isSelf = true;
      entry.display = !own_name.empty() ? own_name : ParticipantDisplay(sender_name, sender_email, "", "");
    } else {
      entry.display = ParticipantDisplay(sender_name, sender_email, rows->Text(3), rows->Text(4));
    }
    if (entry.display.empty()) continue;
    ThreadEntries& t = by_thread[tid];
    if (entry.isSelf) {
      if (t.have_self) continue;
      t.have_self = true;
    } else if (!t.seen.insert(entry.display).second) {
      continue;
    }
    t.entries.push_back(std::move(entry));
  }
  if (Error err = rows->Err()) return Fail(err);

  for (auto& [tid, t] : by_thread) {
    std::vector<std::string> names;
    for (const RawEntry& e : t.entries) {
      if (e.isSelf) continue;
      if (names.empty()) res.partners[tid] = ThreadPartner{e.display, e.email};
      names.push_back(e.display);
    }
    if (names.empty()) names.push_back("Me");
    res.participants[tid] = std::move(names);
  }
  return res;
}

void applyThreadParticipants(Database& db, std::vector<Email>& rows, const std::vector<std::string>& thread_ids,
                             const std::vector<int64_t>& account_ids) {
  if (thread_ids.empty()) return;
  auto res = threadParticipants(db, thread_ids, account_ids);
  if (!res) return;
  for (Email& e : rows) {
    if (e.IsBundle) continue;
    auto it = res->participants.find(e.ThreadID);
    if (it == res->participants.end()) continue;
    e.ThreadParticipants = it->second;
    auto p = res->partners.find(e.ThreadID);
    if (p != res->partners.end() && !p->second.Email.empty()) {
      e.Sender.Name = p->second.Name;
      e.Sender.Email = p->second.Email;
    }
  }
}

Result<std::vector<Email>> GetThreadMessages(Database& db, const std::string& thread_id,
                                             const std::vector<int64_t>& account_ids) {
  std::vector<Email> out;
  if (thread_id.empty()) return out;
  SqlCond acct_e = accountFilterClause(account_ids, "e.account_id");
  SqlCond acct = accountFilterClause(account_ids, "emails.account_id");
  // The unary plus keeps both lookups on the thread: an index led by
  // is_deleted would read every live message.
  auto conds = [&](const std::string& t, const SqlCond& a) {
    std::string s = t + ".thread_id = ? AND +" + t + ".is_deleted = 0 AND " + t +
                    ".folder_id NOT IN (SELECT id FROM folders WHERE folder_type = 'drafts')";
    if (!a.sql.empty()) s += " AND " + a.sql;
    return s;
  };
  std::string sql =
      "SELECT " + listRowColumns() + " FROM emails" + kStateJoins + " WHERE " + conds("emails", acct) +
      " AND emails.id IN (SELECT id FROM (SELECT e.id AS id, ROW_NUMBER() OVER (PARTITION BY "
      "CASE WHEN e.message_id IS NOT NULL AND e.message_id <> '' THEN e.message_id ELSE e.id END ORDER BY "
      "CASE WHEN f.folder_type IN ('trash', 'spam', 'blocked') THEN 1 ELSE 0 END, "
      "CASE WHEN e.uid > 0 THEN 0 ELSE 1 END, "
      "CASE WHEN f.folder_type IN ('important', 'starred', 'all_mail') THEN 1 ELSE 0 END, "
      "CASE WHEN e.split_inbox_id IS NULL OR e.split_inbox_id = '' THEN 1 ELSE 0 END, e.id) AS rn "
      "FROM emails e LEFT JOIN folders f ON f.id = e.folder_id WHERE " +
      conds("e", acct_e) + ") WHERE rn = 1) ORDER BY julianday(emails.timestamp), emails.uid";
  Args args = {thread_id};
  args.insert(args.end(), acct.args.begin(), acct.args.end());
  args.emplace_back(thread_id);
  args.insert(args.end(), acct.args.begin(), acct.args.end());
  auto rows = db.pointQuery(sql, args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    auto e = scanEmailDB(*rows);
    if (!e) return Fail(e.error());
    out.push_back(ToEmail(*e));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

}  // namespace kestiva::db
