#include "core/wire/crossdevice.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/e2e/config.h"
#include "core/e2e/transport.h"
#include "core/join/client.h"
#include "core/join/join.h"

namespace kestiva::wire {
namespace {

TEST(CrossDeviceWireTest, StatusOmitsWhatIsEmpty) {
  join::Status s;
  s.RequestID = "r";
  s.State = "checking";
  s.ExpiresAt = 5;
  EXPECT_EQ(JSONText(s), R"({"requestId":"r","state":"checking","expiresAt":5})");
  s.State = "found";
  s.SAS = "123456";
  s.HubID = "hub-a";
  s.HubSeen = s.CodeReady = true;
  EXPECT_EQ(JSONText(s),
            R"({"requestId":"r","state":"found","sas":"123456","hubId":"hub-a","expiresAt":5,"hubSeen":true,"codeReady":true})");
}

TEST(CrossDeviceWireTest, AttemptRecordsRoundTripAndFailOnWrongTypes) {
  join::AttemptRecord r;
  r.RequestID = "0123456789abcdef0123456789abcdef";
  r.Email = "a@b.c";
  r.Started = 1700000000000;
  r.Priv = "p";
  r.Nonce = "n";
  r.NoticeHubID = "hub-a";
  r.Final = join::Answer{2, "approved", r.RequestID, "hub-a", "", "pk", "123456", "CODE", "", 0};
  r.CancelSecret = std::string(64, 'a');
  const std::string text = AttemptRecordText(r);
  EXPECT_EQ(text.substr(0, 40), R"({"rid":"0123456789abcdef0123456789abcdef)");
  EXPECT_EQ(text.find("\"long\""), std::string::npos);
  auto back = ParseAttemptRecord(text);
  ASSERT_OK(back);
  EXPECT_EQ(AttemptRecordText(*back), text);
  EXPECT_EQ(back->Final->PairCode, "CODE");
  // The cancel-only form keeps "device", "priv" and "nonce", empty.
  join::AttemptRecord cancel_only;
  cancel_only.RequestID = r.RequestID;
  cancel_only.Email = r.Email;
  cancel_only.Started = r.Started;
  const std::string co = AttemptRecordText(cancel_only);
  EXPECT_NE(co.find(R"("device":"","started":1700000000000,"priv":"","nonce":"")"), std::string::npos) << co;
  EXPECT_FALSE(ParseAttemptRecord(R"({"rid":5})"));
  EXPECT_FALSE(ParseAttemptRecord("[]"));
}

TEST(CrossDeviceWireTest, ErrorsTurnIntoAdviceAndCodeFailuresKeepTheirTries) {
  struct Case {
    Error err;
    const char* advice;
  } cases[] = {
      {Wrap("crossdevice", e2e::ErrPinMismatch), "pair_again"},
      {e2e::ErrBadConfigSignature, "pair_again"},
      {e2e::ErrHubMismatch, "pair_again"},
      {e2e::ErrSealedChannelUnsupported, "update_hub"},
      {e2e::ErrNoPinnedKey, nullptr},
  };
  for (const auto& c : cases) {
    OrderedJson j = HubErrorJSON(c.err);
    EXPECT_EQ(j["error"], c.err.Message());
    if (c.advice) {
      EXPECT_EQ(j["advice"], c.advice);
    } else {
      EXPECT_FALSE(j.contains("advice"));
    }
  }
  EXPECT_EQ(DumpJSON(CodeErrorJSON(join::MakeCodeError(join::ErrWrongCode, 3))),
            R"({"error":"join: the code is not right","triesLeft":3})");
  EXPECT_EQ(CodeErrorJSON(Error::New("x"))["triesLeft"], -1);
  OrderedJson fp = FingerprintJSON(std::string(32, '\0'));
  EXPECT_EQ(fp["fingerprint"].get<std::string>().size(), 24u);
}

}  // namespace
}  // namespace kestiva::wire
