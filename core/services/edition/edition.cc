// See edition.h.
#include "core/services/edition/edition.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/views/lists.h"
#include "core/imap/preview.h"
#include "core/services/tabs/bundles/bundles.h"

namespace kestiva::services::edition {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::local_days;
using std::chrono::seconds;
using std::chrono::year_month_day;

// Turns feed mail into an edition for one local day and writes editions as JSON. A request's zone
// and day text become a window of two UTC instants; the rows inside it are grouped by sender and
// conversation, and counts and links to neighbouring days are added around them. Unread mail from
// before today is filled in by a separate call that needs an edition already built. The scope
// functions reduce a choice of accounts to a normalised address list and a short signature, so
// that the same choice always gives the same text.
void PutIf(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Zero is dropped, so a reader can't tell it from a missing member; counts that must always appear
// are assigned directly instead.
void PutIf(OrderedJson& j, const char* key, int v) {
  if (v != 0) j[key] = v;
}
void PutIf(OrderedJson& j, const char* key, bool v) {
  if (v) j[key] = true;
}

OrderedJson Strings(const std::vector<std::string>& v) {
  // Starts as an array so that an empty list is written as [] and not as null.
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

std::string DateText(year_month_day d) {
  char buf[16];
  // Zero padding gives each four-digit year the same width, so two of these texts compare in date
  // order; BuildFeedEdition relies on that.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// The local date of instant t in the zone.
year_month_day LocalDate(TimePoint t, const tz::Zone& zone) {
  // The shift to local time has to come before the cut to a day: 23:30 UTC on 28 March is already
  // 29 March in Berlin. floor also rounds towards the earlier day for times before 1970.
  return year_month_day(floor<days>(zone.ToLocal(t)));
}

TimePoint MidnightOf(year_month_day d, const tz::Zone& zone) {
  // sys_days serves here just as a count of days; the number is read as local wall time and the
  // zone turns it into the real instant.
  return zone.FromLocal(tz::LocalSeconds(std::chrono::sys_days(d).time_since_epoch()));
}

std::optional<year_month_day> ParseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Digits are checked before std::stoi runs, since it would accept a sign or leading blanks and
  // throw on other text.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int y = std::stoi(std::string(s.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
  year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Catches dates of the right form that don't exist, such as 2025-02-30.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

// ---- JSON.

OrderedJson ToJSON(const EditionIssue& i) {
  OrderedJson j = OrderedJson::object();
  j["id"] = i.ID;
  PutIf(j, "threadId", i.ThreadID);
  j["subject"] = i.Subject;
  j["preview"] = i.Preview;
  PutIf(j, "senderName", i.SenderName);
  j["senderEmail"] = i.SenderEmail;
  j["ts"] = i.TS;
  j["unread"] = i.Unread;
  PutIf(j, "threadCount", i.ThreadCount);
  PutIf(j, "summary", i.Summary);
  // The issue's key, which ties it to stored AI output, is deliberately absent from what is
  // written.
  return j;
}

OrderedJson ToJSON(const EditionGroup& g) {
  OrderedJson j = OrderedJson::object();
  j["key"] = g.Key;
  j["name"] = g.Name;
  j["senderEmail"] = g.SenderEmail;
  j["count"] = g.Count;
  j["unread"] = g.Unread;
  PutIf(j, "unsubscribeEmailId", g.UnsubscribeEmailID);
  OrderedJson issues = OrderedJson::array();
  for (const auto& i : g.Issues) issues.push_back(ToJSON(i));
  j["issues"] = std::move(issues);
  // Left out at zero here, while a lead always carries its open rate.
  if (g.OpenRate != 0) j["openRate"] = g.OpenRate;
  PutIf(j, "openSamples", g.OpenSamples);
  PutIf(j, "inBrief", g.InBrief);
  return j;
}

OrderedJson ToJSON(const EditionTopic& t) {
  OrderedJson j = OrderedJson::object();
  j["key"] = t.Key;
  j["title"] = t.Title;
  PutIf(j, "summary", t.Summary);
  j["issueIds"] = Strings(t.IssueIDs);
  if (!t.Stories.empty()) {
    OrderedJson stories = OrderedJson::array();
    for (const auto& s : t.Stories) {
      OrderedJson o = OrderedJson::object();
      o["issueIds"] = Strings(s.IssueIDs);
      PutIf(o, "title", s.Title);
      PutIf(o, "summary", s.Summary);
      stories.push_back(std::move(o));
    }
    j["stories"] = std::move(stories);
  }
  return j;
}

OrderedJson ToJSON(const EditionLeadBody& b) {
  OrderedJson j = OrderedJson::object();
  j["emailId"] = b.EmailID;
  j["paragraphs"] = Strings(b.Paragraphs);
  j["words"] = b.Words;
  j["readMinutes"] = b.ReadMinutes;
  PutIf(j, "imageKey", b.ImageKey);
  PutIf(j, "imageDataUrl", b.ImageDataURL);
  PutIf(j, "imageBySender", b.ImageBySender);
  j["status"] = b.Status;
  return j;
}

OrderedJson ToJSON(const EditionLead& l) {
  OrderedJson j = OrderedJson::object();
  j["issueId"] = l.IssueID;
  j["senderKey"] = l.SenderKey;
  j["openRate"] = l.OpenRate;
  j["samples"] = l.Samples;
  j["kicker"] = l.Kicker;
  j["source"] = l.Source;
  if (l.Body) j["body"] = ToJSON(*l.Body);
  PutIf(j, "bodyPending", l.BodyPending);
  PutIf(j, "accountEmail", l.AccountEmail);
  PutIf(j, "messageId", l.MessageID);
  return j;
}

OrderedJson ToJSON(const FeedEdition& e) {
  // Shared by the day's groups and the earlier ones, so both lists have the same shape.
  auto groups = [](const std::vector<EditionGroup>& gs) {
    OrderedJson a = OrderedJson::array();
    for (const auto& g : gs) a.push_back(ToJSON(g));
    return a;
  };
  OrderedJson j = OrderedJson::object();
  j["groupId"] = e.GroupID;
  j["day"] = e.Day;
  j["timeZone"] = e.TimeZone;
  j["isToday"] = e.IsToday;
  j["issues"] = e.Issues;
  j["messages"] = e.Messages;
  j["unread"] = e.Unread;
  j["senders"] = e.Senders;
  PutIf(j, "truncated", e.Truncated);
  j["previousUnread"] = e.PreviousUnread;
  PutIf(j, "prevDay", e.PrevDay);
  PutIf(j, "nextDay", e.NextDay);
  j["mode"] = e.Mode;
  // Written even when empty, unlike topics, leads and earlier, which appear only when they hold
  // something.
  j["groups"] = groups(e.Groups);
  if (!e.Topics.empty()) {
    OrderedJson t = OrderedJson::array();
    for (const auto& topic : e.Topics) t.push_back(ToJSON(topic));
    j["topics"] = std::move(t);
  }
  PutIf(j, "brief", e.Brief);
  PutIf(j, "aiStatus", e.AIStatus);
  PutIf(j, "aiRetryAfter", e.AIRetryAfter);
  if (!e.Leads.empty()) {
    OrderedJson l = OrderedJson::array();
    for (const auto& lead : e.Leads) l.push_back(ToJSON(lead));
    j["leads"] = std::move(l);
  }
  if (!e.Earlier.empty()) j["earlier"] = groups(e.Earlier);
  PutIf(j, "earlierUnread", e.EarlierUnread);
  PutIf(j, "earlierTruncated", e.EarlierTruncated);
  return j;
}

// ---- Days and zones.

std::pair<tz::Zone, std::string> resolveEditionZone(const std::string& name) {
  std::string trimmed(TrimSpace(name));
  if (!trimmed.empty()) {
    // The name returned always belongs to the zone returned: the requested name when it loads,
    // otherwise the device's zone under its own name.
    if (auto z = tz::Load(trimmed)) return {*z, trimmed};
  }
  tz::Zone local = tz::Local();
  return {local, local.Name()};
}

// Cuts off fractions of a second. The window bounds all pass through here, so equal instants give
// equal text.
std::string editionTS(TimePoint t) { return FormatRFC3339(floor<seconds>(t)); }

std::string localDayOf(const std::string& rfc3339, const tz::Zone& zone) {
  auto t = ParseRFC3339(rfc3339);
  // An unreadable time gives an empty day, which callers treat as no neighbouring day.
  if (!t) return "";
  return DateText(LocalDate(*t, zone));
}

TimePoint localMidnightShifted(TimePoint t, const tz::Zone& zone, int n) {
  // Steps by calendar days, not by 24 hours. From midnight of 31 March 2025 in Berlin, n = -1
  // gives midnight of the 30th, which is 23 hours earlier because the clocks change that day.
  return MidnightOf(year_month_day(local_days(LocalDate(t, zone)) + days(n)), zone);
}

Result<EditionDayWindow> editionDayWindow(const std::string& day, const tz::Zone& zone, TimePoint now) {
  std::string_view d = TrimSpace(day);
  year_month_day date;
  if (!d.empty()) {
    auto parsed = ParseDay(d);
    // A malformed day is an error; only a blank one falls back to the current date in the zone.
    if (!parsed) return Fail(Error::New("edition: bad day"));
    date = *parsed;
  } else {
    date = LocalDate(now, zone);
  }
  EditionDayWindow w;
  w.Day = DateText(date);
  w.Zone = zone;
  w.Start = MidnightOf(date, zone);
  // The end is the instant at which the next day starts, so neighbouring windows meet without a
  // gap, and a day may last 23 or 25 hours.
  w.End = MidnightOf(year_month_day(local_days(date) + days(1)), zone);
  w.From = editionTS(w.Start);
  w.To = editionTS(w.End);
  return w;
}

Result<std::pair<std::string, std::string>> EditionDay(const std::string& day, const std::string& zone_name,
                                                       TimePoint now) {
  auto [zone, name] = resolveEditionZone(zone_name);
  // Uses the same parsing as the build, so a caller can learn the day and zone an edition will
  // have before building it.
  auto w = editionDayWindow(day, zone, now);
  if (!w) return Fail(w.error());
  return std::pair<std::string, std::string>{w->Day, name};
}

// ---- Scope.

std::string sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    // High half first, so the byte 0xA7 becomes "a7". The bytes are unsigned, which keeps both
    // table indexes within 0 to 15.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::vector<std::string> NormalizeEditionScope(const std::vector<std::string>& addresses) {
  // The set both sorts and removes duplicates, so neither the order nor the case of the addresses
  // can change a signature.
  std::set<std::string> seen;
  for (const auto& a : addresses) {
    std::string e = ToLowerASCII(TrimSpace(a));
    if (!e.empty()) seen.insert(std::move(e));
  }
  return {seen.begin(), seen.end()};
}

std::string EditionScopeSig(const std::vector<std::string>& addresses) {
  std::vector<std::string> list = NormalizeEditionScope(addresses);
  // No addresses means no scope, written as an empty string; hashing the empty list would give it
  // a signature like a real scope.
  if (list.empty()) return "";
  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) {
    // The separator keeps neighbouring addresses apart, so that two different lists don't run
    // together into the same text.
    if (i) joined += '\n';
    joined += list[i];
  }
  // The result has 13 characters, "s" and twelve hex digits. Stored topics are looked up by it, so
  // changing its form or the normalising above leaves earlier rows unfound.
  return "s" + sha256Hex(joined).substr(0, 12);
}

Result<std::vector<int64_t>> editionScope(db::Database& db, int64_t group_id, int64_t account_id,
                                          const std::vector<int64_t>& excluded) {
  std::vector<int64_t> none;
  db::EmailFilter f;
  // An id of zero or less sets no filter on its side.
  if (group_id > 0) f.GroupID = group_id;
  if (account_id > 0) f.AccountID = account_id;
  f.ExcludeAccountIDs = excluded;
  auto scope = tabs::scopeAccountIDs(db, &f);
  if (!scope) return Fail(scope.error());
  // An absent id list is returned as no accounts, not as all of them.
  if (scope->empty || !scope->ids) return none;
  return *scope->ids;
}

std::pair<std::vector<std::string>, bool> editionScopeEmails(db::Database* db, int64_t group_id,
                                                              const std::vector<int64_t>& account_ids) {
  // The flag tells whether the accounts are just a part of the group; false with an empty list
  // means that no scope has to be sent.
  if (!db || account_ids.empty()) return {{}, false};
  auto active = db::ListActiveAccountIDsByGroup(*db, group_id);
  std::set<int64_t> given(account_ids.begin(), account_ids.end());
  if (active) {
    // Both sides hold distinct ids, so equal sizes plus each active id being given prove the sets
    // equal. Given {1, 2} with active {1, 2} is the whole group; given {1} is a part of it.
    bool all = given.size() == active->size();
    for (int64_t id : *active) all = all && given.count(id);
    if (all) return {{}, false};
  }
  std::vector<std::string> emails;
  for (int64_t id : given) {
    auto a = db::GetAccount(*db, id);
    if (!a || a->Email.empty()) continue;
    emails.push_back(a->Email);
  }
  emails = NormalizeEditionScope(emails);
  // Read before the return moves the list away.
  bool partial = !emails.empty();
  return {std::move(emails), partial};
}

// ---- Building.

std::string editionIssueKey(const std::string& message_id, const std::string& id) {
  // Trimming and lower-casing make the key independent of how a message id was written, as stored
  // AI output is matched by exact text.
  std::string k = ToLowerASCII(TrimSpace(message_id));
  return k.empty() ? "local:" + id : k;
}

// Expects rows newest first: the first row of a sender sets the group's name and sort time, and
// the first row of a conversation becomes the issue shown. Later rows of that conversation only
// raise its counters.
std::vector<EditionGroup> groupEditionRows(const std::vector<db::EditionRow>& rows) {
  struct Building {
    EditionGroup g;
    std::string newest;
    // Holds an index and not a pointer, because the vector of issues may move its elements as it
    // grows.
    std::map<std::string, size_t> conversations;  // conversation key → issue index
  };
  std::map<std::string, Building> by_key;
  std::vector<std::string> order;
  for (const auto& r : rows) {
    std::string address(TrimSpace(r.SenderEmail));
    // Rows without a sender address share one group instead of being dropped.
    std::string key = address.empty() ? "(unknown)" : ToLowerASCII(address);
    // try_emplace leaves an existing entry untouched and reports whether this is the sender's
    // first row. Map entries don't move, so the reference stays good.
    auto [it, fresh] = by_key.try_emplace(key);
    Building& b = it->second;
    if (fresh) {
      b.g.Key = key;
      std::string name(TrimSpace(r.SenderName));
      b.g.Name = name.empty() ? address : name;
      b.g.SenderEmail = r.SenderEmail;
      b.newest = r.EffectiveTS;
      order.push_back(key);
    }
    // The first row that offers it wins, which is the newest one; later rows don't replace it.
    if (b.g.UnsubscribeEmailID.empty() && r.Unsubscribe) b.g.UnsubscribeEmailID = r.ID;
    // A row without a thread becomes a conversation of its own, and the "id:" prefix keeps its id
    // from being taken for a thread id.
    std::string conv = key + '\0' + (r.ThreadID.empty() ? "id:" + r.ID : r.ThreadID);
    if (auto c = b.conversations.find(conv); c != b.conversations.end()) {
      EditionIssue& issue = b.g.Issues[c->second];
      issue.ThreadCount++;
      // Unread counts conversations, each once. A read newest mail followed by two unread older
      // ones makes the issue unread and adds 1 to the group, not 2.
      if (r.Unread && !issue.Unread) {
        issue.Unread = true;
        b.g.Unread++;
      }
      continue;
    }
    EditionIssue issue;
    issue.ID = r.ID;
    issue.ThreadID = r.ThreadID;
    issue.Subject = r.Subject;
    issue.Preview = imap::CleanPreviewText(r.Preview);
    issue.SenderName = r.SenderName;
    issue.SenderEmail = r.SenderEmail;
    auto t = ParseRFC3339(r.EffectiveTS);
    // An unreadable time doesn't lose the issue; it gets 0.
    issue.TS = t ? UnixMillis(*t) : 0;
    issue.Unread = r.Unread;
    issue.ThreadCount = 1;
    issue.key = editionIssueKey(r.MessageID, r.ID);
    if (issue.Unread) b.g.Unread++;
    // Noted before the push, when the current size is exactly the index the new issue will get.
    b.conversations[conv] = b.g.Issues.size();
    b.g.Issues.push_back(std::move(issue));
  }
  std::vector<std::pair<std::string, EditionGroup>> out;
  out.reserve(order.size());
  for (const auto& k : order) {
    Building& b = by_key[k];
    // Conversations, not mails: three mails in one thread and a single one give 2.
    b.g.Count = static_cast<int>(b.g.Issues.size());
    out.emplace_back(b.newest, std::move(b.g));
  }
  // Times are compared as text, which follows time order as long as the rows write them in one
  // format. Ties keep the order in which the senders first appeared.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<EditionGroup> groups;
  groups.reserve(out.size());
  for (auto& [_, g] : out) groups.push_back(std::move(g));
  return groups;
}

Result<FeedEdition> BuildFeedEdition(const Context& ctx, db::Database* db, int64_t group_id,
                                     const std::vector<int64_t>& account_ids, const std::string& day,
                                     const std::string& zone_name, TimePoint now) {
  if (!db) return Fail(Error::New("edition: no database"));
  auto [zone, name] = resolveEditionZone(zone_name);
  auto w = editionDayWindow(day, zone, now);
  if (!w) return Fail(w.error());
  FeedEdition e;
  e.GroupID = group_id;
  e.Day = w->Day;
  e.TimeZone = name;
  const std::string today = DateText(LocalDate(now, zone));
  e.IsToday = e.Day == today;
  // No accounts is a valid empty edition, not an error; it has its day and zone but no
  // neighbouring days.
  if (account_ids.empty()) return e;

  // One row more than the cap is requested, so that a full result can be told from a cut one
  // without a second query.
  auto rows = db::ListEditionRows(ctx, *db, kFeedTab, account_ids, kEditionRowCap + 1, w->From, w->To);
  if (!rows) return Fail(rows.error());
  if (static_cast<int>(rows->size()) > kEditionRowCap) {
    auto counts = db::EditionWindowCounts(ctx, *db, kFeedTab, account_ids, w->From, w->To);
    if (!counts) return Fail(counts.error());
    // Past the cap the totals come from a count over the whole window, while the groups, and the
    // issue and sender numbers made from them, cover just the rows kept.
    e.Messages = counts->Messages;
    e.Unread = counts->Unread;
    e.Truncated = true;
    rows->resize(kEditionRowCap);
  } else {
    e.Messages = static_cast<int>(rows->size());
    e.Unread = static_cast<int>(std::count_if(rows->begin(), rows->end(), [](const auto& r) { return r.Unread; }));
  }
  e.Groups = groupEditionRows(*rows);
  // Adds up conversations, so it can be lower than Messages.
  for (const auto& g : e.Groups) e.Issues += g.Count;
  e.Senders = static_cast<int>(e.Groups.size());

  // The neighbour lookups run side by side; a failing one leaves its field
  // unset.
  const std::string prev_from = editionTS(localMidnightShifted(w->Start, zone, -1));
  // The tasks borrow locals by reference, which is sound because those locals are declared earlier
  // and both futures are waited for before the function returns.
  auto prev_unread = std::async(std::launch::async, [&] {
    return db::EditionWindowCounts(ctx, *db, kFeedTab, account_ids, prev_from, w->From);
  });
  auto prev_day = std::async(std::launch::async, [&] {
    return db::EditionNeighbor(ctx, *db, kFeedTab, account_ids, true, w->From, "");
  });
  std::optional<std::future<Result<std::string>>> next_day;
  if (!e.IsToday) {
    const std::string end_of_today = editionTS(localMidnightShifted(now, zone, 1));
    // end_of_today is captured by copy because its block ends while the task may still be running;
    // the rest outlives the task.
    next_day = std::async(std::launch::async, [&, end_of_today] {
      return db::EditionNeighbor(ctx, *db, kFeedTab, account_ids, false, w->To, end_of_today);
    });
  }
  if (auto c = prev_unread.get()) e.PreviousUnread = c->Unread;
  if (auto p = prev_day.get(); p && !p->empty()) e.PrevDay = localDayOf(*p, zone);
  if (next_day) {
    if (auto n = next_day->get(); n && !n->empty()) e.NextDay = localDayOf(*n, zone);
  }
  // A past day with no later mail found still leads on to today: 28 March seen on the 30th gets
  // the 30th. A day after today gets no such link.
  if (!e.IsToday && e.NextDay.empty() && e.Day < today) e.NextDay = today;
  return e;
}

// Has to follow BuildFeedEdition, whose day, zone and IsToday it reads. Other days are left alone,
// and a failed or empty lookup leaves the edition as it was.
void FillEditionEarlier(const Context& ctx, db::Database* db, FeedEdition& e, const std::vector<int64_t>& account_ids,
                        TimePoint now) {
  if (!e.IsToday || !db || account_ids.empty()) return;
  auto zone = resolveEditionZone(e.TimeZone).first;
  auto w = editionDayWindow(e.Day, zone, now);
  if (!w) return;
  // Thirty calendar days back from the start of today. The range ends where today's window starts,
  // so it covers the time just before the main groups.
  const std::string from = editionTS(localMidnightShifted(w->Start, zone, -30));
  auto rows = db::ListEditionUnreadRows(ctx, *db, kFeedTab, account_ids, kEditionRowCap + 1, from, w->From);
  if (!rows || rows->empty()) return;
  if (static_cast<int>(rows->size()) > kEditionRowCap) {
    e.EarlierTruncated = true;
    auto counts = db::EditionWindowCounts(ctx, *db, kFeedTab, account_ids, from, w->From);
    // If the count fails, the number of fetched rows stands in, which is the cap plus one and thus
    // a lower bound; it has to be read before the resize.
    e.EarlierUnread = counts ? counts->Unread : static_cast<int>(rows->size());
    rows->resize(kEditionRowCap);
  } else {
    // The query returns unread rows, so their number is the unread count.
    e.EarlierUnread = static_cast<int>(rows->size());
  }
  // Grouped like the day itself, but from unread rows alone, so an issue's thread count here
  // leaves out mails already read.
  e.Earlier = groupEditionRows(*rows);
}

}  // namespace kestiva::services::edition
