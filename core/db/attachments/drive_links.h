// The drive links of a message, stored on its row (`emails.drive_links`:
// NULL when never examined, "[]" when it has none, else the JSON list), the
// bounded background pass that fills the column for older mail, the
// per-account latch that records the fill is complete, and the link
// browser across accounts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/drivelinks/drivelinks.h"

namespace kestiva::db {

using drivelinks::DriveLink;

// "drive links fill: pass out of budget"; a pass that ran out of its time
// budget wraps it. Compare by identity.
extern const Error ErrDriveLinksFillOutOfBudget;

struct DriveLinksFillPass {
  int64_t Before = 0;  // body row ids below it are examined; 0 or less: from the top
  int Window = 0;      // body rows one pass may examine; below 1: 2000
  int Limit = 0;       // messages one pass may fill; outside 1..500: 200
};

struct DriveLinksFillResult {
  int Filled = 0;
  int64_t Next = 0;
  bool Done = false;
};

struct DriveLinkListFilter {
  std::vector<int64_t> AccountIDs;
  std::string SenderEmail;
  std::string TitleQuery;
  std::string Kind;
  std::string DateFrom;
  std::string DateTo;
  std::string Sort;
  int Limit = 0;
  int Offset = 0;
};

struct DriveLinkBrowserRow {
  std::string Type = "google";
  std::string EmailID;
  int64_t AccountID = 0;
  std::string URL;
  std::string FileID;
  std::string Kind;
  std::string Title;
  std::string SenderName;
  std::string SenderEmail;
  std::string Subject;
  std::string Timestamp;
};

std::string encodeDriveLinks(const std::vector<DriveLink>& links);

// The stored list and whether the column was filled; an unknown message is
// an empty list, not filled, no error.
Result<std::pair<std::vector<DriveLink>, bool>> GetEmailDriveLinks(Database& db, const std::string& email_id);
// Empty when unknown, NULL or unreadable.
std::string emailSubject(Database& db, const std::string& email_id);

// One bounded pass (about 300 ms, a window of body rows, a limit of
// messages) that fills `drive_links` where it is still NULL. A failed pass
// writes nothing and hands back the cursor it was given.
Result<DriveLinksFillResult> FillMissingDriveLinks(const Context& ctx, Database& db,
                                                   const std::vector<int64_t>& account_ids,
                                                   const DriveLinksFillPass& pass);
bool DriveLinksDrained(Database& db, int64_t account_id);
Error MarkDriveLinksDrained(Database& db, int64_t account_id);

// Each document once, from its newest message, across the accounts' live
// mail outside quarantine folders.
Result<std::vector<DriveLinkBrowserRow>> ListDriveLinksForBrowser(const Context& ctx, Database& db,
                                                                  const DriveLinkListFilter& f);

}  // namespace kestiva::db
