// Message ids and the folder cache against the loopback fake: names of
// well-known and nested folders, hidden folders, paging, creating and
// renaming, and what a missing folder reports.
#include "core/mailprovider/graph/folders.h"

#include <gtest/gtest.h>

#include "core/mailprovider/graph/test_support_test.h"

namespace kestiva::mailprovider::graph {
namespace {

using Scripted = testing::FakeGraphServer::Scripted;

TEST(MessageIDs, EncodeRefusesWhatCannotBePackedAndDecodeTakesBareIds) {
  auto abc = encodeMessageID(" abc ");
  ASSERT_OK(abc);
  // The fixed number pins the hash: a change to its constants, its byte order or the clearing of
  // the top bit would give known messages other ids, and shows here.
  EXPECT_EQ(*abc, "abc:7430836138530658123");
  EXPECT_EQ(encodeMessageID(" ").error().Message(), "graph: empty message id");
  EXPECT_EQ(encodeMessageID("a:b").error().Message(),
            "graph: message id \"a:b\" contains ':' (would break uid packing)");

  // The cases cover a valid suffix, a bare id, a tail with a letter, an empty id, an empty tail,
  // surrounding spaces with "/" and "=" in the id, and two colons, where only the last part is
  // cut.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"abc:123", "abc"}, {"abc", "abc"},          {"abc:12x", "abc:12x"}, {":123", ":123"},
               {"abc:", "abc:"},   {" a=b/c:42 ", "a=b/c"}, {"x:1:2", "x:1"}};
  for (const auto& c : cases) {
    auto d = decodeMessageID(c.in);
    ASSERT_OK(d);
    EXPECT_EQ(*d, c.want) << c.in;
  }
  EXPECT_EQ(decodeMessageID("  ").error().Message(), "graph: empty provider message id");
}

TEST(MessageIDs, SyntheticUIDIsPositiveBelowTwoToTheSixtyThreeAndStable) {
  for (const char* id : {"", "a", "AAMkAGI2TG93AAA=", "x/y+z"}) {
    uint64_t u = syntheticUID(id);
    EXPECT_GT(u, 0u);
    EXPECT_LT(u, uint64_t{1} << 63);
    EXPECT_EQ(u, syntheticUID(id));
  }
  EXPECT_NE(syntheticUID("a"), syntheticUID("b"));
}

TEST(PathEscape, OneSegment) {
  // "+" and "=" may stand in a path segment and stay as they are; "/" would start a new segment
  // and is escaped.
  EXPECT_EQ(PathEscape("AAMk/ab+c=="), "AAMk%2Fab+c==");
  EXPECT_EQ(PathEscape("a b?#%"), "a%20b%3F%23%25");
}

class FoldersTest : public GraphFixture {
 protected:
  std::unique_ptr<Provider> P() { return Make(std::make_shared<ScriptedTokens>()); }
};

TEST_F(FoldersTest, ListShowsPathsDepthFirstWithoutHiddenFolders) {
  std::string receipts = fake->AddFolder("inbox", "Receipts", 3);
  fake->AddFolder(receipts, "2024", 1);
  std::string projects = fake->AddFolder("", "Projects", 0);
  // The second "2024" shares its display name with the one under Receipts; only the full path
  // tells them apart.
  fake->AddFolder(projects, "2024", 0);
  // The child of a hidden folder must be missing from the list as well, not just the hidden folder
  // itself.
  fake->AddFolder("outbox", "Stuck", 0);
  fake->AddFolder("", "Zeta", 0);
  fake->SetPageSize(2);  // several pages, followed through absolute links

  auto p = P();
  auto list = p->ListFolders(Ctx());
  ASSERT_OK(list);
  std::vector<std::string> names;
  for (const auto& f : *list) {
    names.push_back(f.Name);
    EXPECT_EQ(f.State.Identity, "1");
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"INBOX", "INBOX/Receipts", "INBOX/Receipts/2024", "Drafts", "Sent Items",
                                      "Deleted Items", "Junk Email", "Archive", "Projects", "Projects/2024", "Zeta"}));
  // Index 1 is INBOX/Receipts, added above with 3 messages.
  EXPECT_EQ((*list)[1].State.MessageCount, 3);
  // The nine well-known names went in one batch call (as chunks).
  EXPECT_EQ(fake->Count("GET", "/me/mailFolders/"), fake->Count("GET", "/me/mailFolders/AAMk"));
}

