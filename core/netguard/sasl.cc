/*
 * Builds the XOAUTH2 message by plain concatenation; neither argument is checked or escaped.
 */
#include "core/netguard/sasl.h"

namespace kestiva::netguard {

std::string XOAUTH2InitialResponse(std::string_view user, std::string_view access_token) {
  std::string out;
  out.reserve(user.size() + access_token.size() + 22);
  out += "user=";
  out += user;
  // The literal is split because \x would otherwise take the "a" of "auth" as another hex digit.
  out += "\x01" "auth=Bearer ";
  out += access_token;
  out += "\x01\x01";
  return out;
}

}  // namespace kestiva::netguard
