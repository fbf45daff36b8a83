// Gmail's message resource in the provider layer's terms, and the pieces of
// message text the provider reads or writes itself: header lookups,
// Message-ID lists, address lists, the attachment and body walks of the
// part tree, URL-safe base64, the Bcc line a send adds and the search
// queries it builds.
//
// Everything here is a pure function of its input. Input comes from mail
// and from the API and may be malformed in any way: nothing here fails
// hard; what cannot be read is left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/mailheader/address.h"
#include "core/mailprovider/gmailapi/api.h"
#include "core/mailprovider/mailprovider.h"

namespace kestiva::mailprovider::gmailapi {

// The headers asked for with every "metadata" fetch, in this order.
const std::vector<std::string>& MetadataHeaders();

// The first of the part's own headers named `name` (any case); empty when
// absent.
std::string HeaderOf(const MessagePart& part, std::string_view name);
// "message-id" → "Message-Id": each dash-separated word capitalised.
std::string CanonicalHeaderKey(std::string_view name);

// Blanks trimmed, one leading "<" and one trailing ">" removed, blanks
// trimmed again.
std::string stripAngles(std::string_view s);
// The ids of a References header in order, without brackets.
std::vector<std::string> parseReferences(std::string_view s);
// Every mailbox of an RFC 5322 address list (groups flattened); nullopt when
// any entry does not parse.
std::optional<std::vector<mailheader::Mailbox>> ParseAddressList(std::string_view s);
// The bare addresses of a header; when the whole list does not parse, those
// of the comma-separated pieces that do.
std::vector<std::string> addrList(std::string_view s);

// Parts with a file name or an attachment id, depth first.
std::vector<AttachmentInfo> walkAttachments(const MessagePart* payload);
// The first text/plain and text/html parts without a file name.
void extractBody(const MessagePart* part, std::string& plain, std::string& html);
// A message as the provider layer reports it; MessageID is empty when the
// Gmail id does not encode.
ProviderMessage convertMessage(const Message& m);

// URL-safe base64 with padding, or without when padding is missing.
Result<std::string> decodeB64(std::string_view s);
// URL-safe base64 with "=" padding.
std::string EncodeB64URL(std::string_view bytes);

// Adds a last header field "Bcc: ..." naming the envelope recipients that
// no To, Cc or Bcc field names, with the message's own line end. The
// message is returned unchanged when nothing is missing or its header
// block cannot be found.
std::string withBccHeader(const std::string& raw, const std::vector<std::string>& recipients);

// The search query of the criteria; RawGmail, when not blank, alone.
std::string buildGmailQuery(const SearchCriteria& c);
// A term with a blank or tab goes in double quotes, its own quotes dropped.
std::string quoteQ(std::string_view term);
// `rfc822msgid:"<id>"` for a Message-ID taken from mail, or nullopt when
// the id is empty or holds blanks, control characters, quotes, backslashes
// or parentheses: such an id would change what the query asks, so it is
// never looked up.
std::optional<std::string> MessageIDTerm(std::string_view id);
// Whether a header's Message-ID is `id` (brackets and blanks aside, any
// case): what a search hit must show before it is acted on.
bool SameMessageID(std::string_view header_value, std::string_view id);

}  // namespace kestiva::mailprovider::gmailapi
