/*
 * Feeds parsed JSON to the request readers and hand-built records to the result writers, then
 * compares fields, error texts and whole output strings. Because the output is compared as text,
 * key order counts as well as content.
 */
#include "core/services/mailbox/wire.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"

namespace kestiva::services::mailbox {
namespace {

TEST(MailboxWire, RequestsKeepDefaultsAndRefuseWrongTypes) {
  auto move = ReadMoveEmailRequest(
      Json::parse(R"({"emailId": "e1", "splitInboxId": "imbox", "scope": null, "alsoMoveSender": true})"));
  ASSERT_OK(move);
  ASSERT_TRUE(*move);
  EXPECT_EQ((*move)->EmailID, "e1");
  EXPECT_EQ((*move)->SplitInboxID, "imbox");
  EXPECT_EQ((*move)->Scope, "");
  EXPECT_TRUE((*move)->AlsoMoveSender);

  // The outer result succeeds while the optional inside it is empty, so the two layers are checked
  // separately.
  auto none = ReadSnoozeRequest(Json(nullptr));
  ASSERT_OK(none);
  EXPECT_FALSE(*none) << "a null request reaches the method as none";

  // Each error names the record, then the key, then the wanted type. The quoted "true" is refused
  // rather than converted to a boolean.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {R"({"emailId": 5})", "set aside request: emailId: want a string"},
      {R"({"on": "true"})", "set aside request: on: want a boolean"},
      {R"([1])", "set aside request: want an object"},
  };
  for (const auto& [text, error] : bad) {
    auto r = ReadSetAsideRequest(Json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), error);
  }
  auto snooze = ReadSnoozeRequest(Json::parse(R"({"emailId": "e", "snoozeUntil": "2030-01-01T00:00:00Z"})"));
  ASSERT_OK(snooze);
  EXPECT_EQ((*snooze)->Condition, "");
}

TEST(MailboxWire, ResultsWriteEveryKey) {
  EXPECT_EQ(DumpJSON(RecatResultJSON({"", false})), R"({"category":"","changed":false})");
  EXPECT_EQ(DumpJSON(UnsubscribeResultJSON({"one-click", "", true})), R"({"method":"one-click","url":"","done":true})");
}

}  // namespace
}  // namespace kestiva::services::mailbox
