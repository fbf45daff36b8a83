/*
 * Checks DecodeParam and PartFilename against tables of parameters and the text expected from
 * them. Table rows run under SCOPED_TRACE with their name, so a failure tells which row it came
 * from. The first test reads single values; the others go through PartFilename and so also cover
 * the choice between disposition and type and the removal of format characters.
 */
#include "core/mailheader/params.h"

#include <gtest/gtest.h>

namespace kestiva::mailheader {
namespace {

// Expected values are spelled as UTF-8 bytes: the iso-8859-1 byte E9 must come out as C3 A9, and
// the windows-1252 byte 80 as E2 82 AC, the euro sign.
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
    // The parameter to ask for follows from the row's first entry, so a row needs at least one
    // entry and must lead with a name of the family it tests. "names" does not begin with
    // "filename", so that row asks for "name" and expects nothing.
    std::string param = c.params.front().first.rfind("filename", 0) == 0 ? "filename" : "name";
    EXPECT_EQ(DecodeParam(c.params, param), c.want);
  }
}

TEST(DecodeParamTest, PartFilenamePrefersTheDisposition) {
  // In a Q-encoded word "_" stands for a space, hence "from type.pdf" below.
  MIMEParams type = {{"name", "=?utf-8?q?from_type.pdf?="}};
  EXPECT_EQ(PartFilename({{"filename*", "utf-8''from%20disposition.pdf"}}, type), "from disposition.pdf");
  // A filename that is present but empty counts as none.
  EXPECT_EQ(PartFilename({{"filename", ""}}, type), "from type.pdf");
  EXPECT_EQ(PartFilename({}, type), "from type.pdf");
  EXPECT_EQ(PartFilename({}, {}), "");
}

// Escapes are decoded before the cleaning: "invoice%E2%80%AEfdp.exe" first gains U+202E, which is
// then dropped, leaving "invoicefdp.exe".
TEST(DecodeParamTest, PartFilenameDropsFormatCharacters) {
  // A right-to-left override makes "invoice<RLO>fdp.exe" show as
  // "invoiceexe.pdf"; isolates, marks and zero-width characters hide or
  // reorder text the same way. Every way a name is written is cleaned.
  struct Case {
    const char* name;
    MIMEParams disposition, type;
    std::string want;
  } cases[] = {
      {"override in an extended value", {{"filename*", "utf-8''invoice%E2%80%AEfdp.exe"}}, {}, "invoicefdp.exe"},
      {"isolates and marks in sections",
       {{"filename*0*", "utf-8''a%E2%81%A6b%E2%81%A9"}, {"filename*1*", "%E2%80%8F%E2%80%8Bc.txt"}},
       {},
       "abc.txt"},
      {"override in an encoded word of the type's name", {}, {{"name", "=?utf-8?q?photo=E2=80=AEgpj.scr?="}},
       "photogpj.scr"},
      {"soft hyphen and word joiner in a plain value", {{"filename", "re\xC2\xADport\xE2\x81\xA0.pdf"}}, {},
       "report.pdf"},
      {"byte order mark", {{"filename*", "utf-8''%EF%BB%BFnotes.txt"}}, {}, "notes.txt"},
      {"invalid UTF-8 becomes U+FFFD", {{"filename", "caf\xE9.txt"}}, {}, "caf\xEF\xBF\xBD.txt"},
      {"letters of every script stay", {{"filename*", "utf-8''%D7%A9%D7%9C%D7%95%D7%9D.pdf"}}, {},
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PartFilename(c.disposition, c.type), c.want);
  }
}

}  // namespace
}  // namespace kestiva::mailheader
