// Joining by mailbox on the hub: forwards through the relay class, the
// answers, the join mails, the limits, the typed code and the held
// requests, with the relay and the mail placement as recording hooks and a
// fake clock for every hold and window.
#include <gtest/gtest.h>

#include <condition_variable>

#include "core/encryption/base64.h"
#include "core/join/answer.h"
#include "core/join/join.h"
#include "core/join/notice.h"
#include "core/join/pake.h"
#include "server/internal/api/hub_test.h"
#include "server/internal/api/join_book.h"

namespace kestiva::server::api {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

struct Posted {
  std::string rid, blob, phase;
};

struct Placed {
  std::string user, account, raw, message_id;
  std::map<std::string, std::string> props;
};

// The hub with its joining hooks recorded.
struct JoinHub {
  // Stands still until a test advances it, so holds and windows end exactly where a test says. It
  // is declared before hub, whose server keeps a pointer to it, and so is destroyed after it.
  FakeClock clock{TimePoint(seconds(1800000000))};
  TestHub hub;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<Posted> answers;
  std::vector<std::string> releases;
  std::vector<Placed> notices, code_mails;
  std::set<std::string> processed;
  std::vector<JoinAccount> accounts;
  Error notice_error, relay_error;

  // hub is built before configure is assigned, so the hooks reach a server only through the
  // Restart() at the end.
  JoinHub() : hub(Options()) {
    hub.configure = [this](Server& s) {
      s.JoinClock = &clock;
      s.clock = &clock;
      s.JoinHubURL = "https://hub-test.relay.example";
      // The attempt is recorded before the result is returned: with relay_error set, AnswersFor
      // still lists what the hub tried to post.
      s.JoinAnswer = [this](const Context&, const std::string& rid, const std::string& blob, const std::string& phase) {
        std::lock_guard lock(mu);
        answers.push_back({rid, blob, phase});
        return relay_error;
      };
      s.JoinRelease = [this](const Context&, const std::string& rid) {
        std::lock_guard lock(mu);
        releases.push_back(rid);
        cv.notify_all();
        return Error();
      };
      // The other way round from JoinAnswer: an error is returned before recording, so an entry in
      // notices means the hub was told that the notice was written.
      s.JoinNotice = [this](const std::string& user, const std::string& account, const std::string& raw,
                            const std::map<std::string, std::string>& props, const std::string& mid) {
        std::lock_guard lock(mu);
        if (notice_error) return notice_error;
        notices.push_back({user, account, raw, mid, props});
        return Error();
      };
      s.JoinCodeMail = [this](const std::string& user, const std::string& account, const std::string& raw,
                              const std::string& mid) {
        std::lock_guard lock(mu);
        code_mails.push_back({user, account, raw, mid, {}});
        return Error();
      };
      s.JoinAccounts = [this] {
        std::lock_guard lock(mu);
        return accounts;
      };
      s.JoinProcessed = [this](const std::string& rid) {
        std::lock_guard lock(mu);
        processed.insert(rid);
        cv.notify_all();
      };
    };
    hub.Restart();
  }
  static HubOptions Options() { return {}; }

  // A device's request: its join key and nonce.
  struct Req {
    std::string rid;
    // A new Req has its own key and nonce, so sending one object twice is a repeated forward,
    // while two objects stand for two devices even with the same address.
    join::DeviceKey key = *join::DeviceKey::New();
    std::string nonce = join::RandomBytes(16);
  };

