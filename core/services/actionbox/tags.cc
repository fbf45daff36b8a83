/*
 * Tags link the rule-based asks to what the user and the assistant see. On the way in,
 * StoreAskClassifications turns asks into "ask:" and "outcome:" tags and hands them to the store.
 * On the way out, the stored tags become due marks, up to four reader chips, or plain lines of
 * text for the assistant. Due dates are judged against the user's local calendar day, which
 * TagReader supplies to the readers as a ZonedNow.
 */
#include "core/services/actionbox/tags.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/checklist/checklist.h"
#include "core/db/tabs/tabs.h"
#include "core/services/actionbox/internal.h"
#include "core/services/agenttools/tools.h"
#include "core/services/tabs/resolve/split_inbox.h"

namespace kestiva::services::actionbox {

namespace {

// StoreAskClassifications hands the store the time this far back as the start of the range it
// replaces.
constexpr auto kTagWindow = std::chrono::days(30);

// Keyed by the full tag, prefix included. ReaderTagChips fetches "outcome:ask" with at(), which
// throws if that entry is gone.
const std::map<std::string, std::string>& OutcomeLabels() {
  static const std::map<std::string, std::string> k = {{"outcome:decision", "Decision"},
                                                       {"outcome:ask", "Needs reply"},
                                                       {"outcome:work", "To do"},
                                                       {"outcome:information", "FYI"}};
  return k;
}

// Keyed without the "ai:" prefix, unlike the outcome labels. A kind that is not listed here gets
// no chip.
const std::map<std::string, std::string>& AIKindLabels() {
  static const std::map<std::string, std::string> k = {
      {"decision", "Decision"}, {"approval", "Approval"}, {"scheduling", "Scheduling"},
      {"payment", "Payment"},   {"legal", "Legal"},       {"hiring", "Hiring"},
      {"intro", "Intro"},       {"support", "Support"},   {"fyi", "FYI"}};
  return k;
}

// Text without the prefix comes back unchanged.
std::string DropPrefix(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0 ? s.substr(prefix.size()) : s;
}

// Accepts only a real date in the exact form 2026-03-14. The digits are checked before std::stoi
// sees them, so it cannot throw, and ok() turns away days such as 2026-02-30.
std::optional<std::chrono::sys_days> StrictDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  int y = std::stoi(std::string(text.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

std::string DayText(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// The user's local date, carried as sys_days so that it can be subtracted from a StrictDate
// result. Both then count calendar days: at 23:30 on the 14th local time, a date of the 15th is 1
// day away, not 0.
std::chrono::sys_days LocalDay(const ZonedNow& now) {
  return std::chrono::floor<std::chrono::days>(now.zone.ToLocal(now.at).time_since_epoch()) + std::chrono::sys_days();
}

// %q of the assistant's texts: double quotes with backslash escapes.
std::string QuoteQ(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // Written as backslash and n, so quoted text stays on one line of the answer.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

// ---- Ask tags.

std::string outcomeTagFor(std::string_view group) {
  if (group == "reply" || group == "waiting") return "outcome:ask";
  if (group == "rsvp" || group == "conflict") return "outcome:decision";
  if (group == "bill" || group == "expiring" || group == "promised" || group == "reminder" || group == "presence") {
    return "outcome:work";
  }
  if (group == "travel" || group == "codes") return "outcome:information";
  // An unknown group has no outcome, and ClassifyAsks then stores its "ask:" tag alone.
  return "";
}

// Each ask yields "ask:" plus its group and, where one applies, an outcome: "bill" gives ask:bill
// and outcome:work. Asks without an email id or a group are skipped. Repeats are not merged, so
// two asks of one group on the same email leave equal entries.
std::map<std::string, std::vector<db::Classification>> ClassifyAsks(const std::vector<ActionAsk>& asks) {
  std::map<std::string, std::vector<db::Classification>> out;
  for (const ActionAsk& a : asks) {
    if (a.Email.ID.empty() || a.Group.empty()) continue;
    auto& list = out[a.Email.ID];
    db::Classification c;
    c.EmailID = a.Email.ID;
    c.Tag = "ask:" + a.Group;
    c.Confidence = 1.0;
    list.push_back(c);
    if (std::string outcome = outcomeTagFor(a.Group); !outcome.empty()) {
      // list holds its own copy of c by now, so changing the tag for the second entry leaves the
      // first as it was.
      c.Tag = outcome;
      list.push_back(c);
    }
  }
  return out;
}

Result<int64_t> ActionBoxService::StoreAskClassifications(int64_t group_id, const std::vector<ActionAsk>& asks) {
  if (!DB || group_id <= 0) return int64_t{0};
  // An empty list of asks does not return early: the store is still called, with an empty map.
  const std::string since = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now()) - kTagWindow);
  return db::ReplaceGroupFamilies(*DB, group_id, {"ask", "outcome"}, since, 1, ClassifyAsks(asks));
}

// ---- Due marks.

std::optional<DueMark> DueMarkFor(std::string_view date, const ZonedNow& today) {
  // The date may have blanks around it but must otherwise satisfy StrictDate; anything else gives
  // no mark.
  auto day = StrictDate(TrimSpace(date));
  if (!day) return std::nullopt;
  const int64_t days = (*day - LocalDay(today)).count();
  static const std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  DueMark m;
  m.Date = DayText(*day);
  // Marks run from 7 days overdue to 183 days ahead, both included. DueMarksForGroup uses the same
  // 7 days when it picks its emails, so the two should change together.
  if (days < -7 || days > 183) return std::nullopt;
  if (days < 0) {
    m.Label = "Overdue";
    m.State = "overdue";
  } else if (days == 0) {
    m.Label = "Due today";
    m.State = "today";
  } else if (days == 1) {
    m.Label = "Due tomorrow";
    m.State = "soon";
  } else if (days <= 6) {
    // A weekday name is clear only up to 6 days ahead, as day 7 falls on today's weekday again.
    // c_encoding() counts from Sunday as 0, which is the order of kWeekdays.
    m.Label = std::string("Due ") + kWeekdays[std::chrono::weekday(*day).c_encoding()];
    m.State = "soon";
  } else {
    std::chrono::year_month_day ymd(*day);
    m.Label = std::string("Due ") + kMonths[static_cast<unsigned>(ymd.month()) - 1] + " " +
              std::to_string(static_cast<unsigned>(ymd.day()));
    m.State = "later";
  }
  return m;
}

// Gives each email at most one mark, and none if it is done, if an open checklist item covers it,
// or if its checklist suggestion was already answered. A failed read of the tags or emails yields
// an empty map, so callers can't tell it from nothing being due.
std::map<std::string, DueMark> DueMarksForEmails(db::Database* db, const std::vector<std::string>& ids,
                                                 const ZonedNow& now) {
  std::map<std::string, DueMark> out;
  if (!db || ids.empty()) return out;
  auto tags = db::ClassificationsForEmails(*db, ids, {"due"});
  if (!tags || tags->empty()) return out;
  std::vector<std::string> tagged;
  for (const auto& [id, _] : *tags) tagged.push_back(id);
  auto rows = db::EmailsDBByIDs(*db, tagged);
  if (!rows) return out;
  std::map<int64_t, int64_t> group_of;
  for (const db::EmailDB& e : *rows) {
    if (e.IsDone) continue;
    auto it = tags->find(e.ID);
    if (it == tags->end() || it->second.empty()) continue;
    const db::Classification* first = nullptr;
    for (const db::Classification& c : it->second) {
      // The date in the tag is written year first, so the smallest text is the earliest date:
      // due:2026-03-09 comes before due:2026-03-14. Only this one tag is turned into a mark.
      if (!first || c.Tag < first->Tag) first = &c;
    }
    auto mark = DueMarkFor(DropPrefix(first->Tag, "due:"), now);
    if (!mark) continue;
    auto g = group_of.find(e.AccountID);
    // Remembers the group of each account, so several emails of one account cost a single lookup.
    // A failed lookup is kept as 0, which skips the checklist tests below and lets the mark stand.
    if (g == group_of.end()) {
      auto acct = db::GetAccount(*db, e.AccountID);
      g = group_of.emplace(e.AccountID, acct ? acct->GroupID : 0).first;
    }
    if (g->second > 0) {
      const std::string mid = Trimmed(e.MessageID.value_or(""));
      auto open = db::FindOpenChecklistForEmail(*db, g->second, e.ID, mid);
      if (open && *open) continue;
      if (db::ChecklistEmailAnswered(*db, g->second, e.ID, mid, TaskSuggestDismissUID(mid, e.ID))) continue;
    }
    mark->Source = first->Source;
    out[e.ID] = *mark;
  }
  return out;
}

// ---- Chips.

std::map<std::string, std::string> tabDisplayNames(db::Database* db, int64_t group_id) {
  std::map<std::string, std::string> out;
  // The default names go in first and the group's own overwrite them. A blank name does not, so a
  // default tab keeps its usual label.
  for (const auto& t : tabs::getDefaultSplitInboxes()) out[t.ID] = t.Name;
  if (!db || group_id <= 0) return out;
  auto mine = db::ListActiveSplitInboxesForGroup(*db, group_id);
  if (!mine) return out;
  for (const auto& t : *mine) {
    if (!TrimSpace(t.Name).empty()) out[t.ID] = t.Name;
  }
  return out;
}

// Chips come in a fixed order: overdue, AI kinds, outcomes, then other tabs the email matched. The
// order decides which survive the limit of four. An email that can't be read gives no chips, while
// a failed read of its tags is an error.
Result<std::vector<TagChip>> ReaderTagChips(db::Database* db, const std::string& email_id, const ZonedNow& now) {
  std::vector<TagChip> chips;
  if (!db || TrimSpace(email_id).empty()) return chips;
  auto rows = db::EmailsDBByIDs(*db, {email_id});
  if (!rows || rows->empty()) return chips;
  const db::EmailDB& e = rows->front();
  auto tags = db::ClassificationsFor(*db, email_id);
  if (!tags) return Fail(tags.error());
  if (tags->empty()) return chips;
  auto add = [&](TagChip c) {
    if (chips.size() >= 4) return;
    for (const TagChip& x : chips) {
      // Of two chips with the same kind and label the first stays. An email tagged both
      // ai:decision and outcome:decision shows one "Decision", the one from the AI.
      if (x.Kind == c.Kind && x.Label == c.Label) return;
    }
    chips.push_back(std::move(c));
  };
  auto due = DueMarksForEmails(db, {email_id}, now);
  // Only overdue mail gets a due chip here; the other states of the mark are left out.
  if (auto it = due.find(email_id); it != due.end() && it->second.State == "overdue") {
    chips.push_back(TagChip{"due", it->second.Label, "tag:due", it->second.Source});
  }
  for (const db::Classification& c : *tags) {
    if (c.Family != "ai") continue;
    std::string kind = DropPrefix(c.Tag, "ai:");
    auto it = AIKindLabels().find(kind);
    if (it != AIKindLabels().end()) add(TagChip{"kind", it->second, "tag:" + kind, "ai"});
  }
  auto has_tag = [&](std::string_view t) {
    return std::any_of(tags->begin(), tags->end(), [&](const db::Classification& c) { return c.Tag == t; });
  };
  for (const db::Classification& c : *tags) {
    if (c.Family != "outcome") continue;
    // outcomeTagFor files both "reply" and "waiting" under outcome:ask, so the "ask:" tags tell
    // them apart. If both are present "Needs reply" wins, and with neither there is no chip.
    if (c.Tag == "outcome:ask") {
      if (has_tag("ask:reply")) {
        add(TagChip{"kind", OutcomeLabels().at("outcome:ask"), "tag:outcome:ask", "rules"});
      } else if (has_tag("ask:waiting")) {
        add(TagChip{"kind", "Waiting on them", "tag:ask:waiting", "rules"});
      }
      continue;
    }
    auto it = OutcomeLabels().find(c.Tag);
    if (it != OutcomeLabels().end()) add(TagChip{"kind", it->second, "tag:" + c.Tag, "rules"});
  }
  const std::string current = Trimmed(e.SplitInboxID.value_or(""));
  // Filled on the first tab tag that needs a name, so most of the work is skipped for mail without
  // one.
  std::optional<std::map<std::string, std::string>> names;
  for (const db::Classification& c : *tags) {
    // Only tab matches with a confidence below 1 are shown as "Also", and never the tab the email
    // is in already.
    if (c.Family != "tab" || c.Confidence >= 1) continue;
    std::string tab = DropPrefix(c.Tag, "tab:");
    if (tab.empty() || tab == current || tab == "other") continue;
    if (!names) {
      auto acct = db::GetAccount(*db, e.AccountID);
      names = tabDisplayNames(db, acct ? acct->GroupID : 0);
    }
    auto it = names->find(tab);
    if (it != names->end() && !it->second.empty()) add(TagChip{"also", "Also: " + it->second, "tag:" + c.Tag, "rules"});
  }
  return chips;
}

// ---- The assistant's lines.

std::string tagLine(const std::vector<db::Classification>& tags) {
  // Names the ai, due and outcome tags as stored and marks less certain tab matches with "also",
  // for example "ai:decision, also tab:news". The "ask:" tags and tab tags of full confidence are
  // left out.
  std::string out;
  auto push = [&](const std::string& t) {
    if (!out.empty()) out += ", ";
    out += t;
  };
  for (const db::Classification& c : tags) {
    if (c.Family == "ai" || c.Family == "due" || c.Family == "outcome") push(c.Tag);
    else if (c.Family == "tab" && c.Confidence < 1) push("also " + c.Tag);
  }
  return out;
}

// Without a database, or when the read fails, the line is simply empty.
std::string focusTagLine(db::Database* db, const std::string& email_id) {
  if (!db) return "";
  auto tags = db::ClassificationsFor(*db, email_id);
  return tags ? tagLine(*tags) : "";
}

// Takes a JSON object with "tag" and an optional "limit". A missing or null field keeps its
// default, while one of the wrong type is an error. The answer lists the emails in the order the
// store returned their ids.
Result<std::string> toolEmailsWithTag(const Context&, agenttools::ToolEnv& env, std::string_view args) {
  std::string tag;
  int64_t limit = 0;
  Error decoded = agenttools::toolArgs(args, [&](std::string_view json) -> Error {
    auto j = ParseJSON(json);
    if (!j || !j->is_object()) return Error::New("not an object");
    if (auto it = j->find("tag"); it != j->end() && !it->is_null()) {
      if (!it->is_string()) return Error::New("tag is not a text");
      tag = it->get<std::string>();
    }
    if (auto it = j->find("limit"); it != j->end() && !it->is_null()) {
      if (!it->is_number()) return Error::New("limit is not a number");
      limit = it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
    }
    return Error();
  });
  if (decoded) return Fail(decoded);
  tag = Trimmed(tag);
  // The chips carry targets such as "tag:outcome:ask", so a leading "tag:" is removed here. A bare
  // "tag:" leaves nothing and ends in the error below.
  if (tag.size() > 3 && tag.compare(0, 4, "tag:") == 0) tag = Trimmed(tag.substr(4));
  if (tag.empty()) return Fail(Error::New("name the tag (for example decision, paper_trail, due)"));
  // A limit outside 1 to 20 becomes 20 rather than an error: both 0, the default, and 50 end up
  // there.
  if (limit < 1 || limit > 20) limit = 20;
  if (!env.DB) return Fail(Error::New("emails_with_tag: no database"));
  auto ids = db::EmailsWithTag(*env.DB, env.GroupID, tag, static_cast<int>(limit));
  if (!ids) return Fail(ids.error());
  std::string out = "Emails tagged " + QuoteQ(tag) + " (newest first, at most " + std::to_string(limit) + "):\n";
  if (ids->empty()) return out + "(none)\n";
  auto rows = db::EmailsDBByIDs(*env.DB, *ids);
  if (!rows) return Fail(rows.error());
  // Points into rows, which must outlive it. The map lets the loop follow the order of ids,
  // whatever order the rows came in, and pass over ids that have no row.
  std::map<std::string, const db::EmailDB*> by_id;
  for (const auto& r : *rows) by_id[r.ID] = &r;
  auto tags = db::ClassificationsForEmails(*env.DB, *ids);
  for (const std::string& id : *ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    const db::EmailDB& e = *it->second;
    std::string from = Trimmed(e.SenderName);
    if (from.empty()) from = Trimmed(e.SenderEmail);
    out += "- emailId " + id + ": " + Trimmed(e.Subject) + " \xE2\x80\x94 from " + from + " (" + Trimmed(e.Timestamp) +
           ")";
    // A failed read of the tags costs only the bracketed part; the emails are still listed.
    if (tags) {
      if (auto t = tags->find(id); t != tags->end()) {
        if (std::string line = tagLine(t->second); !line.empty()) out += " [tags: " + line + "]";
      }
    }
    out += "\n";
  }
  return out;
}

// ---- Bound readers.

ZonedNow TagReader::today() {
  const TimePoint t = clock ? clock->Now() : RealClock().Now();
  // TaskNow, when set, replaces WorkingHoursNow as the source of the local time.
  return TaskNow ? TaskNow(DB.get(), t) : WorkingHoursNow(DB.get(), t);
}

Result<std::vector<TagChip>> TagReader::TagChipsForEmail(const std::string& email_id) {
  if (!DB) return std::vector<TagChip>{};
  return ReaderTagChips(DB.get(), email_id, today());
}

Result<std::map<std::string, DueMark>> TagReader::DueMarksForGroup(int64_t group_id) {
  std::map<std::string, DueMark> none;
  if (!DB || group_id <= 0) return none;
  // Read once, so the query's cut-off day and the marks are worked out from the same moment.
  const ZonedNow now = today();
  auto ids = db::DueTaggedEmailIDs(*DB, group_id, DayText(LocalDay(now) - std::chrono::days(7)), 500);
  if (!ids) return Fail(ids.error());
  return DueMarksForEmails(DB.get(), *ids, now);
}

void RegisterTagTool(agenttools::ToolRegistry& registry) {
  agenttools::Tool t;
  t.Name = "emails_with_tag";
  // The maximum of 20 told to the model is the one toolEmailsWithTag enforces, so the text has to
  // follow if that changes.
  t.Description =
      "The newest emails carrying a tag, at most 20: a topic tag (decision, approval, payment, \xE2\x80\xA6), a tab it "
      "matched (paper_trail, feed, \xE2\x80\xA6), \"due\", or a full tag such as outcome:ask or due:2026-03-14.";
  t.ArgsHint = R"({"tag":"decision","limit":10})";
  t.Class = agenttools::kRead;
  t.Run = toolEmailsWithTag;
  registry.Register(std::move(t));
}

}  // namespace kestiva::services::actionbox
