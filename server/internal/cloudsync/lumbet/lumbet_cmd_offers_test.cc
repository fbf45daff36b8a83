// Invitation answers and one-click unsubscribe from the phone: the
// guarded POST against a loopback https list server (the answers that
// count, the redirects it follows and those it does not, plain http, the
// public-address guard), and the commands through the real executor.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/db/calendar/calendar.h"
#include "core/db/operations/operations.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/service.h"
#include "core/net/http_client.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader_fixture_test.h"
#include "testing/tls.h"

namespace kestiva::server::cloudsync {
namespace lumbet_offers_test {
namespace {

using nlohmann::json;

// A list's unsubscribe server: each path answers as scripted.
class ListServer {
 public:
  explicit ListServer(const kestiva::testing::TestCert& cert) {
    net::HttpServerOptions o;
    o.tls_cert_file = cert.cert_file;
    o.tls_key_file = cert.key_file;
    auto s = net::HttpServer::Start(o, [this](net::ServerRequest& r, net::ResponseWriter& w) {
      {
        std::lock_guard lk(mu_);
        hits_.push_back(r.method + " " + r.path + " " + r.body);
      }
      const std::string& p = r.path;
      auto go = [&](const std::string& to) {
        w.SetHeader("Location", to);
        w.SetStatus(302);
      };
      if (p == "/r1") return go(base() + "/ok");
      if (p == "/loop1") return go(base() + "/loop2");
      if (p == "/loop2") return go(base() + "/loop3");
      if (p == "/loop3") return go(base() + "/ok");
      if (p == "/tohttp") return go("http://localhost:" + port() + "/ok");
      if (p == "/accepted") return w.SetStatus(202);
      if (p == "/nocontent") return w.SetStatus(204);
      if (p == "/bad") return w.SetStatus(400);
      if (p == "/big") {
        w.SetStatus(200);
        const std::string chunk(64 * 1024, 'x');
        for (int i = 0; i < 64; ++i) {
          if (w.Write(chunk)) return;
        }
        return;
      }
      w.SetStatus(200);
    });
    EXPECT_OK(s);
    server_ = std::move(*s);
  }
  std::string port() const { return server_->address().substr(server_->address().rfind(':') + 1); }
  std::string base() const { return "https://localhost:" + port(); }
  std::vector<std::string> hits() {
    std::lock_guard lk(mu_);
    return hits_;
  }

 private:
  std::mutex mu_;  // guards hits_
  std::vector<std::string> hits_;
  std::unique_ptr<net::HttpServer> server_;
};

class LumbetOffersTest : public reader_fixture::ReaderTest {
 protected:
  bool UseFakeClock() const override { return false; }
  void SetUp() override {
    ReaderTest::SetUp();
    auto cert = kestiva::testing::MakeTestCert(certDir_.path());
    ASSERT_OK(cert);
    cert_ = *cert;
    list_ = std::make_unique<ListServer>(cert_);
  }
  // An invitation from boss@example.org two days ahead, as the hub stores
  // it from message `source`.
  db::CalendarEvent Invitation(const std::string& uid, const std::string& source) {
    db::CalendarEvent ev;
    ev.AccountID = account_;
    ev.ICalUID = uid;
    ev.Method = "REQUEST";
    ev.Summary = "Planning";
    ev.OrganizerEmail = "mailto:boss@example.org";
    ev.StartKind = "utc";
    ev.StartUTC = FormatRFC3339(std::chrono::floor<std::chrono::hours>(Now() + std::chrono::hours(48)));
    ev.EndUTC = FormatRFC3339(std::chrono::floor<std::chrono::hours>(Now() + std::chrono::hours(49)));
    ev.SourceEmailID = source;
    return ev;
  }
  // The guarded client trusting the test CA; the address guard off unless
  // asked for.
  net::ClientOptions Options(bool guard) {
    net::ClientOptions o = guardedOneClickOptions();
    o.ca_file = cert_.ca_file;
    if (!guard) o.control = {};
    return o;
  }
  void Unsubscribable(const std::string& id, const std::string& header, const std::string& post) {
    AddMail(id);
    ASSERT_OK(us_->db->Exec("UPDATE emails SET list_unsubscribe = ?, list_unsubscribe_post = ? WHERE id = ?",
                            {header, post, id}));
  }

