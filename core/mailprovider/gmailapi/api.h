// A small client of the Gmail REST API (v1, always the user "me") over our
// HTTP client: the calls the provider makes, each one request, and Google's
// JSON errors turned into ApiError values.
//
// A Service is cheap: it holds a copy of the provider's net::Client (copies
// share the idle connections) and the token source, and asks the source for
// a token before every request, so a token refreshed elsewhere is used at
// once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/http_client.h"

namespace kestiva::mailprovider::gmailapi {

// An HTTP error of the API, carried as the payload of the returned Error.
struct ApiError {
  int status = 0;
  std::string message;               // error.message of Google's document
  std::string body;                  // the response body as received
  net::Headers header;               // the response header
  std::vector<std::string> reasons;  // error.errors[].reason, in order
};

// The first ApiError along err's chain, or nullptr.
const ApiError* FindApiError(const Error& err);

// An OAuth bearer token.
struct Token {
  std::string access_token;
  std::string token_type = "Bearer";
  TimePoint expiry{};  // zero when unknown
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<Token> GetToken() = 0;
};

struct Profile {
  std::string emailAddress;
  int64_t messagesTotal = 0;
  int64_t threadsTotal = 0;
  uint64_t historyId = 0;
};

struct Label {
  std::string id;
  std::string name;
  std::string type;  // "system" or "user"
  std::string messageListVisibility;
  std::string labelListVisibility;
  int64_t messagesTotal = 0;
  int64_t messagesUnread = 0;
};

class Service {
 public:
  // base_url is the API root without a trailing slash
  // ("https://gmail.googleapis.com").
  Service(net::Client http, std::string base_url, std::shared_ptr<TokenSource> tokens);

  Result<Profile> GetProfile(const Context& ctx) const;
  Result<std::vector<Label>> ListLabels(const Context& ctx) const;
  Result<Label> GetLabel(const Context& ctx, const std::string& id) const;
  // Sends name and the two visibilities.
  Result<Label> CreateLabel(const Context& ctx, const Label& label) const;
  // Changes the name only.
  Result<Label> PatchLabelName(const Context& ctx, const std::string& id, const std::string& name) const;

  // One request to "<root>/gmail/v1/users/me/<path>" (path may carry a
  // query); a JSON body when body is not empty. The answer's body on 2xx,
  // else an ApiError.
  Result<std::string> Call(const Context& ctx, std::string_view method, std::string_view path, std::string body) const;

 private:
  net::Client http_;
  std::string base_url_;
  std::shared_ptr<TokenSource> tokens_;
};

// The error of a result, empty on success: what a Do call returns.
template <class T>
Error ResultError(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Percent-escapes a path segment (label and message ids are opaque).
std::string EscapePathSegment(std::string_view s);

}  // namespace kestiva::mailprovider::gmailapi
