// The answers to invitations that the hub gives itself (the phone's, its
// assistant's) and takes back or puts back as its own replies fail or go:
// each is the user's answer on every device, so it is published as the
// invitation's answer record, as a desktop publishes its own.
#include <algorithm>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/crossdevice/outbox.h"
#include "core/services/calendar/answers.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

void userSync::publishCalendarAnswer(const services::calendar::AnswerChange& c) {
  namespace cal = services::calendar;
  auto key = cal::AnswerRecordKey(accountEmail(c.AccountID), c.ICalUID, c.RecurrenceID);
  if (!key || !engine->PutUserRecord) return;
  const std::string clocks = replayClocks(cal::kAnswerKind);
  auto applied = db::AppliedHLC(*db, clocks, *key);
  const std::string after = applied ? *applied : "";
  if (c.Answer.empty() && engine->store()) {
    // The answer taken back is the one this hub holds; a device's later
    // answer, stored already and on its way here, is the user's now.
    auto stored = engine->store()->RecordsInNamespace(userID, cal::kAnswerKind);
    if (stored) {
      for (const auto& r : *stored) {
        if (r.LogicalKey == *key && !after.empty() && metasync::ClockWins(r.HLC, after)) {
          Logf("cloudsync: user=%s the answer to %s stays: a later one was given on a device", userID.c_str(),
               Quote(c.ICalUID).c_str());
          return;
        }
      }
    }
  }
  std::vector<uint8_t> dek = this->dek();
  Result<std::string> put = Fail(Error::New("no data key"));
  if (dek.size() == 32) {
    put = engine->PutUserRecord(userID, dek, cal::kAnswerKind, *key, false, cal::AnswerRecordPayload(c), after);
  }
  std::fill(dek.begin(), dek.end(), uint8_t{0});
  if (!put) {
    Logf("cloudsync: user=%s publish the answer to %s: %s", userID.c_str(), Quote(c.ICalUID).c_str(),
         put.error().Message().c_str());
    return;
  }
  if (Error err = db::RecordAppliedHLC(*db, clocks, *key, *put)) {
    Logf("cloudsync: user=%s record the clock of the answer to %s: %s", userID.c_str(), Quote(c.ICalUID).c_str(),
         err.Message().c_str());
  }
  if (engine->OnActivity) engine->OnActivity(userID);
}

}  // namespace kestiva::server::cloudsync
