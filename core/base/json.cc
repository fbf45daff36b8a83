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

Result<Json> ParseJSON(std::string_view text) { return ParseAny<Json>(text); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return ParseAny<OrderedJson>(text); }

}  // namespace kestiva
