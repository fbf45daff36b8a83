#include "core/mailheader/message_id.h"

#include <gtest/gtest.h>

namespace kestiva::mailheader {
namespace {

TEST(StripAnglesTest, Table) {
  struct Case {
    std::string_view in;
    Brackets how;
    std::string_view want;
  } cases[] = {
      {"  <a@b>  ", Brackets::kOnePair, "a@b"},
      {"<<a@b>>", Brackets::kOnePair, "<a@b>"},  // one pair only
      {"<a@b", Brackets::kOnePair, "a@b"},        // each side on its own
      {"a@b>", Brackets::kOnePair, "a@b"},
      {"< a@b >", Brackets::kOnePair, " a@b "},  // blanks inside stay
      {"\r\n<a@b>\t", Brackets::kOnePair, "a@b"},
      {"<>", Brackets::kOnePair, ""},
      {"", Brackets::kOnePair, ""},
      {"< a@b >", Brackets::kOnePairTrimmed, "a@b"},
      {"<<a@b>>", Brackets::kOnePairTrimmed, "<a@b>"},
      {"<<a@b>>", Brackets::kAll, "a@b"},
      {"><a@b<>", Brackets::kAll, "a@b"},
      {" <a@b> ", Brackets::kAll, " <a@b> "},  // blanks are kept and shield the brackets
      {"<<>>", Brackets::kAll, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripAngles(c.in, c.how), c.want) << c.in;
}

}  // namespace
}  // namespace kestiva::mailheader
