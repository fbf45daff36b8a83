// The request routines of every call to the hub: JSON over HTTP to the
// session's base address, with the session's bearer token and, for calls
// about one account, the header "X-Kestiva-Account" naming it.
//
//   GET:  30 s per try; a pooled connection that turns out dead (reset by
//         the peer) is tried again up to three times in all, after 150 ms
//         and 400 ms.
//   POST: 45 s, one try.
// Both renew the session once and try again when the hub answers 401.
//
// Every request to a hub elsewhere travels through the session's transport
// (sealed); without one it is refused, never sent plain.
//
// Outcomes: the 2xx body; a StatusError (status, the body's first 1,024
// bytes, Retry-After) for any other answer; kErrHubUnreachable when no hub
// is configured or the hub cannot be reached (the session then counts it
// as unreachable, and as reachable again after the next answer). A request
// the hub has not answered for kHubSilentAfter counts it as unreachable
// meanwhile (a change, a send, the device's presence: not a read, a large
// body, or a requester given a longer limit of its own).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/http_client.h"
#include "core/net/round_tripper.h"
#include "core/services/hubclient/session.h"

namespace kestiva::services::hubclient {

inline constexpr Duration kGetLimit = std::chrono::seconds(30);
inline constexpr Duration kPostLimit = std::chrono::seconds(45);
// A request unanswered this long tells the session that the hub is not
// answering (until an answer comes), whatever its own limit.
inline constexpr Duration kHubSilentAfter = std::chrono::seconds(15);

// A query parameter's value, percent-encoded but for the unreserved
// characters.
std::string QueryEscape(std::string_view s);

class HubRequester {
 public:
  explicit HubRequester(std::shared_ptr<HubSession> session);

  // `path` starts with "/" and may carry a query; `account` "" sends no
  // account header.
  Result<std::string> Get(const Context& ctx, const std::string& path, const std::string& account) const;
  Result<std::string> Post(const Context& ctx, const std::string& path, const std::string& account,
                           const std::string& json_body) const;
  // A GET whose answer comes back whatever its status (after the one
  // renewal on 401), with its headers: for answers that are not JSON.
  Result<net::Response> GetResponse(const Context& ctx, const std::string& path, const std::string& account) const;
  // One try each, like a POST.
  Result<std::string> Put(const Context& ctx, const std::string& path, const std::string& account,
                          const std::string& json_body) const;
  Result<std::string> Delete(const Context& ctx, const std::string& path, const std::string& account) const;

  // One try of any method, with one more header (none when `header` is
  // ""): the secret store's calls name their key in a header.
  Result<std::string> Once(const Context& ctx, const std::string& method, const std::string& path,
                           const std::string& header, const std::string& header_value,
                           const std::string& json_body) const;

  HubSession& session() const { return *session_; }
  // Sends every request through `t`; null: through the session's transport
  // (the sealed channel's router), else the requester's own client, which
  // reaches only a hub on this computer. Set before the first request.
  void SetTransport(std::shared_ptr<net::RoundTripper> t) { transport_ = std::move(t); }
  // Every request waits up to `limit` for its answer (the routes whose
  // answer takes longer than the defaults). Set before the first request.
  void SetRequestLimit(Duration limit) { limit_ = limit; }
  // Sockets from before a suspend are not reused.
  void CloseIdleConnections() const { client_.CloseIdleConnections(); }
  const std::shared_ptr<HubSession>& shared_session() const { return session_; }

 private:
  struct Extra {
    std::string account{}, header{}, value{};
    bool retry_stale = true;
  };
  Result<std::string> Do(const Context& ctx, const std::string& method, const std::string& path, const Extra& extra,
                         const std::string& body) const;
  Result<net::Response> Attempt(const Context& ctx, const std::string& method, const std::string& url,
                                const Extra& extra, const std::string& body, std::string* used_token) const;
  Result<net::Response> Exchange(const Context& ctx, const std::string& method, const std::string& path,
                                 const Extra& extra, const std::string& body) const;

  std::shared_ptr<HubSession> session_;
  net::Client client_;
  std::shared_ptr<net::RoundTripper> transport_;
  Duration limit_ = Duration::zero();
};

}  // namespace kestiva::services::hubclient
