/*
 * Suggests contacts while the user types an address, from the mail stored for an account group.
 * The group's rows are folded into one entry per address, sorted once by weight and kept in memory
 * per group; a search then only scans that sorted list, so its results come out ranked without
 * another sort. An index that has grown too old is still served while a detached task builds its
 * replacement, and one mutex guards the state that callers and tasks share.
 */
#include "core/services/email/contacts.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/accounts/self_identity.h"
#include "core/mailheader/address.h"
#include "core/services/detached/detached.h"
#include "core/services/email/email_service.h"

namespace kestiva::services::email {

namespace {

// The one form in which addresses are compared here; both sides of a lookup must pass through it.
std::string Norm(std::string_view addr) { return ToLowerUnicode(TrimSpace(addr)); }

// Role and robot mailboxes, compared with the whole local part or its first
// segment.
constexpr std::array<std::string_view, 45> kMachineLocalParts = {
    "noreply",      "no-reply",      "no_reply",       "donotreply", "do-not-reply", "do_not_reply",
    "notification", "notifications", "notify",         "alert",      "alerts",       "mailer-daemon",
    "bounce",       "bounces",       "automated",      "auto",       "robot",        "bot",
    "jira",         "github",        "builds",         "ci",         "monitoring",   "system",
    "daemon",       "postmaster",    "updates",        "digest",     "newsletter",   "news",
    "marketing",    "info",          "communications", "billing",    "receipts",     "receipt",
    "invoice",      "invoices",      "statements",     "statement",  "payments",     "orders",
    "notices",      "reports",       "mailer"};

bool IsMachineLocalPart(std::string_view s) {
  return std::find(kMachineLocalParts.begin(), kMachineLocalParts.end(), s) != kMachineLocalParts.end();
}

// Whether q starts a word of the lower-cased name: at its start or right
// after a space, "-", "." or "_".
bool StartsAWord(std::string_view lname, std::string_view q) {
  // Adding the sizes instead of subtracting them keeps the unsigned arithmetic from wrapping when
  // the query is longer than the name.
  for (size_t pos = 0; pos + q.size() <= lname.size(); ++pos) {
    bool word_start =
        pos == 0 || lname[pos - 1] == ' ' || lname[pos - 1] == '-' || lname[pos - 1] == '.' || lname[pos - 1] == '_';
    if (word_start && lname.compare(pos, q.size(), q) == 0) return true;
  }
  return false;
}

}  // namespace

bool isMachineAddress(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string local = ToLowerASCII(address.substr(0, at));
  // Searched anywhere in the local part, since cutting at the first separator would turn
  // "no-reply-eu" into just "no".
  if (local.find("noreply") != std::string::npos || local.find("no-reply") != std::string::npos) return true;
  if (IsMachineLocalPart(local)) return true;
  size_t sep = local.find_first_of(".-_+");
  return sep != std::string::npos && sep > 0 && IsMachineLocalPart(std::string_view(local).substr(0, sep));
}

// Writing to someone counts most. With seen 3, sentTo 2 and received 4 the weight is 3 + 20 + 8 =
// 31. For a machine address the division drops the remainder, so 31 becomes 0 and 250 becomes 2:
// such contacts sink but stay findable.
int64_t contactWeight(const contactEntry& e) {
  int64_t w = e.seen + 10 * e.sentTo + 2 * e.received;
  if (isMachineAddress(e.email)) w /= 100;
  return w;
}

// Heavier first, then the later timestamp, then the address. Index entries have distinct
// addresses, so the last step leaves no ties and the order is the same on every build.
bool contactLess(const contactEntry& a, const contactEntry& b) {
  int64_t wa = contactWeight(a), wb = contactWeight(b);
  if (wa != wb) return wa > wb;
  if (a.last != b.last) return a.last > b.last;
  return a.email < b.email;
}

std::vector<std::pair<std::string, std::string>> parseStoredAddrs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view t = TrimSpace(text);
  if (t.empty() || t == "[]" || t == "null") return out;
  auto parsed = ParseJSON(t);
  if (!parsed || !parsed->is_array()) return out;
  // A first pass over the whole list, so that one wrong element rejects it before anything is
  // collected; it also makes the string access in the second pass valid.
  for (const Json& el : *parsed) {
    if (!el.is_string()) return {};  // not a list of strings: nothing
  }
  for (const Json& el : *parsed) {
    std::string_view s = TrimSpace(el.get_ref<const std::string&>());
    if (s.empty()) continue;
    // Text that does not parse as a mailbox is still kept as a bare address if it has an "@" and
    // no space or angle bracket; other text is skipped.
    if (auto mb = mailheader::ParseMailbox(s)) {
      out.emplace_back(mb->name, mb->address);
    } else if (s.find('@') != std::string_view::npos && s.find_first_of(" <>") == std::string_view::npos) {
      out.emplace_back("", std::string(s));
    }
  }
  return out;
}

