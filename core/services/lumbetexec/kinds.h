// The executor's listing kinds: a tab or bundle page, a mailbox page, the
// group's frequent contacts and recipient suggestions, and the phone's
// search with its whole-mailbox half. Each answers the phone's result
// text; refusals are answers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/base/context.h"
#include "core/services/lumbetexec/executor.h"
#include "core/services/search/search.h"
#include "core/wire/lumbet_command.h"

namespace kestiva::services::lumbetexec {

std::string lumbetList(const ExecInputs& in, const wire::LumbetCommand& c);
std::string lumbetMailbox(const Context& ctx, const ExecInputs& in, const wire::LumbetCommand& c);
// The group's mailboxes for the More sheet: the eight of the table in its
// order, each with its count (the side drawer's for done, blocked and
// snoozed, the messages of its folders for the rest; left out when 0),
// then the accounts' own folders by name, keyed "folder:" and the id.
std::string lumbetFolders(const ExecInputs& in, const wire::LumbetCommand& c,
                          const std::map<std::string, int64_t>& drawer_counts);
std::string lumbetContacts(const ExecInputs& in, const wire::LumbetCommand& c);
std::string lumbetContactSearch(const ExecInputs& in, const wire::LumbetCommand& c);
std::string lumbetSearch(const Context& ctx, const ExecInputs& in, const wire::LumbetCommand& c);

// The whole-mailbox search of a group: the response, or none (not
// possible, a tag query, cancelled by a newer search); the second is the
// phone's failure text when the search failed.
std::pair<std::optional<search::ServerSearchResponse>, std::string> lumbetDeepSearch(const Context& ctx,
                                                                                     const ExecInputs& in,
                                                                                     int64_t group_id,
                                                                                     const std::string& query);

}  // namespace kestiva::services::lumbetexec
