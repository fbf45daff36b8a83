// The large mail providers a password may be sent to when the user named no
// server: recognised by the whole mail domain of the address, never by a
// word inside it ("olive-garden.example" contains "live" but is not
// Microsoft's, and its owner must not receive the password).
#pragma once

#include <string_view>

namespace kestiva::netguard {

enum class WellKnownMailProvider { kNone, kICloud, kGmail, kMicrosoft, kYahoo };

// The provider whose mail domain the address is at: the domain after the one
// "@" (case and one trailing dot ignored) is one of the provider's consumer
// domains or a name under one. kNone for anything else, including an
// address without exactly one "@".
WellKnownMailProvider WellKnownProviderOf(std::string_view address);

}  // namespace kestiva::netguard
