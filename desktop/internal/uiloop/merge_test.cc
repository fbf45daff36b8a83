/*
 * Checks the merge rules through their public functions: a table of old, new and expected payloads
 * for view invalidations, then repeated merges by event name for the append cap and the fallback.
 * Results are compared as whole JSON values, so order counts as well as content.
 */
#include "desktop/internal/uiloop/merge.h"

#include <gtest/gtest.h>

namespace kestiva::uiloop {
namespace {

// Versions are passed as Json rather than as integers so that cases can supply doubles, text and
// negative numbers.
Json Views(std::vector<std::pair<std::string, Json>> entries) {
  Json views = Json::array();
  for (auto& [k, v] : entries) views.push_back(Json{{"key", k}, {"version", v}});
  return Json{{"views", views}};
}

TEST(Merge, ViewInvalidated) {
  struct Case {
    std::string what;
    Payloads old_values, new_values, want;
  } cases[] = {
      {"larger version wins, keys in first-seen order",
       {Views({{"a", 3}})},
       {Views({{"b", 1}, {"a", 2}})},
       {Views({{"a", 3}, {"b", 1}})}},
      {"a later larger version replaces", {Views({{"a", 3}})}, {Views({{"a", 7}})}, {Views({{"a", 7}})}},
      {"double and text versions", {Views({{"a", 5.0}})}, {Views({{"b", "9"}, {"c", -4}})},
       {Views({{"a", 5}, {"b", 0}, {"c", 0}})}},
      {"a later payload of another shape replaces the held one",
       {Views({{"a", 3}})},
       {Json{{"other", true}}},
       {Json{{"other", true}}}},
      {"a held payload of another shape is replaced", {Json("x")}, {Views({{"a", 1}})}, {Views({{"a", 1}})}},
      {"an empty key spoils the shape", {Views({{"a", 1}})}, {Views({{"", 2}})}, {Views({{"", 2}})}},
      {"two values on one side spoil the shape",
       {Views({{"a", 1}}), Views({{"b", 1}})},
       {Views({{"c", 1}})},
       {Views({{"c", 1}})}},
      {"no key at all keeps the new values", {Json{{"views", Json::array()}}}, {Json{{"views", Json::array()}}},
       {Json{{"views", Json::array()}}}},
  };
  for (const auto& c : cases) {
    Payloads got = MergeViewInvalidated(c.old_values, c.new_values);
    // JSON numbers compare by value, so the plain int literals in want match the unsigned versions
    // the merge writes.
    EXPECT_EQ(Json(got), Json(c.want)) << c.what;
  }
  // Versions stay unsigned 64-bit numbers end to end.
  Payloads big = MergeViewInvalidated({Views({{"a", UINT64_MAX}})}, {Views({{"a", 1}})});
  // Read as a signed 64-bit number, this version would be -1, count as 0 and lose to the new 1.
  EXPECT_EQ(big[0]["views"][0]["version"].get<uint64_t>(), UINT64_MAX);
}

// The first 128 of the 200 single-value merges fit. Each of the other 72 pushes out the oldest
// value and reports one drop, which leaves 72 to 199 and 72 reports.
TEST(Merge, AppendKeepsTheNewest128AndCountsEachOverflow) {
  std::vector<std::string> drops;
  DropRecorder rec = [&](const std::string& name, const std::string& reason) { drops.push_back(name + " " + reason); };
  Payloads held;
  for (int i = 0; i < 200; ++i) held = MergeCoalescable("tasks:update", held, {Json(i)}, rec);
  ASSERT_EQ(held.size(), 128u);
  EXPECT_EQ(held.front(), 72);
  EXPECT_EQ(held.back(), 199);
  EXPECT_EQ(drops.size(), 72u);
  EXPECT_EQ(drops[0], "tasks:update merge-cap");

  // Names without a merge keep only the latest values.
  EXPECT_EQ(Json(MergeCoalescable("emails:new", {Json(1)}, {Json(2)}, rec)), Json::array({2}));
  EXPECT_EQ(Json(MergeCoalescable("search:server-progress", {Json(1)}, {Json(2)}, rec)), Json::array({1, 2}));
}

}  // namespace
}  // namespace kestiva::uiloop
