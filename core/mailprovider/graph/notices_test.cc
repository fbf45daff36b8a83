// Sent notices with marker properties and change subscriptions.
#include "core/mailprovider/graph/notices.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/mailprovider/graph/test_support_test.h"

namespace kestiva::mailprovider::graph {
namespace {

using Message = testing::FakeGraphServer::Message;
using Scripted = testing::FakeGraphServer::Scripted;

// The trailing space lets a marker name be appended to the prefix as is, which the decoy message
// in the next test relies on. The clamp cases cover both ends: 240 h (14,400 minutes) and 4,320
// minutes both come down to 4,229, 4,200 lies inside the range and stays, and 1 minute ahead or an
// hour in the past is raised to 5 minutes.
TEST(Notices, PropertyPrefixAndExpiryClamp) {
  EXPECT_EQ(NoticePropPrefix().size(), 51u);
  EXPECT_EQ(NoticePropPrefix().back(), ' ');
  TimePoint now = *ParseRFC3339("2024-03-01T00:00:00Z");
  struct Case {
    Duration ahead;
    Duration want;
  } cases[] = {{std::chrono::hours(240), std::chrono::minutes(4229)},
               {std::chrono::minutes(4320), std::chrono::minutes(4229)},
               {std::chrono::minutes(4200), std::chrono::minutes(4200)},
               {std::chrono::minutes(1), std::chrono::minutes(5)},
               {-std::chrono::hours(1), std::chrono::minutes(5)}};
  for (const auto& c : cases) EXPECT_EQ(clampExpiry(now + c.ahead, now), now + c.want);
}

class NoticesTest : public GraphFixture {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base fixture's, so that one has to be called explicitly.
    GraphFixture::SetUp();
    p = Make(std::make_shared<ScriptedTokens>());
  }
  std::unique_ptr<Provider> p;
};

TEST_F(NoticesTest, InsertedNoticesAreFoundByTheirMarker) {
  // Each part of this message needs converting: the Q-encoded subject has "_" for a space and E2
  // 9C 93 for the check mark, "=3D" in the body stands for "=", and the Message-ID lacks its angle
  // brackets. The expectations below want the decoded text and the id with brackets added.
  std::string raw =
      "From: Hub <hub@example.com>\r\nTo: me@example.com\r\nSubject: =?UTF-8?Q?Join_=E2=9C=93?=\r\n"
      "Message-ID: join-1@example.com\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nproof=3D42\r\n";
  ASSERT_OK(p->InsertIntoSent(Ctx(), raw, {{"X-Kestiva-Join", "req-1"}, {"X-Kestiva-Join-Proof", "p1"}}));
  auto sent = fake->MessageIDs("sentitems");
  // An ASSERT, because sent[0] is read next and must exist.
  ASSERT_EQ(sent.size(), 1u);
  auto m = fake->GetMessage(sent[0]);
  EXPECT_EQ(m->subject, "Join ✓");
  EXPECT_EQ(m->body, "proof=42\r\n");
  EXPECT_EQ(m->internet_message_id, "<join-1@example.com>");
  EXPECT_FALSE(m->is_draft);
  EXPECT_EQ(m->ext_props.at("Integer 0x0E07"), "1");

  // A decoy with the same marker name but another value: a search that tested only for the
  // marker's presence would return two messages instead of one.
  Message other;
  other.folder = "sentitems";
  other.ext_props[NoticePropPrefix() + "X-Kestiva-Join"] = "req-2";
  fake->AddMessage(other);

  SentNoticeQuery q;
  q.Header = "X-Kestiva-Join";
  q.Value = "req-1";
  auto found = p->FindSentNotices(Ctx(), q);
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 1u);
  // With no PropNames set, only the property searched for comes back; X-Kestiva-Join-Proof was
  // stored too but is not reported.
  EXPECT_EQ((*found)[0].Props, (std::map<std::string, std::string>{{"X-Kestiva-Join", "req-1"}}));
  EXPECT_EQ((*found)[0].Header.at("From"), std::vector<std::string>{"hub@example.com"});
  EXPECT_EQ((*found)[0].Header.at("Message-Id"), std::vector<std::string>{"<join-1@example.com>"});
  EXPECT_TRUE((*found)[0].InSent);

  // The third name was never stored on the message, so three names asked for yield two properties.
  // The limit of 100 reaches the server as a page size of 10 ("%24" is an escaped "$").
  q.PropNames = {"X-Kestiva-Join", "X-Kestiva-Join-Proof", "X-Kestiva-Join-Hub"};
  q.Limit = 100;
  found = p->FindSentNotices(Ctx(), q);
  ASSERT_OK(found);
  EXPECT_EQ((*found)[0].Props.size(), 2u);
  EXPECT_TRUE(fake->Requests().back().target.ends_with("%24top=10")) << fake->Requests().back().target;
}

