// JSON helpers over nlohmann::json. Include only where JSON is used: the
// header is heavy.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// How much of a document from outside may cost. An element (a value or an
// object's member name) costs 16 to about 100 bytes once parsed and at
// least 2 bytes of text, so a million elements stay within a small
// multiple of the text that carried them, and a depth limit keeps nesting
// (the cheapest element of all) from adding up.
struct JSONLimits {
  int max_depth = 64;
  size_t max_elements = 1000000;
};
// ParseJSON for text from outside (a request body, a peer's answer): fails
// as soon as the document nests deeper or holds more elements than
// `limits` allow, before it costs more.
Result<Json> ParseBoundedJSON(std::string_view text, const JSONLimits& limits = {});
// The failure of ParseBoundedJSON past its limits.
extern const Error ErrJSONTooLarge;

// The integer that `j` holds exactly, or nullopt. A JSON integer must lie
// within T's range; a floating-point number must be whole and within it
// (pages write large whole numbers such as 1e21 in exponent form).
// Booleans, fractions (993.9), non-finite values and values out of range
// (-1e19 for int64_t) are none: never a rounded, clamped or wrapped number.
template <class T>
std::optional<T> ExactInteger(const Json& j) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (!std::in_range<T>(v)) return std::nullopt;
    return static_cast<T>(v);
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (!std::in_range<T>(v)) return std::nullopt;
    return static_cast<T>(v);
  }
  if (j.is_number_float()) {
    // Both bounds are powers of two and so exact as doubles; the upper one
    // is exclusive because max() itself may round up to it.
    double d = j.get<double>();
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi_excl = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    if (!std::isfinite(d) || std::trunc(d) != d || d < lo || d >= hi_excl) return std::nullopt;
    return static_cast<T>(d);
  }
  return std::nullopt;
}

// j.get<T>() for values that a page or a peer sent, with every integer, also
// inside lists and optionals, taken only when it is exact (ExactInteger). A
// value that is not throws nlohmann's type_error, as get does for a value
// of the wrong type, so a reader of a whole record catches one kind.
template <class T>
T CheckedGet(const Json& j);

namespace json_internal {
template <class T>
struct Checked {
  static T Get(const Json& j) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (auto v = ExactInteger<T>(j)) return *v;
      throw Json::type_error::create(302, "want a whole number in range, not " + j.dump(), &j);
    } else {
      return j.get<T>();
    }
  }
};
template <class T>
struct Checked<std::optional<T>> {
  static std::optional<T> Get(const Json& j) {
    if (j.is_null()) return std::nullopt;
    return Checked<T>::Get(j);
  }
};
template <class T>
struct Checked<std::vector<T>> {
  static std::vector<T> Get(const Json& j) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (!j.is_array()) throw Json::type_error::create(302, std::string("want a list, not ") + j.type_name(), &j);
      std::vector<T> out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(Checked<T>::Get(e));
      return out;
    } else {
      return j.get<std::vector<T>>();
    }
  }
};
}  // namespace json_internal

template <class T>
T CheckedGet(const Json& j) {
  return json_internal::Checked<T>::Get(j);
}

// A member of an object by name: the exact name first, else the first
// member whose name differs only in ASCII case (how peers' JSON is read);
// nullptr when there is none or `obj` is not an object.
const Json* MemberFold(const Json& obj, std::string_view name);
const OrderedJson* MemberFold(const OrderedJson& obj, std::string_view name);

// The value of `v`, or JSON null when it is absent.
template <class J = OrderedJson, class T>
J OrNull(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace kestiva
