#include "core/base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace kestiva {
namespace {

std::string Nested(int depth) {
  const size_t n = static_cast<size_t>(depth);
  return std::string(n, '[') + std::string(n, ']');
}

std::string Zeros(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

TEST(BoundedJSONTest, ParsesWhatFitsAndRefusesWhatDoesNot) {
  const JSONLimits small{.max_depth = 4, .max_elements = 10};
  struct Case {
    std::string text;
    bool ok;
    bool too_large;
  } cases[] = {
      {R"({"a":[1,2,{"b":null}],"c":"x"})", true, false},  // 10 elements, depth 3
      {Nested(4), true, false},
      {Nested(5), false, true},
      {R"({"a":1,"b":2,"c":3,"d":4})", true, false},  // the object, four names, four values
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5})", false, true},
      {Zeros(9), true, false},
      {Zeros(10), false, true},
      {"[1,2", false, false},
      {"", false, false},
      {"nul", false, false},
  };
  for (const auto& c : cases) {
    auto got = ParseBoundedJSON(c.text, small);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) {
      EXPECT_EQ(Is(got.error(), ErrJSONTooLarge), c.too_large) << c.text << ": " << got.error().Message();
    } else {
      EXPECT_EQ(*got, *ParseJSON(c.text)) << c.text;
    }
  }
}

// Nesting costs the most per byte of text: a body of nothing but "[" is
// refused at the first bracket past the limit, not after it was built.
TEST(BoundedJSONTest, ADeepDocumentIsRefusedAtTheLimit) {
  const std::string deep(50'000'000, '[');
  auto got = ParseBoundedJSON(deep);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrJSONTooLarge));
  EXPECT_TRUE(ParseBoundedJSON(Nested(64)).has_value());
  EXPECT_FALSE(ParseBoundedJSON(Nested(65)).has_value());
  EXPECT_TRUE(ParseBoundedJSON(Zeros(999'999)).has_value());
  EXPECT_FALSE(ParseBoundedJSON(Zeros(1'000'000)).has_value());
}

}  // namespace
}  // namespace kestiva
