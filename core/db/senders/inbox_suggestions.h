// Muted conversations, and the read-only queries over the mail store that
// feed the inbox-level suggestions: unanswered sent mail, busy inbox
// threads, addresses that look like mailing lists, per-tab read rates, a
// group's VIPs, one sender's mail evidence and name, and the context of one
// message.
//
// A message's identity for counting is its Message-ID when it has one and
// its row id otherwise, so copies in several folders count once. Bad or
// missing arguments are not errors: the guards answer empty results.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct SenderMailEvidence {
  int64_t Total = 0, Bulk = 0, InImbox = 0, Recent = 0, RecentRead = 0, RecentThreads = 0;
  std::string UnsubEmailID;
};

struct GroupVIP {
  int64_t AccountID = 0;
  std::string SenderEmail;  // lower case
  std::string DecidedAt;    // empty when unknown
};

struct UnansweredSent {
  std::string EmailID;
  int64_t AccountID = 0;
  std::string ThreadID, Subject, Preview, ToAddrs, CcAddrs, Timestamp;
};

struct BusyThread {
  int64_t AccountID = 0;
  std::string ThreadID, NewestID, Subject;
  int64_t Messages = 0, Unread = 0, Senders = 0;
  bool UserReplied = false, Muted = false;
};

struct ListAddress {
  std::string Address;
  int64_t AccountID = 0;
  int64_t Messages = 0, Senders = 0, AsSender = 0, InMainInbox = 0;
};

struct TabReadStat {
  std::string TabID;
  int64_t Settled = 0, SettledUnread = 0;
};

struct EmailSuggestionContext {
  int64_t AccountID = 0, GroupID = 0;
  std::string ThreadID, SenderEmail, SenderName, ToAddrs, CcAddrs, SplitInboxID;
};

// Muting keeps the first muted_at of an already muted thread; the thread id
// is trimmed. Account 0 or an empty id does nothing.
Error SetThreadMuted(Database& db, int64_t account_id, const std::string& thread_id, bool muted);
Result<bool> IsThreadMuted(Database& db, int64_t account_id, const std::string& thread_id);
// The subset of `thread_ids` (matched exactly as given) that the account
// has muted, in one query for a whole sync batch.
Result<std::set<std::string>> MutedThreads(Database& db, int64_t account_id,
                                           const std::vector<std::string>& thread_ids);

// The sender's newest `limit` messages (1 to 50, else 30) and how many are
// bulk or in the main inbox tab; the last 30 days' messages, read ones and
// threads; the newest message with a List-Unsubscribe value.
Result<SenderMailEvidence> SenderMailEvidenceFor(Database& db, int64_t group_id, const std::string& sender, int limit);
Result<std::vector<GroupVIP>> VIPsInGroup(Database& db, int64_t group_id);
// Sent mail between from and to (inclusive) that nothing in its thread
// followed; newest first, limit 1 to 200 (else 60).
Result<std::vector<UnansweredSent>> UnansweredSentMail(Database& db, int64_t group_id, const std::string& from,
                                                       const std::string& to, int limit);
// Inbox threads with at least `min_messages` messages since `since`,
// largest first; limit 1 to 50 (else 20).
Result<std::vector<BusyThread>> BusyInboxThreads(Database& db, int64_t group_id, const std::string& since,
                                                 int min_messages, int limit);
// Recipient addresses that many senders write to (a list's address);
// largest first, limit 1 to 30 (else 10). No account's own address is ever
// a candidate.
Result<std::vector<ListAddress>> ListAddressCandidates(Database& db, int64_t group_id, const std::string& since,
                                                       int min_messages, int min_senders, int limit);
// Per tab, messages received in [from, to) and how many are unread.
Result<std::vector<TabReadStat>> TabReadStats(Database& db, int64_t group_id, const std::string& from,
                                              const std::string& to);
// The smallest account id of the group; 0 when it has none.
Result<int64_t> FirstAccountInGroup(Database& db, int64_t group_id);
// The newest non-empty display name the sender used in the group; empty
// text when none (or on error).
std::string SenderDisplayName(Database& db, int64_t group_id, const std::string& sender);
// nullopt when there is no such message.
Result<std::optional<EmailSuggestionContext>> EmailSuggestionContextFor(Database& db, const std::string& email_id);

}  // namespace kestiva::db