  kestiva::testing::TempDir certDir_{"oneclick"};
  kestiva::testing::TestCert cert_;
  std::unique_ptr<ListServer> list_;
};

TEST_F(LumbetOffersTest, TheOneClickPostCountsOnlyAFinalSuccessOverHttps) {
  struct Case {
    std::string name, url;
    bool guard;
    bool accepted;
    size_t hits;  // requests the list server saw
  } cases[] = {
      {"200", list_->base() + "/ok", false, true, 1},
      {"204", list_->base() + "/nocontent", false, true, 1},
      {"202", list_->base() + "/accepted", false, true, 1},
      {"400", list_->base() + "/bad", false, false, 1},
      {"302 to https, then 200", list_->base() + "/r1", false, true, 2},
      {"three redirects in a row", list_->base() + "/loop1", false, false, 3},
      {"a redirect to http", list_->base() + "/tohttp", false, false, 1},
      {"a large answer", list_->base() + "/big", false, true, 1},
      {"plain http is never posted to", "http://localhost:" + list_->port() + "/ok", false, false, 0},
      {"no host", "https:///ok", false, false, 0},
      {"a loopback address with the guard on", list_->base() + "/ok", true, false, 0},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guardedOneClickPOST(c.url, Options(c.guard)), c.accepted);
    auto hits = list_->hits();
    ASSERT_EQ(hits.size(), seen + c.hits);
    if (c.hits > 0) { EXPECT_EQ(hits[seen].substr(0, 5), "POST "); }
    if (c.hits > 0) { EXPECT_NE(hits[seen].find(" List-Unsubscribe=One-Click"), std::string::npos); }
    seen = hits.size();
  }
}

TEST_F(LumbetOffersTest, UnsubscribeAnswersWhatIsLeftForThePhone) {
  LumbetReaderHooks hooks;
  hooks.TuneOneClick = [this](net::ClientOptions& o) {
    o.ca_file = cert_.ca_file;
    o.control = {};
  };
  PhoneOf(*engine_)->reader->setHooks(hooks);
  Unsubscribable("oneclick", "<" + list_->base() + "/ok>", "List-Unsubscribe=One-Click");
  Unsubscribable("refused", "<" + list_->base() + "/bad>", "List-Unsubscribe=One-Click");
  Unsubscribable("page", "<https://list.example/page>", "");
  AddMail("plain");
  EXPECT_EQ(Call({{"type", "unsubscribe"}, {"emailId", "oneclick"}}),
            json({{"ok", true}, {"method", "one-click"}, {"done", true}}));
  // A refused post without a mail address leaves the page to the phone.
  EXPECT_EQ(Call({{"type", "unsubscribe"}, {"emailId", "refused"}}),
            json({{"ok", true}, {"method", "url"}, {"done", false}, {"url", list_->base() + "/bad"}}));
  EXPECT_EQ(Call({{"type", "unsubscribe"}, {"emailId", "page"}}),
            json({{"ok", true}, {"method", "url"}, {"done", false}, {"url", "https://list.example/page"}}));
  EXPECT_EQ(Call({{"type", "unsubscribe"}, {"emailId", "plain"}}), Refusal("This message has no unsubscribe option."));
}

TEST_F(LumbetOffersTest, AnInvitationTheHubStoredIsShownAndItsAnswerWordsChecked) {
  AddMail("invite", "boss@example.org");
  ASSERT_OK(db::UpsertCalendarEvents(*us_->db, {Invitation("uid-7", "invite")}));
  json info = Call({{"type", "mail_info"}, {"emailId", "invite"}});
  ASSERT_TRUE(info.contains("invite")) << info.dump();
  EXPECT_EQ(info["invite"]["icalUid"], "uid-7");
  EXPECT_EQ(info["invite"]["summary"], "Planning");
  // Without the user among the attendees the card says why it cannot be
  // answered, and so does the command.
  const std::string refusal = info["invite"]["answerable"] == true
                                  ? "Kestiva does not know that answer."
                                  : "Kestiva cannot answer this invitation. Open it in your calendar.";
  EXPECT_EQ(Call({{"type", "rsvp"}, {"emailId", "invite"}, {"answer", "perhaps"}}), Refusal(refusal));
}

// The user's state carries the one answer service of every path; a reply
// it mailed that fails for good is undone by the user's drainer, so the
// phone shows the invitation unanswered again.
TEST_F(LumbetOffersTest, AMailedAnswerThatFailsForGoodIsUndone) {
  // The test is the drainer here. The user's own would claim the reply as
  // soon as it is queued, meet this account's missing sign-in and put the
  // reply back to wait for another try: an answer still on its way, which
  // the undo rightly leaves standing.
  ASSERT_TRUE(us_->drainer->Stop());
  AddMail("invite", "boss@example.org");
  db::CalendarEvent ev = Invitation("uid-8", "invite");
  ev.MyPartStat = "NEEDS-ACTION";
  ASSERT_OK(db::UpsertCalendarEvents(*us_->db, {ev}));
  json answered = Call({{"type", "rsvp"}, {"emailId", "invite"}, {"answer", "accepted"}});
  ASSERT_EQ(answered.value("via", ""), "email") << answered.dump();
  auto stored = db::GetCalendarEvent(*us_->db, account_, "uid-8", "");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->MyPartStat, "ACCEPTED");

