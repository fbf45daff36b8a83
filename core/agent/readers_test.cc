// The model reply readers over the shapes models answer in.
#include "core/agent/readers.h"

#include <gtest/gtest.h>

namespace kestiva::agent {
namespace {

TEST(Readers, CutTheObjectOutOfAReply) {
  struct Case {
    const char* name;
    std::string reply;
    std::string first;    // firstJSONObject
    std::string extract;  // extractJSON
  };
  const Case table[] = {
      {"bare object", R"({"a":1})", R"({"a":1})", R"({"a":1})"},
      {"fenced", "```json\n{\"a\":{\"b\":2}}\n```", R"({"a":{"b":2}})", R"({"a":{"b":2}})"},
      {"prose around it", "Sure! {\"a\":1} Hope that helps.", R"({"a":1})", R"({"a":1})"},
      {"two objects", "Here: {\"a\":1} and {\"b\":2}", R"({"a":1})", R"({"a":1} and {"b":2})"},
      {"brace and escaped quote in a string", R"({"t":"}\"{","n":1} tail})", R"({"t":"}\"{","n":1})",
       R"({"t":"}\"{","n":1} tail})"},
      {"cut off by the token limit", "ok {\"a\":[1,2", "{\"a\":[1,2", "ok {\"a\":[1,2"},
      {"no brace", "nothing here", "nothing here", "nothing here"},
      {"closing before opening", "} then {", "{", "} then {"},
      {"empty", "", "", ""},
  };
  for (const auto& c : table) {
    EXPECT_EQ(firstJSONObject(c.reply), c.first) << c.name;
    EXPECT_EQ(extractJSON(c.reply), c.extract) << c.name;
  }
}

}  // namespace
}  // namespace kestiva::agent