TEST_F(FoldersTest, WellKnownNamesResolveWithoutRequestsAndOtherCasesThroughTheWalk) {
  auto p = P();
  auto inbox = p->resolveFolderID(Ctx(), "INBOX");
  ASSERT_OK(inbox);
  EXPECT_EQ(**inbox, "inbox");
  // An exact fixed name is answered before the connection check, so the fake sees no traffic at
  // all.
  EXPECT_EQ(fake->Requests().size(), 0u);

  // "Inbox" is not an exact key, so it goes through probe and walk and comes back as the real
  // folder id instead of the name "inbox".
  auto other_case = p->resolveFolderID(Ctx(), "Inbox");
  ASSERT_OK(other_case);
  ASSERT_TRUE(*other_case);
  EXPECT_EQ(**other_case, fake->WellKnownID("inbox"));
  // The reverse lookup gives the fixed display name, from the ids the probe stored.
  EXPECT_EQ(p->folderNameForID(Ctx(), fake->WellKnownID("sentitems")), "Sent Items");
  // The walk is only moments old, so the miss ends in an empty name without another walk.
  EXPECT_EQ(p->folderNameForID(Ctx(), "no-such-id"), "");

  auto blank = p->resolveFolderID(Ctx(), "  ");
  ASSERT_OK(blank);
  EXPECT_FALSE(*blank);
}

TEST_F(FoldersTest, AMailboxWithoutArchiveCompletesTheProbe) {
  fake->RemoveFolder("archive");
  auto p = P();
  auto list = p->ListFolders(Ctx());
  ASSERT_OK(list);
  for (const auto& f : *list) EXPECT_NE(f.Name, "Archive");
  // The fixed name still resolves, because resolveFolderID does not check that the folder exists.
  auto archive = p->resolveFolderID(Ctx(), "Archive");
  ASSERT_OK(archive);
  EXPECT_EQ(**archive, "archive");
}

TEST_F(FoldersTest, AnIncompleteProbeFailsTheWalkUntilAProbeCompletes) {
  Scripted forbidden;
  // 403 is neither a success nor one of the two statuses that mean the folder is absent, so the
  // probe stays incomplete.
  forbidden.status = 403;
  fake->FailNextSub("junkemail", forbidden);
  auto p = P();
  auto list = p->ListFolders(Ctx());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "graph: list folders: could not resolve the well-known folders for " + p->email());
  // The failed probe was not marked as loaded, so this call probes again and then walks.
  ASSERT_OK(p->ListFolders(Ctx()));
}

TEST_F(FoldersTest, CreateMakesEachMissingLevelOnceAndInvalidatesTheCache) {
  auto p = P();
  // The spaces and the outer slashes are trimmed. INBOX exists, so only Receipts and 2024 need a
  // POST, which makes the two counted below.
  ASSERT_OK(p->CreateFolder(Ctx(), " /INBOX/Receipts/2024/ "));
  EXPECT_EQ(fake->Count("POST", "/me/mailFolders"), 2u);
  auto receipts = fake->FindFolders("Receipts");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(fake->ParentOf(receipts[0]), fake->WellKnownID("inbox"));
  auto y2024 = fake->FindFolders("2024");
  ASSERT_EQ(y2024.size(), 1u);
  EXPECT_EQ(fake->ParentOf(y2024[0]), receipts[0]);
  // An hour is far more than the test can take, so only the age reported for an invalidated cache
  // passes.
  EXPECT_GT(p->folder_cache()->folderCacheAge(), std::chrono::hours(1));  // invalidated

  ASSERT_OK(p->CreateFolder(Ctx(), "INBOX/Receipts/2024"));
  // The count is unchanged: the stale cache forced a new walk, which found the path.
  EXPECT_EQ(fake->Count("POST", "/me/mailFolders"), 2u);
  auto id = p->resolveFolderID(Ctx(), "INBOX/Receipts/2024");
  ASSERT_OK(id);
  EXPECT_EQ(**id, y2024[0]);

  EXPECT_EQ(p->CreateFolder(Ctx(), " // ").Message(), "graph: create folder: empty name");
}

