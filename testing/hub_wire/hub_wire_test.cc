// The hub's reading of requests: what a device may send passes, and each
// way the hub refuses a request (its body's shape, a missing account, a
// field check, an unknown route, a route outside the phone's reach, a
// command its readers do not take) is caught as the hub would answer it.
#include "testing/hub_wire/hub_wire.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/encryption/base64.h"
#include "core/keys/keys.h"

namespace kestiva::testing {
namespace {

const std::string kDataKey(32, '\x07');

class HubWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto w = HubWire::Start();
    ASSERT_OK(w);
    wire_ = std::move(*w).release();
  }
  static void TearDownTestSuite() {
    delete wire_;
    wire_ = nullptr;
  }
  static HubWire* wire_;
};
HubWire* HubWireTest::wire_ = nullptr;

WireRequest Post(std::string path, std::string body, bool phone = false) {
  WireRequest r;
  r.method = "POST";
  r.path = std::move(path);
  r.body = std::move(body);
  r.headers = {{"Authorization", "Bearer whatever-the-stand-in-took"}, {"Content-Type", "application/json"}};
  r.phone = phone;
  r.sealed = true;
  return r;
}

// A command as the phone seals it.
WireRequest Command(const std::string& path, const std::string& plain) {
  auto sealed = keys::EncryptWithKey(kDataKey, plain);
  EXPECT_OK(sealed);
  WireRequest r = Post(path, DumpJSON(Json{{"blob", encryption::Base64Encode(sealed ? *sealed : "")}}), true);
  r.data_key = kDataKey;
  return r;
}

TEST_F(HubWireTest, RequestsAsTheHubReadsThem) {
  struct Case {
    const char* what;
    WireRequest request;
    bool refused;
    std::string why;  // the start of the reason given
  };
  WireRequest get_body;
  get_body.method = "GET";
  get_body.path = "/mail/body";
  get_body.query = "messageId=%3Cm%40x%3E&parts=1";
  get_body.headers = {{"Authorization", "Bearer t"}, {"X-Kestiva-Account", "me@example.com"}};
  get_body.phone = true;
  get_body.sealed = true;
  WireRequest unsealed_desk = Post("/mail/send-raw", R"({"account":"me@example.com","raw":"SGk=","recipients":["a@b.c"],"rfcMessageId":"<r@x>"})");
  unsealed_desk.sealed = false;
  const Case cases[] = {
      {"a new mail with its recipients as lists",
       Post("/mail/send", R"({"kind":"new","account":"me@example.com","to":["a@b.c"],"subject":"Hi","body":"Hello"})",
            true),
       false, ""},
      {"a new mail with its recipients joined in one text",
       Post("/mail/send", R"({"kind":"new","account":"me@example.com","to":"a@b.c, d@e.f","subject":"Hi","body":"Hello"})",
            true),
       true, "400 bad request body"},
      {"a send without an account", Post("/mail/send", R"({"kind":"reply","sourceMessageId":"<s@x>","body":"Hi"})", true),
       true, "400 account required"},
      {"a forward without anyone to send it to",
       Post("/mail/send", R"({"kind":"forward","account":"me@example.com","sourceMessageId":"<s@x>","body":""})", true),
       true, "400 to required for forward"},
      {"a send of a kind the hub does not know",
       Post("/mail/send", R"({"kind":"draft","account":"me@example.com","body":"Hi"})", true), true,
       "400 kind must be reply, forward or new"},
      {"a phone's read of a body", get_body, false, ""},
      {"a route the hub does not have", Post("/mail/sendNow", "{}", true), true, "404 404 page not found"},
      {"a desktop's route from a phone's session",
       Post("/mail/send-raw", R"({"account":"me@example.com","raw":"SGk=","recipients":["a@b.c"],"rfcMessageId":"<r@x>"})",
            true),
       true, "403"},
      {"a desktop's raw send on the hub's machine", unsealed_desk, false, ""},
      {"a triage change without the message it changes",
       Post("/mail/triage", R"({"account":"me@example.com","kind":"flag","flag":"read","value":true})", true), true,
       "cloud triage: missing rfc message-id"},
      {"a triage change of a kind the hub does not know",
       Post("/mail/triage", R"({"account":"me@example.com","kind":"snooze","rfcMessageId":"<m@x>"})", true), true,
       "cloud triage: unknown kind"},
      {"a batch item without its message",
       Post("/mail/triage/batch", R"({"account":"me@example.com","items":[{"kind":"flag","flag":"read","value":true}]})"),
       true, "an item: 400 rfcMessageId required"},
      {"a phone's reply command", Command("/lumbet/rpc", R"({"type":"reply","groupId":1,"emailId":"e1","body":"Yes"})"),
       false, ""},
      {"a new-mail command with its recipients joined in one text",
       Command("/lumbet/rpc", R"({"type":"new","groupId":1,"accountId":2,"to":"a@b.c","subject":"Hi","body":"Hey"})"),
       true, "the command"},
      {"a snooze whose wake time is a number",
       Command("/lumbet/rpc", R"({"type":"snooze","emailId":"e1","until":1700000000})"), true, "the command"},
      {"a command of a kind no stage takes", Command("/lumbet/command", R"({"type":"archive-everything"})"), true,
       "the command"},
      {"a reader command through the queue", Command("/lumbet/command", R"({"type":"set_aside","emailId":"e1","on":true})"),
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireVerdict v = wire_->Check(c.request);
    EXPECT_EQ(v.refused, c.refused) << v.status << " " << v.why;
    if (c.refused) {
      EXPECT_EQ(v.why.rfind(c.why, 0), 0u) << v.why;
    }
  }
}

TEST_F(HubWireTest, ACommandIsReadWithTheKeyThePhoneSealedItWith) {
  WireRequest r = Command("/lumbet/rpc", R"({"type":"thread","emailId":"e1"})");
  r.data_key = std::string(32, '\x08');
  WireVerdict v = wire_->Check(r);
  EXPECT_TRUE(v.refused);
  EXPECT_EQ(v.why.rfind("the command does not open with the data key", 0), 0u) << v.why;
}

// The lease a desktop claims names the desktop itself: the hub checks it
// against the session, which is that device's.
TEST_F(HubWireTest, TheCallerIsTheDeviceTheRequestNames) {
  WireVerdict v = wire_->Check(Post("/lumbet/lease", R"({"deviceId":"desktop-7","ttlMs":60000})"));
  EXPECT_FALSE(v.refused) << v.why;
}

}  // namespace
}  // namespace kestiva::testing
