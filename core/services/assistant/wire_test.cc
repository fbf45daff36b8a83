// The assistant's answers as the hub sends them: each fixture's response
// reads into its record and writes back the same.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/services/assistant/inbox.h"

namespace kestiva::services::assistant {
namespace {

OrderedJson Fixture(const std::string& name) {
  std::ifstream in(std::string(KESTIVA_HUB_FIXTURES) + "/agent/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto j = ParseOrderedJSON(text.str());
  EXPECT_OK(j) << name;
  return j ? *j : OrderedJson();
}

TEST(AssistantWireShapes, TheHubsAnswersReadAndWriteBackTheSame) {
  OrderedJson inbox = Fixture("ask_inbox.json")["response"];
  auto a = ParseInboxAnswer(DumpJSON(inbox));
  ASSERT_OK(a);
  EXPECT_EQ(DumpJSON(ToJSON(*a)), DumpJSON(inbox));
  OrderedJson thread = Fixture("ask_thread.json")["response"];
  auto t = ParseEmailAnswer(DumpJSON(thread));
  ASSERT_OK(t);
  EXPECT_EQ(DumpJSON(ToJSON(*t)), DumpJSON(thread));
  EXPECT_FALSE(ParseInboxAnswer(R"({"sources":"all of them"})")) << "a value of the wrong type";
}

}  // namespace
}  // namespace kestiva::services::assistant