TEST_F(FoldersTest, CreateRacingAnotherClientTakesTheExistingFolder) {
  auto p = P();
  // The walk is younger than thirty seconds when CreateFolder runs, so the miss on "Projects" does
  // not cause another one and the POST meets the folder that already exists.
  ASSERT_OK(p->ListFolders(Ctx()));  // a fresh walk that misses the folder
  std::string theirs = fake->AddFolder("", "Projects", 0);
  ASSERT_OK(p->CreateFolder(Ctx(), "Projects/Q3"));
  EXPECT_EQ(fake->FindFolders("Projects"), std::vector<std::string>{theirs});
  auto q3 = fake->FindFolders("Q3");
  ASSERT_EQ(q3.size(), 1u);
  // Q3 must lie under the other client's folder, which shows that its id was taken over as the
  // parent.
  EXPECT_EQ(fake->ParentOf(q3[0]), theirs);
}

TEST_F(FoldersTest, RenameKeepsTheParentAndFailsForUnknownFolders) {
  std::string projects = fake->AddFolder("", "Projects", 0);
  std::string old = fake->AddFolder(projects, "Old", 0);
  auto p = P();
  // The new parent "Other" does not exist and is ignored; only "New" is sent.
  ASSERT_OK(p->RenameFolder(Ctx(), "Projects/Old", "Other/New"));
  EXPECT_EQ(fake->DisplayName(old), "New");
  EXPECT_EQ(fake->ParentOf(old), projects);
  // Resolving the new path at once works because the rename made the walk stale.
  auto renamed = p->resolveFolderID(Ctx(), "Projects/New");
  ASSERT_OK(renamed);
  EXPECT_EQ(**renamed, old);

  EXPECT_EQ(p->RenameFolder(Ctx(), "Nowhere", "Else").Message(), "graph: rename: folder \"Nowhere\" not found");
}

TEST_F(FoldersTest, FolderStateCountsAndAGoneFolderReadsAsEmpty) {
  std::string box = fake->AddFolder("", "Box", 42);
  auto p = P();
  auto st = p->FolderState(Ctx(), "Box");
  ASSERT_OK(st);
  EXPECT_EQ(st->Identity, "1");
  EXPECT_EQ(st->MessageCount, 42);

  auto none = p->FolderState(Ctx(), "No Such Folder");
  ASSERT_OK(none);
  EXPECT_EQ(none->Identity, "1");
  EXPECT_EQ(none->MessageCount, 0);

  // The cache still maps "Box" to the removed id, so the request is sent and answered with not
  // found. That reads as zero messages and invalidates the cache.
  fake->RemoveFolder(box);
  auto gone = p->FolderState(Ctx(), "Box");
  ASSERT_OK(gone);
  EXPECT_EQ(gone->MessageCount, 0);
  EXPECT_GT(p->folder_cache()->folderCacheAge(), std::chrono::hours(1));

  Scripted broken;
  broken.status = 403;
  fake->AddFolder("", "Locked", 1);
  // Walks again so that "Locked" is in the cache and the scripted failure below hits the state
  // request, not a walk.
  ASSERT_OK(p->ListFolders(Ctx()));
  fake->FailNext("GET", "/me/mailFolders/AAMk", broken);
  auto locked = p->FolderState(Ctx(), "Locked");
  ASSERT_FALSE(locked);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(locked.error().Message().rfind("graph: folder state \"Locked\": graph: HTTP 403", 0), 0u)
      << locked.error().Message();
}

TEST_F(FoldersTest, ProvidersOfOneMailboxShareTheCache) {
  // Compares the pointers: spaces and case in the address must not lead to a second cache.
  EXPECT_EQ(folderCacheFor(" Shared@Example.com").get(), folderCacheFor("shared@example.com").get());
}

}  // namespace
}  // namespace kestiva::mailprovider::graph
