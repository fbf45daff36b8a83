// Search, thread completion and lookup by Message-ID against the loopback
// fake.
#include <gtest/gtest.h>

#include "core/mailprovider/gmailapi/fake_fixture_test.h"

namespace kestiva::mailprovider::gmailapi {
namespace {

using GmailSearchTest = GmailFakeTest;

// The builder sets the order of the terms: From comes first in the query although Subject was
// filled in first. Only the value with a blank in it is quoted.
TEST_F(GmailSearchTest, SearchListsTheFolderWithTheBuiltQuery) {
  std::string a = server->AddMessage(Mail("quarterly report", "a@x"), {"INBOX"});
  server->AddMessage(Mail("lunch", "b@x"), {"INBOX"});
  SearchCriteria c;
  c.Subject = {"quarterly report"};
  c.From = {"ann@example.org"};
  auto got = p->Search(ctx, "INBOX", c, 0);
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::vector<std::string>{Enc(a)});
  EXPECT_EQ(server->Queries().back(), "from:ann@example.org subject:\"quarterly report\"");
  // A folder without a matching label is an empty result, not an error.
  auto none = p->Search(ctx, "No such label", c, 10);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(GmailSearchTest, CompleteThreadAsksOnceForWhatIsMissing) {
  std::string root = server->AddMessage(Mail("t", "root@x"), {"INBOX"});
  server->AddMessage(Mail("t", "known@x"), {"INBOX"});
  std::map<std::string, bool> known = {{"known@x", true}};
  // Of the four ids, the known one, the empty one and the repeated one drop out, which leaves a
  // single term for root@x.
  auto got = p->CompleteThread(ctx, "[Gmail]/All Mail", {"known@x", "root@x", "", "root@x"}, &known);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].MessageID, Enc(root));
  ASSERT_EQ(server->Queries().size(), 1u);
  EXPECT_EQ(server->Queries()[0], "rfc822msgid:\"root@x\"");

  server->ResetCalls();
  // Nothing searchable remains: one id is known, one has a blank and one is empty. The call must
  // return before listing, because an empty query would not narrow the folder at all.
  auto empty = p->CompleteThread(ctx, "INBOX", {"known@x", "a b@x", ""}, &known);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(server->Calls("users.messages.list"), 0);

  // Two wanted ids are one OR query; a loose hit that was not asked for is
  // not taken into the conversation.
  server->AddMessage(Mail("t", "second@x"), {"INBOX"});
  // This id contains root@x as a substring, so the loose search can offer it as a hit; the
  // comparison of the whole Message-ID has to drop it.
  server->AddMessage(Mail("t", "xroot@x.other"), {"INBOX"});
  server->SetLooseMessageIDSearch(true);
  // A null map of known ids is allowed and means that nothing is skipped on that account.
  got = p->CompleteThread(ctx, "[Gmail]/All Mail", {"root@x", "second@x"}, nullptr);
  ASSERT_OK(got);
  EXPECT_EQ(server->Queries().back(), "rfc822msgid:\"root@x\" OR rfc822msgid:\"second@x\"");
  ASSERT_EQ(got->size(), 2u);
  for (const auto& m : *got) EXPECT_TRUE(m.RFCMessageID == "root@x" || m.RFCMessageID == "second@x");
}

TEST_F(GmailSearchTest, FindByMessageID) {
  // Stored with capitals and looked up in lower case, so the first case also needs a comparison
  // that ignores case.
  std::string here = server->AddMessage(Mail("s", "Here@X"), {"INBOX", "Label_1"});
  server->AddMessage(Mail("s", "trashed@x"), {"TRASH"});
  struct Case {
    const char* name;
    std::string id;
    bool loose;
    bool found;
    // Tells apart two ways of finding nothing: the server was asked and had no match, or the id
    // was refused before any request.
    bool searched;
  } cases[] = {
      {"in all mail, whatever folders are named", "here@x", false, true, true},
      {"in the trash: not found", "trashed@x", false, false, true},
      {"an id with a quote is never searched", "here@x\" OR \"x", false, false, false},
      {"an id with a blank is never searched", "here @x", false, false, false},
      {"a loose hit with another Message-ID is not taken", "ere@x", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->SetLooseMessageIDSearch(c.loose);
    // Clears the counters so that the count below belongs to this case alone.
    server->ResetCalls();
    auto got = p->FindByRFCMessageID(ctx, c.id, {"INBOX", "Elsewhere"});
    ASSERT_OK(got);
    ASSERT_EQ(got->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ((*got)->Folder, "[Gmail]/All Mail");
      EXPECT_EQ((*got)->MessageID, Enc(here));
    }
    EXPECT_EQ(server->Calls("users.messages.list"), c.searched ? 1 : 0);
  }
  server->SetLooseMessageIDSearch(false);
  server->FailNext("users.messages.list", {400, "failed", "no"});
  auto err = p->FindByRFCMessageID(ctx, "here@x", {});
  // A failed listing must surface as an error; an empty result would tell the caller that the
  // message does not exist.
  ASSERT_FALSE(err);
  // rfind with position 0 tests for a prefix: the message must begin with this text.
  EXPECT_EQ(err.error().Message().rfind("gmailapi: list messages: ", 0), 0u);
}

TEST_F(GmailSearchTest, ThreadMembers) {
  std::string first = server->AddMessage(Mail("topic", "t1@x"), {"INBOX"});
  // The In-Reply-To header ties this message to the first one, so it is a member although it lies
  // in another folder.
  std::string second = server->AddMessage(Mail("Re: topic", "t2@x", "In-Reply-To: <t1@x>\r\n"), {"SENT"});
  server->AddMessage(Mail("unrelated", "u@x"), {"INBOX"});
  auto got = p->FetchThreadMembers(ctx, server->ThreadOf(first));
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].MessageID, Enc(first));
  EXPECT_EQ((*got)[1].MessageID, Enc(second));
  // The angle brackets of the header are gone in the converted message.
  EXPECT_EQ((*got)[1].InReplyTo, "t1@x");
  EXPECT_EQ(server->LastParam("users.threads.get", "format"), "metadata");

  // A thread the server does not know counts as having no members.
  auto vanished = p->FetchThreadMembers(ctx, "ffff");
  ASSERT_OK(vanished);
  EXPECT_TRUE(vanished->empty());
  server->ResetCalls();
  auto blank = p->FetchThreadMembers(ctx, "  ");
  ASSERT_OK(blank);
  EXPECT_EQ(server->Calls("users.threads.get"), 0);
  // Unlike the unknown thread above, a 400 is passed on, with the thread id in its text.
  server->FailNext("users.threads.get", {400, "failed", "no"});
  auto bad = p->FetchThreadMembers(ctx, "abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("gmailapi: threads.get abc: ", 0), 0u);

  EXPECT_TRUE(Is(p->ChangesSince(ctx, "INBOX", 5).error(), ErrNotSupported));
  EXPECT_TRUE(Is(p->Watch(ctx, {"INBOX"}).error(), ErrNotSupported));
}

}  // namespace
}  // namespace kestiva::mailprovider::gmailapi
