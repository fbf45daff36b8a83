// JSON helpers over nlohmann::json. Include only where JSON is used: the
// header is heavy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace kestiva {

using Json = nlohmann::json;
// Keeps keys in insertion order: for bytes that are sent, hashed or compared.
using OrderedJson = nlohmann::ordered_json;

// Compact dump that never throws: invalid UTF-8 bytes become U+FFFD.
std::string DumpJSON(const Json& j);
std::string DumpJSON(const OrderedJson& j);
// Parse without exceptions.
Result<Json> ParseJSON(std::string_view text);
Result<OrderedJson> ParseOrderedJSON(std::string_view text);

// The value of `v`, or JSON null when it is absent.
template <class J = OrderedJson, class T>
J OrNull(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace kestiva
