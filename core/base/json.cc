/*
 * Serialises JSON to compact text, parses it without exceptions and looks up object members
 * without regard to ASCII case. The templates ParseAny and MemberFoldAny serve both the sorted and
 * the ordered document types. ParseBoundedJSON instead feeds parser events through BoundedSax,
 * which counts them and forwards them to the library's document builder, so an oversized document
 * is stopped during the parse and not after it has been built.
 */
#include "core/base/json.h"

namespace kestiva {

// With the replace handler, bytes that are not valid UTF-8 come out as U+FFFD; the library's
// default handler would throw.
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
  // An exact match wins over a folded one: with both "ID" and "id" present, asking for "id" gives
  // "id". Without an exact match, the first folded match in the object's iteration order is
  // returned, as a pointer into obj.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      // Only A to Z are folded, so other bytes, UTF-8 sequences included, must match exactly.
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

const Error ErrJSONTooLarge = Error::New("JSON document nests too deep or holds too many elements");

namespace {

// The document builder of nlohmann's own parser, stopped at the limits:
// returning false from an event ends the parse there.
class BoundedSax {
 public:
  // The builder writes into root by reference, so root must outlive this object.
  BoundedSax(Json& root, const JSONLimits& limits) : dom_(root, /*allow_exceptions=*/false), limits_(limits) {}

  bool null() { return Count() && dom_.null(); }
  bool boolean(bool v) { return Count() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return Count() && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Count() && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return Count() && dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return Count() && dom_.string(v); }
  bool binary(Json::binary_t& v) { return Count() && dom_.binary(v); }
  bool start_object(std::size_t n) { return Count() && Enter() && dom_.start_object(n); }
  // Keys count as elements too: {"a":[1,2]} counts 5, for the object, the key, the array and two
  // numbers.
  bool key(Json::string_t& v) { return Count() && dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Count() && Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

  bool over() const { return over_; }
  bool errored() const { return dom_.is_errored(); }

 private:
  bool Count() {
    if (++elements_ <= limits_.max_elements) return true;
    over_ = true;
    return false;
  }
  bool Enter() {
    // Depth is the number of containers open now, since the end events lower it: [[],[]] reaches
    // 2, not 3. A depth equal to the limit is still accepted.
    if (++depth_ <= limits_.max_depth) return true;
    over_ = true;
    return false;
  }
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  JSONLimits limits_;
  size_t elements_ = 0;
  int depth_ = 0;
  bool over_ = false;
};

}  // namespace

Result<Json> ParseBoundedJSON(std::string_view text, const JSONLimits& limits) {
  Json j;
  BoundedSax sax(j, limits);
  const bool ok = Json::sax_parse(text, &sax, Json::input_format_t::json, /*strict=*/true);
  // Tested first because hitting a limit also makes sax_parse return false, and callers could not
  // tell it from malformed text. Strict mode rejects anything but whitespace after the value.
  if (sax.over()) return Fail(ErrJSONTooLarge);
  if (!ok || sax.errored()) return Fail(Error::New("invalid JSON"));
  return j;
}
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return ParseAny<OrderedJson>(text); }

}  // namespace kestiva
