// Sending, drafts, inserting into Sent and finding notices, against the
// loopback fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/mailprovider/gmailapi/fake_fixture_test.h"

namespace kestiva::mailprovider::gmailapi {
namespace {

using GmailSendTest = GmailFakeTest;

// The id of the only message with this label that is not in `before`.
std::string NewestWith(testing::FakeGmailServer& s, const std::string& label) {
  // A later match overwrites an earlier one, so the result is the last message in MessageIDs()
  // order that carries the label, or an empty string when none does.
  std::string found;
  for (const auto& id : s.MessageIDs()) {
    for (const auto& l : s.LabelsOf(id)) {
      if (l == label) found = id;
    }
  }
  return found;
}

// The same raw message goes out under four recipient lists, so any difference in the stored bytes
// or the result comes from the recipients, the id argument or a scripted failure.
TEST_F(GmailSendTest, SendAddsMissingRecipientsAndReturnsTheStoredMessageID) {
  const std::string raw =
      "From: me@example.com\r\nTo: Ann <ann@x.org>\r\nSubject: hi\r\nMessage-ID: <out1@example.com>\r\n"
      "\r\nHello\r\n";
  auto got = p->SendMessage(ctx, {"ann@x.org", "Hidden <hidden@y.org>"}, raw, "out1@example.com", "");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "out1@example.com");
  std::string sent = NewestWith(*server, "SENT");
  // The Bcc line goes in as the last header, before the blank line, with the display name dropped.
  // Everything else stays byte for byte.
  EXPECT_EQ(server->Raw(sent),
            "From: me@example.com\r\nTo: Ann <ann@x.org>\r\nSubject: hi\r\nMessage-ID: <out1@example.com>\r\n"
            "Bcc: hidden@y.org\r\n\r\nHello\r\n");
  // The raw message has neither In-Reply-To nor References, so the key itself must be absent, not
  // merely empty.
  EXPECT_FALSE(nlohmann::json::parse(server->LastBody("users.messages.send")).contains("threadId"));

  // All recipients named: the bytes go out as built.
  auto again = p->SendMessage(ctx, {"ANN@x.org"}, raw, "", "");
  ASSERT_OK(again);
  EXPECT_EQ(server->Raw(NewestWith(*server, "SENT")), raw);

  server->FailNext("users.messages.send", {400, "invalidArgument", "Invalid To header"});
  auto bad = p->SendMessage(ctx, {"a@x.org"}, raw, "", "");
  ASSERT_FALSE(bad);
  // rfind(text, 0) == 0 is a starts-with test; only the prefix is pinned, so the rest of the
  // message may vary.
  EXPECT_EQ(bad.error().Message().rfind("gmailapi: send: googleapi: Error 400", 0), 0u);

