// Tells a failure of the computer's own network (a resolver browning out, a
// network that is down or unreachable, a refused connection) from a failure
// of the provider or of this program, so that reconnect loops can log the
// right class and keep pooled connections that are still good.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kestiva::net {

// The class a reconnect is logged under.
inline constexpr std::string_view kResolverBrownout = "resolver-brownout";
inline constexpr std::string_view kNetworkUnreachable = "network-unreachable";
inline constexpr std::string_view kProviderOrLocal = "provider-or-local";

// The resolver failed for a reason other than "no such name".
bool isResolverBrownoutErr(const Error& err);
// A resolver brown-out, or the network or the peer's host being unreachable
// or refusing; never a cancellation or a passed deadline.
bool isEnvTransientErr(const Error& err);
// One of kResolverBrownout, kNetworkUnreachable, kProviderOrLocal.
std::string classifyReconnectErr(const Error& err);

// What an error's text says went wrong on the way to a server, for the
// sentences that tell the user; the text is compared in any letter case.
enum class Trouble { kNone, kRefused, kNoHost, kUnreachable, kClosed, kInsecure, kNoAnswer };
Trouble connectionTrouble(std::string_view text);

}  // namespace kestiva::net
