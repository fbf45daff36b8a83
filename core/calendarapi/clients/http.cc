#include "core/calendarapi/clients/http.h"

#include <chrono>
#include <cstdio>

#include "core/net/http_handler.h"

namespace kestiva::calendarapi {

namespace {

// Ends a transfer that has passed the answer cap; what was read stays.
const Error kCut = Error::New("calendar api: answer cut at 16 MiB");

}  // namespace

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
    const size_t room = kMaxAnswerBytes - answer->body.size();
    answer->body.append(chunk.substr(0, room));
    return chunk.size() > room ? kCut : Error();
  };
  auto got = client.Do(ctx, std::move(req));
  if (!got) {
    // A cut, or a failure while the body came: what was read counts.
    if (head && (Is(got.error(), kCut) || !ctx.Err())) return std::move(*answer);
    return Fail(got.error());
  }
  if (!head) {
    answer->status = got->status;
    answer->headers = got->headers;
    answer->body = got->body.substr(0, kMaxAnswerBytes);
  }
  return std::move(*answer);
}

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
