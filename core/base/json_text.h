// A small JSON codec for the JSON-valued columns that the store keeps for
// itself: lists of texts (labels, recipients, references, tracker services,
// id lists bound into json_each) and flat objects or lists of them
// (attachment metadata, profile links and notices). It is a storage format,
// not the frontend's contract (that lives in core/wire), and this header
// stays free of nlohmann so that the store's translation units do not pay
// for it.
//
// Reading never throws: a text that is not JSON, or not of the shape asked
// for, gives nullopt. Writing never fails: invalid UTF-8 in a text becomes
// U+FFFD, as in every other JSON the program writes, and the output is
// compact (no spaces), byte for byte what nlohmann's dump writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestiva {

enum class JsonKind { kNull, kBool, kInt, kReal, kText, kList, kObject };

// One value of a flat JSON text. Scalars carry their value; a list or an
// object standing where a scalar was expected carries only its kind, so a
// reader can reject it (or ignore it under a key it does not know).
// Integers beyond int64 keep their low 64 bits, as a cast would.
struct JsonScalar {
  JsonKind kind = JsonKind::kNull;
  bool boolean = false;  // kBool
  int64_t integer = 0;   // kInt
  double real = 0;       // kReal
  std::string text;      // kText

  static JsonScalar Null() { return {}; }
  static JsonScalar Bool(bool v) { return {JsonKind::kBool, v, 0, 0, {}}; }
  static JsonScalar Int(int64_t v) { return {JsonKind::kInt, false, v, 0, {}}; }
  static JsonScalar Text(std::string v) { return {JsonKind::kText, false, 0, 0, std::move(v)}; }
};

// A JSON object whose members are scalars, in the order they are written.
// A key that a text repeats keeps its last value, once, at its first place.
struct JsonFlatObject {
  std::vector<std::pair<std::string, JsonScalar>> members;

  // The member `key`, or nullptr when the object has none.
  const JsonScalar* Find(std::string_view key) const;
  void Add(std::string key, JsonScalar value) { members.emplace_back(std::move(key), std::move(value)); }
};

// The kind of the value that `text` holds; nullopt when it is not JSON.
std::optional<JsonKind> JSONKindOf(std::string_view text);

// A JSON list; its elements are scalars (nested lists and objects by kind
// only). nullopt when the text is not a JSON list.
std::optional<std::vector<JsonScalar>> ParseJSONList(std::string_view text);
// A JSON list of texts only; nullopt when the text is not a JSON list or
// an element is not a text (null included).
std::optional<std::vector<std::string>> ParseJSONTexts(std::string_view text);
// A JSON object of scalars (nested values by kind only); nullopt when the
// text is not a JSON object.
std::optional<JsonFlatObject> ParseJSONObject(std::string_view text);
// A JSON list of objects of scalars; a null element reads as an empty
// object. nullopt when the text is not a list or an element is neither an
// object nor null.
std::optional<std::vector<JsonFlatObject>> ParseJSONObjectList(std::string_view text);

// ["a","b"]; "[]" for none.
std::string DumpJSONTexts(const std::vector<std::string>& texts);
// Appends a text as a JSON string, exactly as DumpJSON writes it (invalid
// bytes replaced the library's way); valid text never passes through the
// library.
void AppendJSONString(std::string& out, std::string_view s);
// [{"k":v,...},...] with the members in their order; "[]" for none. A
// member of kind kList or kObject is written empty: it carries no content.
std::string DumpJSONObjects(const std::vector<JsonFlatObject>& objects);

}  // namespace kestiva
