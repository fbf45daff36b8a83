// Message rows: the `emails` table's write path for fetched mail and the
// plain readers of stored rows.
//
// A row holds only what the server says about one copy of a message; what
// the user decided about it lives in side tables keyed by the row id. The
// upsert therefore keys on the slot (account, folder, uid) and keeps the
// stored row id, so user state survives any number of re-syncs.
//
// Every reader that returns EmailDB selects the message column list (41
// expressions, the side-table state joined in) and scans it with
// scanEmailDB. List conditions may name the join aliases md, sa, sz, msi
// and nsd and the table itself as `emails`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// ---- The message column list.

// "SELECT" with the message column list over `emails e` (no body text: the
// content columns read empty and NULL) and the side tables joined; a WHERE
// or further joins follow, after a space already in place.
inline constexpr const char kEmailRowSelectNoBody[] =
    "SELECT e.id, e.account_id, e.folder_id, e.uid, e.message_id, e.sender_name, e.sender_email, e.sender_avatar, "
    "e.subject, e.preview, '', e.timestamp, e.is_read, md.email_id IS NOT NULL, e.is_important, e.has_attachment, "
    "nsd.email_id IS NOT NULL, e.labels, e.split_inbox_id, COALESCE(e.folder_name, ''), "
    "COALESCE(e.attachment_count, 0), e.attachment_metadata, NULL, COALESCE(e.is_deleted, 0), "
    "COALESCE(e.provider_message_id, ''), e.in_reply_to, e.thread_id, e.to_addrs, e.email_references, e.cc_addrs, "
    "e.list_unsubscribe, e.precedence, msi.split_inbox_id, sa.email_id IS NOT NULL, sa.set_aside_at, "
    "sz.email_id IS NOT NULL, sz.snooze_until, sz.created_at, sz.kind, sz.condition, sz.fired_at "
    "FROM emails e LEFT JOIN email_marks_done md ON md.email_id = e.id "
    "LEFT JOIN email_needs_sender_decision nsd ON nsd.email_id = e.id "
    "LEFT JOIN email_manual_split_inbox msi ON msi.email_id = e.id "
    "LEFT JOIN email_set_aside sa ON sa.email_id = e.id LEFT JOIN email_snooze sz ON sz.email_id = e.id ";

// Reads the message column list. Fails on a NULL where a boolean must be.
Result<EmailDB> scanEmailDB(const Rows& r);
Result<EmailDB> scanEmailDB(const Row& r);

// ---- Writing rows.

// Plain insert; a duplicate slot fails with the UNIQUE error. Join notices
// are skipped with success.
Error CreateEmail(Database& db, const EmailDB& e);
// One message, statement by statement, outside any transaction.
Error UpsertEmail(Database& db, const EmailDB& e);
// One message in one transaction that first looks that its account and its
// folder (of that account) are still here: false, with nothing written,
// when either is gone (the account removed, the folder pruned, while the
// row was on its way). Join notices are skipped as UpsertEmail skips them.
Result<bool> UpsertEmailIfPlaced(Database& db, const EmailDB& e);
// The ingestion write: drops join notices, then upserts in chunks sized by
// the writer's foreground activity, each chunk in its own transaction.
// Rows of a message with an open move or delete, and rows whose account or
// folder does not exist, are skipped (logged), not failed. The first failing
// chunk's error is returned; earlier chunks stay committed.
Error BulkUpsertEmails(Database& db, const std::vector<EmailDB>& emails);
Error BulkUpsertEmails(const Context& ctx, Database& db, const std::vector<EmailDB>& emails);

// "ksj." + 32 hex digits + "@" + domain, angle brackets optional.
bool IsJoinNoticeMessageID(std::string_view message_id);
// Whether a row sits in Sent, by its folder's type (a folder without one
// by its names) or its Gmail labels: `folder_type` and `remote_name` are
// its folder's, `e` gives the row's folder name and labels.
bool InSent(const std::string& folder_type, const std::string& remote_name, const EmailDB& e);

// Provider ids present in a live row of any folder of the account.
Result<std::unordered_set<std::string>> ExistingProviderMessageIDsAnyFolder(Database& db, int64_t account_id,
                                                                            const std::vector<std::string>& ids);
// Provider ids present in any row, soft-deleted ones included.
Result<std::unordered_set<std::string>> HeldProviderMessageIDsAnyFolder(Database& db, int64_t account_id,
                                                                        const std::vector<std::string>& ids);

// Keys "%d:%s" (account id, provider message id) of the given messages that
// have a pending or in-flight move or delete in the operations queue.
struct OutboundKey {
  int64_t account_id = 0;
  std::string provider_message_id;
};
Result<std::unordered_set<std::string>> OpenOutboundKeysTx(Tx& tx, const std::vector<OutboundKey>& keys);

// Lets buffered cross-device metadata land once the messages it waits for
// are stored. Set by the cross-device sync engine; runs after each committed
// bulk-upsert chunk, outside its transaction. Returns records applied.
using PendingMetadataDrain = std::function<Result<int64_t>(const Context&, Database&)>;
void SetPendingMetadataDrain(PendingMetadataDrain drain);

// ---- Reading rows.

// One row by id with its body; kErrNoRows when absent.
Result<EmailDB> GetEmail(Database& db, const std::string& id);
// The same row without its body: its marks and headers, for a caller that
// must not carry a body of tens of megabytes along.
Result<EmailDB> GetEmailWithoutBody(Database& db, const std::string& id);
// The first-inserted row with this provider id; nullopt when none.
Result<std::optional<EmailDB>> GetEmailDBByProviderMessageID(Database& db, int64_t account_id,
                                                             const std::string& provider_message_id);
Result<std::vector<EmailDB>> ListEmailDBsByAccount(Database& db, int64_t account_id);
// Live rows of the group's accounts.
Result<std::vector<EmailDB>> ListEmailDBsByGroup(Database& db, int64_t group_id);
// timestamp >= since, newest first; a blank since is ListEmailDBsByGroup.
Result<std::vector<EmailDB>> ListEmailDBsByGroupSince(Database& db, int64_t group_id, const std::string& since);
// from <= timestamp < to, newest first.
Result<std::vector<EmailDB>> ListEmailDBsByGroupBetween(Database& db, int64_t group_id, const std::string& from,
                                                        const std::string& to);
Result<int64_t> CountEmailDBsByGroupOlderThan(Database& db, int64_t group_id, const std::string& before);
Error UpdateEmailFolderName(Database& db, const std::string& id, const std::string& folder_name);

}  // namespace kestiva::db