std::string cleanContactName(std::string_view name, std::string_view address) {
  std::string_view n = TrimUnicodeSpace(name);
  while (!n.empty() && (n.front() == '"' || n.front() == '\'')) n.remove_prefix(1);
  while (!n.empty() && (n.back() == '"' || n.back() == '\'')) n.remove_suffix(1);
  // A name that merely repeats the address, in any case, counts as no name, which leaves room for
  // a better one from a later row or a stored profile.
  if (n.empty() || ToLowerUnicode(n) == ToLowerUnicode(address)) return "";
  return std::string(n);
}

Result<contactIndex> buildContactIndex(db::Database& db, int64_t group_id, TimePoint now) {
  auto rows = db::GroupContactMailRows(db, group_id);
  if (!rows) return Fail(rows.error());
  // The user's own addresses serve twice: they are kept out of the suggestions, and they tell sent
  // mail from received mail. If they cannot be read, the build goes on with an empty set.
  std::unordered_set<std::string> own;
  if (auto addrs = db::AllOwnAddresses(db)) {
    for (const std::string& a : *addrs) own.insert(Norm(a));
  }
  std::unordered_map<std::string, size_t> by_email;
  std::vector<contactEntry> entries;
  // Finds or creates the entry for an address; null for an own or unusable one. The map holds
  // positions because the vector may move its entries as it grows, so the returned pointer is good
  // only until the next call. The first usable name is kept.
  auto touch = [&](std::string_view address, std::string_view name) -> contactEntry* {
    std::string a = Norm(address);
    if (a.empty() || a.find('@') == std::string::npos || own.count(a)) return nullptr;
    auto [it, fresh] = by_email.try_emplace(a, entries.size());
    if (fresh) {
      entries.emplace_back();
      entries.back().email = a;
    }
    contactEntry& e = entries[it->second];
    if (e.name.empty()) e.name = cleanContactName(name, a);
    return &e;
  };
  // Timestamps are compared as text, so the latest one is found only as far as they share a format
  // that sorts by time.
  auto raise = [](contactEntry& e, const std::string& ts) {
    if (ts > e.last) e.last = ts;
  };
  for (const db::ContactMailRow& r : *rows) {
    bool from_user = own.count(Norm(r.SenderEmail)) > 0;
    if (contactEntry* e = touch(r.SenderEmail, r.SenderName)) {
      ++e->received;
      raise(*e, r.Timestamp);
    }
    for (const std::string* list : {&r.ToAddrs, &r.CcAddrs}) {
      for (const auto& [name, addr] : parseStoredAddrs(*list)) {
        if (contactEntry* e = touch(addr, name)) {
          // A recipient of the user's own mail gains 10 in weight through sentTo; a fellow
          // recipient of someone else's mail gains 1 through seen.
          ++(from_user ? e->sentTo : e->seen);
          raise(*e, r.Timestamp);
        }
      }
    }
  }
  // Done after all rows, since a name may be filled in by a later one.
  for (contactEntry& e : entries) e.lname = ToLowerUnicode(e.name);
  std::sort(entries.begin(), entries.end(), contactLess);
  contactIndex out;
  out.entries = std::move(entries);
  out.built = now;
  return out;
}

