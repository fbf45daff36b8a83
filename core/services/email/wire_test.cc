/*
 * Compares the JSON text of the writers with the exact form the page reads, key order included,
 * and feeds the clip reader null, valid and wrongly typed input.
 */
#include "core/services/email/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"

namespace kestiva::services::email {
namespace {

TEST(EmailWireTest, FormsThePageReads) {
  // Six different numbers, so that two swapped fields would show.
  EXPECT_EQ(DumpJSON(SideDrawerCountsJSON({1, 2, 3, 4, 5, 6})),
            R"({"drafts":1,"clips":2,"done":3,"snoozed":4,"blocked":5,"calendar":6})");
  EXPECT_EQ(DumpJSON(ContactSuggestionsJSON({})), "[]");
  EXPECT_EQ(DumpJSON(UnreadCountsJSON({{7, 2}, {12, 1}})), R"({"7":2,"12":1})");
  EXPECT_EQ(DumpJSON(EmailInvitationJSON(std::nullopt)), "null");
  EmailInvitation inv;
  inv.Summary = "Plan";
  std::string text = DumpJSON(EmailInvitationJSON(inv));
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(text.rfind(R"({"accountId":0,"icalUid":"","recurrenceId":"","summary":"Plan",)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("conflictEndUtc":"")"), std::string::npos);
}

TEST(EmailWireTest, ClipRequests) {
  auto none = ReadCreateClipRequest(Json(nullptr));
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  // The null subject must be skipped, not read as a string, and the text keeps its spaces.
  auto req = ReadCreateClipRequest(Json{{"groupId", 3}, {"text", " a "}, {"sourceSubject", nullptr}});
  ASSERT_OK(req);
  ASSERT_TRUE(req->has_value());
  EXPECT_EQ((*req)->GroupID, 3);
  EXPECT_EQ((*req)->Text, " a ");
  EXPECT_FALSE(ReadCreateClipRequest(Json{{"groupId", "three"}}));
  EXPECT_FALSE(ReadCreateClipRequest(Json::array()));
}

}  // namespace
}  // namespace kestiva::services::email
