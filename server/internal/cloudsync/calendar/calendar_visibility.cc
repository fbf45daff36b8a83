/*
 * Switches a calendar on or off for one account. setCalendarVisible checks the id, writes the
 * synced record, then updates the hub's own list, calls the activity and snapshot hooks and starts
 * a forced calendar pass. The record comes first: if it cannot be written, the later steps do not
 * run. CalendarSetVisible finds the user and account for a device's request and turns the switch's
 * own errors into grid errors.
 */
#include "server/internal/cloudsync/calendar/calendar_visibility.h"

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/calendar/lists.h"
#include "core/services/calendar/settings.h"
#include "core/services/crossdevice/metasync.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/user_sync.h"
#include "server/internal/hubcalendar/calendar_grid.h"

namespace kestiva::server::cloudsync {

const Error ErrCalendarNotFound = Error::New("Kestiva cannot find this calendar.");
const Error ErrPrimaryCalendarOff = Error::New("the primary calendar cannot be switched off");
const Error ErrCalendarSwitchNotNow = Error::New("Kestiva cannot do that now. Try again later.");

namespace {
// The pseudo-calendar of invitations read from mail.
constexpr const char* kInvitations = "invitations";

// An id missing from the list gives false, a failed read an error; the caller refuses both as not
// found.
Result<bool> listedCalendar(db::Database& db, int64_t account_id, const std::string& id) {
  auto lists = db::ListCalendarLists(db, db::AccountScope::Only({account_id}));
  if (!lists) return Fail(lists.error());
  for (const auto& c : *lists) {
    if (c.CalendarID == id) return true;
  }
  return false;
}
}  // namespace

Error setCalendarVisible(const std::shared_ptr<userSync>& us, const db::Account& account,
                         const std::string& calendar_id, bool visible) {
  const std::string id(TrimSpace(calendar_id));
  if (id.empty()) return ErrCalendarNotFound;
  // The invitations calendar is accepted without a look at the account's list or a primary check.
  if (id != kInvitations) {
    auto listed = listedCalendar(*us->db, account.ID, id);
    if (!listed || !*listed) return ErrCalendarNotFound;
    if (!visible) {
      auto primary = db::IsPrimaryCalendar(*us->db, account.ID, id);
      if (primary && *primary) return ErrPrimaryCalendarOff;
    }
  }
  const std::string key = services::crossdevice::LogicalKey(account.Email, id);
  std::vector<uint8_t> dek = us->dek();
  Error err;
  // The key must be exactly 32 bytes and the store hook must be set. If either is missing the
  // caller gets ErrCalendarSwitchNotNow, and the cause goes only to the log.
  if (dek.size() != 32 || !us->engine->PutUserRecord) {
    err = Error::New(dek.size() != 32 ? "no data key" : "no record store");
  } else {
    // visible goes in as the record's deleted flag: hiding (false) writes a live record, showing
    // (true) a deleted one.
    auto put = us->engine->PutUserRecord(us->userID, dek, services::calendar::kVisibilityKind, key, visible, "{}", "");
    if (!put) err = put.error();
  }
  // This copy of the key is overwritten before err is looked at, so the failing path clears it
  // too.
  std::fill(dek.begin(), dek.end(), uint8_t{0});
  if (err) {
    Logf("cloudsync: calendar visible %s: %s", key.c_str(), err.Message().c_str());
    return ErrCalendarSwitchNotNow;
  }
  // The hub's own list follows at once, so the forced pass below syncs
  // what the user now sees.
  if (auto applied = services::calendar::ApplySyncedCalendarVisibility(us->db.get(), key, !visible); !applied) {
    // A failure here is only logged: the record is already written, so the switch still counts as
    // done.
    Logf("cloudsync: calendar visible %s: %s", key.c_str(), applied.error().Message().c_str());
  }
  if (us->engine->OnActivity) us->engine->OnActivity(us->userID);
  if (us->engine->OnLumbetSnapshot) us->engine->OnLumbetSnapshot(us->userID);
  us->engine->kickLumbetSnapshot(us->userID);
  kickCalendarAPISync(us, account.ID, true);
  return {};
}

Error CalendarSetVisible(Engine& engine, const std::string& user_id, const std::string& address,
                         const std::string& calendar_id, bool visible) {
  auto us = engine.getUserSync(user_id);
  if (!us) return us.error();
  auto account = db::GetAccountByEmail(*(*us)->db, address);
  if (!account) return hubcalendar::gridError(404, "not_found", "account not available");
  Error err = setCalendarVisible(*us, *account, calendar_id, visible);
  if (!err) return {};
  if (Is(err, ErrCalendarNotFound)) {
    return hubcalendar::gridError(404, "not_found", "the calendar is not in the account's list");
  }
  if (Is(err, ErrPrimaryCalendarOff)) return hubcalendar::gridError(400, "bad_request", err.Message());
  if (Is(err, ErrCalendarSwitchNotNow)) {
    return hubcalendar::gridError(503, "not_now", "the sync server is not ready; try again");
  }
  return err;
}

}  // namespace kestiva::server::cloudsync
