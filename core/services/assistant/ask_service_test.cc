#include "core/services/assistant/ask_service.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/assistant/wire.h"

namespace kestiva::services::assistant {
namespace {

class EmailAskServiceTest : public db::MailStoreTest {};

TEST_F(EmailAskServiceTest, TopicListsAreTheUsersAndReachThePageWithTheirKeys) {
  EmailAskService svc;
  svc.DB = db_;
  auto id = svc.CreateTopicList(group_, "Taxes", "returns and receipts");
  ASSERT_OK(id);
  auto again = svc.CreateTopicList(group_, "Taxes", "");
  ASSERT_OK(again);
  EXPECT_EQ(*again, *id);
  auto lists = svc.ListTopicLists(group_);
  ASSERT_OK(lists);
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_EQ(DumpJSON(ToJSON((*lists)[0])),
            "{\"id\":" + std::to_string(*id) + ",\"groupId\":" + std::to_string(group_) +
                ",\"name\":\"Taxes\",\"description\":\"returns and receipts\",\"source\":\"user\",\"isActive\":true}");
}

TEST(EmailAskServiceWithoutDatabase, TopicListMethodsDoNothing) {
  EmailAskService svc;
  auto id = svc.CreateTopicList(1, "Taxes", "");
  ASSERT_OK(id);
  EXPECT_EQ(*id, 0);
  auto lists = svc.ListTopicLists(1);
  ASSERT_OK(lists);
  EXPECT_TRUE(lists->empty());
  EXPECT_OK(svc.RenameTopicList(1, 2, "", ""));
  EXPECT_OK(svc.SetTopicListActive(1, 2, false));
  EXPECT_OK(svc.DeleteTopicList(1, 2));
}

}  // namespace
}  // namespace kestiva::services::assistant
