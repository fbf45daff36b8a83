// The page's JSON forms of the mail service's own records: the drawer and
// folder counts, contact suggestions, invitation cards (keys exactly as
// the page reads them, every key written) and the clip request it sends
// (absent keys and nulls keep the defaults; a wrongly typed value fails).
// Messages, clips, notes, titles, profiles and tab statistics have their
// forms in core/wire.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/senders/profiles.h"
#include "core/services/email/clip_service.h"
#include "core/services/email/email_service.h"
#include "core/services/email/invitation.h"

namespace kestiva::services::email {

OrderedJson AppFolderCountsJSON(const AppFolderCounts& c);
OrderedJson SideDrawerCountsJSON(const SideDrawerCounts& c);
OrderedJson ContactSuggestionsJSON(const std::vector<db::ContactSuggestion>& list);
// null for no card.
OrderedJson EmailInvitationJSON(const std::optional<EmailInvitation>& inv);
// Keyed by the decimal account id.
OrderedJson UnreadCountsJSON(const std::map<int64_t, int64_t>& counts);

// nullopt for a JSON null (the page sent no request).
Result<std::optional<CreateClipRequest>> ReadCreateClipRequest(const Json& j);

}  // namespace kestiva::services::email
