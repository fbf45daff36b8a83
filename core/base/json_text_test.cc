#include "core/base/json_text.h"

#include <gtest/gtest.h>

#include "core/base/json.h"

namespace kestiva {
namespace {

std::string Describe(const JsonScalar& s) {
  switch (s.kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return s.boolean ? "true" : "false";
    case JsonKind::kInt:
      return "int " + std::to_string(s.integer);
    case JsonKind::kReal:
      return "real " + std::to_string(s.real);
    case JsonKind::kText:
      return "text " + s.text;
    case JsonKind::kList:
      return "list";
    case JsonKind::kObject:
      return "object";
  }
  return "?";
}

std::string Describe(const JsonFlatObject& o) {
  std::string out;
  for (const auto& [k, v] : o.members) out += (out.empty() ? "" : ", ") + k + "=" + Describe(v);
  return out;
}

TEST(JsonText, TextListsRoundTrip) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;
  } cases[] = {
      {{}, "[]"},
      {{""}, R"([""])"},
      {{"Work", "\\Sent", "<a@b>"}, R"(["Work","\\Sent","<a@b>"])"},
      {{"\"q\" \n\t\x01", "caf\xc3\xa9 \xe2\x82\xac"}, "[\"\\\"q\\\" \\n\\t\\u0001\",\"caf\xc3\xa9 \xe2\x82\xac\"]"},
  };
  for (const auto& c : cases) {
    std::string text = DumpJSONTexts(c.texts);
    EXPECT_EQ(text, c.want);
    auto back = ParseJSONList(text);
    ASSERT_TRUE(back) << text;
    std::vector<std::string> got;
    for (const auto& v : *back) {
      EXPECT_EQ(v.kind, JsonKind::kText) << text;
      got.push_back(v.text);
    }
    EXPECT_EQ(got, c.texts) << text;
  }
}

// Text lists of valid UTF-8 are written without nlohmann; the bytes must
// stay what its dump writes, which readers and peers compare.
TEST(JsonText, TextListsAreWhatTheDocumentDumpWrites) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  const std::vector<std::vector<std::string>> cases = {
      {every_ascii},
      {"\"\\/", "", "tail\\", std::string("\x7f\x1f\x00x", 4)},
      {"\xe2\x80\xa8 \xef\xbf\xbd \xf0\x9f\x98\x80 \xc3\xa9", "<m1@x>", "\"Me\" <me@x.example>"},
      // One invalid text sends the whole list through the document dump.
      {"ok \"q\"\n", "caf\xe9\x01"},
  };
  for (const auto& texts : cases) {
    EXPECT_EQ(DumpJSONTexts(texts), DumpJSON(OrderedJson(texts)));
  }
}

TEST(JsonText, InvalidUTF8IsReplacedNotThrownOn) {
  EXPECT_EQ(DumpJSONTexts({"caf\xe9", "\xff\xfe"}), "[\"caf\xef\xbf\xbd\",\"\xef\xbf\xbd\xef\xbf\xbd\"]");
  JsonFlatObject o;
  o.Add("name\xff", JsonScalar::Text("x\xc3"));
  EXPECT_EQ(DumpJSONObjects({o}), "[{\"name\xef\xbf\xbd\":\"x\xef\xbf\xbd\"}]");
}

TEST(JsonText, ObjectsRoundTripInWriterOrder) {
  JsonFlatObject a;
  a.Add("filename", JsonScalar::Text("r.pdf"));
  a.Add("size", JsonScalar::Int(-12));
  a.Add("visible", JsonScalar::Bool(true));
  a.Add("action", JsonScalar::Null());
  JsonFlatObject empty;
  std::string text = DumpJSONObjects({a, empty});
  EXPECT_EQ(text, R"([{"filename":"r.pdf","size":-12,"visible":true,"action":null},{}])");
  auto back = ParseJSONObjectList(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(Describe((*back)[0]), "filename=text r.pdf, size=int -12, visible=true, action=null");
  EXPECT_TRUE((*back)[1].members.empty());
  EXPECT_EQ(DumpJSONObjects({}), "[]");
}

TEST(JsonText, ShapesAndKinds) {
  auto list = ParseJSONList(R"([null, true, -3, 1.5, "x", [1], {"a": 1}, 18446744073709551615])");
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const auto& v : *list) got.push_back(Describe(v));
  EXPECT_EQ(got, (std::vector<std::string>{"null", "true", "int -3", "real 1.500000", "text x", "list", "object",
                                            "int -1"}));

  // A list of texts only: null, a number or a nested value refuses it.
  EXPECT_EQ(ParseJSONTexts(R"(["a", ""])"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(ParseJSONTexts("[]"), std::vector<std::string>());
  for (const char* text : {R"(["a", null])", R"(["a", 1])", R"([["a"]])", R"({"a": "b"})"}) {
    EXPECT_FALSE(ParseJSONTexts(text)) << text;
  }

  // Nested values are typed only; a repeated key keeps its last value.
  auto obj = ParseJSONObject(R"({"b": [1, 2], "a": 1, "c": {"d": 2}, "a": "again"})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(Describe(*obj), "b=list, a=text again, c=object");
  ASSERT_NE(obj->Find("c"), nullptr);
  EXPECT_EQ(obj->Find("missing"), nullptr);

  // A null element of an object list reads as an empty object; any other
  // non-object spoils the list.
  auto objects = ParseJSONObjectList(R"([null, {"k": "v"}])");
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_TRUE((*objects)[0].members.empty());
  EXPECT_FALSE(ParseJSONObjectList(R"([{"k": "v"}, 1])"));
  EXPECT_FALSE(ParseJSONObjectList(R"([[]])"));

  struct Kind {
    const char* text;
    std::optional<JsonKind> want;
  } kinds[] = {{"null", JsonKind::kNull}, {" [ ] ", JsonKind::kList}, {"{}", JsonKind::kObject},
               {"7", JsonKind::kInt},     {"\"s\"", JsonKind::kText}, {"nul", std::nullopt}};
  for (const auto& k : kinds) EXPECT_EQ(JSONKindOf(k.text), k.want) << k.text;
}

TEST(JsonText, MalformedOrWrongShapeGivesNullopt) {
  const char* bad[] = {"", "  ", "not json", "[", "[1,]", "[1] [2]", "{\"a\":}", "{'a':1}", "[\"\xff\"]",
                       "[\"\\ud800\"]", "[1] x"};
  for (const char* text : bad) {
    EXPECT_FALSE(JSONKindOf(text)) << text;
    EXPECT_FALSE(ParseJSONList(text)) << text;
    EXPECT_FALSE(ParseJSONTexts(text)) << text;
    EXPECT_FALSE(ParseJSONObject(text)) << text;
    EXPECT_FALSE(ParseJSONObjectList(text)) << text;
  }
  EXPECT_FALSE(ParseJSONList("{}"));
  EXPECT_FALSE(ParseJSONList("null"));
  EXPECT_FALSE(ParseJSONObject("[]"));
  EXPECT_FALSE(ParseJSONObject("\"{}\""));
  EXPECT_FALSE(ParseJSONObjectList("{}"));
}

}  // namespace
}  // namespace kestiva
