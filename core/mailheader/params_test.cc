#include "core/mailheader/params.h"

#include <gtest/gtest.h>

namespace kestiva::mailheader {
namespace {

TEST(DecodeParamTest, Table) {
  struct Case {
    const char* name;
    MIMEParams params;
    std::string want;
  } cases[] = {
      {"plain", {{"filename", "report.pdf"}}, "report.pdf"},
      {"absent (a longer name is another parameter)", {{"names", "x"}}, ""},
      {"extended UTF-8", {{"filename*", "UTF-8''R%C3%A9sum%C3%A9.pdf"}}, "R\xC3\xA9sum\xC3\xA9.pdf"},
      {"extended with a language", {{"filename*", "iso-8859-1'fr'caf%E9.txt"}}, "caf\xC3\xA9.txt"},
      {"extended wins over plain", {{"filename", "fallback.pdf"}, {"filename*", "utf-8''real.pdf"}}, "real.pdf"},
      {"sections, encoded and not, out of order",
       {{"filename*1*", "%C3%A9sum%C3%A9"}, {"filename*0*", "UTF-8''R"}, {"filename*2", ".pdf"}},
       "R\xC3\xA9sum\xC3\xA9.pdf"},
      {"plain sections", {{"filename*0", "long "}, {"filename*1", "name.txt"}}, "long name.txt"},
      {"a gap ends the value", {{"filename*0", "a"}, {"filename*2", "c"}}, "a"},
      {"sections without the first fall back to plain", {{"filename*1", "b"}, {"filename", "p.txt"}}, "p.txt"},
      {"encoded word in a quoted value", {{"name", "=?UTF-8?B?UsOpc3Vtw6kucGRm?="}}, "R\xC3\xA9sum\xC3\xA9.pdf"},
      {"encoded word in windows-1252", {{"name", "=?windows-1252?Q?Ren=E9.doc?="}}, "Ren\xC3\xA9.doc"},
      {"windows-1252 by its WHATWG label", {{"name*", "cp1252''%80.txt"}}, "\xE2\x82\xAC.txt"},
      {"unknown charset keeps the bytes", {{"name*", "x-nope''%41%42"}}, "AB"},
      {"broken escape kept", {{"name*", "utf-8''100%.txt"}}, "100%.txt"},
      {"no quotes: the text as it is", {{"name*", "a%20b"}}, "a b"},
      {"encoded line break flattened", {{"name*", "utf-8''a%0D%0Ab"}}, "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string param = c.params.front().first.rfind("filename", 0) == 0 ? "filename" : "name";
    EXPECT_EQ(DecodeParam(c.params, param), c.want);
  }
}

TEST(DecodeParamTest, PartFilenamePrefersTheDisposition) {
  MIMEParams type = {{"name", "=?utf-8?q?from_type.pdf?="}};
  EXPECT_EQ(PartFilename({{"filename*", "utf-8''from%20disposition.pdf"}}, type), "from disposition.pdf");
  EXPECT_EQ(PartFilename({{"filename", ""}}, type), "from type.pdf");
  EXPECT_EQ(PartFilename({}, type), "from type.pdf");
  EXPECT_EQ(PartFilename({}, {}), "");
}

}  // namespace
}  // namespace kestiva::mailheader
