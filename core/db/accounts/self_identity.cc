/*
 * Answers which addresses belong to the user by merging account addresses, declared aliases and
 * learned aliases in one SQL union. Alias text passes through the normalisers before it is stored,
 * so lookups can be plain equality on lower-case strings. selfAddresses runs the union in order of
 * source rank and its callers keep the first row of an address, which is how the strongest source
 * wins. SetDetectedAliases replaces one learned source at a time, and LearnSentFromAliases feeds
 * it from recent sent mail.
 */
#include "core/db/accounts/self_identity.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/accounts/internal.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {
namespace {

constexpr auto kSentLookback = std::chrono::seconds(15552000);  // 180 days

const char* const kAutomatedLocalParts[] = {"noreply",       "no-reply",   "donotreply",    "do-not-reply",
                                            "mailer-daemon", "postmaster", "notifications", "calendar-notification"};

constexpr const char* kUnion =
    "SELECT u.account_id, u.address, u.source FROM ("
    " SELECT id AS account_id, LOWER(email) AS address, 'account' AS source FROM accounts"
    " UNION ALL"
    " SELECT al.account_id, CASE WHEN substr(al.address, 1, 1) = '@'"
    "  THEN substr(LOWER(a.email), 1, instr(LOWER(a.email), '@') - 1) || al.address ELSE al.address END,"
    "  CASE WHEN substr(al.address, 1, 1) = '@' THEN 'domain' ELSE 'manual' END"
    " FROM account_aliases al JOIN accounts a ON a.id = al.account_id"
    " UNION ALL"
    " SELECT account_id, address, source FROM account_detected_aliases) u";

// The rank decides which source an address reports, because readers keep the first row: one both
// declared and in the Gmail list stays 'manual'. 'sent' has no branch of its own and falls to 5.
constexpr const char* kUnionOrder =
    " ORDER BY CASE u.source WHEN 'account' THEN 0 WHEN 'manual' THEN 1 WHEN 'domain' THEN 2"
    " WHEN 'gmail' THEN 3 WHEN 'graph' THEN 4 ELSE 5 END, u.account_id, u.address";

std::string NowRFC3339(Database& db) { return FormatRFC3339(db.clock().Now()); }

bool HasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Matches a whole local part or one followed by a plus tag: "noreply" and "notifications+team"
// match, "noreply2" does not. The table is lower-case, so the input must be too.
bool IsAutomatedLocalPart(std::string_view local) {
  for (std::string_view a : kAutomatedLocalParts) {
    if (local == a) return true;
    if (local.size() > a.size() && local.substr(0, a.size()) == a && local[a.size()] == '+') return true;
  }
  return false;
}

// Lower-cased, trimmed addresses of every account; empty on a read error
// (the callers then exclude nothing rather than fail).
std::unordered_set<std::string> AccountAddresses(Database& db) {
  std::unordered_set<std::string> out;
  auto rows = db.Query("SELECT email FROM accounts");
  if (!rows) return out;
  while (rows->Next()) out.insert(ToLowerUnicode(TrimUnicodeSpace(rows->Text(0))));
  return out;
}

// Turns a failed read into an empty identity, for which IsSelf is false. primary stays empty,
// since the rows may span several accounts.
SelfIdentity IdentityFrom(Database& db, const std::string& condition, const Args& args) {
  SelfIdentity id;
  auto rows = selfAddresses(db, condition, args);
  if (!rows) return id;
  for (const SelfAddress& a : rows->addresses) id.add(a.Address, a.Source);
  return id;
}

}  // namespace

std::string NormalizeAlias(std::string_view s) {
  std::string_view t = TrimUnicodeSpace(s);
  // Takes the last "<" and the first ">" after it, so brackets in a display name do not hide the
  // address.
  if (size_t lt = t.rfind('<'); lt != std::string_view::npos) {
    if (size_t gt = t.find('>', lt); gt != std::string_view::npos) t = t.substr(lt + 1, gt - lt - 1);
  }
  std::string a = ToLowerUnicode(TrimUnicodeSpace(t));
  size_t at = a.find('@');
  // Demands exactly one "@" with text on both sides; SentFromAddresses relies on this when it cuts
  // at the "@" without a check.
  if (at == std::string::npos || at == 0 || a.find('@', at + 1) != std::string::npos || at + 1 >= a.size()) return "";
  if (HasAny(a, std::string_view(" \t\r\n,;", 6))) return "";
  if (a.find('.', at + 1) == std::string::npos) return "";
  return a;
}

