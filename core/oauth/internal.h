// Helpers shared by the files of the oauth package.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/oauth/oauth.h"

namespace kestiva::oauth::internal {

// base64url without padding (RFC 4648 section 5).
std::string Base64URL(std::string_view bytes);

// Decides whether a token error (its "error" and "error_description")
// means the refresh token or code is dead.
using RevocationRule = std::function<bool(std::string_view error, std::string_view description)>;

// POSTs the form to a token endpoint and decodes the answer; see the
// error texts in the implementation.
Result<TokenResponse> DoTokenRequest(const Context& ctx, const std::string& url,
                                     const std::vector<std::pair<std::string, std::string>>& form,
                                     const RevocationRule& is_revocation);

// HTML-escapes text for the callback page.

}  // namespace kestiva::oauth::internal
