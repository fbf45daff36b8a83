// Graph's message resource in the provider layer's terms, and the small
// text helpers the Graph operations share: times in the form Graph filters
// take, Message-ID brackets, References lists, own addresses, and the
// query strings of Graph requests.
//
// Everything here is a pure function of its input. Input comes from the
// service and from mail and may be malformed in any way: nothing here fails
// hard; what cannot be read is left out.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/mailprovider/mailprovider.h"

namespace kestiva::mailprovider::graph {

// j[key] when j is an object and that is a string, else "".
std::string JStr(const nlohmann::json& j, const char* key);

// The exact $select lists the operations send.
inline constexpr const char* kEnvelopeSelect =
    "id,subject,from,sender,toRecipients,ccRecipients,receivedDateTime,sentDateTime,isRead,isDraft,flag,"
    "internetMessageId,conversationId,bodyPreview,hasAttachments,parentFolderId,internetMessageHeaders";
inline constexpr const char* kRecipientsSelect = "id,from,sender,toRecipients,ccRecipients";
inline constexpr const char* kFlagsSelect = "id,isRead,flag";

// t in UTC, whole seconds, "Z": 2024-03-01T09:30:00Z.
std::string graphTime(TimePoint t);
// RFC 3339 text (fraction and offset allowed) rewritten as graphTime; ""
// for empty or unreadable text.
std::string normalizeTime(std::string_view text);
// Blanks trimmed, one "<" and one ">" removed, blanks trimmed again.
std::string stripAngles(std::string_view s);
// The ids of a References value in order, without brackets.
std::vector<std::string> parseReferences(std::string_view s);
// The trimmed, non-empty addresses of a recipient list; names dropped.
// Anything that is not a list of recipient objects gives none.
std::vector<std::string> addrsFrom(const nlohmann::json& recipients);
// A message resource as the provider layer reports it; MessageID is empty
// when the Graph id does not encode. Folders is left to the caller.
ProviderMessage convertMessage(const nlohmann::json& m);
// The mailbox's own addresses: the mail address, then every SMTP proxy
// address, lower-cased, duplicates kept.
std::vector<std::string> graphSelfAddresses(std::string_view mail, const std::vector<std::string>& proxies);

// Query text with the keys in sorted order, written as form values.
std::string FormQuery(std::vector<std::pair<std::string, std::string>> params);
// "/me/mailFolders/<id>/messages?" with $select, $top=100, newest first and
// the filter when not blank.
std::string messagesPath(std::string_view folder_id, std::string_view select, std::string_view filter);
// OData string literal contents: every "'" doubled.
std::string ODataQuote(std::string_view s);

}  // namespace kestiva::mailprovider::graph
