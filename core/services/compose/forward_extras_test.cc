/*
 * Checks which parts of quoted messages a forward carries, from choosing them to fetching them.
 * The selection tests work on hand-built attachment entries, while the fetching tests share a
 * fixture that holds the part bytes in memory and counts the fetches. Recorded sizes and real
 * bytes are set independently, because the budget is judged by the recorded size before a fetch
 * and by the real one after it. Several tests call the code repeatedly on the same map or store,
 * so the order of their steps matters.
 */
#include "core/services/compose/forward_extras.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kestiva::services::compose {
namespace {

using mailheader::AttachmentInfo;

// The content id is taken raw, so a case can give it with or without angle brackets, or empty for
// a part that html cannot refer to.
AttachmentInfo Entry(std::string name, std::string part, std::string cid, int64_t size) {
  AttachmentInfo e;
  e.Filename = std::move(name);
  e.PartNum = std::move(part);
  e.ContentID = std::move(cid);
  e.Size = size;
  return e;
}

// One map serves all the calls, as in a single forward, so a call sees the ids claimed before it
// and the steps cannot be reordered.
TEST(InlineForwardExtras, ClashingContentIDsAreRenamedPerMessage) {
  UsedContentIDs used;
  auto first = InlineForwardExtras("<img src='cid:image001'>", 0, used, "f", {Entry("a.png", "2", "image001", 5)});
  EXPECT_EQ(first.html, "<img src='cid:image001'>");
  ASSERT_EQ(first.extras.size(), 1u);
  EXPECT_EQ(first.extras[0].ref.ContentID, "image001");

  // The reference differs in case and the entry has angle brackets, yet both match the id that
  // message f holds, so position 1 gives ks1.image001. The PDF has no content id and is not an
  // inline extra.
  auto second = InlineForwardExtras("<p><img src='cid:IMAGE001'></p>", 1, used, "e1",
                                    {Entry("b.png", "3", "<image001>", 6), Entry("c.pdf", "4", "", 7)});
  EXPECT_EQ(second.html, "<p><img src=\"cid:ks1.image001\"></p>");
  ASSERT_EQ(second.extras.size(), 1u);
  EXPECT_EQ(second.extras[0].ref.ContentID, "ks1.image001");
  EXPECT_EQ(second.extras[0].ref.SourceEmailID, "e1");
  EXPECT_EQ(second.extras[0].size, 6);

  // ks2.image001 is taken as well: the counter form follows.
  used["ks2.image001"] = "other";
  auto third = InlineForwardExtras("<img src='cid:image001'>", 2, used, "e2", {Entry("d.png", "2", "image001", 8)});
  // The counter starts at 2, so ks2-2 is the first form tried after plain ks2.
  EXPECT_EQ(third.extras[0].ref.ContentID, "ks2-2.image001");
  used["ks2-2.image001"] = "x";
  used["ks2-3.image001"] = "y";
  // With ks2, ks2-2 and ks2-3 all held by other owners, e3 has to go on to n = 4.
  auto fourth = InlineForwardExtras("<img src='cid:image001'>", 2, used, "e3", {Entry("d.png", "2", "image001", 8)});
  EXPECT_EQ(fourth.extras[0].ref.ContentID, "ks2-4.image001");

  // No references: nothing carried, html untouched.
  auto none = InlineForwardExtras("<p>x</p>", 3, used, "e4", {Entry("d.png", "2", "image001", 8)});
  EXPECT_TRUE(none.extras.empty());
}

// At this stage copies are left out only against the forwarded message f. e1/3 and e2/3 agree in
// name and size and are both listed, in quote order; equal bytes are merged later, at the fetch.
TEST(ForwardExtraAttachmentRefs, CarriesOnlyEarlierMessagesFiles) {
  ForwardMsg f{.id = "f", .preview = "", .header = {}, .attachments = {Entry("Report.PDF", "2", "", 100)}};
  ForwardMsg e1{.id = "e1",
                .preview = "",
                .header = {},
                .attachments = {
                    Entry(" report.pdf ", "2", "", 100),  // the forwarded message's own file
                    Entry("report.pdf", "3", "", 101),    // same name, other size: carried
                    Entry("logo.png", "4", "logo", 10),   // inline part
                    Entry("nopart.txt", " ", "", 10),     // no part number
                    Entry("big.bin", "5", "", kMaxCarriedBytes + 1),
                    Entry("edge.bin", "6", "", kMaxCarriedBytes),
                    Entry("unknown.bin", "7", "", 0),
                }};
  ForwardMsg e2{.id = "e2", .preview = "", .header = {}, .attachments = {Entry("report.pdf", "3", "", 101)}};
  auto refs = ForwardExtraAttachmentRefs({f, e1, e2});
  std::vector<std::string> got;
  for (const auto& x : refs) got.push_back(x.ref.SourceEmailID + "/" + x.ref.PartNum);
  // The limit is inclusive: e1/6 at exactly kMaxCarriedBytes stays and e1/5, one byte larger,
  // goes. A recorded size of 0 means unknown and does not exclude e1/7.
  EXPECT_EQ(got, (std::vector<std::string>{"e1/3", "e1/6", "e1/7", "e2/3"}));
  EXPECT_FALSE(refs[0].ref.Inline);
  EXPECT_TRUE(refs[0].ref.ContentID.empty());
}

class ResolveExtrasTest : public ::testing::Test {
 protected:
  // The returned function holds a pointer to the fixture, so it must not outlive the test.
  ExtraFetcher Fetcher() {
    return [this](const SendAttachmentRef& r) -> Result<std::vector<smtp::Attachment>> {
      // Counted before the lookup, so a fetch that fails counts too.
      ++fetches_;
      auto it = parts_.find(r.SourceEmailID + "/" + r.PartNum);
      if (it == parts_.end()) return Fail(Error::New("gone"));
      smtp::Attachment a{.Filename = r.Filename,
                         .MIMEType = "x/y",
                         .Content = it->second,
                         .ContentID = r.ContentID,
                         .Inline = r.Inline && !r.ContentID.empty()};
      return std::vector<smtp::Attachment>{a};
    };
  }
  // A non-empty cid makes the extra inline. The size is only the recorded one and need not match
  // the bytes in parts_.
  static ForwardExtra Extra(std::string src, std::string part, std::string cid, int64_t size) {
    return {.ref = {.SourceEmailID = src,
                    .PartNum = part,
                    .Filename = part + ".bin",
                    .ContentID = cid,
                    .Inline = !cid.empty()},
            .size = size};
  }
  // Keyed by "message id/part number"; a missing key makes the fetch fail.
  std::map<std::string, std::string> parts_;
  int fetches_ = 0;
};

TEST_F(ResolveExtrasTest, SameBytesAttachOnce) {
  parts_["e1/2"] = "LOGO";
  parts_["e2/2"] = "LOGO";
  parts_["e1/3"] = "FILE";
  parts_["e2/3"] = "FILE";
  // The message limit of 0 sets no bound here, since parts still come through.
  auto out = ResolveForwardExtraAttachments(
      {Extra("e1", "2", "logo1", 4), Extra("e2", "2", "logo2", 4), Extra("e1", "3", "", 4), Extra("e2", "3", "", 4)}, 0,
      0, {}, Fetcher());
  ASSERT_EQ(out.attachments.size(), 2u);
  EXPECT_EQ(out.attachments[0].ContentID, "logo1");
  EXPECT_EQ(out.attachments[1].Content, "FILE");
  EXPECT_EQ(out.refs.size(), 2u);
  // Only the image needs a rename, because html refers to it by id; the second FILE is simply left
  // out.
  EXPECT_EQ(out.renames, (RenameMap{{"logo2", "logo1"}}));
}

TEST_F(ResolveExtrasTest, ImageWhoseBytesAreAttachedAsAFileStillGoesInline) {
  parts_["e1/2"] = "PIC";
  std::vector<smtp::Attachment> existing = {
      {.Filename = "pic.png", .MIMEType = "image/png", .Content = "PIC", .ContentID = "", .Inline = false}};
  // The existing file has no content id for the html to point at, so the picture goes out a second
  // time as an inline part.
  auto out = ResolveForwardExtraAttachments({Extra("e1", "2", "pic", 3)}, 0, 0, existing, Fetcher());
  ASSERT_EQ(out.attachments.size(), 1u);
  EXPECT_TRUE(out.attachments[0].Inline);
  // And an image already inline under another id serves the reference.
  existing[0].Inline = true;
  existing[0].ContentID = "<Mine>";
  out = ResolveForwardExtraAttachments({Extra("e1", "2", "pic", 3)}, 0, 0, existing, Fetcher());
  EXPECT_TRUE(out.attachments.empty());
  // The angle brackets are removed from the target id but its case is kept.
  EXPECT_EQ(out.renames, (RenameMap{{"pic", "Mine"}}));
}

TEST_F(ResolveExtrasTest, SizeBudget) {
  constexpr int64_t MiB = 1 << 20;
  // 25 MiB limit, 4.5 MiB estimated so far: 20.5 MiB left, so at most
  // 15.375 MiB of content by the limit, and 10 MiB by the carry cap.
  parts_["a/1"] = std::string(6 * MiB, 'a');
  parts_["a/2"] = std::string(5 * MiB, 'b');  // 11 MiB total: over the carry cap
  parts_["a/3"] = std::string(4 * MiB, 'c');  // fits: 10 MiB
  parts_["a/4"] = "unknown size";             // fetched, judged by its real size: over
  parts_["a/5"] = "";                         // empty fits
  // a/1 brings the content to 6 MiB and the estimate to 4.5 + 8 = 12.5 MiB; a/3 brings them to 10
  // and about 17.8 MiB. The carry cap is then exactly used up, so the 12 bytes of a/4 are too many
  // while the empty a/5 passes. A part that does not fit is skipped and later ones are still
  // tried.
  auto out = ResolveForwardExtraAttachments(
      {Extra("a", "1", "", 6 * MiB), Extra("a", "2", "", 5 * MiB), Extra("a", "3", "", 4 * MiB), Extra("a", "4", "", 0),
       Extra("a", "5", "", 0), Extra("a", "9", "", 1)},
      25 * MiB, 4 * MiB + MiB / 2, {}, Fetcher());
  std::vector<std::string> got;
  for (const auto& r : out.refs) got.push_back(r.PartNum);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "3", "5"}));
  EXPECT_EQ(fetches_, 4);  // a/2 and a/9 were judged by their recorded sizes, never fetched

  // The account limit binds before the carry cap.
  fetches_ = 0;
  out = ResolveForwardExtraAttachments({Extra("a", "1", "", 6 * MiB)}, 8 * MiB, 0, {}, Fetcher());
  EXPECT_EQ(out.attachments.size(), 1u);  // 8 MiB encoded: exactly at the limit
  // 6 MiB times four thirds is already 8 MiB, so a single byte in the message beforehand tips it
  // over.
  out = ResolveForwardExtraAttachments({Extra("a", "1", "", 6 * MiB)}, 8 * MiB, 1, {}, Fetcher());
  EXPECT_TRUE(out.attachments.empty());
}

// Unrounded, the parts add up to about 21.17, so the expected 20 also shows that rounding happens
// before the sum.
TEST(EstimatedMessageSize, BodiesAndEncodedAttachments) {
  std::vector<smtp::Attachment> atts = {
      {.Filename = "a", .MIMEType = "x/y", .Content = std::string(3, 'a'), .ContentID = "", .Inline = false},
      {.Filename = "b", .MIMEType = "x/y", .Content = std::string(5, 'b'), .ContentID = "", .Inline = false}};
  // (3 + 4) * 3 / 2 = 10; 3 * 4 / 3 = 4; 5 * 4 / 3 = 6 (each rounded down).
  EXPECT_EQ(EstimatedMessageSize("abc", "<br>", atts), 20);
  EXPECT_EQ(EstimatedMessageSize("", "", {}), 0);
}

}  // namespace
}  // namespace kestiva::services::compose
