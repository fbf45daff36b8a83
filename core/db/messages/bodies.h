// Body storage: the one write path of message bodies, which derives in the
// same step everything that hangs off a body (its canonical text, its
// image-privacy summary and its drive links), the queries that choose which
// messages still need a body, and the small reads of stored HTML and
// privacy summaries.
//
// A body write computes the derivations before it takes the write
// connection, so a large HTML body never holds other writers up; rewriting
// identical content moves neither the feed sequence nor the search index.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/imageprivacy/imageprivacy.h"

namespace kestiva::db {

// What a body write stores beside the body itself: the canonical text, the
// image-privacy analysis and the drive-links column value. Deriving them is
// the ingest layer's work; the store calls the deriver that the program
// installs at wiring time (subject reads the message's subject on demand).
struct BodyDerivations {
  std::string Canonical;
  imageprivacy::Analysis Analysis;
  std::string DriveLinks;
};
using BodyDeriver = std::function<BodyDerivations(const std::string& plain, const std::string& html,
                                                  const std::function<std::string()>& subject)>;
// Installs the process-wide deriver; an empty function removes it. Until one
// is installed, body writes fail instead of storing bodies without their
// derived values.
void SetBodyDeriver(BodyDeriver deriver);

// Called after every committed body write, on the writer's thread.
using BodyWrittenHook = std::function<void(const std::string& email_id, const imageprivacy::Analysis&)>;
struct BodyWrittenHookCell {
  BodyWrittenHook fn;
};

struct BodyBackfillRef {
  std::string ID;
  int64_t AccountID = 0;
  bool operator==(const BodyBackfillRef&) const = default;
};

struct EmailWithHTML {
  std::string ID;
  std::string Timestamp;
};

// ---- Writing bodies.

// Stores the body with its canonical text, privacy summary (source "local")
// and drive links in one transaction, then calls the body-written hook. A
// message without a row fails with the foreign-key error.
Error UpdateEmailBody(Database& db, const std::string& email_id, const std::string& plain, const std::string& html);
// True when the stored body has exactly this plain part and HTML part; any
// error reads as false.
bool EmailBodyEquals(Database& db, const std::string& email_id, const std::string& plain, const std::string& html);
// An empty preview is ignored.
Error UpdateEmailPreview(Database& db, const std::string& email_id, const std::string& preview);
// Fills Cc and References only where they are still NULL; rows changed.
Result<int64_t> EnrichEmailEnvelopeMetadata(Database& db, const std::string& email_id,
                                            const std::optional<std::string>& cc,
                                            const std::optional<std::string>& references);
Error UpdateEmailAttachmentMetadata(Database& db, const std::string& email_id, const std::string& metadata_json);

// ---- Which messages need a body.

// Unread server messages without a body, gated by relevance; a limit of 0
// or less means 100. No account ids: every account, no frequent-sender rule.
Result<int64_t> CountEmailsNeedingBodyBackfill(Database& db, const std::vector<int64_t>& account_ids, int window_days);
Result<std::vector<BodyBackfillRef>> ListEmailsNeedingBodyBackfill(Database& db, const std::vector<int64_t>& account_ids,
                                                                   int window_days, int limit);
// The cloud-mode copies of one account whose body is still missing: the
// relevance gate over read and unread rows, the window applying to all;
// unread first, then newest. Recent: from the last 48 hours. Limit < 1: 100.
struct CloudBodyBackfillRef {
  std::string ID;
  std::string MessageID;
  bool Recent = false;
};
Result<std::vector<CloudBodyBackfillRef>> ListCloudEmailsNeedingBodyBackfill(Database& db, int64_t account_id,
                                                                            int window_days, int limit);
Result<int64_t> CountCloudEmailsNeedingBodyBackfill(Database& db, int64_t account_id, int window_days);
// One account's messages without a body, read or not, newest unread first
// round-robin across folders, inbox folders first. Cut 0: 20; limit 0: 100.
Result<int64_t> CountEmailsNeedingBodyWarm(Database& db, int64_t account_id, int window_days);
Result<std::vector<BodyBackfillRef>> ListEmailsNeedingBodyWarm(Database& db, int64_t account_id, int window_days,
                                                               int per_folder, int limit);
// Deletes bodies of cloud-mode accounts' messages older than `days` (0 or
// less: 45); they are fetched from the hub again on demand.
Result<int64_t> PruneCloudBodies(Database& db, int days);

// ---- Privacy summaries and the hook.

// Installs the hook; an empty function removes it.
void SetBodyWrittenHook(Database& db, BodyWrittenHook hook);
// A "hub" summary always wins; any other source replaces a hub summary only
// with a higher analyser version.
Error PutEmailPrivacy(Database& db, const std::string& email_id, int64_t trackers,
                      const std::vector<std::string>& services, int64_t images, int64_t version,
                      const std::string& source);
// nullopt when the message has no summary.
Result<std::optional<imageprivacy::Summary>> GetEmailPrivacy(Database& db, const std::string& email_id);
// The stored HTML (NULL as ""); nullopt when there is no body row.
Result<std::optional<std::string>> GetEmailBodyHTML(Database& db, const std::string& email_id);
// Live messages since `since` whose body has HTML, newest first; limit 0: 500.
Result<std::vector<EmailWithHTML>> ListRecentEmailsWithHTML(Database& db, TimePoint since, int limit);
// The timestamp of a live message; nullopt when deleted or missing.
Result<std::optional<std::string>> EmailTimestamp(Database& db, const std::string& email_id);
Result<std::unordered_set<std::string>> LiveEmailIDs(Database& db, const std::vector<std::string>& ids);
// Whether any live message of the accounts (every account when empty) has
// no stored body yet: search then matches those on their headers and
// preview only.
Result<bool> AnyEmailWithoutBody(Database& db, const std::vector<int64_t>& account_ids);

}  // namespace kestiva::db
