// The feed tab's daily edition: everything the tab "feed" received during
// one local calendar day, grouped by sender, each sender's messages folded
// into issues (one per conversation), with the day's counts, the previous
// and next day that has mail, up to two lead stories from the senders the
// user reads, the unread mail of earlier days, and (when the AI is on)
// summaries and topic sections.
//
// The same code builds editions on the hub from its copy of a user's mail.
// Records cross to the page and the phone as JSON (ToJSON below): fields
// marked "omitted" are left out when zero, false or empty.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite/database.h"
#include "core/db/views/edition/edition.h"
#include "core/tz/tz.h"

namespace kestiva::services::edition {

inline constexpr const char* kFeedTab = "feed";
// The newest messages of a window that are grouped; more are counted only.
inline constexpr int kEditionRowCap = 200;

struct EditionIssue {
  std::string ID;        // the conversation's newest message in the window
  std::string ThreadID;  // omitted
  std::string Subject;
  std::string Preview;
  std::string SenderName;  // omitted
  std::string SenderEmail;
  int64_t TS = 0;  // Unix ms of the effective time; 0 when it does not parse
  bool Unread = false;
  int ThreadCount = 0;  // omitted
  std::string Summary;  // omitted; the edition AI's
  // The key the edition AI attaches summaries by (never serialised).
  std::string key;
};

struct EditionGroup {
  std::string Key;  // the lower-cased sender address, "(unknown)" without one
  std::string Name;
  std::string SenderEmail;
  int Count = 0;  // issues
  int Unread = 0;  // unread issues
  std::string UnsubscribeEmailID;  // omitted
  std::vector<EditionIssue> Issues;  // newest first
  double OpenRate = 0;  // omitted
  int OpenSamples = 0;  // omitted
  bool InBrief = false;  // omitted
};

struct EditionStory {
  std::vector<std::string> IssueIDs;
  std::string Title;    // omitted
  std::string Summary;  // omitted
};

struct EditionTopic {
  std::string Key;
  std::string Title;
  std::string Summary;  // omitted
  std::vector<std::string> IssueIDs;
  std::vector<EditionStory> Stories;  // omitted
};

struct EditionLeadBody {
  std::string EmailID;
  std::vector<std::string> Paragraphs{};
  int Words = 0;
  int ReadMinutes = 0;
  std::string ImageKey{};      // omitted
  std::string ImageDataURL{};  // omitted
  bool ImageBySender = false;  // omitted
  std::string Status{};  // "ok" or "nobody"
};

struct EditionLead {
  std::string IssueID;
  std::string SenderKey;
  double OpenRate = 0;
  int Samples = 0;
  std::string Kicker;
  std::string Source;  // "features" or "reads"
  std::optional<EditionLeadBody> Body;  // omitted; the phone's
  bool BodyPending = false;             // omitted
  std::string AccountEmail;             // omitted
  std::string MessageID;                // omitted
};

struct FeedEdition {
  int64_t GroupID = 0;
  std::string Day;  // YYYY-MM-DD
  std::string TimeZone;
  bool IsToday = false;
  int Issues = 0;
  int Messages = 0;
  int Unread = 0;
  int Senders = 0;
  bool Truncated = false;  // omitted
  int PreviousUnread = 0;
  std::string PrevDay;  // omitted
  std::string NextDay;  // omitted
  std::string Mode = "sender";
  std::vector<EditionGroup> Groups;
  std::vector<EditionTopic> Topics;  // omitted
  std::string Brief;                 // omitted
  std::string AIStatus;              // omitted
  int AIRetryAfter = 0;              // omitted
  std::vector<EditionLead> Leads;    // omitted
  std::vector<EditionGroup> Earlier;  // omitted
  int EarlierUnread = 0;              // omitted
  bool EarlierTruncated = false;      // omitted

  // The scope signature of a partial view; "" for a whole group. Never
  // serialised.
  const std::string& Scope() const { return scope_; }
  void SetScope(std::string s) { scope_ = std::move(s); }

