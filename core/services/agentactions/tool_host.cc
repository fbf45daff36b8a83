/*
 * Answers free/busy questions for a mailbox group by choosing one of its accounts and asking the
 * calendar service with it. The availability check and the query both choose through
 * FreeBusyAccount, so they follow the same rule. The result leaves as encoded text for the tool to
 * parse.
 */
#include "core/services/agentactions/tool_host.h"

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/lists.h"
#include "core/services/calendar/service.h"
#include "core/services/hubclient/calendar.h"

namespace kestiva::services::agentactions {

int64_t CalendarToolHost::FreeBusyAccount(int64_t group_id) {
  if (!Calendar || !Calendar->DB || group_id <= 0) return 0;
  auto ids = db::ListActiveAccountIDsByGroup(*Calendar->DB, group_id);
  if (!ids) return 0;
  for (int64_t id : *ids) {
    auto link = db::GetCalendarListAccount(*Calendar->DB, id);
    // A failed lookup ends the search instead of trying the next account, so an error looks like
    // having no account.
    if (!link) return 0;
    if (link->found) return id;
  }
  return 0;
}

bool CalendarToolHost::FreeBusyAvailable(int64_t group_id) {
  if (!Calendar || !Calendar->Hub) return false;
  if (!HubURL || TrimSpace(HubURL()).empty()) return false;
  return FreeBusyAccount(group_id) != 0;
}

Result<std::string> CalendarToolHost::FreeBusy(const Context&, int64_t group_id, const std::vector<std::string>& emails,
                                               TimePoint from, TimePoint to) {
  int64_t account = FreeBusyAccount(group_id);
  if (!account) return Fail(Error::New("no calendar account can read free/busy"));
  // A nonzero account implies that Calendar is set, because FreeBusyAccount returns 0 without it.
  auto got = Calendar->FreeBusy(account, emails, FormatRFC3339(from), FormatRFC3339(to));
  if (!got) return Fail(got.error());
  return hubclient::EncodeFreeBusyResults(*got);
}

}  // namespace kestiva::services::agentactions
