/*
 * Checks the work item store's life cycle on a test database: creation, listing, group-bound reads
 * and deletes, claiming and recovery. Each test walks items through their states with the store's
 * own calls, and StatusOf condenses the outcome into one comparable text. No worker runs here;
 * calling RecoverWorkItems after a claim plays the part of a restart.
 */
#include "core/db/work/work.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class WorkStoreTest : public MailStoreTest {
 protected:
  int64_t Create(const std::string& prompt, int64_t group = 0) {
    auto id = CreateWorkItem(db(), group ? group : group_, "", prompt, "");
    EXPECT_OK(id);
    return id ? *id : 0;
  }
  // Gives "status", or "status: error" when an error is stored, and "none" for both a missing item
  // and a failed read.
  std::string StatusOf(int64_t id) {
    auto w = GetWorkItemByID(db(), id);
    return w && *w ? (*w)->Status + ((*w)->Error.empty() ? "" : ": " + (*w)->Error) : "none";
  }
};

TEST_F(WorkStoreTest, ItemsAreListedNewestFirstAndReadWithinTheirGroup) {
  auto id = CreateWorkItem(db(), group_, "  Title ", "  do it  ", " m1 ");
  ASSERT_OK(id);
  auto got = GetWorkItem(db(), group_, *id);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Title, "Title");
  EXPECT_EQ((*got)->Prompt, "do it");
  EXPECT_EQ((*got)->SourceEmailID, "m1");
  EXPECT_EQ((*got)->Status, "queued");
  EXPECT_FALSE((*GetWorkItem(db(), group_ + 1, *id)).has_value());
  for (int i = 0; i < 55; ++i) Create("job " + std::to_string(i));
  auto list = ListWorkItems(db(), group_, 0);
  ASSERT_OK(list);
  // 56 items exist by now, the first one and 55 jobs; limit 0 falls back to 50.
  ASSERT_EQ(list->size(), 50u);
  EXPECT_EQ(list->front().Prompt, "job 54");
  ASSERT_OK(SetWorkItemStatus(db(), *id, "done", "report", ""));
  // The finished item drops out, leaving 55, which also shows that the active list is not cut at
  // 50.
  EXPECT_EQ(ListActiveWorkItems(db(), group_)->size(), 55u);
  ASSERT_OK(DeleteWorkItem(db(), group_ + 1, *id));
  EXPECT_EQ(StatusOf(*id), "done") << "another group's delete leaves it";
  ASSERT_OK(DeleteWorkItem(db(), group_, *id));
  EXPECT_EQ(StatusOf(*id), "none");
}

TEST_F(WorkStoreTest, ClaimsTakeTheOldestAndRecoveryFailsAJobThatKeepsStopping) {
  int64_t a = Create("a");
  int64_t b = Create("b");
  auto first = ClaimWorkItem(db());
  ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->ID, a);
  EXPECT_EQ((*first)->Status, "running");
  // The first recovery, after one start: a is queued again and, having the lower id, stays ahead
  // of b.
  auto ids = RecoverWorkItems(db());
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<int64_t>{a, b}));
  // Started once more without finishing: the program stopped again.
  for (int i = 0; i < 1; ++i) {
    auto again = ClaimWorkItem(db());
    ASSERT_OK(again);
    EXPECT_EQ((*again)->ID, a);
    ASSERT_OK(RecoverWorkItems(db()));
  }
  // Two starts so far, one below the limit, so a is still queued.
  EXPECT_EQ(StatusOf(a), "queued");
  ASSERT_OK(ClaimWorkItem(db()));  // the third start
  ids = RecoverWorkItems(db());
  ASSERT_OK(ids);
  // Item a has used up its three starts and failed, so only b waits. The next claim takes b, and
  // the one after finds nothing.
  EXPECT_EQ(*ids, (std::vector<int64_t>{b}));
  EXPECT_EQ(StatusOf(a), "failed: stopped before finishing 3 times");
  ASSERT_OK(ClaimWorkItem(db()));
  auto none = ClaimWorkItem(db());
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace kestiva::db
