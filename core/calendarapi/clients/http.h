// What both calendar clients share to make a request: the default HTTP
// client, an answer read up to 16 MiB, path and query encoding.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/calendarapi/calendarapi.h"
#include "core/net/http_client.h"

namespace kestiva::calendarapi {

inline constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// The process-wide client of both calendar clients: 45 s per request.
const net::Client& DefaultClient();

struct Answer {
  int status = 0;
  net::Headers headers;
  std::string body;  // at most kMaxAnswerBytes; what was read on a cut or a read failure
};
// Sends the request and reads at most kMaxAnswerBytes of the answer. The
// error is the transport's, when no answer head came.
Result<Answer> Send(const net::Client& client, const Context& ctx, net::Request req);

// A request to a calendar API: the source's bearer token, JSON accepted and,
// when a body is given, sent as JSON. `who` ("google", "graph") names the
// client in its errors.
Result<net::Request> JSONRequest(const Context& ctx, TokenSource* tokens, std::string_view who,
                                 const std::string& method, const std::string& url, const nlohmann::json* body);
// A successful answer's body into *out; an empty body (or no out) leaves it.
Error DecodeJSONAnswer(const Answer& answer, std::string_view who, nlohmann::json* out);

// One path segment with everything but unreserved characters escaped.
std::string pathEscape(std::string_view segment);
// key=value pairs joined by "&", keys in ascending order, values escaped
// as a form ("+" for a blank).
std::string encodeQuery(const std::map<std::string, std::string>& query);

}  // namespace kestiva::calendarapi
