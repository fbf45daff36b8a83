// Sections a page holds open in the back end end when the page goes, also
// those a call of the page still on its way would begin after it went.
#include "desktop/internal/shell/page_holds.h"

#include <gtest/gtest.h>

namespace kestiva::shell {
namespace {

TEST(PageHoldsTest, WhatAPageHoldsEndsWhenItGoes) {
  PageHolds holds;
  int open = 0;  // the back end's count of sections
  auto begin = [&](uint64_t page) { holds.Begin(page, "compose", [&] { ++open; }, [&] { --open; }); };

  const uint64_t first = holds.NewPage();
  begin(first);
  begin(first);
  holds.End(first, "compose");
  EXPECT_EQ(open, 1);
  begin(0);  // a call of no page
  const uint64_t second = holds.NewPage();
  EXPECT_GT(second, first);
  begin(second);
  EXPECT_EQ(open, 3);

  holds.Gone(first);
  EXPECT_EQ(open, 2) << "the section the first page left open ended with it";
  EXPECT_EQ(holds.Held(first, "compose"), 0);
  begin(first);
  holds.End(first, "compose");
  EXPECT_EQ(open, 2) << "a call of the page that went begins and ends nothing";

  holds.End(second, "compose");
  holds.End(second, "compose");
  EXPECT_EQ(open, 1) << "an end without a section ends no other";
  holds.Gone(second);
  EXPECT_EQ(open, 1) << "what no page began stays";
  EXPECT_EQ(holds.Held(0, "compose"), 1);
}

}  // namespace
}  // namespace kestiva::shell