  // Sends the forward and, on a 202, waits until the background work is over, so a test can read
  // answers and mails straight away. Other statuses start no task, so there is nothing to wait
  // for. Calls to the release hook are outside this wait, as releaseJoinSlot runs a task of its
  // own.
  int Forward(const Req& q, const std::string& email, const std::string& ip_tag = "net-a", int64_t queued_at = 0,
              Via via = Via::kRelay, bool header = true) {
    join::Forward f{q.rid, email, join::KeyText(q.key.Public()), "Pixel 9", join::KeyText(q.nonce), ip_tag, "",
                    queued_at, "", ""};
    std::vector<std::pair<std::string, std::string>> h;
    if (header) h.push_back({"X-Kestiva-Relay-Join", "1"});
    Answer a = hub.Send(via, "POST", "/join/forward", join::ForwardJSON(f), "", h);
    if (a.status == 202) WaitProcessed(q.rid);
    return a.status;
  }
  // The forward as the relay sends it: no address, no name in clear; the
  // name sealed for `sealed_for`.
  int ForwardBlind(const Req& q, const std::string& email, const std::string& sealed_for, const std::string& ip_tag) {
    join::Forward f = join::BlindForward(q.rid, email, join::KeyText(q.key.Public()), join::KeyText(q.nonce), "Pixel 9");
    // sealed_for is apart from email so that a test can seal the name for an address other than
    // the one being asked for.
    f.NameBox = join::SealDeviceName(q.nonce, sealed_for, q.key.Public(), "Pixel 9");
    f.IPTag = ip_tag;
    Answer a = hub.Send(Via::kRelay, "POST", "/join/forward", join::ForwardJSON(f), "", {{"X-Kestiva-Relay-Join", "1"}});
    if (a.status == 202) WaitProcessed(q.rid);
    return a.status;
  }
  // Waits in real time, not on the fake clock. An id stays in processed once seen, so a second
  // wait for it returns at once unless the test erases it first. A failed ASSERT ends this helper,
  // not the test that called it.
  void WaitProcessed(const std::string& rid) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return processed.count(rid) > 0; })) << rid;
  }
  std::vector<Posted> AnswersFor(const std::string& rid) {
    std::lock_guard lock(mu);
    std::vector<Posted> out;
    for (const Posted& p : answers) {
      if (p.rid == rid) out.push_back(p);
    }
    return out;
  }
  std::optional<Placed> NoticeFor(const std::string& rid) {
    std::lock_guard lock(mu);
    for (const Placed& n : notices) {
      if (n.props.count("X-Kestiva-Join") && n.props.at("X-Kestiva-Join") == rid) return n;
    }
    return std::nullopt;
  }
  // The code the last code mail carried ("123 456" in the text).
  std::string LastCode() {
    std::lock_guard lock(mu);
    if (code_mails.empty()) return "";
    const std::string& raw = code_mails.back().raw;
    const size_t at = raw.find("Your pairing code: ");
    if (at == std::string::npos) return "";
    // The label is 19 characters long and the code takes the next 7, so "123 456" is cut out and
    // becomes "123456" once the space is gone.
    std::string digits = raw.substr(at + 19, 7);
    std::erase(digits, ' ');
    return digits;
  }
  // Gets K as a device that can read the mailbox would, out of the notice's properties. The result
  // is empty when no notice was recorded or the key does not decode.
  std::string KeyOf(const std::string& rid) {
    auto n = NoticeFor(rid);
    if (!n) return "";
    auto k = join::DecodeKey(n->props.at("X-Kestiva-Join-Key"), 32);
    return k ? *k : "";
  }
};