  // What a worker does with a send that fails for good: it claims it,
  // marks it failed and hands it to the undo.
  auto claimed = db::ClaimNextOperationAny(*us_->db);
  ASSERT_OK(claimed);
  ASSERT_TRUE(claimed->has_value()) << "the reply was not queued";
  const db::Operation& op = **claimed;
  ASSERT_EQ(op.Kind, db::kOpSend);
  auto payload = db::ParseSendPayload(op.Payload);
  ASSERT_TRUE(payload && payload->RSVP);
  ASSERT_OK(db::MarkOperationFailed(*us_->db, op.ID, "550 no such user"));
  ASSERT_TRUE(us_->ops->options().RevertCalendarRSVP);
  us_->ops->options().RevertCalendarRSVP(*payload);
  stored = db::GetCalendarEvent(*us_->db, account_, "uid-8", "");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->MyPartStat, "NEEDS-ACTION");
}

// The organiser's cancellation of an invitation: its own card and the
// invitation's (the two in one conversation) say the meeting was cancelled
// and offer no answer; an answer is refused in words.
TEST_F(LumbetOffersTest, ACancelledMeetingsCardsOfferNoAnswer) {
  AddMail("invite", "boss@example.org", "t-plan");
  AddMail("cancel", "boss@example.org", "t-plan");
  db::CalendarEvent ev = Invitation("uid-9", "invite");
  ev.MyPartStat = "NEEDS-ACTION";
  ASSERT_OK(db::UpsertCalendarEvents(*us_->db, {ev}));
  EXPECT_EQ(Call({{"type", "mail_info"}, {"emailId", "invite"}})["invite"].value("answerable", false), true);
  ev.Method = "CANCEL";
  ev.Status = "CANCELLED";
  ev.Cancelled = true;
  ev.Sequence = 1;
  ev.SourceEmailID = "cancel";
  ASSERT_OK(db::UpsertCalendarEvents(*us_->db, {ev}));
  for (const char* id : {"cancel", "invite"}) {
    SCOPED_TRACE(id);
    json info = Call({{"type", "mail_info"}, {"emailId", id}});
    ASSERT_TRUE(info.contains("invite")) << info.dump();
    EXPECT_EQ(info["invite"].value("cancelled", false), true);
    EXPECT_EQ(info["invite"].value("answerable", true), false);
    EXPECT_EQ(info["invite"]["summary"], "Planning");
    EXPECT_EQ(Call({{"type", "rsvp"}, {"emailId", id}, {"answer", "accepted"}}),
              Refusal("This meeting was cancelled, so there is nothing to answer."));
  }
}

TEST_F(LumbetOffersTest, AMessageWithoutAnInvitationHasNothingToAnswer) {
  AddMail("m1");
  EXPECT_EQ(Call({{"type", "rsvp"}, {"emailId", "m1"}, {"answer", "accepted"}}),
            Refusal("This message has no invitation to answer."));
  EXPECT_EQ(Call({{"type", "rsvp"}, {"emailId", "gone"}, {"answer", "accepted"}}),
            Refusal("Kestiva cannot find this message on your sync server."));
}

}  // namespace
}  // namespace lumbet_offers_test
}  // namespace kestiva::server::cloudsync
