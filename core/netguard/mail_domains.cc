// The fixed list behind WellKnownProviderOf. See mail_domains.h.
#include "core/netguard/mail_domains.h"

#include <array>
#include <string>

#include "core/base/text.h"

namespace kestiva::netguard {
namespace {

// A row of the table below. The domain must be in lower case and without a trailing dot, because
// it is compared byte for byte with an address that was brought to that form.
struct ProviderDomain {
  std::string_view domain;
  WellKnownMailProvider provider;
};

using P = WellKnownMailProvider;

// The providers' own consumer domains. Only domains whose mailboxes those
// servers really serve belong here: a wrong entry sends someone's password
// to a stranger. (Yahoo's Japanese service runs its own servers, so its
// domain is absent.)
constexpr std::array kDomains = {
    ProviderDomain{"icloud.com", P::kICloud},        ProviderDomain{"me.com", P::kICloud},
    ProviderDomain{"mac.com", P::kICloud},           ProviderDomain{"gmail.com", P::kGmail},
    ProviderDomain{"googlemail.com", P::kGmail},     ProviderDomain{"outlook.com", P::kMicrosoft},
    ProviderDomain{"hotmail.com", P::kMicrosoft},    ProviderDomain{"live.com", P::kMicrosoft},
    ProviderDomain{"msn.com", P::kMicrosoft},        ProviderDomain{"passport.com", P::kMicrosoft},
    ProviderDomain{"windowslive.com", P::kMicrosoft}, ProviderDomain{"hotmail.co.uk", P::kMicrosoft},
    ProviderDomain{"hotmail.fr", P::kMicrosoft},     ProviderDomain{"hotmail.de", P::kMicrosoft},
    ProviderDomain{"hotmail.it", P::kMicrosoft},     ProviderDomain{"hotmail.es", P::kMicrosoft},
    ProviderDomain{"live.co.uk", P::kMicrosoft},     ProviderDomain{"live.fr", P::kMicrosoft},
    ProviderDomain{"live.de", P::kMicrosoft},        ProviderDomain{"live.nl", P::kMicrosoft},
    ProviderDomain{"live.it", P::kMicrosoft},        ProviderDomain{"live.ca", P::kMicrosoft},
    ProviderDomain{"live.com.au", P::kMicrosoft},    ProviderDomain{"outlook.fr", P::kMicrosoft},
    ProviderDomain{"outlook.de", P::kMicrosoft},     ProviderDomain{"outlook.es", P::kMicrosoft},
    ProviderDomain{"outlook.it", P::kMicrosoft},     ProviderDomain{"yahoo.com", P::kYahoo},
    ProviderDomain{"ymail.com", P::kYahoo},          ProviderDomain{"rocketmail.com", P::kYahoo},
    ProviderDomain{"yahoo.co.uk", P::kYahoo},        ProviderDomain{"yahoo.fr", P::kYahoo},
    ProviderDomain{"yahoo.de", P::kYahoo},           ProviderDomain{"yahoo.es", P::kYahoo},
    ProviderDomain{"yahoo.it", P::kYahoo},           ProviderDomain{"yahoo.ca", P::kYahoo},
    ProviderDomain{"yahoo.com.au", P::kYahoo},
};

}  // namespace

// Compares whole labels from the right, so a provider's name counts only at the end of the domain
// and after a dot. No domain in the table lies under another, so the order of the rows does not
// change the result.
WellKnownMailProvider WellKnownProviderOf(std::string_view address) {
  size_t at = address.find('@');
  // No "@" or a second one leaves it unclear which part is the domain, so neither is matched.
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return P::kNone;
  std::string domain = ToLowerASCII(address.substr(at + 1));
  // Drops one dot only: "gmail.com." matches, "gmail.com.." does not.
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  for (const ProviderDomain& d : kDomains) {
    if (domain == d.domain) return d.provider;
    // A name under it belongs to its owner too.
    if (domain.size() <= d.domain.size() + 1 || !domain.ends_with(d.domain)) continue;
    // The size check above leaves at least one character here, so front() and back() are valid and
    // the subtraction cannot wrap. For "mail.icloud.com", 15 - 10 - 1 gives the four characters
    // "mail".
    std::string_view under(domain.data(), domain.size() - d.domain.size() - 1);
    // For "evilgmail.com" the character at index 3 is "l", not a dot, so it is refused. The other
    // two checks refuse an empty label beside the dots.
    if (domain[under.size()] == '.' && under.front() != '.' && under.back() != '.') return d.provider;
  }
  return P::kNone;
}

}  // namespace kestiva::netguard