// Pads to 32 hex digits, the form the hub accepts; the buffer has one more byte for the
// terminator. Rid(101) ends in "65".
std::string Rid(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

TEST(JoinForwardTest, AcceptedRequestIsAnsweredNoticedMailedAndApproved) {
  JoinHub j;
  TestHub::Device owner = j.hub.NewDevice();
  j.accounts = {{owner.user, "Ann@Example.org"}};
  JoinHub::Req q{Rid(1)};
  ASSERT_EQ(j.Forward(q, "ann@example.org"), 202);

  std::vector<Posted> posted = j.AnswersFor(q.rid);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].phase, "first");
  EXPECT_EQ(posted[1].phase, "action");
  for (const Posted& p : posted) EXPECT_EQ(p.blob.size(), join::kAnswerSize);
  // The device's own key is enough to open the first answer. The approved answer opens the same
  // way, but its pairing code stays sealed until K from the notice is used.
  auto pending = q.key.OpenAnswerV2(posted[0].blob, q.rid);
  ASSERT_OK(pending);
  EXPECT_EQ(pending->first.Kind, "pending");
  EXPECT_EQ(pending->first.HubID, TestHub::kHubID);
  EXPECT_EQ(pending->first.HubURL, "https://hub-test.relay.example");
  EXPECT_EQ(pending->second, j.hub.e2e().Identity.Public());

  // The notice went into the stored account's Sent folder, the code mail
  // to the same account; only K from the notice opens the pairing code.
  auto notice = j.NoticeFor(q.rid);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->user, owner.user);
  EXPECT_EQ(notice->account, "Ann@Example.org");
  EXPECT_EQ(notice->message_id, join::NoticeMessageID("Ann@Example.org", q.rid));
  ASSERT_EQ(j.code_mails.size(), 1u);
  EXPECT_EQ(j.code_mails[0].account, "Ann@Example.org");
  auto approved = q.key.OpenAnswerV2(posted[1].blob, q.rid);
  ASSERT_OK(approved);
  EXPECT_EQ(approved->first.Kind, "approved");
  // A random key must fail first; otherwise the success with the real K would not show that K
  // matters.
  EXPECT_FALSE(join::OpenSealedCode(&approved->first, join::RandomBytes(32)));
  auto code = join::OpenSealedCode(&approved->first, j.KeyOf(q.rid));
  ASSERT_OK(code);

  auto request = j.hub.Events("join_request");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(ParseJSON(request[0].Detail)->at("codeMail"), true);
  // The approved answer freed the relay's slot: no held record.
  EXPECT_TRUE(j.hub.store().ListJoinHeld(owner.user, UnixMillis(j.clock.Now()))->empty());

  // The device claims with the notice's bind tag.
  Json claim = {{"code", *code},
                {"deviceId", "new-dev"},
                {"publicKey", std::string(64, 'a')},
                {"deviceName", "Pixel 9"},
                {"joinBind", join::BindTag(j.KeyOf(q.rid), q.key.Public())}};
  Answer claimed = j.hub.Send(Via::kSealed, "POST", "/pair/claim", claim.dump());
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  auto completed = j.hub.Events("join_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].Message, "Pixel 9 joined your Kestiva");
  EXPECT_EQ(ParseJSON(completed[0].Detail)->at("how"), "email");
  {
    // The lock is confined to this block: the hooks take the same mutex, so a request sent while
    // holding it could hang.
    std::lock_guard lock(j.mu);
    EXPECT_TRUE(j.releases.empty()) << "the approved answer already released the slot";
  }
  Answer list = j.hub.Send(Via::kSealed, "GET", "/join/requests", "", owner.access);
  EXPECT_EQ(list.headers.Get("Cache-Control"), "no-store");
  Json joined = list.json()["joined"];
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0]["deviceId"], "new-dev");
  EXPECT_EQ(joined[0]["how"], "email");
  EXPECT_EQ(list.json()["requests"], Json::array());

  // A repeated forward of the same id changes nothing and gets no answer.
  {
    std::lock_guard lock(j.mu);
    // Without the erase the next wait would find the id from the first run and return before the
    // repeat was handled, and the count of 2 below would prove nothing.
    j.processed.erase(q.rid);
  }
  ASSERT_EQ(j.Forward(q, "ann@example.org"), 202);
  EXPECT_EQ(j.AnswersFor(q.rid).size(), 2u);
}

TEST(JoinForwardTest, ForgedAndMalformedForwardsAreRefused) {
  JoinHub j;
  TestHub::Device owner = j.hub.NewDevice();
  j.accounts = {{owner.user, "ann@example.org"}};
  struct Case {
    const char* name;
    Via via;
    bool header;
    int status;
  };
  // The marker and the connection class are both needed: the first and third rows have the marker
  // on the wrong kind of connection, the second and fourth the right kind without the marker.
  const Case cases[] = {
      {"public client at the hub's address", Via::kDirectRemote, true, 404},
      {"through the relay without the relay's marker", Via::kRelay, false, 404},
      {"inside a sealed envelope", Via::kSealed, true, 404},
      {"from this machine without the marker", Via::kLoopback, false, 404},
  };
  int n = 100;
  for (const Case& c : cases) {
    JoinHub::Req q{Rid(++n)};
    EXPECT_EQ(j.Forward(q, "ann@example.org", "net-a", 0, c.via, c.header), c.status) << c.name;
  }
  JoinHub::Req bad{"not-a-request-id"};
  // This one passes the connection test and fails on the form of its id, hence 400 rather than
  // 404.
  EXPECT_EQ(j.Forward(bad, "ann@example.org"), 400);
  std::lock_guard lock(j.mu);
  EXPECT_TRUE(j.answers.empty());
  EXPECT_TRUE(j.notices.empty());
}

