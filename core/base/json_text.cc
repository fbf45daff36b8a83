// The store's JSON codec (json_text.h) over nlohmann: the one translation
// unit that pays for the heavy header on the store's behalf, and the same
// parser and dump as the rest of the program, so the bytes cannot drift.
#include "core/base/json_text.h"

#include <algorithm>
#include <cstring>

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

// The length of the well-formed UTF-8 sequence at s[i] (a byte >= 0x80),
// or 0 when it is not one.
size_t UTF8Sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

namespace {

// Whether the 8 bytes at p are all printable ASCII other than '"' and '\\':
// bytes JSON keeps as they are. Mail bodies are mostly such runs, so they
// are passed over a word at a time.
bool PlainWord(const char* p) {
  constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  auto zero_byte = [](uint64_t x) { return (x - k01) & ~x & k80; };
  // A byte below 0x20 borrows in the subtraction; a borrow into a higher
  // byte may flag that one too, which only sends the word the slow way.
  const uint64_t control = (v - 0x20 * k01) & ~v & k80;
  return ((v & k80) | control | zero_byte(v ^ (0x22 * k01)) | zero_byte(v ^ (0x5C * k01))) == 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t mark = out.size();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    while (i + 8 <= s.size() && PlainWord(s.data() + i)) i += 8;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = UTF8Sequence(s, i);
      if (n == 0) {
        // Rare: let the library replace the broken bytes as it always does.
        out.resize(mark);
        out += DumpJSON(OrderedJson(std::string(s)));
        return;
      }
      i += n - 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string DumpJSONTexts(const std::vector<std::string>& texts) {
  // Written here, without building a document first: lists of texts
  // (labels, addresses, references) are written for every stored message.
  size_t size = 2;
  for (const auto& t : texts) size += t.size() + 3;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(',');
    AppendJSONString(out, texts[i]);
  }
  out.push_back(']');
  return out;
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