std::string NormalizeAliasDomain(std::string_view s) {
  std::string d = ToLowerUnicode(TrimUnicodeSpace(s));
  if (!d.empty() && d[0] == '@') d.erase(0, 1);
  if (d.empty() || d.find('.') == std::string::npos || HasAny(d, std::string_view("@ \t\r\n,;/", 9))) return "";
  if (d.front() == '.' || d.back() == '.') return "";
  return d;
}

// Swaps the domain once and keeps the local part. The lookup is exact, so the address must already
// be lower-case to meet the keys of DomainAliasMap.
std::string CanonicalAddress(const std::string& address, const std::unordered_map<std::string, std::string>& domains) {
  size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0) return address;
  auto it = domains.find(address.substr(at + 1));
  if (it == domains.end()) return address;
  return address.substr(0, at + 1) + it->second;
}

std::string stripPlusTag(const std::string& address) {
  size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0) return address;
  size_t plus = address.find('+');
  if (plus == std::string::npos || plus == 0 || plus > at) return address;
  return address.substr(0, plus) + address.substr(at);
}

bool SelfIdentity::IsSelf(std::string_view address) const {
  if (set.empty()) return false;
  std::string a = NormalizeAlias(address);
  if (a.empty()) return false;
  if (set.count(a)) return true;
  std::string base = stripPlusTag(a);
  return base != a && set.count(base) > 0;
}

std::map<std::string, bool> SelfIdentity::Set() const {
  std::map<std::string, bool> out;
  for (const auto& [addr, source] : set) out[addr] = true;
  return out;
}

// set and order change together and hold the same addresses; order keeps the sequence of arrival,
// which the unordered map cannot.
void SelfIdentity::add(std::string_view address, const std::string& source) {
  std::string a = NormalizeAlias(address);
  if (a.empty() || set.count(a)) return;
  set.emplace(a, source);
  order.push_back(std::move(a));
}

Error AddAccountAlias(Database& db, int64_t account_id, const std::string& text) {
  std::string a = NormalizeAlias(text);
  if (a.empty()) return Errorf("not an email address: %s", Quote(text).c_str());
  // Looks at every account, not just account_id, so that another connected mailbox is not taken
  // for an alias of this one.
  Row r = db.QueryRow("SELECT COUNT(*) FROM accounts WHERE LOWER(email) = ?", {a});
  if (!r.ok()) return r.Err();
  if (r.Int64(0) > 0) return Errorf("%s is already a connected account, not an alias", a.c_str());
  return ExecError(db.Exec("INSERT OR IGNORE INTO account_aliases (account_id, address, created_at) VALUES (?, ?, ?)",
                           {account_id, a, NowRFC3339(db)}));
}

Error RemoveAccountAlias(Database& db, int64_t account_id, const std::string& text) {
  std::string a = NormalizeAlias(text);
  // Text that does not normalise cannot have been stored by AddAccountAlias, so there is nothing
  // to delete and the call succeeds.
  if (a.empty()) return {};
  return ExecError(db.Exec("DELETE FROM account_aliases WHERE account_id = ? AND address = ?", {account_id, a}));
}

// Shares the table with single addresses. The two kinds cannot collide, since NormalizeAlias
// refuses a leading "@".
Error AddAccountDomainAlias(Database& db, int64_t account_id, const std::string& text) {
  std::string d = NormalizeAliasDomain(text);
  if (d.empty()) return Errorf("not a domain: %s", Quote(text).c_str());
  Row r = db.QueryRow("SELECT LOWER(email) FROM accounts WHERE id = ?", {account_id});
  if (!r.ok()) return r.Err();
  std::string email = r.Text(0);
  size_t at = email.rfind('@');
  if (at != std::string::npos && email.substr(at + 1) == d) return Errorf("%s is already this account's domain", d.c_str());
  return ExecError(db.Exec("INSERT OR IGNORE INTO account_aliases (account_id, address, created_at) VALUES (?, ?, ?)",
                           {account_id, "@" + d, NowRFC3339(db)}));
}

