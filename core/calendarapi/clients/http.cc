/*
 * Carries the calendar clients' HTTP exchanges. JSONRequest builds a request with a bearer token,
 * Send runs it and collects status, headers and a capped body, and DecodeJSONAnswer parses that
 * body. Send does not judge the status, so callers check it before they trust the body.
 */
#include "core/calendarapi/clients/http.h"

#include <chrono>
#include <cstdio>

#include "core/base/text.h"
#include "core/net/http_handler.h"

namespace kestiva::calendarapi {

namespace {

// Ends a transfer that has passed the answer cap; what was read stays.
const Error kCut = Error::New("calendar api: answer cut at 16 MiB");

}  // namespace

// Built once on first use and never deleted, so references to it stay valid until the process
// ends.
const net::Client& DefaultClient() {
  static const net::Client* client = [] {
    net::ClientOptions o = net::Transport();
    o.timeout = std::chrono::seconds(45);
    o.max_body_bytes = 0;  // Send caps what it keeps
    return new net::Client(o);
  }();
  return *client;
}

Result<Answer> Send(const net::Client& client, const Context& ctx, net::Request req) {
  auto answer = std::make_shared<Answer>();
  bool head = false;
  req.on_head = [&](const net::Response& r) -> Error {
    head = true;
    answer->status = r.status;
    answer->headers = r.headers;
    return {};
  };
  req.on_chunk = [&](std::string_view chunk) -> Error {
    // The body never exceeds the cap, so this cannot wrap below zero. With 10 bytes of room, a
    // chunk of 25 adds 10 and ends the transfer.
    const size_t room = kMaxAnswerBytes - answer->body.size();
    answer->body.append(chunk.substr(0, room));
    return chunk.size() > room ? kCut : Error();
  };
  auto got = client.Do(ctx, std::move(req));
  if (!got) {
    // A cut, or a failure while the body came: what was read counts.
    if (head && (Is(got.error(), kCut) || !ctx.Err())) return std::move(*answer);
    // Without a head there is nothing to return, and a cancelled context must not pass for a short
    // answer.
    return Fail(got.error());
  }
  if (!head) {
    answer->status = got->status;
    answer->headers = got->headers;
    answer->body = got->body.substr(0, kMaxAnswerBytes);
  }
  return std::move(*answer);
}

Result<net::Request> JSONRequest(const Context& ctx, TokenSource* tokens, std::string_view who,
                                 const std::string& method, const std::string& url, const nlohmann::json* body) {
  const std::string token_err = "calendar api: " + std::string(who) + " token";
  if (!tokens) return Fail(Wrap(token_err, Error::New("no token source")));
  auto token = tokens->AccessToken(ctx);
  if (!token) return Fail(Wrap(token_err, token.error()));
  net::Request req;
  req.method = method;
  req.url = url;
  req.headers.Set("Authorization", "Bearer " + *token);
  req.headers.Set("Accept", "application/json");
  if (body) {
    // Invalid UTF-8 is replaced, where the default handler would throw.
    req.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.headers.Set("Content-Type", "application/json");
  }
  return req;
}

Error DecodeJSONAnswer(const Answer& answer, std::string_view who, nlohmann::json* out) {
  // An empty answer counts as success and leaves *out untouched.
  if (!out || TrimSpace(answer.body).empty()) return {};
  try {
    *out = nlohmann::json::parse(answer.body);
  } catch (const std::exception& e) {
    return Wrap("calendar api: " + std::string(who) + ": decode", Error::New(e.what()));
  }
  return {};
}

// Escapes "/" too, so an ID such as "team/1" stays one path segment.
std::string pathEscape(std::string_view segment) { return net::PercentEncode(segment, false); }

std::string encodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += net::PercentEncode(k, true) + "=" + net::PercentEncode(v, true);
  }
  return out;
}

}  // namespace kestiva::calendarapi
