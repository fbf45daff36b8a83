// The phone's sends with every program real: the relay behind TLS, the hub
// as the README starts it, Dovecot as the mail server, the project's SMTP
// server without a fault, a desktop program whose account follows the hub,
// and the phone app in Debian's Chromium paired with the link the desktop
// shows. A new mail, a reply and a forward written on the phone each reach
// the mail server once, and nothing the phone shows or says of them (its
// Sent list, its notices while it follows the new mail) tells that one was
// not sent or may not have gone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/phone_driver.h"

namespace kestiva {
namespace {

using std::chrono::seconds;
using e2e::Quoted;
using e2e::Within;

constexpr char kUser[] = "parcel@kestiva.test";
constexpr char kPassword[] = "pw-4Tz9-kept-secret";
constexpr int kMessages = 4;

std::string StoredID(int i) { return "parcel-" + std::to_string(i) + "@kestiva.test"; }
std::string Subject(int i) { return "Parcel " + std::to_string(i) + " on its way"; }

std::string Mail(int i) {
  const std::string n = std::to_string(i);
  return e2e::PlainMail("Courier " + n + " <courier" + n + "@kestiva.test>", kUser, Subject(i), StoredID(i),
                        "Tracking notes for parcel " + n + ".", time(nullptr) - 600 * (kMessages - i));
}

class PhoneSendsProgramTest : public e2e::PhoneDesksTest {
 protected:
  PhoneSendsProgramTest() : PhoneDesksTest(kUser, kPassword) {}
  void SetUp() override {
    std::vector<std::string> inbox;
    for (int i = 0; i < kMessages; ++i) inbox.push_back(Mail(i));
    StartServers(inbox);
  }

  std::vector<testing::ReceivedMail> Copies(const std::string& words) const {
    std::vector<testing::ReceivedMail> out;
    for (auto& m : smtp_->Received()) {
      if (m.data.find(words) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  std::string HubSends() const {
    if (HubMailDB().empty()) return "(no hub database yet)";
    return e2e::QueryOne(HubMailDB(), "SELECT group_concat(id || ' ' || account_id || ' ' || rfc_message_id || ' ' || "
                                      "state || ':' || attempts || ':' || last_error || ' ' || outcome, '\n') FROM "
                                      "operations WHERE kind = 'send'");
  }

  // A new mail, a reply and a forward written on the paired phone.
  void SendFromThePhone(e2e::Phone& phone) {
    struct Sent {
      const char* what;
      Json command;
      std::string words, to, subject;
    };
    const std::vector<Sent> sends = {
        {"the phone's new mail",
         {{"cmd", "compose"}, {"to", "Nora <nora@kestiva.test>"}, {"subject", "Phone new message for Nora"},
          {"text", "A new mail written on the phone."}},
         "A new mail written on the phone.", "nora@kestiva.test", "Phone new message for Nora"},
        {"the phone's reply", {{"cmd", "reply"}, {"subject", Subject(2)}, {"text", "Replied on the phone."}},
         "Replied on the phone.", "courier2@kestiva.test", "Re: " + Subject(2)},
        {"the phone's forward",
         {{"cmd", "forward"}, {"subject", Subject(1)}, {"to", "Olaf <olaf@kestiva.test>"},
          {"text", "Forwarded on the phone."}},
         "Forwarded on the phone.", "olaf@kestiva.test", "Fwd: " + Subject(1)},
    };
    std::vector<std::string> subjects;
    for (const Sent& s : sends) {
      SCOPED_TRACE(s.what);
      const Json got = phone.Must(s.command);
      if (HasFatalFailure()) return;
      EXPECT_EQ(got["toast"], "Queued \xE2\x80\x94 sending\xE2\x80\xA6") << got.dump(2);
      ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return !Copies(s.words).empty(); }))
          << "no copy at the mail server\nhub sends:\n"
          << HubSends() << "\nhub:\n"
          << testing::ReadFileTail(HubLog(), 6000);
      subjects.push_back(s.subject);
    }
    // Each went once, to the people it names, and the hub holds each as
    // sent: there is no other send of it, failed or waiting, for the phone's
    // follow of a new mail or its conversations to read.
    for (const Sent& s : sends) {
      auto got = Copies(s.words);
      ASSERT_EQ(got.size(), 1u) << s.what;
      EXPECT_EQ(got[0].rcpt_to, std::vector<std::string>{s.to}) << s.what;
    }
    EXPECT_TRUE(Within(e2e::kSyncWait, [&] {
      return e2e::QueryOne(HubMailDB(), "SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state = 'confirmed'") ==
                 std::to_string(sends.size()) &&
             e2e::QueryOne(HubMailDB(), "SELECT COUNT(*) FROM operations WHERE kind = 'send'") ==
                 std::to_string(sends.size());
    })) << HubSends();

    // The phone's Sent lists each without a mark of a send that has not gone
    // (the hub's state of each send, as the follow reads it), and nothing it
    // said of them was that one was not sent or may not have gone.
    const Json sent = phone.Must({{"cmd", "mailbox"}, {"folder", "sent"}, {"subjects", subjects}});
    if (HasFatalFailure()) return;
    for (const std::string& subject : subjects) {
      int listed = 0;
      for (const Json& row : sent["rows"]) {
        if (row["subject"] != subject) continue;
        ++listed;
        EXPECT_EQ(row["marks"], Json::array()) << subject << ": " << row.dump();
      }
      EXPECT_EQ(listed, 1) << subject << ": " << sent.dump(2);
    }
    const Json told = phone.Must({{"cmd", "toasts"}});
    for (const Json& t : told["toasts"]) {
      const std::string text = ToLowerASCII(t.get<std::string>());
      for (const char* wrong : {"not sent", "may have been sent", "could not confirm", "send failed"}) {
        EXPECT_EQ(text.find(wrong), std::string::npos) << "the phone said: " << t.get<std::string>();
      }
    }
  }
};

TEST_F(PhoneSendsProgramTest, ANewMailAReplyAndAForwardFromThePhoneGoOnceAndAreNeverToldNotSent) {
  e2e::Phone phone;
  ConnectDeskAndPhone(phone, "parcel-", kMessages);
  if (HasFatalFailure()) return;
  SendFromThePhone(phone);
}

// The same with the hub the desktop runs itself: the desktop made the sync
// server, the phone paired with the link it shows.
class PhoneSendsOnTheDesktopsHubProgramTest : public PhoneSendsProgramTest {
 protected:
  PhoneSendsOnTheDesktopsHubProgramTest() { hub_on_desk_ = true; }
};

TEST_F(PhoneSendsOnTheDesktopsHubProgramTest, ANewMailAReplyAndAForwardFromThePhoneGoOnceAndAreNeverToldNotSent) {
  e2e::Phone phone;
  MakeDeskTheSyncServer(a_, "desktop-a", "parcel-", kMessages);
  if (HasFatalFailure()) return;
  // The hub began with a copy of the desktop's mail, so it makes no first
  // pass of its own: the phone lists the inbox once paired.
  e2e::PairPhone(a_, phone, dir_.path(), cert_.cert_file, HubLog());
  if (HasFatalFailure()) return;
  SendFromThePhone(phone);
}

}  // namespace
}  // namespace kestiva