std::vector<db::ContactSuggestion> matchContacts(const std::vector<contactEntry>& entries, std::string_view text,
                                                 size_t limit) {
  std::string q = ToLowerUnicode(TrimSpace(text));
  std::vector<db::ContactSuggestion> prefix, contained;
  if (q.empty()) return prefix;
  for (const contactEntry& e : entries) {
    if (prefix.size() >= limit) break;
    if (e.email.starts_with(q) || StartsAWord(e.lname, q)) {
      prefix.push_back({e.email, e.name});
    } else if (contained.size() < limit &&
               (e.email.find(q) != std::string::npos || e.lname.find(q) != std::string::npos)) {
      contained.push_back({e.email, e.name});
    }
  }
  for (auto& c : contained) {
    if (prefix.size() >= limit) break;
    prefix.push_back(std::move(c));
  }
  return prefix;
}

Result<std::shared_ptr<const std::vector<contactEntry>>> contactIndexCache::contactsFor(
    const std::shared_ptr<db::Database>& db, int64_t group_id, Clock& clock) {
  // The task holds its own reference to the shared state, so that state outlives this cache object
  // if the task is still running.
  std::shared_ptr<Shared> sh = shared_;
  std::shared_ptr<const std::vector<contactEntry>> have;
  {
    std::lock_guard lk(sh->mu);
    if (auto it = sh->byGroup.find(group_id); it != sh->byGroup.end()) {
      have = it->second.entries;
      // The building mark lets only one background rebuild run per group; further calls meanwhile
      // get the old list.
      if (clock.Since(it->second.built) > kMaxAge && !sh->building.count(group_id)) {
        sh->building.insert(group_id);
        ++sh->rebuilds;
        // Read here so that the task carries a plain time and not the caller's clock reference.
        TimePoint now = clock.Now();
        GoDetached("global", "contact index rebuild", [sh, db, group_id, now](const Context&) {
          auto built = buildContactIndex(*db, group_id, now);
          // Locked only after the build, so searches are not held up by the database work. A
          // failed build keeps the old entries, and clearing the mark lets the next call try
          // again.
          std::lock_guard lk(sh->mu);
          if (built) {
            sh->byGroup[group_id] = {std::make_shared<const std::vector<contactEntry>>(std::move(built->entries)),
                                     built->built};
          }
          sh->building.erase(group_id);
          sh->idle.notify_all();
        });
      }
    }
  }
  if (have) return have;
  // Nothing cached yet: the caller builds the index itself, outside the lock, and gets the error
  // if that fails. This build is not counted in the rebuilds.
  auto built = buildContactIndex(*db, group_id, clock.Now());
  if (!built) return Fail(built.error());
  auto entries = std::make_shared<const std::vector<contactEntry>>(std::move(built->entries));
  std::lock_guard lk(sh->mu);
  sh->byGroup[group_id] = {entries, built->built};
  return entries;
}

bool contactIndexCache::Building(int64_t group_id) {
  std::lock_guard lk(shared_->mu);
  return shared_->building.count(group_id) > 0;
}

int64_t contactIndexCache::Rebuilds() {
  std::lock_guard lk(shared_->mu);
  return shared_->rebuilds;
}

// Waits until no background rebuild is marked for any group; a first build running in a caller is
// not covered.
void contactIndexCache::WaitIdle() {
  std::unique_lock lk(shared_->mu);
  shared_->idle.wait(lk, [&] { return shared_->building.empty(); });
}

// A group id of zero or less gives an empty list, not an error. A failed profile lookup is
// ignored, and the suggestions are returned without the extra names.
Result<std::vector<db::ContactSuggestion>> EmailService::SearchContacts(int64_t group_id, const std::string& text) {
  if (group_id <= 0) return std::vector<db::ContactSuggestion>{};
  auto entries = contacts_.contactsFor(DB, group_id, clk());
  if (!entries) return Fail(Wrap("search contacts", entries.error()));
  std::vector<db::ContactSuggestion> out = matchContacts(**entries, text, 8);
  // Stored profiles only lend names to people already suggested.
  if (auto profiles = db::SearchSenderProfiles(*DB, group_id, text, 8)) {
    std::unordered_map<std::string, std::string> names;
    // Keyed by the normalised address because the suggestions carry addresses in that form.
    for (const db::ContactSuggestion& p : *profiles) names[Norm(p.Email)] = p.Name;
    for (db::ContactSuggestion& s : out) {
      if (!s.Name.empty()) continue;
      if (auto it = names.find(s.Email); it != names.end()) s.Name = it->second;
    }
  }
  return out;
}

}  // namespace kestiva::services::email
