/*
 * Runs the topic list store against a temporary database, using the account group that the mail
 * fixture creates in SetUp. Create() and Names() wrap the store calls, so a test can compare ids
 * and the listed order directly. The tests cover name matching and blank names, then renaming,
 * switching off and sorting, and finally what deletion does to a filed to-do.
 */
#include "core/db/topics/topics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/db/checklist/checklist.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class TopicsTest : public MailStoreTest {
 protected:
  // The empty source makes the store fall back to "user". A failed create is recorded and gives 0,
  // so the test carries on with an id that the tests treat as no list.
  int64_t Create(const std::string& name, const std::string& description = "") {
    auto id = CreateTopicList(db(), group_, name, description, "");
    EXPECT_OK(id);
    return id ? *id : 0;
  }
  // Folds order and activity into one vector: an inactive "Bills" becomes "Bills (off)". A failed
  // read gives an empty vector along with a recorded failure.
  std::vector<std::string> Names() {
    auto lists = ListTopicLists(db(), group_);
    EXPECT_OK(lists);
    std::vector<std::string> out;
    if (lists) {
      for (const TopicList& t : *lists) out.push_back(t.Name + (t.IsActive ? "" : " (off)"));
    }
    return out;
  }
};

TEST_F(TopicsTest, NamesAreUniquePerGroupExactlyAndAnExistingListIsKept) {
  int64_t school = Create(" School ", "requests from school");
  EXPECT_GT(school, 0);
  EXPECT_EQ(Create("School", "something else"), school);
  // Names differ by case here, so "school" becomes a second list and the count below is 2, not 3.
  EXPECT_NE(Create("school"), school);
  auto lists = ListTopicLists(db(), group_);
  ASSERT_OK(lists);
  ASSERT_EQ(lists->size(), 2u);
  // "School" comes first because an upper-case S sorts before a lower-case s in byte order.
  EXPECT_EQ((*lists)[0].Name, "School");
  EXPECT_EQ((*lists)[0].Description, "requests from school");
  EXPECT_EQ((*lists)[0].Source, "user");
  for (const char* blank : {"", "  "}) {
    auto r = CreateTopicList(db(), group_, blank, "", "");
    ASSERT_FALSE(r) << blank;
    EXPECT_TRUE(Is(r.error(), kErrTopicListName));
    EXPECT_TRUE(Is(RenameTopicList(db(), group_, school, blank, ""), kErrTopicListName));
  }
}

TEST_F(TopicsTest, RenameActivityAndOrder) {
  int64_t taxes = Create("Taxes");
  int64_t bills = Create("Bills");
  Create("Art");
  // "Bills" is already taken in this group, so the rename fails; unlike create, it does not fall
  // back to the existing list.
  EXPECT_FALSE(RenameTopicList(db(), group_, taxes, "Bills", "").ok());
  ASSERT_OK(RenameTopicList(db(), group_, 9999, "Nowhere", ""));
  ASSERT_OK(SetTopicListActive(db(), group_, bills, false));
  ASSERT_OK(RenameTopicList(db(), group_, taxes, "Zebra", "stripes"));
  // "Bills" would sort before "Zebra" by name alone; it comes last because activity is compared
  // first.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Art", "Zebra", "Bills (off)"}));
}

TEST_F(TopicsTest, DeletingAListUnfilesItsTodos) {
  int64_t list = Create("School");
  auto task = AddChecklistTask(db(), group_, "u1", "Sign the form", "2024-03-04");
  ASSERT_OK(task);
  ASSERT_TRUE(*task);
  // Files the to-do with plain SQL, so that the delete has a nonzero list_id to reset.
  ASSERT_OK(db().Exec("UPDATE checklist_items SET list_id = ? WHERE id = ?", {list, (**task).ID}));
  ASSERT_OK(DeleteTopicList(db(), group_, list));
  EXPECT_TRUE(Names().empty());
  auto kept = GetChecklistItem(db(), group_, (**task).ID);
  ASSERT_OK(kept);
  ASSERT_TRUE(*kept);
  EXPECT_EQ((**kept).ListID, 0);
}

}  // namespace
}  // namespace kestiva::db
