// The mail database as an ordered feed: every change a device must see
// stamps the message row with the next value of one store-wide sequence
// (triggers of the schema), and devices that mirror the hub's mail read
// pages of rows after their cursor, with tombstones for folders whose mail
// was removed at once.
//
// Feed rows are stored provider copies (uid > 0) with a Message-ID that
// are not the account's own join notices kept in Sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// An SQL condition over a message row aliased `e`, its account `a` and its
// folder `f` (which may be a LEFT JOIN): the row is one of the account's own
// join notices kept in a Sent folder ("ksj." + 32 hex digits + "@" + the
// account's domain). Such notices never stand for the user's mail.
std::string JoinNoticeInSentSQL(std::string_view e, std::string_view a, std::string_view f);

struct CloudPrivacy {
  int64_t Trackers = 0;
  std::vector<std::string> Services;
  int64_t Images = 0;
  int64_t Version = 0;
};

// One message as the hub's feed carries it; a tombstone has Seq, MessageID,
// Folder, FolderType and Deleted only.
struct CloudMailRow {
  int64_t Seq = 0;
  std::string MessageID;
  std::string Folder;
  std::string FolderType;
  int64_t UID = 0;
  std::string SenderName;
  std::string SenderEmail;
  std::string Subject;
  std::string Preview;
  std::string Timestamp;
  bool IsRead = false;
  bool IsImportant = false;
  bool HasAttach = false;
  std::string ToAddrs, CcAddrs, InReplyTo, ThreadID, References, SplitInboxID, Labels, ListUnsubscribe,
      Precedence, AttachmentMetadata;
  int64_t AttachmentCount = 0;
  std::optional<bool> FirstContactPrompt;
  std::optional<bool> NeedsSenderDecision;
  std::string BodyPlain;
  std::string BodyHTML;
  bool BodyOmitted = false;  // never sent: the device has the body already
  bool Deleted = false;
  std::string PrevMessageID;
  std::optional<CloudPrivacy> Privacy;
};

struct CloudPullOptions {
  bool Tombstones = false;      // also send deletions
  bool OnlyDeleted = false;     // only deletions (wins over Tombstones)
  bool OmitSeenBodies = false;  // leave out bodies at or below the cursor
};

struct CloudPage {
  std::vector<CloudMailRow> rows;
  int64_t cursor = 0;  // the last entry's Seq, or `since` when empty
};

// One feed page of the account after `since`, in sequence order (a limit
// below 1 is 200). With deletions, the folder tombstones are merged in;
// rows and tombstones are read in one read transaction so that a write
// committed between the two reads cannot be passed over. On error the
// cursor stays at `since`.
Result<CloudPage> ListEmailsForCloudPullOpts(Database& db, int64_t account_id, int64_t since, int limit,
                                             const CloudPullOptions& opts);
Result<CloudPage> ListEmailsForCloudPull(Database& db, int64_t account_id, int64_t since, int limit);
// Live rows below `before`, newest first, bodies in full.
Result<CloudPage> ListEmailsOlderThanSeq(Database& db, int64_t account_id, int64_t before, int limit);
// The live row with exactly that Message-ID: one with a body first, then
// the latest in the feed. nullopt when none (or no account / Message-ID).
Result<std::optional<CloudMailRow>> GetCloudMailRowByMessageID(Database& db, int64_t account_id,
                                                               const std::string& message_id);
// Live rows whose provider id is among the first 900 of `ids` (in the
// folder when folder_id > 0), newest first.
Result<std::vector<CloudMailRow>> ListCloudRowsByProviderIDs(Database& db, int64_t account_id, int64_t folder_id,
                                                             const std::vector<std::string>& ids, int limit);

struct CloudMailStats {
  int64_t Folders = 0, Messages = 0, Unread = 0;
  std::string NewestAt;
  int64_t FeedMaxSeq = 0;
};
Result<CloudMailStats> CloudMailStatsForAccount(Database& db, int64_t account_id);
Result<int64_t> SentRowCount(Database& db, int64_t account_id);
// The last sequence value handed out; 0 without the state row.
Result<int64_t> EmailFeedHead(Database& db);
Result<bool> HasAnyEmail(Database& db);
// A body with text or HTML is stored; any error reads as false.
bool HasEmailBody(Database& db, const std::string& email_id);

// ---- Tombstones in the feed.

// The account's tombstones after `since` (ascending, at most `limit`),
// leaving out those whose message is live again in a folder of that name.
Result<std::vector<CloudMailRow>> listFeedTombstones(Database& db, int64_t account_id, int64_t since, int limit);
// Both lists ascending; the merged page, cut at `limit`.
std::vector<CloudMailRow> mergeCloudRows(std::vector<CloudMailRow> rows, std::vector<CloudMailRow> tombstones,
                                         int limit);

struct FeedTombstonePrune {
  std::string Folder;
  int64_t ThroughSeq = 0;
};
// The folders whose dropped tombstones a device with cursor `since` missed.
Result<std::vector<FeedTombstonePrune>> FeedTombstonePrunesAfter(Database& db, int64_t account_id, int64_t since);
// One page of the folder's live Message-IDs after `after` (text order; a
// limit below 1 is 5000).
Result<std::vector<std::string>> ListLiveFolderMessageIDs(Database& db, int64_t account_id,
                                                          const std::string& folder_name, const std::string& after,
                                                          int limit);
struct CloudCopyRef {
  std::string ID;
  std::string MessageID;
};
// Every row of the folder with a Message-ID, deleted or not.
Result<std::vector<CloudCopyRef>> ListCloudCopies(Database& db, int64_t account_id, int64_t folder_id);

}  // namespace kestiva::db
