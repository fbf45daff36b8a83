// The raw send's bytes as devices write them, and the hub's reading of
// them: an invitation's reply carries its answer under "rsvp".
#include "core/wire/cloudmail.h"

#include <gtest/gtest.h>

namespace kestiva::wire {
namespace {

MailSendRawRequest Reply() {
  MailSendRawRequest r;
  r.Account = "me@x";
  r.Raw = "QQ==";
  r.Recipients = {"olga@x"};
  r.RFCMessageID = "<r@x>";
  r.RSVP = MailSendRSVP{"uid-1", "", "me@x", "ACCEPTED", "NEEDS-ACTION", 0, "2025-03-04T12:00:00Z", "Planning"};
  return r;
}

TEST(MailSendRawRequestTest, AReplyCarriesItsAnswerAndAPlainSendNone) {
  MailSendRawRequest plain = Reply();
  plain.RSVP.reset();
  plain.SentFolder = "Sent";
  EXPECT_EQ(JSONText(plain),
            R"({"account":"me@x","raw":"QQ==","recipients":["olga@x"],"rfcMessageId":"<r@x>","sentFolder":"Sent"})");
  // A SEQUENCE of 0 is one the invitation had; the empty recurrence id is
  // left out.
  EXPECT_EQ(JSONText(Reply()),
            R"({"account":"me@x","raw":"QQ==","recipients":["olga@x"],"rfcMessageId":"<r@x>","rsvp":{"icalUid":)"
            R"("uid-1","attendeeEmail":"me@x","partStat":"ACCEPTED","prevPartStat":"NEEDS-ACTION","sequence":0,)"
            R"("dtstamp":"2025-03-04T12:00:00Z","summary":"Planning"}})");

  auto back = Json::parse(JSONText(Reply())).get<MailSendRawRequest>();
  ASSERT_TRUE(back.RSVP);
  EXPECT_EQ(back.RSVP->ICalUID, "uid-1");
  EXPECT_EQ(back.RSVP->PartStat, "ACCEPTED");
  EXPECT_EQ(back.RSVP->PrevPartStat, "NEEDS-ACTION");
  EXPECT_EQ(back.RSVP->Sequence, std::optional<int64_t>(0));
  EXPECT_EQ(back.RSVP->DTStamp, "2025-03-04T12:00:00Z");
  EXPECT_EQ(back.RSVP->Summary, "Planning");
  EXPECT_FALSE(Json::parse(JSONText(plain)).get<MailSendRawRequest>().RSVP);
  EXPECT_FALSE(Json::parse(R"({"raw":"QQ==","rsvp":null})").get<MailSendRawRequest>().RSVP);
}

TEST(MailSendRawRequestTest, AnAnswerOfTheWrongShapeIsRefused) {
  for (const char* body : {R"({"rsvp":"ACCEPTED"})", R"({"rsvp":["ACCEPTED"]})", R"({"rsvp":{"partStat":1}})",
                           R"({"rsvp":{"sequence":"2"}})", R"({"rsvp":{"sequence":1.5}})"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW(Json::parse(body).get<MailSendRawRequest>(), Json::type_error);
  }
}

}  // namespace
}  // namespace kestiva::wire
