// The SASL XOAUTH2 mechanism's one message, shared by the IMAP and SMTP
// clients so that both send the token in exactly the same bytes.
//
// It lives beside the address guard because both protocol clients build on
// this package and must not depend on each other.
#pragma once

#include <string>
#include <string_view>

namespace kestiva::netguard {

// The initial client response of XOAUTH2, before any base64 encoding:
// "user=" user "\x01" "auth=Bearer " token "\x01\x01". The caller refuses
// an empty user or token (each client words that refusal its own way) and
// sends the result only over TLS: it carries the bearer token in clear.
std::string XOAUTH2InitialResponse(std::string_view user, std::string_view access_token);

}  // namespace kestiva::netguard