  // A failed read of the sent id costs only the id.
  server->FailNext("users.messages.get", {400, "failed", "no"});
  // By the time the id is read back the message has already gone out. An error here would make a
  // caller send it twice, so the result is a success with an empty id.
  auto no_id = p->SendMessage(ctx, {}, raw, "", "");
  ASSERT_OK(no_id);
  EXPECT_EQ(*no_id, "");
}

TEST_F(GmailSendTest, RepliesJoinTheirConversationOnlyOnAVerifiedParent) {
  std::string parent = server->AddMessage(Mail("topic", "parent@x.org"), {"INBOX"});
  std::string stranger = server->AddMessage(Mail("other", "xparent@x.org.evil"), {"INBOX"});
  auto reply = [](const std::string& headers) {
    return "From: me@example.com\r\nTo: ann@example.org\r\nSubject: Re: topic\r\n" + headers + "\r\nok\r\n";
  };
  // want_thread is compared with the parent's message id, which relies on the fake giving a
  // message that starts a conversation a thread id equal to its own id.
  struct Case {
    const char* name;
    std::string headers;
    bool loose;
    std::string want_thread;  // empty: sent without one
    bool searched;
  } cases[] = {
      {"In-Reply-To", "In-Reply-To: <parent@x.org>\r\n", false, parent, true},
      {"last of References when In-Reply-To is empty",
       "In-Reply-To: \r\nReferences: <a@x> <b@x>\r\n <parent@x.org>\r\n", false, parent, true},
      {"parent not found", "In-Reply-To: <missing@x.org>\r\n", false, "", true},
      {"an id that would change the query is never searched", "In-Reply-To: <parent@x.org\" OR from:ann>\r\n", false,
       "", false},
      {"a loose hit with another Message-ID is not joined", "In-Reply-To: <parent@x.org>\r\n", true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->SetLooseMessageIDSearch(c.loose);
    // The parent is gone for good after this, so the loose case has to stay last: a case that
    // expects to join the parent would fail behind it.
    if (c.loose) server->DeleteMessage(parent);  // only the stranger still matches loosely
    // Without the reset the list count would add up over the cases, and the expected 0 or 1 would
    // hold only by luck.
    server->ResetCalls();
    ASSERT_OK(p->SendMessage(ctx, {}, reply(c.headers), "", ""));
    EXPECT_EQ(server->Calls("users.messages.list"), c.searched ? 1 : 0);
    auto body = nlohmann::json::parse(server->LastBody("users.messages.send"));
    // value() yields its default for a missing key, so an empty want_thread matches a body sent
    // without threadId.
    EXPECT_EQ(body.value("threadId", ""), c.want_thread);
    if (c.searched) {
      EXPECT_EQ(server->Queries().front().rfind("rfc822msgid:\"", 0), 0u);
    }
  }
  (void)stranger;
}

TEST_F(GmailSendTest, DraftsInsertAndAppendToSent) {
  const std::string raw = Mail("draft", "draft1@x");
  ASSERT_OK(p->AppendDraft(ctx, "[Gmail]/Drafts", raw));
  std::string draft = NewestWith(*server, "DRAFT");
  EXPECT_EQ(server->Raw(draft), raw);

  // A sent message already gets a copy labelled SENT, as the first test relies on, and
  // AppendToSent succeeds without an insert. This check has to precede InsertIntoSent, which would
  // raise the count.
  ASSERT_OK(p->AppendToSent(ctx, "[Gmail]/Sent Mail", raw));
  EXPECT_EQ(server->Calls("users.messages.insert"), 0);

  const std::string notice = Mail("notice", "notice1@x", "X-Kestiva-Join: req-1\r\n");
  ASSERT_OK(p->InsertIntoSent(ctx, notice, {{"X-Kestiva-Join", "ignored"}}));
  std::string inserted = NewestWith(*server, "SENT");
  // The header map says "ignored" while the raw message says req-1. The stored bytes equal the raw
  // message, so the map does not rewrite it.
  EXPECT_EQ(server->Raw(inserted), notice);
  EXPECT_EQ(server->LabelsOf(inserted), std::vector<std::string>{"SENT"});
  EXPECT_EQ(server->LastParam("users.messages.insert", "internalDateSource"), "receivedTime");

  server->FailNext("users.drafts.create", {400, "failed", "no"});
  EXPECT_EQ(p->AppendDraft(ctx, "", raw).Message().rfind("gmailapi: append draft: ", 0), 0u);
  server->FailNext("users.messages.insert", {400, "failed", "no"});
  EXPECT_EQ(p->InsertIntoSent(ctx, raw, {}).Message().rfind("gmailapi: insert into sent: ", 0), 0u);
}

TEST_F(GmailSendTest, FindSentNotices) {
  // Stored first and with its Message-ID in upper case, this notice can be reached only by the id
  // search: thirty newer fillers push it out of the newest 15.
  std::string by_id = server->AddMessage(Mail("notice", "NOTICE-ID@X", ""), {"SENT"});
  for (int i = 0; i < 30; ++i) server->AddMessage(Mail("filler", "f" + std::to_string(i) + "@x"), {"SENT"});
  std::string match = server->AddMessage(Mail("notice", "n1@x", "X-Kestiva-Join:   req-1  \r\n"), {"SENT"});
  // Neither this message nor the next may be found: here the value differs in case, and the next
  // one has the right value but lacks the SENT label.
  server->AddMessage(Mail("notice", "n2@x", "X-Kestiva-Join: REQ-1\r\n"), {"SENT", "INBOX"});
  server->AddMessage(Mail("inbox only", "n4@x", "X-Kestiva-Join: req-1\r\n"), {"INBOX"});

  // A limit of 0 and one of 40 both ask for 15, while 7 passes through, so 15 is the default as
  // well as the upper bound.
  struct Case {
    int64_t limit;
    std::string read;
  } limits[] = {{0, "15"}, {40, "15"}, {7, "7"}};
  for (const auto& c : limits) {
    SCOPED_TRACE(c.limit);
    SentNoticeQuery q;
    q.Header = "x-kestiva-join";
    q.Value = "req-1";
    q.Limit = c.limit;
    ASSERT_OK(p->FindSentNotices(ctx, q));
    EXPECT_EQ(server->LastParam("users.messages.list", "maxResults"), c.read);
  }

  SentNoticeQuery q;
  q.Header = "X-Kestiva-Join";
  q.Value = "req-1";
  q.MessageID = "notice-id@x";
  auto items = p->FindSentNotices(ctx, q);
  ASSERT_OK(items);
  // One hit comes from the header value among the newest sent messages and the other from the
  // Message-ID search, so both listings contribute.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].ID, match);  // blanks around the value still match; other case does not
  EXPECT_EQ((*items)[0].Kind, "gmail");
  EXPECT_TRUE((*items)[0].InSent);
  EXPECT_FALSE((*items)[0].InInbox);
  EXPECT_TRUE((*items)[0].KeepsMessageID);
  EXPECT_EQ((*items)[0].Header.at("Message-Id"), std::vector<std::string>{"<n1@x>"});
  EXPECT_EQ((*items)[0].Header.at("From"), std::vector<std::string>{"Ann Sender <ann@example.org>"});
  EXPECT_EQ((*items)[1].ID, by_id);  // found by its Message-ID, older than the newest 15
  EXPECT_EQ(server->Queries().back(), "rfc822msgid:\"notice-id@x\"");

  // One listing failing is survived; both failing is not.
  server->FailNext("users.messages.list", {400, "failed", "no"});
  auto one = p->FindSentNotices(ctx, q);
  ASSERT_OK(one);
  // Each listing finds exactly one of the two messages, so one item remains whichever of them took
  // the failure.
  EXPECT_EQ(one->size(), 1u);
  server->FailNext("users.messages.list", {400, "failed", "no"});
  // Two failures are queued because the query makes two listings, and each listing uses up one.
  server->FailNext("users.messages.list", {400, "failed", "no"});
  auto both = p->FindSentNotices(ctx, q);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message().rfind("gmailapi: find sent notice: ", 0), 0u);
  server->FailNext("users.messages.list", {400, "failed", "no"});
  // Without a Message-ID only the SENT listing is made, so a single failure is enough to fail the
  // call, and the error prefix differs.
  q.MessageID.clear();
  auto plain = p->FindSentNotices(ctx, q);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message().rfind("gmailapi: list sent: ", 0), 0u);
}

}  // namespace
}  // namespace kestiva::mailprovider::gmailapi