// Bad input has to be refused before anything is sent, so the request counts must stay at zero.
// The second insert fails because its From names two addresses.
TEST_F(NoticesTest, RefusedNoticesAndQueries) {
  EXPECT_EQ(p->InsertIntoSent(Ctx(), "To: a@b\r\n\r\nx", {}).Message(), "graph: insert into sent: no properties");
  EXPECT_EQ(p->InsertIntoSent(Ctx(), "From: a@b, c@d\r\nTo: e@f\r\n\r\nx", {{"k", "v"}}).Message(),
            "graph: insert into sent: need one From and a To");
  EXPECT_EQ(fake->Count("POST", ""), 0u);
  // A single quote and a backslash (one, after C++ unescaping) are refused in a value rather than
  // escaped.
  for (const char* bad : {"o'brien", "back\\slash"}) {
    SentNoticeQuery q;
    q.Header = "X-Kestiva-Join";
    q.Value = bad;
    EXPECT_EQ(p->FindSentNotices(Ctx(), q).error().Message(), "graph: find sent notices: bad query");
  }
  EXPECT_EQ(fake->Count("GET", "/me/mailFolders/sentitems"), 0u);
  // A server error is not repeated: one call stores at most one notice.
  fake->FailNext("POST", "/me/mailFolders/sentitems/messages", Scripted{503, {}, "", false, true});
  // A set Error converts to true, so this expects the insert to fail. The single stored message
  // then shows that the failed call had stored its notice and did not send it again.
  EXPECT_TRUE(p->InsertIntoSent(Ctx(), "From: a@b.c\r\nTo: d@e.f\r\n\r\nx", {{"k", "v"}}));
  EXPECT_EQ(fake->MessageIDs("sentitems").size(), 1u);
}

TEST_F(NoticesTest, SubscriptionsAreCreatedRenewedAndDeleted) {
  TimePoint now = clock.Now();  // the context's clock decides the clamp
  auto sub = p->CreateSubscription(Ctx(), "https://hub.example/notify", "https://hub.example/notify", "state-1",
                                   now + std::chrono::hours(240));
  ASSERT_OK(sub);
  auto recs = fake->Subscriptions();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].change_type, "created,updated,deleted");
  EXPECT_EQ(recs[0].resource, "me/messages");
  EXPECT_EQ(recs[0].tls, "v1_2");
  EXPECT_EQ(recs[0].client_state, "state-1");
  auto sent_exp = ParseRFC3339(recs[0].expiration);
  ASSERT_OK(sent_exp);
  // The 240 hours asked for are cut to 4,229 minutes; the pair of bounds accepts a result up to
  // one minute below that.
  EXPECT_LE(*sent_exp - now, std::chrono::minutes(4229));
  EXPECT_GT(*sent_exp - now, std::chrono::minutes(4228));
  EXPECT_EQ(sub->ExpiresAt, *sent_exp);  // seven fractional digits read back

  auto renewed = p->RenewSubscription(Ctx(), sub->ID, now + std::chrono::minutes(60));
  ASSERT_OK(renewed);
  EXPECT_EQ(renewed->ID, sub->ID);
  // An answer without an id must not blank the subscription's id: the caller gets back the one it
  // passed in.
  fake->FailNext("PATCH", "/subscriptions/",
                 Scripted{200, {}, R"({"expirationDateTime": "2024-03-01T00:00:00Z"})", false});
  auto no_id = p->RenewSubscription(Ctx(), sub->ID, now);
  ASSERT_OK(no_id);
  EXPECT_EQ(no_id->ID, sub->ID);
  fake->FailNext("PATCH", "/subscriptions/", Scripted{200, {}, R"({"id": "x", "expirationDateTime": "soon"})", false});
  // rfind with position 0 equals 0 only when the text starts with this prefix, so the parser's own
  // wording after it is left open.
  EXPECT_EQ(
      p->RenewSubscription(Ctx(), sub->ID, now).error().Message().rfind("graph: subscription expiry \"soon\": ", 0),
      0u);

  ASSERT_OK(p->DeleteSubscription(Ctx(), sub->ID));
  ASSERT_OK(p->DeleteSubscription(Ctx(), sub->ID));  // gone already
  // Deleting an absent subscription counts as success, but renewing one has to report not found,
  // since there is nothing left to extend.
  auto gone = p->RenewSubscription(Ctx(), sub->ID, now);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
}

}  // namespace
}  // namespace kestiva::mailprovider::graph
