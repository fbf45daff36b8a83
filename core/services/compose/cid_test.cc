/*
 * Checks content id normalisation, the rewriting of image references in html, the choice of inline
 * parts, the final pass over forwards and the settling of inline flags. Everything runs on literal
 * strings and small hand-made lists, with lambdas in place of mappings and stored entries.
 * Expected html is compared byte for byte, so the quote style in a result tells whether a tag was
 * copied or rendered anew.
 */
#include "core/services/compose/cid.h"

#include <gtest/gtest.h>

#include <string>

namespace kestiva::services::compose {
namespace {

using mailheader::AttachmentInfo;

// Sets only the three fields these tests need; leaving out cid makes an entry without a content
// id.
AttachmentInfo Entry(std::string name, std::string part, std::string cid = "") {
  AttachmentInfo e;
  e.Filename = std::move(name);
  e.PartNum = std::move(part);
  e.ContentID = std::move(cid);
  return e;
}

TEST(ContentID, NormalForms) {
  struct Case {
    const char* in;
    const char* bare;
  } cases[] = {
      {"image001.png@01D9", "image001.png@01D9"},
      {"  CID:<Logo@X>  ", "Logo@X"},
      {"cid: <a>", "a"},
      {"<cid:a>", "cid:a"},  // a bracket first keeps the prefix
      {"<<a>>", "<a>"},      // one pair only
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BareContentID(c.in), c.bare) << c.in;
  // The length is passed because a zero byte sits inside the literal: a, CR, LF, b, NUL and c make
  // 6.
  EXPECT_EQ(BareContentID(std::string("a\r\nb\0c", 6)), "abc");
  EXPECT_EQ(CIDKey("cid:<Logo@X>"), "logo@x");
}

TEST(ContentID, MapRewritesOnlyImageReferences) {
  // Covers the three kinds of answer: drop, rename, and the default, which keeps the tag as it
  // was.
  auto to_new = [](const std::string& id) -> CIDMapping {
    if (id == "gone") return {.id = "", .keep = false};
    if (id == "old") return {.id = "new", .keep = true};
    return {};
  };
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"no reference: untouched", "<img src=a.png>", "<img src=a.png>"},
      {"renamed, re-serialised", "<p>x</p><IMG SRC=\"CID:old\" ALT='a&b'/>y",
       "<p>x</p><img src=\"cid:new\" alt=\"a&amp;b\"/>y"},
      {"dropped", "a<img src='cid:gone'>b", "ab"},
      {"kept as written", "<img  src=\"cid:<Keep>\">", "<img  src=\"cid:<Keep>\">"},
      {"only the first src counts", "<img src=x.png src='cid:gone'>", "<img src=x.png src='cid:gone'>"},
      {"other elements never touched", "<a href='cid:gone'>x</a><video src='cid:gone'>",
       "<a href='cid:gone'>x</a><video src='cid:gone'>"},
  };
  for (const auto& c : cases) EXPECT_EQ(MapCIDImages(c.in, to_new), c.want) << c.name;
}

TEST(ContentID, ReferencesAndInlineParts) {
  // "A@x" and "a@X" share one key, so three cid images give a set of two; c.png is no cid
  // reference.
  std::string html = "<img src='cid:<A@x>'><img src='CID:b'><img src='cid:a@X'><img src=c.png>";
  EXPECT_EQ(HTMLCIDRefs(html), (std::unordered_set<std::string>{"a@x", "b"}));
  std::vector<AttachmentInfo> entries = {
      Entry("a1", "2", "a@x"), Entry("a2", "3", "<A@X>"),  // same key: only the first
      Entry("b", "", "b"),                                 // no part number
      Entry("c", "5", "c"),                                // not shown
      Entry("f", "6"),
  };
  auto parts = InlinePartsFor(html, entries);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Filename, "a1");
  EXPECT_TRUE(InlinePartsFor("  ", entries).empty());
  EXPECT_TRUE(HasContentIDs(entries));
  // A content id of blanks counts as none.
  EXPECT_FALSE(HasContentIDs({Entry("f", "6", " ")}));
}

TEST(ContentID, FinalPassLeavesNoDanglingReference) {
  // In order, these references differ from their part only in case, match exactly, need a rename,
  // and name a part that is attached but not inline.
  std::string html = "<img src='cid:Logo'><img src='cid:ks1.image001'><img src='cid:shared'><img src='cid:missing'>";
  std::vector<InlineCarried> carried = {
      {.cid = "logo", .inline_part = true},
      {.cid = "ks1.image001", .inline_part = true},
      {.cid = "first-logo", .inline_part = true},
      {.cid = "missing", .inline_part = false},  // attached, but not inline
  };
  RenameMap renames = {{"shared", "first-logo"}};
  // The first two tags keep their single quotes because they were copied. The renamed one is
  // rendered anew with double quotes, and "missing" is dropped.
  EXPECT_EQ(FinalizeForwardCIDs(html, carried, renames, false),
            "<img src='cid:Logo'><img src='cid:ks1.image001'><img src=\"cid:first-logo\">");
  // With keep_unresolved the last tag stays, still in its original spelling.
  EXPECT_EQ(FinalizeForwardCIDs(html, carried, renames, true),
            "<img src='cid:Logo'><img src='cid:ks1.image001'><img src=\"cid:first-logo\"><img src='cid:missing'>");
  // Blank html comes back as given, not trimmed to empty.
  EXPECT_EQ(FinalizeForwardCIDs(" ", carried, renames, false), " ");
}

TEST(ContentID, AnnotateSettlesInlineFromTheHTML) {
  // Counts the calls of the lambda below, to show that stored entries are read once per message.
  int reads = 0;
  auto entries = [&](const std::string& id) -> std::vector<AttachmentInfo> {
    ++reads;
    if (id != "7") return {};
    return {Entry("logo.png", "2", "<Logo@x>"), Entry("doc.pdf", "3")};
  };
  std::vector<SendAttachmentRef> refs = {
      {.SourceEmailID = "7", .PartNum = "2"},                             // takes the part's id, shown
      {.SourceEmailID = "7", .PartNum = "3", .Inline = true},             // marked inline, has no id
      {.Path = "/tmp/x.png", .ContentID = "cid:<pic>", .Inline = false},  // shown: becomes inline
      {.Path = "/tmp/y.png", .ContentID = "other", .Inline = true},       // not shown: regular
  };
  // Both references differ in case from the ids they should match, so the flags are right only if
  // the comparison is by key.
  auto out = AnnotateInlineRefs(refs, "<img src='cid:logo@X'><img src='cid:PIC'>", entries);
  ASSERT_EQ(out.size(), 4u);
  // The id keeps the case of the stored entry and loses its brackets; lower case serves for
  // comparing only.
  EXPECT_EQ(out[0].ContentID, "Logo@x");
  EXPECT_TRUE(out[0].Inline);
  // Part 3 has no content id to take, so the flag set on the way in is cleared.
  EXPECT_EQ(out[1].ContentID, "");
  EXPECT_FALSE(out[1].Inline);
  EXPECT_EQ(out[2].ContentID, "pic");
  EXPECT_TRUE(out[2].Inline);
  EXPECT_FALSE(out[3].Inline);
  // Two references name message 7 and share one read. The two with a path bring their own ids and
  // need none.
  EXPECT_EQ(reads, 1);  // one read per source message
}

}  // namespace
}  // namespace kestiva::services::compose