Error RemoveAccountDomainAlias(Database& db, int64_t account_id, const std::string& text) {
  std::string d = NormalizeAliasDomain(text);
  if (d.empty()) return {};
  return ExecError(db.Exec("DELETE FROM account_aliases WHERE account_id = ? AND address = ?", {account_id, "@" + d}));
}

Result<AliasEntries> AccountAliasEntries(Database& db, int64_t account_id) {
  auto rows = db.Query("SELECT address FROM account_aliases WHERE account_id = ? ORDER BY created_at, address",
                       {account_id});
  if (!rows) return Fail(rows.error());
  AliasEntries out;
  while (rows->Next()) {
    std::string a = rows->Text(0);
    if (a.empty()) continue;
    if (a[0] == '@') {
      if (a.size() > 1) out.Domains.push_back(a.substr(1));
    } else {
      out.Addresses.push_back(std::move(a));
    }
  }
  // The loop can end on a failure as well as on the last row, so this check keeps a partial list
  // from passing as complete.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// condition is pasted into the SQL as text and may use the names u and acc; values belong in args
// behind "?" marks. The two result vectors run in parallel, account_ids[i] owning addresses[i], so
// a skipped row must skip both.
Result<SelfAddressRows> selfAddresses(Database& db, const std::string& condition, const Args& args) {
  std::string sql = std::string(kUnion) + " JOIN accounts acc ON acc.id = u.account_id";
  if (!condition.empty()) sql += " WHERE " + condition;
  sql += kUnionOrder;
  auto rows = db.Query(sql, args);
  if (!rows) return Fail(rows.error());
  SelfAddressRows out;
  while (rows->Next()) {
    std::string addr = rows->Text(1);
    if (addr.empty()) continue;
    out.addresses.push_back({std::move(addr), rows->Text(2)});
    out.account_ids.push_back(rows->Int64(0));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Leaves out the own address by text as well as by source, because a learned row can repeat it. If
// the second query fails, only the source test remains.
Result<std::vector<std::string>> AccountAliases(Database& db, int64_t account_id) {
  auto rows = selfAddresses(db, "u.account_id = ?", {account_id});
  if (!rows) return Fail(rows.error());
  Row own = db.QueryRow("SELECT email FROM accounts WHERE id = ?", {account_id});
  std::string own_addr = own.ok() ? ToLowerUnicode(TrimUnicodeSpace(own.Text(0))) : "";
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const SelfAddress& a : rows->addresses) {
    if (a.Source == "account" || a.Address == own_addr) continue;
    if (seen.insert(a.Address).second) out.push_back(a.Address);
  }
  return out;
}

Result<std::vector<SelfAddress>> AccountSelfAddresses(Database& db, int64_t account_id) {
  auto rows = selfAddresses(db, "u.account_id = ?", {account_id});
  if (!rows) return Fail(rows.error());
  std::vector<SelfAddress> out;
  std::unordered_set<std::string> seen;
  for (SelfAddress& a : rows->addresses) {
    if (seen.insert(a.Address).second) out.push_back(std::move(a));
  }
  return out;
}

// Reads the union without the join or the rank, so DISTINCT removes the repeats and the order is
// not fixed.
Result<std::vector<std::string>> AllOwnAddresses(Database& db) {
  auto rows = db.Query(std::string("SELECT DISTINCT address FROM (") + kUnion + ") WHERE address != ''");
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(rows->Text(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::unordered_map<std::string, std::string>> DomainAliasMap(Database& db, int64_t group_id) {
  auto rows = db.Query(
      "SELECT substr(al.address, 2), substr(LOWER(a.email), instr(LOWER(a.email), '@') + 1) FROM account_aliases al "
      "JOIN accounts a ON a.id = al.account_id WHERE a.group_id = ? AND substr(al.address, 1, 1) = '@' "
      "AND instr(a.email, '@') > 0",
      {group_id});
  if (!rows) return Fail(rows.error());
  std::unordered_map<std::string, std::string> out;
  while (rows->Next()) {
    std::string alias = rows->Text(0), own = rows->Text(1);
    if (!alias.empty() && !own.empty()) out[alias] = own;
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

SelfIdentity AccountSelfIdentity(Database& db, int64_t account_id) {
  SelfIdentity id;
  Row own = db.QueryRow("SELECT LOWER(email) FROM accounts WHERE id = ?", {account_id});
  if (own.ok()) id.primary = NormalizeAlias(own.Text(0));
  auto rows = selfAddresses(db, "u.account_id = ?", {account_id});
  if (!rows) {
    // When the union cannot be read, the identity falls back to the main address alone.
    if (!id.primary.empty()) id.add(id.primary, "account");
    return id;
  }
  for (const SelfAddress& a : rows->addresses) id.add(a.Address, a.Source);
  return id;
}

SelfIdentity GroupSelfIdentity(Database& db, int64_t group_id) { return IdentityFrom(db, "acc.group_id = ?", {group_id}); }

SelfIdentity AllSelfIdentity(Database& db) { return IdentityFrom(db, "", {}); }

// An empty candidate list clears the source, and rows of other sources are not deleted. The filter
// runs before the transaction to keep that short.
Result<std::vector<std::string>> SetDetectedAliases(Database& db, int64_t account_id, const std::string& source,
                                                    const std::vector<std::string>& candidates) {
  std::unordered_set<std::string> excluded = AccountAddresses(db);
  std::set<std::string> kept;  // sorted by bytes, without repeats
  for (const std::string& c : candidates) {
    std::string a = NormalizeAlias(c);
    if (a.empty() || excluded.count(a) || excluded.count(stripPlusTag(a))) continue;
    kept.insert(std::move(a));
  }
  std::vector<std::string> out(kept.begin(), kept.end());
  const std::string now = NowRFC3339(db);
  // Delete and inserts share one transaction, so that the old list is not lost without the new one
  // taking its place.
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    if (Error e = ExecError(tx.Exec("DELETE FROM account_detected_aliases WHERE account_id = ? AND source = ?",
                                    {account_id, source}))) {
      return e;
    }
    for (const std::string& a : out) {
      if (Error e = ExecError(tx.Exec("INSERT OR IGNORE INTO account_detected_aliases (account_id, address, source, "
                                      "updated_at) VALUES (?, ?, ?, ?)",
                                      {account_id, a, source, now}))) {
        return e;
      }
    }
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<std::vector<SelfAddress>> DetectedAliases(Database& db, int64_t account_id) {
  auto rows = db.Query("SELECT address, source FROM account_detected_aliases WHERE account_id = ? ORDER BY source, address",
                       {account_id});
  if (!rows) return Fail(rows.error());
  std::vector<SelfAddress> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<std::string>> SentFromAddresses(Database& db, int64_t account_id, TimePoint cutoff) {
  // COALESCE counts a NULL is_deleted as not deleted. DISTINCT works before NormalizeAlias, so a
  // bare and a display-name form of one address can both come back; SetDetectedAliases folds them.
  auto rows = db.Query(
      "SELECT DISTINCT LOWER(TRIM(e.sender_email)) FROM emails e JOIN folders f ON f.id = e.folder_id "
      "WHERE e.account_id = ? AND f.folder_type = 'sent' AND COALESCE(e.is_deleted, 0) = 0 AND e.timestamp >= ?",
      {account_id, FormatRFC3339(cutoff)});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string a = NormalizeAlias(rows->Text(0));
    if (a.empty() || IsAutomatedLocalPart(std::string_view(a).substr(0, a.rfind('@')))) continue;
    out.push_back(std::move(a));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Each call rebuilds the 'sent' source from the window alone, so an address unused for 180 days
// falls out again. The account's own address is removed by SetDetectedAliases, not by the query.
Result<std::vector<std::string>> LearnSentFromAliases(Database& db, int64_t account_id) {
  auto sent = SentFromAddresses(db, account_id, db.clock().Now() - kSentLookback);
  if (!sent) return Fail(sent.error());
  return SetDetectedAliases(db, account_id, "sent", *sent);
}

}  // namespace kestiva::db