 private:
  std::string scope_;
};

OrderedJson ToJSON(const EditionIssue& i);
OrderedJson ToJSON(const EditionGroup& g);
OrderedJson ToJSON(const EditionTopic& t);
OrderedJson ToJSON(const EditionLeadBody& b);
OrderedJson ToJSON(const EditionLead& l);
OrderedJson ToJSON(const FeedEdition& e);

// ---- Days and zones.

// The named zone when the trimmed name is one, else this machine's; with
// the name reported for it.
std::pair<tz::Zone, std::string> resolveEditionZone(const std::string& name);

struct EditionDayWindow {
  std::string Day;  // YYYY-MM-DD
  tz::Zone Zone;
  TimePoint Start;  // local midnight of the day
  TimePoint End;    // local midnight of the next day
  std::string From, To;  // the bounds as window texts
};
// The local day `day` (YYYY-MM-DD; blank: today in the zone): from its
// midnight to the next one, so 23 or 25 hours across a clock change.
// "edition: bad day" when it does not parse.
Result<EditionDayWindow> editionDayWindow(const std::string& day, const tz::Zone& zone, TimePoint now);
// UTC, whole seconds, "Z".
std::string editionTS(TimePoint t);
// The local date of an RFC 3339 time; "" when it does not parse.
std::string localDayOf(const std::string& rfc3339, const tz::Zone& zone);
// Midnight at the start of the local date `days` away from the date of t.
TimePoint localMidnightShifted(TimePoint t, const tz::Zone& zone, int days);
// The day and zone name a request resolves to, as BuildFeedEdition does.
Result<std::pair<std::string, std::string>> EditionDay(const std::string& day, const std::string& zone_name,
                                                       TimePoint now);

// ---- Scope.

// The lower-case hex SHA-256 of the text.
std::string sha256Hex(std::string_view text);

// Trimmed, lower-cased, without blanks and repeats, sorted.
std::vector<std::string> NormalizeEditionScope(const std::vector<std::string>& addresses);
// "s" and the first 12 hex digits of the SHA-256 of the normalised list
// joined by "\n"; "" for an empty list.
std::string EditionScopeSig(const std::vector<std::string>& addresses);
// The accounts of a listing scope: the one account when given (not checked
// against the group), else the group's active accounts, minus the excluded.
Result<std::vector<int64_t>> editionScope(db::Database& db, int64_t group_id, int64_t account_id,
                                          const std::vector<int64_t>& excluded);
// The normalised addresses of the accounts and whether they are a proper
// part of the group's active accounts.
std::pair<std::vector<std::string>, bool> editionScopeEmails(db::Database* db, int64_t group_id,
                                                              const std::vector<int64_t>& account_ids);

// ---- Building.

// The key of an issue: its trimmed, lower-cased Message-ID, else "local:"
// and the message id.
std::string editionIssueKey(const std::string& message_id, const std::string& id);
// Rows newest first into sender groups, newest group first.
std::vector<EditionGroup> groupEditionRows(const std::vector<db::EditionRow>& rows);
Result<FeedEdition> BuildFeedEdition(const Context& ctx, db::Database* db, int64_t group_id,
                                     const std::vector<int64_t>& account_ids, const std::string& day,
                                     const std::string& zone_name, TimePoint now);
// The unread mail of the 30 days before a today edition.
void FillEditionEarlier(const Context& ctx, db::Database* db, FeedEdition& e, const std::vector<int64_t>& account_ids,
                        TimePoint now);

// ---- Leads (leads.cc).

struct OpenRate {
  double Rate = 0;
  int Samples = 0;
  std::string Source;
};
// Measures the senders' open rates (the group's learnt rates only when the
// edition covers the whole group) and applies them.
void FillEditionLeads(const Context& ctx, db::Database* db, FeedEdition& e, const std::vector<int64_t>& account_ids,
                      bool full_group, TimePoint now);
void applyEditionLeads(FeedEdition& e, const std::map<std::string, OpenRate>& rates);
std::string editionOpenKicker(int samples, double rate);

}  // namespace kestiva::services::edition
