// The store's JSON codec (json_text.h) over nlohmann: the one translation
// unit that pays for the heavy header on the store's behalf, and the same
// parser and dump as the rest of the program, so the bytes cannot drift.
#include "core/base/json_text.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/base/text.h"

namespace kestiva {
namespace {

JsonKind KindOf(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::boolean:
      return JsonKind::kBool;
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
      return JsonKind::kInt;
    case OrderedJson::value_t::number_float:
      return JsonKind::kReal;
    case OrderedJson::value_t::string:
      return JsonKind::kText;
    case OrderedJson::value_t::array:
      return JsonKind::kList;
    case OrderedJson::value_t::object:
      return JsonKind::kObject;
    default:
      return JsonKind::kNull;
  }
}

JsonScalar ScalarOf(const OrderedJson& v) {
  JsonScalar s;
  s.kind = KindOf(v);
  switch (s.kind) {
    case JsonKind::kBool:
      s.boolean = v.get<bool>();
      break;
    case JsonKind::kInt:
      s.integer = v.get<int64_t>();
      break;
    case JsonKind::kReal:
      s.real = v.get<double>();
      break;
    case JsonKind::kText:
      s.text = v.get_ref<const std::string&>();
      break;
    default:
      break;
  }
  return s;
}

OrderedJson ValueOf(const JsonScalar& s) {
  switch (s.kind) {
    case JsonKind::kBool:
      return s.boolean;
    case JsonKind::kInt:
      return s.integer;
    case JsonKind::kReal:
      return s.real;
    case JsonKind::kText:
      return s.text;
    case JsonKind::kList:
      return OrderedJson::array();
    case JsonKind::kObject:
      return OrderedJson::object();
    default:
      return nullptr;
  }
}

JsonFlatObject FlatOf(const OrderedJson& obj) {
  JsonFlatObject out;
  out.members.reserve(obj.size());
  for (auto it = obj.begin(); it != obj.end(); ++it) out.Add(it.key(), ScalarOf(it.value()));
  return out;
}

// A JSON list read element by element; nullopt when the text is not a
// list or `read` refuses an element.
template <class T, class F>
std::optional<std::vector<T>> ReadList(std::string_view text, F read) {
  auto j = ParseOrderedJSON(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(j->size());
  for (const auto& v : *j) {
    if (!read(v, out.emplace_back())) return std::nullopt;
  }
  return out;
}

}  // namespace

const JsonScalar* JsonFlatObject::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<JsonKind> JSONKindOf(std::string_view text) {
  auto j = ParseOrderedJSON(text);
  if (!j) return std::nullopt;
  return KindOf(*j);
}

std::optional<std::vector<JsonScalar>> ParseJSONList(std::string_view text) {
  return ReadList<JsonScalar>(text, [](const OrderedJson& v, JsonScalar& out) {
    out = ScalarOf(v);
    return true;
  });
}

std::optional<std::vector<std::string>> ParseJSONTexts(std::string_view text) {
  return ReadList<std::string>(text, [](const OrderedJson& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
  });
}

std::optional<JsonFlatObject> ParseJSONObject(std::string_view text) {
  auto j = ParseOrderedJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  return FlatOf(*j);
}

std::optional<std::vector<JsonFlatObject>> ParseJSONObjectList(std::string_view text) {
  return ReadList<JsonFlatObject>(text, [](const OrderedJson& v, JsonFlatObject& out) {
    if (v.is_object()) out = FlatOf(v);
    return v.is_object() || v.is_null();
  });
}

namespace {

// One text as nlohmann's compact dump writes a valid UTF-8 string: the
// quote, the backslash and the control characters escaped, everything else
// as it is.
void AppendQuoted(std::string& out, const std::string& t) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  size_t plain = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(t, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(t, plain, std::string::npos);
  out.push_back('"');
}

}  // namespace

std::string DumpJSONTexts(const std::vector<std::string>& texts) {
  // Lists of valid texts (nearly all: labels, addresses, references) are
  // written here, without building a document first; the dump below is
  // what decides how invalid bytes are replaced.
  if (std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return IsValidUTF8(t); })) {
    size_t size = 2;
    for (const auto& t : texts) size += t.size() + 3;
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) out.push_back(',');
      AppendQuoted(out, texts[i]);
    }
    out.push_back(']');
    return out;
  }
  OrderedJson arr = OrderedJson::array();
  for (const auto& t : texts) arr.push_back(t);
  return DumpJSON(arr);
}

std::string DumpJSONObjects(const std::vector<JsonFlatObject>& objects) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& o : objects) {
    OrderedJson obj = OrderedJson::object();
    for (const auto& [k, v] : o.members) obj[k] = ValueOf(v);
    arr.push_back(std::move(obj));
  }
  return DumpJSON(arr);
}

}  // namespace kestiva
