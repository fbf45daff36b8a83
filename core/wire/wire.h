// The JSON forms of the system's records: what the frontend (and later the
// hub) reads and sends. Records stay plain structs in the store and the
// protocol clients; only the services and the programs include core/wire,
// and with it nlohmann.
//
// Every form is a `to_json` (or `from_json`) in kestiva::wire, bridged to
// nlohmann by KESTIVA_WIRE_TO_JSON, so that a record converts by itself,
// alone or inside a vector or a map:
//
//   OrderedJson j = accounts;          // std::vector<db::Account>
//   std::string text = wire::JSONText(email);
//
// The keys, their order and the choice between null, an empty value and a
// missing key are the contract: change none of them without the frontend.
#pragma once

#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/base/text.h"

namespace kestiva::wire {

// Compact text of a record's form; invalid UTF-8 from mail becomes U+FFFD
// instead of failing.
template <class T>
std::string JSONText(const T& v) {
  return DumpJSON(OrderedJson(v));
}

// A time as RFC 3339 text with its fraction, or null when there is none.
inline OrderedJson TimeOrNull(const std::optional<TimePoint>& t) {
  return t ? OrderedJson(FormatRFC3339(*t, true)) : OrderedJson(nullptr);
}

// Reads member `key` of an object the frontend sent into `out`. A missing
// key or null leaves `out` as it is; a wrongly typed value, or a number
// that is not exactly an integer of the field's type (993.9 for a port),
// throws nlohmann's type_error, for whoever reads the whole record to catch.
template <class T>
void ReadKey(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = CheckedGet<T>(*it);
}
template <class T>
void ReadKey(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = CheckedGet<T>(*it);
}

}  // namespace kestiva::wire

// Lets nlohmann write T through kestiva::wire::to_json. Only ordered_json
// is offered: a form's bytes matter, so its keys keep their order. Used at
// global scope, after the declaration of wire::to_json for T.
#define KESTIVA_WIRE_TO_JSON(T)                                                                              \
  namespace nlohmann {                                                                                       \
  template <>                                                                                                \
  struct adl_serializer<T> {                                                                                 \
    static void to_json(ordered_json& j, const T& v) { kestiva::wire::to_json(j, v); }                      \
  };                                                                                                         \
  }

// The same for a record that the frontend sends: nlohmann reads T through
// kestiva::wire::from_json (`j.get<T>()`).
#define KESTIVA_WIRE_FROM_JSON(T)                                                                            \
  namespace nlohmann {                                                                                       \
  template <>                                                                                                \
  struct adl_serializer<T> {                                                                                 \
    static void from_json(const json& j, T& v) { kestiva::wire::from_json(j, v); }                          \
  };                                                                                                         \
  }
