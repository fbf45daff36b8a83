/*
 * Exercises the helpers around the provider interface: the empty check on search criteria, the
 * background mark on a context, error matching through wraps, and the search for a renamed folder.
 * The tests share no state. The folder test chains two calls: what FoldersNotKnown returns is what
 * SoleFolderWithIdentity searches.
 */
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
  // Blanks alone hold no query; one_char below shows that a single letter between spaces is enough
  // to make one.
  blanks.RawGmail = "   ";
  SearchCriteria one_char;
  one_char.RawGmail = " x ";
  SearchCriteria seen_false;
  // False must count as a criterion of its own, distinct from a Seen that was never assigned.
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
  // Two layers of wrapping, so a match that looks only one level down would fail here.
  Error e = Wrap("watch", Wrap("imap provider", ErrNotSupported));
  EXPECT_TRUE(Is(e, ErrNotSupported));
  EXPECT_FALSE(Is(e, ErrNotConnected));
  EXPECT_EQ(ErrCursorExpired.Message(), "mailprovider: change cursor expired \u2014 full resync required");
}

// A renamed folder is told by being new to this device and keeping its
// UIDVALIDITY; a tie or an identity that says nothing names none.
TEST(FolderListingTest, TheOneNewFolderWithTheSameIdentity) {
  auto folder = [](std::string name, std::string identity, std::string error = "") {
    ProviderFolder f;
    f.Name = std::move(name);
    f.State.Identity = std::move(identity);
    f.Error = std::move(error);
    return f;
  };
  // The padded, lower-case " projects " must still match the known "Projects", and "Broken" must
  // drop out because its listing carries an error.
  const std::vector<ProviderFolder> listed = {folder("INBOX", "1"),         folder(" projects ", "7"),
                                              folder("Projects 2026", "7"), folder("Broken", "9", "NO"),
                                              folder("Twin A", "8"),        folder("Twin B", "8"),
                                              folder("Zero", "0")};
  auto fresh = FoldersNotKnown(listed, {"inbox", "Projects"});
  std::vector<std::string> names;
  for (const auto* f : fresh) names.push_back(f->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Projects 2026", "Twin A", "Twin B", "Zero"}));
  struct Case {
    const char* identity;
    const char* want;  // "" for none
  };
  // Identity "7" is listed twice, but one holder is already known, so one candidate remains. "8"
  // has two new holders and "9" only the failed folder. "0" names none although "Zero" carries it.
  for (const Case& c : {Case{"7", "Projects 2026"}, Case{"8", ""}, Case{"9", ""}, Case{"0", ""}, Case{"", ""}}) {
    const ProviderFolder* got = SoleFolderWithIdentity(fresh, c.identity);
    EXPECT_EQ(got ? got->Name : "", c.want) << c.identity;
  }
}

}  // namespace
}  // namespace kestiva::mailprovider
