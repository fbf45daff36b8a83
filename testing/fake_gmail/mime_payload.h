// Gmail's view of a stored message, built once from its raw MIME with
// GMime (a parser independent of the provider's own readers): the payload
// tree of format "full", the top-level headers, the snippet, and the bytes
// behind every attachment id.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kestiva::testing::fake_gmail {

struct ParsedMessage {
  nlohmann::json payload;                                    // the "full" payload tree
  std::vector<std::pair<std::string, std::string>> headers;  // top level, unfolded, not decoded
  std::string snippet;                                       // HTML-escaped, like Gmail's
  std::map<std::string, std::string> attachments;            // attachment id → decoded bytes
  std::string plain_text;                                    // first text part, decoded, for searches
};

// Never fails: what GMime cannot read becomes a single text/plain part.
ParsedMessage ParseMIME(const std::string& raw, const std::string& message_id);

// URL-safe base64 with padding, and its inverse (padding optional);
// false when `s` is not base64url.
std::string EncodeB64URL(const std::string& bytes);
bool DecodeB64URL(const std::string& s, std::string* out);

}  // namespace kestiva::testing::fake_gmail
