// Start-up repairs of the database, in their fixed order. See
// startup_repairs.h.
#include "core/db/schema/startup_repairs.h"

#include <cstdio>

#include "core/base/log.h"
#include "core/base/unicode_text.h"
#include "core/db/accounts/settings.h"
#include "core/db/attachments/attachments.h"
#include "core/db/checklist/checklist.h"
#include "core/db/messages/rethread.h"
#include "core/db/schema/header_repair.h"
#include "core/db/schema/internal.h"
#include "core/db/views/fts.h"

namespace kestiva::db {
namespace {

// The app setting holding MessagesMark as it was after the last open whose
// message repairs all succeeded.
constexpr const char* kQuietMarkSetting = "startup_repairs_messages_mark";

// Each report returns false when its step failed.
bool ReportHeaderDecode(Database& db) {
  auto n = BackfillHeaderDecode(db);
  if (!n) {
    Logf("=== header-decode backfill FAILED: %s ===\n", n.error().Message().c_str());
    return false;
  }
  if (*n == 0) {
    Logf("=== header-decode backfill: nothing to do (no encoded-word rows) ===\n");
  } else {
    Logf("=== header-decode backfill: decoded %lld emails ===\n", static_cast<long long>(*n));
  }
  return true;
}

bool ReportAttachmentsBackfill(Database& db) {
  auto n = BackfillAttachmentsFromMetadata(db);
  if (!n) {
    Logf("=== attachments backfill FAILED: %s ===\n", n.error().Message().c_str());
    return false;
  }
  if (*n == 0) {
    Logf("=== attachments backfill: nothing to do (already up to date) ===\n");
  } else {
    Logf("=== attachments backfill: exploded %d emails into rows ===\n", *n);
  }
  return true;
}

void ReportAttachmentCacheScrub(Database& db) {
  // Nothing cached, nothing to scrub: the scrub's own query walks every
  // quarantined message.
  Row cached =
      db.QueryRow("SELECT 1 FROM attachments WHERE local_path IS NOT NULL OR preview_path IS NOT NULL LIMIT 1");
  if (Is(cached.Err(), kErrNoRows)) return;
  PurgeResult purged = PurgeExcludedFolderAttachmentCache(db);
  if (purged.err) {
    Logf("=== attachment cache scrub FAILED: %s ===\n", purged.err.Message().c_str());
  } else if (purged.removed > 0) {
    Logf("=== attachment cache scrub: removed %d cached spam/blocked/trash file(s) ===\n", purged.removed);
  }
}

// The state of the messages that the repairs which read every message
// depend on, as a short text. Every write that can give them work moves it:
// an insert or a re-sync of a message, a change of its state, thread,
// labels, attachments or body advances the feed sequence, a new row raises
// the highest row id, and a sender's subject-threading opt-out is counted.
// Empty when it cannot be read (an old file without the feed state).
std::string MessagesMark(Database& db) {
  Row r = db.QueryRow(
      "SELECT (SELECT next_seq FROM email_feed_state WHERE id = 1), (SELECT MAX(rowid) FROM emails), "
      "(SELECT COUNT(*) FROM sender_preferences WHERE disable_subject_threading != 0)");
  if (!r.ok() || r.IsNull(0)) return "";
  return r.Text(0) + "/" + r.Text(1) + "/" + r.Text(2);
}

bool UnmergeDone(Database& db) {
  auto latch = GetAppSetting(db, "threading_unmerge_overthreaded_v1");
  return latch && latch->value == "1";
}

}  // namespace

void RunStartupRepairs(Database& db, const std::function<void(std::string_view)>& mark) {
  auto done = [&](std::string_view step) {
    if (mark) mark(step);
  };
  // The index layout first: the repairs below write messages through the
  // index triggers.
  if (auto shaped = EnsureEmailsFTSShape(db); !shaped) {
    Logf("=== FTS5 layout check FAILED: %s ===\n", shaped.error().Message().c_str());
  }
  done("fts layout");
  // The threading passes, the header and attachment backfills, the index
  // check and the sentinels each read every message, seconds on a large
  // mailbox. When no message has changed since they last all ran cleanly
  // they would find nothing, so they are skipped.
  std::string before = MessagesMark(db);
  auto stored = GetAppSetting(db, kQuietMarkSetting);
  bool quiet = !before.empty() && stored && stored->value == before && UnmergeDone(db);
  bool clean = true;
  if (quiet) {
    Logf("=== message repairs: nothing changed since the last clean pass ===\n");
  } else {
    RunStartupThreadingRepairs(db);
    done("threading");
    clean = ReportHeaderDecode(db) && clean;
    done("header decode");
    clean = ReportAttachmentsBackfill(db) && clean;
    done("attachments");
    CheckEmailsFTSAtOpen(db);
    done("fts check");
    clean = backfillEnvelopeSentinels(db) && clean;
    done("sentinels");
  }
  ReportAttachmentCacheScrub(db);
  done("attachment cache");
  if (Error e = migrateSenderProfilesToPerGroup(db)) {
    Logf("=== sender_profiles per-group migration FAILED: %s ===\n", e.Message().c_str());
  }
  done("profiles");
  BackfillChecklistUIDs(db);
  done("checklist");
  if (!quiet && clean && UnmergeDone(db)) {
    // Read after the repairs, whose own writes move the mark.
    std::string after = MessagesMark(db);
    if (!after.empty()) Ignore(SetAppSetting(db, kQuietMarkSetting, after, /*seal=*/false));
  }
}

bool backfillEnvelopeSentinels(Database& db) {
  auto cc = db.Exec("UPDATE emails SET cc_addrs = '[]' WHERE cc_addrs IS NULL AND to_addrs IS NOT NULL");
  if (!cc) {
    Logf("=== envelope-sentinel backfill (cc_addrs) FAILED: %s (non-fatal) ===\n", cc.error().Message().c_str());
    return false;
  }
  auto refs = db.Exec(
      "UPDATE emails SET email_references = '[]' WHERE email_references IS NULL AND to_addrs IS NOT NULL AND "
      "(in_reply_to IS NULL OR in_reply_to = '')");
  if (!refs) {
    Logf("=== envelope-sentinel backfill (email_references) FAILED: %s (non-fatal) ===\n",
         refs.error().Message().c_str());
  }
  int64_t r = refs ? refs->rows_affected : 0;
  if (cc->rows_affected > 0 || r > 0) {
    Logf("=== envelope-sentinel backfill: cc_addrs=%lld rows, email_references=%lld rows ===\n",
         static_cast<long long>(cc->rows_affected), static_cast<long long>(r));
  }
  return refs.has_value();
}

Error migrateSenderProfilesToPerGroup(Database& db) {
  auto cols = db.Query("SELECT name FROM pragma_table_info('sender_profiles')");
  if (!cols) return Wrap("inspect sender_profiles", cols.error());
  bool has_group = false;
  while (cols->Next()) has_group = has_group || cols->Text(0) == "group_id";
  if (Error err = cols->Err()) return Wrap("scan pragma row", err);
  cols->Close();
  if (has_group) return {};

  // Only the twelve columns of the keyed layout move over; columns that the
  // migration list adds come back, empty, at the next open.
  auto tx = db.Begin();
  if (!tx) return Wrap("begin tx", tx.error());
  struct Step {
    const char* sql;
    const char* wrap;
  } steps[] = {
      {"CREATE TABLE sender_profiles_v2 (group_id INTEGER NOT NULL, email TEXT NOT NULL, name TEXT NOT NULL, "
       "avatar TEXT, title TEXT, company TEXT, location TEXT, bio TEXT, social_links TEXT, recent_interactions TEXT, "
       "notifications TEXT, last_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (group_id, email))",
       "create v2 table"},
      {"INSERT OR IGNORE INTO sender_profiles_v2 (group_id, email, name, avatar, title, company, location, bio, "
       "social_links, recent_interactions, notifications, last_updated) "
       "SELECT DISTINCT a.group_id, lower(sp.email), sp.name, sp.avatar, sp.title, sp.company, sp.location, sp.bio, "
       "sp.social_links, sp.recent_interactions, sp.notifications, sp.last_updated FROM sender_profiles sp "
       "JOIN emails e ON lower(e.sender_email) = lower(sp.email) AND COALESCE(e.is_deleted, 0) = 0 "
       "JOIN accounts a ON a.id = e.account_id",
       "backfill v2"},
      {"DROP TABLE sender_profiles", "drop old table"},
      {"ALTER TABLE sender_profiles_v2 RENAME TO sender_profiles", "rename v2"},
  };
  for (const auto& s : steps) {
    if (auto r = tx->Exec(s.sql); !r) return Wrap(s.wrap, r.error());
  }
  if (Error err = tx->Commit()) return Wrap("commit", err);
  Logf("=== sender_profiles migrated to per-group (composite PK) ===\n");
  return {};
}

}  // namespace kestiva::db
