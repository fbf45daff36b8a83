// The IMAP provider's own helpers, for its files and tests only; other
// packages use provider.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/imap/client.h"
#include "core/imap/fetch_item.h"
#include "core/join/join.h"
#include "core/join/notice.h"
#include "core/mailprovider/imap/provider.h"
#include "core/mailprovider/mailprovider.h"

namespace kestiva::mailprovider::imap {

struct ParsedID {
  uint32_t validity = 0;
  uint32_t uid = 0;
};
// "validity:uid", both unsigned 32-bit decimals; the empty text is (0, 0).
Result<ParsedID> parseProviderMessageID(const std::string& text);
// The UID of an id; a UID of 0 is an error.
Result<uint32_t> uidFromMessageID(const std::string& text);
// The validity and UID of an id, with the errors of uidFromMessageID.
Result<ParsedID> addressFromMessageID(const std::string& text);
// The client's refusals of an address as the provider layer's errors, their
// texts kept: a UID of another UIDVALIDITY is ErrStaleUIDValidity, a mailbox
// the server would not open ErrFolderUnavailable; any other error unchanged.
Error refusalOr(const Error& err);
std::string FormatMessageID(uint32_t validity, uint32_t uid);
// The provider records of fetched messages, in their order; the one place
// where an IMAP client record becomes a ProviderMessage. Takes the records
// by value so that their texts and lists are moved, not copied.
std::vector<ProviderMessage> convertFetchedMessages(std::vector<kestiva::imap::FetchedMessage> in, uint32_t validity);
kestiva::imap::SearchCriteria compileSearchCriteria(const SearchCriteria& c);
kestiva::imap::SearchCriteria messageIDSearchCriteria(const std::vector<std::string>& ids);

// The process-wide memories of servers that refuse HEADER searches.
class RefusalSet;
RefusalSet& threadSearchRefusals();
RefusalSet& sentSearchRefusals();
bool headerSearchRefused(RefusalSet& set, const std::string& key);
// True only when the key was not there before.
bool rememberHeaderRefused(RefusalSet& set, const std::string& key);
std::string refusalKeyFor(const std::string& host, const std::string& email);

// Top-level header blocks and masked addresses are the join protocol's.
using join::CanonicalHeaderKey;
using join::HeaderMap;
using join::RedactEmail;
using join::RedactIn;
using join::TopLevelHeader;
// UIDs (ascending) whose `name` field, trimmed, equals the trimmed value.
std::vector<uint32_t> matchHeaderValue(const std::map<uint32_t, std::string>& headers, const std::string& name,
                                       const std::string& value);

}  // namespace kestiva::mailprovider::imap
