// The network package's own helpers, for its files and tests only; other
// packages use its public headers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kestiva::net {

// The reason of a resolver failure in a lower-case error text such as
// "dial tcp: lookup imap.example.com on 127.0.0.53:53: i/o timeout": the
// text after the first ": " that follows "lookup <host>[ on <server>]".
// Found only when host (and server) are free of blanks and tabs.
std::pair<std::string, bool> dnsLookupReason(std::string_view lower_text);

}  // namespace kestiva::net
