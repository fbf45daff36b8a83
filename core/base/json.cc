#include "core/base/json.h"

namespace kestiva {

std::string DumpJSON(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpJSON(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

template <class J>
static Result<J> ParseAny(std::string_view text) {
  J j = J::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error::New("invalid JSON"));
  return j;
}

template <class J>
static const J* MemberFoldAny(const J& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      char a = key[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return &it.value();
  }
  return nullptr;
}

const Json* MemberFold(const Json& obj, std::string_view name) { return MemberFoldAny(obj, name); }
const OrderedJson* MemberFold(const OrderedJson& obj, std::string_view name) { return MemberFoldAny(obj, name); }

Result<Json> ParseJSON(std::string_view text) { return ParseAny<Json>(text); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return ParseAny<OrderedJson>(text); }

}  // namespace kestiva