TEST(JoinForwardTest, DecoysQueuedRequestsAndFailures) {
  JoinHub j;
  TestHub::Device owner = j.hub.NewDevice();
  j.accounts = {{owner.user, "ann@example.org"}};
  const int64_t now_ms = UnixMillis(j.clock.Now());

  // No user holds the address: one decoy that opens for nobody.
  JoinHub::Req stranger{Rid(1)};
  ASSERT_EQ(j.Forward(stranger, "bob@example.org"), 202);
  auto decoy = j.AnswersFor(stranger.rid);
  ASSERT_EQ(decoy.size(), 1u);
  EXPECT_EQ(decoy[0].blob.size(), join::kAnswerSize);
  // The decoy has the size of a sealed answer, yet even the device that asked cannot open it.
  EXPECT_FALSE(stranger.key.OpenAnswerV2(decoy[0].blob, stranger.rid));

  // Queued for 25 hours: nothing at all.
  JoinHub::Req stale{Rid(2)};
  // Still answered with 202, since the age is judged in the background. 25 hours is past the
  // queued life, so processing returns before even a decoy.
  ASSERT_EQ(j.Forward(stale, "ann@example.org", "net-a", now_ms - 25 * 3600 * 1000), 202);
  EXPECT_TRUE(j.AnswersFor(stale.rid).empty());
  EXPECT_FALSE(j.NoticeFor(stale.rid));

  // Queued for 10 minutes: no first answer, but notice and approval, and
  // it lives until 24 hours after it was queued.
  JoinHub::Req queued{Rid(3)};
  ASSERT_EQ(j.Forward(queued, "ann@example.org", "net-a", now_ms - 10 * 60 * 1000), 202);
  auto posted = j.AnswersFor(queued.rid);
  // Ten minutes is past the first-answer window, which drops the pending answer but not the
  // approved one, as that has no age limit.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].phase, "action");
  EXPECT_TRUE(j.NoticeFor(queued.rid));
  EXPECT_EQ(ParseJSON(j.hub.Events("join_request").at(0).Detail)->at("queued"), true);

  // A provider that cannot write into Sent: the request fails, no code
  // mail, no approval, and the event names the reason.
  TestHub::Device other = j.hub.NewDevice();
  j.accounts.push_back({other.user, "cat@example.org"});
  j.notice_error = join::ErrNoticeUnsupported;
  JoinHub::Req failed{Rid(4)};
  ASSERT_EQ(j.Forward(failed, "cat@example.org"), 202);
  // The one answer is the pending one, which goes out before the notice is tried.
  EXPECT_EQ(j.AnswersFor(failed.rid).size(), 1u);
  auto ev = j.hub.Events("join_notice_failed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ParseJSON(ev[0].Detail)->at("reason"), "unsupported_provider");
  // The one mail is from the queued request above; the failed one added none.
  EXPECT_EQ(j.code_mails.size(), 1u);

  // Two users holding one address: neither is served.
  j.notice_error = Error();
  j.accounts.push_back({owner.user, "dup@example.org"});
  // Differs from the entry before it in case alone, so the two count as one address with two
  // holders.
  j.accounts.push_back({other.user, "DUP@example.org"});
  JoinHub::Req ambiguous{Rid(5)};
  ASSERT_EQ(j.Forward(ambiguous, "dup@example.org"), 202);
  EXPECT_FALSE(j.NoticeFor(ambiguous.rid));
}

// The relay names the address only by the nonce-bound tag and seals the
// device name to the address: the hub finds its account from the tag and
// reads the name only when it was sealed for that address.
TEST(JoinForwardTest, AForwardWithoutTheAddressInClearFindsItsAccount) {
  JoinHub j;
  TestHub::Device owner = j.hub.NewDevice();
  j.accounts = {{owner.user, "Ann@Example.org"}};
  // sealed_for is the address the name box is made for, and device the name expected in the event.
  // In the second row the two addresses differ, so the box does not open and the name falls back
  // to "New device"; the join itself goes ahead.
  struct Case {
    const char* name;
    std::string email, sealed_for;
    bool noticed;
    std::string device;
  };
  const Case cases[] = {
      {"the address the hub serves", " ANN@example.org", "ann@example.org", true, "Pixel 9"},
      {"a name sealed for another address", "ann@example.org", "bob@example.org", true, "New device"},
      {"an address the hub does not serve", "bob@example.org", "bob@example.org", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinHub::Req q{Rid(++n)};
    // A network of its own for each row keeps the rules on repeated requests from one network out
    // of this test.
    ASSERT_EQ(j.ForwardBlind(q, c.email, c.sealed_for, "net-" + std::to_string(n)), 202);
    auto notice = j.NoticeFor(q.rid);
    ASSERT_EQ(bool(notice), c.noticed);
    if (!c.noticed) {
      EXPECT_EQ(j.AnswersFor(q.rid).size(), 1u) << "only a decoy";
      continue;
    }
    EXPECT_EQ(notice->account, "Ann@Example.org");
    bool seen = false;
    for (const auto& e : j.hub.Events("join_request")) {
      auto d = ParseJSON(e.Detail);
      if (d->value("requestId", "") != q.rid) continue;
      seen = true;
      EXPECT_EQ(d->value("device", ""), c.device);
    }
    EXPECT_TRUE(seen);
  }
}

TEST(JoinForwardTest, NoticeLimitsAndSameNetworkReplacement) {
  JoinHub j;
  TestHub::Device owner = j.hub.NewDevice();
  j.accounts = {{owner.user, "ann@example.org"}};
  // Each step: a forward from a network after some time, and whether the
  // hub accepts it (a notice) or refuses it (a decoy and a held record).
  struct Step {
    const char* name;
    std::chrono::seconds after;
    const char* net;
    bool accepted;
  };
  // In minutes from the start the steps fall at 0:00, 0:30, 1:00, 1:30, 12:30, 12:30, 23:30 and
  // 34:30, the last at 24 hours and 30 seconds. That is exactly 24 hours after net-a's second
  // notice, so a mark of that age must no longer count. The 11-minute gaps outlast the live
  // requests, which leaves the marks to decide. Six steps are accepted, matching the event count
  // at the end.
  const Step steps[] = {
      {"first request", seconds(0), "net-a", true},
      {"same network again replaces the first", seconds(30), "net-a", true},
      {"another network while one waits", seconds(30), "net-b", true},
      {"a third live request for the address", seconds(30), "net-c", false},
      {"after both expired, net-a is still outstanding", minutes(11), "net-a", false},
      {"net-c gets its own", seconds(0), "net-c", true},
      {"net-d is the fifth notice of the day", minutes(11), "net-d", true},
      {"a sixth notice in 24 hours", minutes(11), "net-e", false},
      {"a day after the first, net-a may ask again", hours(24) - minutes(34), "net-a", true},
  };
  int n = 0;
  for (const Step& s : steps) {
    j.clock.Advance(s.after);
    JoinHub::Req q{Rid(++n)};
    // Refused steps get 202 too; the difference shows in the notice and in whether the first
    // answer opens.
    ASSERT_EQ(j.Forward(q, "ann@example.org", s.net), 202) << s.name;
    EXPECT_EQ(j.NoticeFor(q.rid).has_value(), s.accepted) << s.name;
    auto posted = j.AnswersFor(q.rid);
    ASSERT_FALSE(posted.empty()) << s.name;
    EXPECT_EQ(static_cast<bool>(q.key.OpenAnswerV2(posted[0].blob, q.rid)), s.accepted) << s.name;
  }
  // The replaced request is done: its code no longer runs.
  EXPECT_EQ(j.hub.Events("join_request").size(), 6u);
}

TEST(JoinCodeTest, FiveTriesAndTheRightCodeJoins) {
  JoinHub j;
  TestHub::Device owner = j.hub.NewDevice();
  j.accounts = {{owner.user, "ann@example.org"}};
  j.relay_error = Error::New("relay: 503");  // the approved answer does not arrive
  JoinHub::Req q{Rid(7)};
  ASSERT_EQ(j.Forward(q, "ann@example.org"), 202);
  const std::string k = j.KeyOf(q.rid);
  ASSERT_EQ(k.size(), 32u);
  const std::string code = j.LastCode();
  ASSERT_EQ(code.size(), 6u);
  // One full try from the device's side: a new exchange for the typed digits, with a proof made
  // from K over the request id, the device key and the message.
  auto run = [&](const std::string& typed, const std::string& key) {
    join::PakeClient pake = join::PakeClient::New(typed, q.rid, q.key.Public());
    join::CodeRequest req{q.rid, join::KeyText(pake.Message()),
                          join::CodeRunProof(key, q.rid, q.key.Public(), pake.Message())};
    Answer a = j.hub.Send(Via::kRelay, "POST", "/join/code", join::CodeRequestJSON(req));
    return std::make_pair(a, join::ParseCodeReply(a.body));
  };
  // A proof under another key is not a run.
  EXPECT_EQ(run("000000", join::RandomBytes(32)).first.status, 404);

  std::string wrong = code == "111111" ? "222222" : "111111";
  // The first wrong code leaves four tries, which also shows that the run with the bad proof above
  // cost none.
  for (int want = 4; want >= 1; --want) {
    auto [a, reply] = run(wrong, k);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(reply.TriesLeft, want);
  }
  // The fifth and last try carries the right code.
  join::PakeClient pake = join::PakeClient::New(code, q.rid, q.key.Public());
  // Written out instead of calling run(), because Finish() below needs the very client object that
  // made this message.
  join::CodeRequest req{q.rid, join::KeyText(pake.Message()), join::CodeRunProof(k, q.rid, q.key.Public(), pake.Message())};
  Answer last = j.hub.Send(Via::kRelay, "POST", "/join/code", join::CodeRequestJSON(req));
  join::CodeReply reply = join::ParseCodeReply(last.body);
  // A run uses up a try even when the code is right: the count reaches 0 and the event about it is
  // raised, though the reply can still be finished below.
  EXPECT_EQ(reply.TriesLeft, 0);
  EXPECT_EQ(j.hub.Events("join_code_tries_used").size(), 1u);
  EXPECT_EQ(run(code, k).first.status, 404) << "a sixth run";
  auto result = pake.Finish(*join::DecodeKey(reply.Y, 32), *join::DecodeKey(reply.Confirm, 32),
                            *keys::DecodeBase64URL(reply.Box));
  ASSERT_OK(result);
  EXPECT_EQ(result->HubPK, j.hub.e2e().Identity.Public());

  Json claim = {{"code", result->PairCode},
                {"deviceId", "typed-dev"},
                {"publicKey", std::string(64, 'b')},
                {"joinBind", join::BindTag(std::string_view(result->BindKey), q.key.Public())}};
  ASSERT_EQ(j.hub.Send(Via::kSealed, "POST", "/pair/claim", claim.dump()).status, 200);
  EXPECT_EQ(ParseJSON(j.hub.Events("join_completed").at(0).Detail)->at("how"), "code");
  // Not released by an approved answer: the hub asks the relay, once.
  std::unique_lock lock(j.mu);
  // The release runs as a separate task and may come after the claim is answered, so it is waited
  // for, in contrast to the mails and answers.
  ASSERT_TRUE(j.cv.wait_for(lock, seconds(10), [&] { return !j.releases.empty(); }));
  EXPECT_EQ(j.releases, std::vector<std::string>{q.rid});
}

TEST(JoinHeldTest, HeldRequestsAreListedOnceNotLiveAndFreed) {
  JoinHub j;
  TestHub::Device owner = j.hub.NewDevice();
  j.accounts = {{owner.user, "ann@example.org"}};
  j.relay_error = Error::New("relay down");  // no approved answer reaches the relay
  JoinHub::Req q{Rid(9)};
  ASSERT_EQ(j.Forward(q, "ann@example.org"), 202);
  const std::string body = Json{{"requestId", q.rid}}.dump();
  // The held record exists from admission on, but a request that is still live is not listed as
  // held, and it cannot be freed either.
  EXPECT_EQ(j.hub.Send(Via::kSealed, "GET", "/join/held", "", owner.access).json()["held"], Json::array());
  EXPECT_EQ(j.hub.Send(Via::kSealed, "POST", "/join/free", body, owner.access).status, 404) << "still waiting";

  // Past the life of a live request, yet well inside the 24-hour hold.
  j.clock.Advance(minutes(11));
  Json held = j.hub.Send(Via::kSealed, "GET", "/join/held", "", owner.access).json()["held"];
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["requestId"], q.rid);
  // The hold is counted from the request itself, not from the moment it expired or was listed.
  EXPECT_EQ(held[0]["holdUntil"].get<int64_t>() - held[0]["createdAt"].get<int64_t>(), 24 * 3600 * 1000);
  Answer freed = j.hub.Send(Via::kSealed, "POST", "/join/free", body, owner.access);
  EXPECT_EQ(freed.status, 200);
  {
    std::lock_guard lock(j.mu);
    // Read without waiting, unlike in the code test: the hook must have run by the time the free
    // is answered.
    EXPECT_EQ(j.releases, std::vector<std::string>{q.rid});
  }
  EXPECT_EQ(j.hub.Events("join_freed").size(), 1u);
  EXPECT_EQ(j.hub.Send(Via::kSealed, "GET", "/join/held", "", owner.access).json()["held"], Json::array());
  EXPECT_EQ(j.hub.Send(Via::kSealed, "POST", "/join/free", body, owner.access).status, 404);
}

}  // namespace
}  // namespace kestiva::server::api
