#include "core/mailprovider/mailprovider.h"

#include <gtest/gtest.h>

namespace kestiva::mailprovider {
namespace {

TEST(SearchCriteriaTest, IsEmpty) {
  struct Case {
    const char* name;
    SearchCriteria c;
    bool empty;
  };
  SearchCriteria uid_max;
  uid_max.UIDMax = 10;
  SearchCriteria blanks;
  blanks.RawGmail = "   ";
  SearchCriteria one_char;
  one_char.RawGmail = " x ";
  SearchCriteria seen_false;
  seen_false.Seen = false;
  SearchCriteria since;
  since.Since = TimePoint(std::chrono::seconds(86400));
  SearchCriteria text;
  text.Text = {"x"};
  const Case cases[] = {
      {"zero", {}, true},          {"uid max alone", uid_max, false}, {"blank raw", blanks, true},
      {"raw one char", one_char, false}, {"seen false", seen_false, false}, {"since", since, false},
      {"text", text, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.IsEmpty(), c.empty) << c.name;
}

TEST(PriorityTest, ForegroundClearsOnlyATrueMark) {
  Context plain;
  EXPECT_FALSE(IsBackgroundPriority(plain));
  // Unmarked: the very same context comes back (same value chain).
  int probe_key = 0;
  Context tagged = WithValue(plain, &probe_key, std::any(1));
  Context fg = WithForegroundPriority(tagged);
  EXPECT_EQ(fg.Value(&probe_key), tagged.Value(&probe_key));

  Context bg = WithBackgroundPriority(plain);
  EXPECT_TRUE(IsBackgroundPriority(bg));
  Context cleared = WithForegroundPriority(bg);
  EXPECT_FALSE(IsBackgroundPriority(cleared));
  EXPECT_TRUE(IsBackgroundPriority(bg));  // the parent keeps its mark
}

TEST(ErrorsTest, MatchThroughWrapping) {
  Error e = Wrap("watch", Wrap("imap provider", ErrNotSupported));
  EXPECT_TRUE(Is(e, ErrNotSupported));
  EXPECT_FALSE(Is(e, ErrNotConnected));
  EXPECT_EQ(ErrCursorExpired.Message(), "mailprovider: change cursor expired \u2014 full resync required");
}

}  // namespace
}  // namespace kestiva::mailprovider
