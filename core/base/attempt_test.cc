// The record of a try's end: its stored form, and what it says of the
// answer. The shapes every queue shares are in core/net/transient_test.cc.
#include "core/base/attempt.h"

#include <gtest/gtest.h>

namespace kestiva {
namespace {

using Said = AttemptOutcome::Said;
using Protocol = AttemptOutcome::Protocol;
using Stage = AttemptOutcome::Stage;

TEST(AttemptOutcomeTest, TheStoredFormReadsBackAndNothingElseReadsAsARecord) {
  AttemptOutcome full;
  full.said = Said::kLater;
  full.protocol = Protocol::kHTTP;
  full.stage = Stage::kSignIn;
  full.code = 403;
  full.reason = "rateLimitExceeded";
  full.words = "Rate Limit Exceeded \xE2\x80\x94 \"quoted\"";
  full.retry_after = std::chrono::seconds(90);
  full.handed = true;
  for (const AttemptOutcome& o : {full, AttemptOutcome{}}) {
    auto back = DecodeAttemptOutcome(EncodeAttemptOutcome(o));
    ASSERT_TRUE(back) << EncodeAttemptOutcome(o);
    EXPECT_EQ(*back, o);
  }
  // A row of an older build, a peer's garbage, a record of a kind this
  // build does not know: no record.
  for (const char* text : {"", "   ", "null", "[]", "\"answer\"", "{}", R"({"said":"maybe"})",
                           R"({"said":"answer","protocol":"gopher"})", R"({"said":"answer","code":"552"})",
                           R"({"said":"answer","code":5520})", R"({"said":"answer","code":552.5})",
                           R"({"said":"later","retry_after_ms":-1})", R"({"said":"nothing","handed":1})",
                           R"({"said":"answer","words":["a"]})", "{\"said\":\"answer\"", "smtp data close: 552"}) {
    EXPECT_FALSE(DecodeAttemptOutcome(text)) << text;
  }
  // Keys it does not know are left alone.
  auto extra = DecodeAttemptOutcome(R"({"said":"answer","protocol":"smtp","code":552,"later_field":true})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->code, 552);
}

TEST(AttemptOutcomeTest, WhatTheRecordSaysOfTheAnswer) {
  auto record = [](Said said, Protocol p, Stage stage, int code, std::string status = "", std::string reason = "",
                   bool handed = false) {
    AttemptOutcome o;
    o.said = said;
    o.protocol = p;
    o.stage = stage;
    o.code = code;
    o.status = std::move(status);
    o.reason = std::move(reason);
    o.handed = handed;
    return o;
  };
  struct Case {
    const char* name;
    AttemptOutcome o;
    AttemptEnd end;
    bool final, unknown, load, sign_in_refused;
  } cases[] = {
      {"a 5xx after the data", record(Said::kAnswer, Protocol::kSMTP, Stage::kRequest, 554, "", "", true),
       AttemptEnd::kAnswered, true, false, false, false},
      {"a 4xx", record(Said::kLater, Protocol::kSMTP, Stage::kRequest, 451), AttemptEnd::kLater, false, false, false,
       false},
      {"421 at the greeting", record(Said::kLater, Protocol::kSMTP, Stage::kGreeting, 421), AttemptEnd::kLater, false,
       false, true, false},
      {"the password refused", record(Said::kAnswer, Protocol::kSMTP, Stage::kSignIn, 535), AttemptEnd::kAnswered,
       true, false, false, true},
      {"nothing after the data", record(Said::kNothing, Protocol::kSMTP, Stage::kRequest, 0, "", "", true),
       AttemptEnd::kAway, false, true, false, false},
      {"a NO to the request", record(Said::kAnswer, Protocol::kIMAP, Stage::kRequest, 0, "NO", "TRYCREATE"),
       AttemptEnd::kAnswered, true, false, false, false},
      {"a mailbox in use", record(Said::kAnswer, Protocol::kIMAP, Stage::kRequest, 0, "NO", "INUSE"),
       AttemptEnd::kAnswered, false, false, false, false},
      {"a limit of connections", record(Said::kAnswer, Protocol::kIMAP, Stage::kRequest, 0, "NO", "LIMIT"),
       AttemptEnd::kAnswered, false, false, true, false},
      {"a NO to the sign-in", record(Said::kAnswer, Protocol::kIMAP, Stage::kSignIn, 0, "NO", "AUTHENTICATIONFAILED"),
       AttemptEnd::kAnswered, false, false, false, true},
      {"the sign-in service failing", record(Said::kLater, Protocol::kIMAP, Stage::kSignIn, 0, "NO", "UNAVAILABLE"),
       AttemptEnd::kLater, false, false, true, false},
      {"a BYE at the sign-in", record(Said::kLater, Protocol::kIMAP, Stage::kSignIn, 0, "BYE"), AttemptEnd::kLater,
       false, false, true, false},
      {"something else answering", record(Said::kForeign, Protocol::kIMAP, Stage::kGreeting, 0), AttemptEnd::kAway,
       false, false, false, false},
      {"a provider's 404", record(Said::kAnswer, Protocol::kHTTP, Stage::kRequest, 404), AttemptEnd::kAnswered, true,
       false, false, false},
      {"a provider's 409", record(Said::kAnswer, Protocol::kHTTP, Stage::kRequest, 409), AttemptEnd::kAnswered, false,
       false, false, false},
      {"a provider's 429", record(Said::kLater, Protocol::kHTTP, Stage::kRequest, 429), AttemptEnd::kLater, false,
       false, true, false},
      {"the sync server's 422", record(Said::kAnswer, Protocol::kHub, Stage::kRequest, 422), AttemptEnd::kAnswered,
       true, false, false, false},
      {"the sync server's 404", record(Said::kAnswer, Protocol::kHub, Stage::kRequest, 404), AttemptEnd::kAnswered,
       false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndOf(c.o), c.end);
    EXPECT_EQ(FinalAnswer(c.o), c.final);
    EXPECT_EQ(OutcomeUnknown(c.o), c.unknown);
    EXPECT_EQ(SessionRefusedForLoad(c.o), c.load);
    EXPECT_EQ(SignInRefused(c.o), c.sign_in_refused);
  }
}

TEST(AttemptOutcomeTest, TheRecordNearestTheTopIsRead) {
  AttemptOutcome inner;
  inner.said = Said::kAnswer;
  inner.protocol = Protocol::kIMAP;
  AttemptOutcome outer = inner;
  outer.stage = Stage::kSignIn;
  const Error err = WithOutcome(Wrap("failed to login", WithOutcome(Error::New("imap: NO bad"), inner)), outer);
  EXPECT_EQ(err.Message(), "failed to login: imap: NO bad");
  ASSERT_NE(OutcomeOf(err), nullptr);
  EXPECT_EQ(OutcomeOf(err)->stage, Stage::kSignIn);
  EXPECT_EQ(OutcomeOf(Error::New("no record")), nullptr);
  EXPECT_FALSE(WithOutcome(Error(), inner));
  EXPECT_EQ(OutcomeWords("  5.3.4 Message size exceeds fixed limit...\r\nsecond line"),
            "5.3.4 Message size exceeds fixed limit");
}

}  // namespace
}  // namespace kestiva
