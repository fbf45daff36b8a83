// The device's half of cloud triage against a scripted hub: which queued
// changes become which requests, how a batch answer settles each change,
// and the fall-back to single posts for a hub without the batch route.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "core/services/cloudpull/hub_harness_test.h"
#include "core/services/cloudroute/route.h"
#include "core/services/crossdevice/router.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/settle.h"
#include "core/wire/wire.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::services::cloudroute {
namespace {

using cloudpull::testhub::Desk;
using kestiva::testing::FakeHub;

// Runs HubRoute against a scripted FakeHub and compares what the hub received with how the errors
// would be settled by the queue. Op builds a queued change with fixed provider ID and source
// folder, so the cases differ in kind, payload, Message-ID and account. The first test needs no
// hub; the others share a fixture that starts one, opens a Desk on its address and counts
// self-triage notes. Tests script the routes before posting and clear the recorded requests where
// a fresh count matters.
db::Operation Op(const std::string& kind, const std::string& payload, const std::string& message_id,
                 int64_t account = 0) {
  db::Operation op;
  op.ID = "op-" + message_id;
  op.EmailID = "e-" + message_id;
  op.AccountID = account;
  op.Kind = kind;
  op.Payload = payload;
  op.RFCMessageID = message_id;
  op.ProviderMsgID = "1:7";
  op.SourceRemote = "INBOX";
  return op;
}

FakeHub::Response Answer(int status, std::string body) {
  FakeHub::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Compares the exact JSON text, so key order and left-out fields are part of what is checked, not
// just the values present.
TEST(CloudTriageFromOpTest, WhatEachQueuedChangeSends) {
  struct Case {
    const char* name;
    db::Operation op;
    const char* want;  // the request's JSON; "" when not routable
  };
  // In the named-folder case the payload sets mark_done, yet the expected request lacks markDone,
  // because the move_folder branch does not copy it. In the cleared-flag case a false value is
  // left out of the JSON altogether.
  const Case cases[] = {
      {"an archive with done", Op(db::kOpMove, db::MovePayloadJSON("archive", true), "<a@x>"),
       R"({"kind":"move","rfcMessageId":"<a@x>","providerMsgId":"1:7","sourceRemote":"INBOX","folderType":"archive","markDone":true})"},
      {"a named folder wins over the type", Op(db::kOpMove, R"({"target_folder_type":"archive","mark_done":true,"target_folder":"Projects","create_target":true})", "<b@x>"),
       R"({"kind":"move_folder","rfcMessageId":"<b@x>","providerMsgId":"1:7","sourceRemote":"INBOX","targetFolder":"Projects","createTarget":true})"},
      {"a cleared flag sends no value", Op(db::kOpSetFlag, db::SetFlagPayloadJSON("flagged", false), "<c@x>"),
       R"({"kind":"flag","rfcMessageId":"<c@x>","providerMsgId":"1:7","sourceRemote":"INBOX","flag":"flagged"})"},
      {"a delete", Op(db::kOpDelete, "{}", "<d@x>"),
       R"({"kind":"delete","rfcMessageId":"<d@x>","providerMsgId":"1:7","sourceRemote":"INBOX"})"},
      {"a change's clock goes with it", Op(db::kOpSetFlag, db::SetFlagPayloadJSON("seen", true, "17-2-dev-a"), "<c@x>"),
       R"({"kind":"flag","rfcMessageId":"<c@x>","providerMsgId":"1:7","sourceRemote":"INBOX","flag":"seen","value":true,"hlc":"17-2-dev-a"})"},
      {"a deletion's too", Op(db::kOpDelete, db::DeletePayloadJSON("18-0-dev-b"), "<d@x>"),
       R"({"kind":"delete","rfcMessageId":"<d@x>","providerMsgId":"1:7","sourceRemote":"INBOX","hlc":"18-0-dev-b"})"},
      {"a clock that is no text is none", Op(db::kOpMove, R"({"target_folder_type":"trash","hlc":17})", "<t@x>"),
       R"({"kind":"move","rfcMessageId":"<t@x>","providerMsgId":"1:7","sourceRemote":"INBOX","folderType":"trash"})"},
      {"white space around a Message-ID is kept", Op(db::kOpDelete, "{}", " <e@x> "),
       R"({"kind":"delete","rfcMessageId":" <e@x> ","providerMsgId":"1:7","sourceRemote":"INBOX"})"},
      {"a Message-ID of white space only", Op(db::kOpDelete, "{}", "  "), ""},
      {"an undecodable move", Op(db::kOpMove, "[1]", "<f@x>"), ""},
      {"an undecodable flag change", Op(db::kOpSetFlag, "nope", "<g@x>"), ""},
      {"a send is never triage", Op(db::kOpSend, "{}", "<h@x>"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = cloudTriageFromOp(c.op);
    // Here an empty expectation means cloudTriageFromOp must return nothing, and there is no JSON
    // to compare.
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(req.has_value());
      continue;
    }
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(wire::JSONText(*req), c.want);
  }
}

// The hub answers single posts with success by default, so a test scripts the batch route itself
// when it needs one.
class TriageClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hub = FakeHub::Start(cloudpull::testhub::kToken);
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    hub_->Handle("POST", "/mail/triage", [](const FakeHub::Request&) { return Answer(200, R"({"ok":true})"); });
    // The desk needs the hub's address and the route needs the desk's database and host, so this
    // order must hold.
    desk_.Open(hub_->BaseURL());
    route_ = std::make_unique<HubRoute>(desk_.db, desk_.host);
    // Counts the calls to noteSelf, which the tests read as echo windows.
    route_->NoteSelfTriage = [this] { ++echo_windows_; };
  }
  // The batch route answers these statuses, one result per entry.
  void AnswerBatch(std::vector<int> statuses) {
    // The statuses are captured by value because the handler runs after AnswerBatch has returned.
    hub_->Handle("POST", "/mail/triage/batch", [statuses](const FakeHub::Request&) {
      nlohmann::json results = nlohmann::json::array();
      for (int s : statuses) {
        // A refused entry carries an error text and an applied one has none. AnswerBatch({200,
        // 409}) gives two results, the second with "no".
        results.push_back(s == 200 ? nlohmann::json{{"status", s}} : nlohmann::json{{"status", s}, {"error", "no"}});
      }
      return Answer(200, nlohmann::json{{"results", results}}.dump());
    });
  }
  std::vector<wire::CloudTriageRequest> Requests(int n) {
    std::vector<wire::CloudTriageRequest> out;
    for (int i = 0; i < n; ++i) {
      // Dereferencing without a check is fine here, as a delete with a Message-ID that is not
      // blank always builds. The numbered IDs keep the requests distinct.
      out.push_back(*cloudTriageFromOp(Op(db::kOpDelete, "{}", "<m" + std::to_string(i) + "@x>")));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the route and the desk go before the hub they talk
  // to.
  std::unique_ptr<FakeHub> hub_;
  Desk desk_;
  std::unique_ptr<HubRoute> route_;
  int echo_windows_ = 0;
};

TEST_F(TriageClientTest, EachBatchResultSettlesItsOwnChange) {
  // One status for each way a result can settle: applied, not synced yet, and refused.
  AnswerBatch({200, 409, 422});
  auto errs = route_->postCloudTriageBatch(Context::Background(), cloudpull::testhub::kMe, Requests(3));
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_FALSE(errs[0]);
  EXPECT_TRUE(Is(errs[1], operations::errCloudTriageNotYet));
  EXPECT_FALSE(operations::terminalOpError(errs[1])) << "the hub has not synced it yet: retried";
  // The message names the status alone; the hub's own text, "no", is not in it.
  EXPECT_EQ(errs[2].Message(), "sync server returned 422");
  EXPECT_TRUE(operations::terminalOpError(errs[2])) << "a refusal is final";
  EXPECT_EQ(echo_windows_, 1) << "one echo window for the batch";

  ASSERT_EQ(hub_->Count("/mail/triage/batch"), 1u);
  // The batch was the last request sent, so back() is its body.
  auto body = nlohmann::json::parse(hub_->Requests().back().body);
  EXPECT_EQ(body["account"], cloudpull::testhub::kMe);
  ASSERT_EQ(body["items"].size(), 3u);
  EXPECT_FALSE(body["items"][0].contains("account")) << "the batch names the account once";
  EXPECT_EQ(hub_->Requests().back().account, "") << "no account header";

  // Two results for three requests cannot be matched up, so all three changes get the same error.
  // The count of echo windows stays at 1 although the hub reported two successes.
  AnswerBatch({200, 200});
  errs = route_->postCloudTriageBatch(Context::Background(), cloudpull::testhub::kMe, Requests(3));
  for (const auto& e : errs) EXPECT_EQ(e.Message(), "cloud triage batch: 2 results for 3 items");
  EXPECT_EQ(echo_windows_, 1);
}

TEST_F(TriageClientTest, AHubWithoutTheBatchRouteGetsSinglePostsFromThenOn) {
  FakeHub::RouteMode missing;
  // The batch route now answers as if it did not exist, which must send the same three changes
  // down the single route within this one call.
  missing.missing = true;
  hub_->SetMode("/mail/triage/batch", missing);
  auto errs = route_->postCloudTriageBatch(Context::Background(), cloudpull::testhub::kMe, Requests(3));
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Message();
  EXPECT_TRUE(route_->BatchUnsupported());
  EXPECT_EQ(hub_->Count("/mail/triage"), 3u);
  auto single = nlohmann::json::parse(hub_->Requests().back().body);
  EXPECT_EQ(single["account"], cloudpull::testhub::kMe) << "a single post names its account";

  // The route is back, but this process does not ask again.
  hub_->ClearModes();
  // Fifty results for fifty requests mean a batch would succeed if it were tried, so a zero count
  // below can come only from the remembered answer.
  AnswerBatch(std::vector<int>(50, 200));
  // Drops the earlier batch attempt and three single posts, so the counts below belong to the
  // second call.
  hub_->ClearRequests();
  errs = route_->postCloudTriageBatch(Context::Background(), cloudpull::testhub::kMe, Requests(50));
  EXPECT_EQ(hub_->Count("/mail/triage"), 50u);
  EXPECT_EQ(hub_->Count("/mail/triage/batch"), 0u);
}

TEST_F(TriageClientTest, WithoutAHubNothingIsSentAndEveryChangeWaits) {
  // An empty base URL stands for a device with no hub set up. The post must stop before any
  // network call.
  auto nowhere = std::make_shared<cloudpull::testhub::RecordingHost>(desk_.db, "");
  HubRoute route(desk_.db, nowhere);
  auto errs = route.postCloudTriageBatch(Context::Background(), cloudpull::testhub::kMe, Requests(4));
  for (const auto& e : errs) {
    // The away wrapper keeps the first error as its cause, so Is still finds it.
    EXPECT_TRUE(Is(e, hubclient::kErrHubUnreachable));
    EXPECT_FALSE(operations::terminalOpError(e));
  }
  // The fixture's hub is running all the while, so an empty list shows that nothing went out to
  // it.
  EXPECT_TRUE(hub_->Requests().empty());
}

// A change or a send the hub never heard of waits for it, however long it
// is away; one the hub answered with a refusal is final; one it answered
// that it is busy (saying when to come back, or at its rate limit) is tried
// again later, on the growing schedule. The queue tells them apart by the
// error the post gives it.
TEST_F(TriageClientTest, AnAbsentHubIsNoRefusal) {
  struct Case {
    const char* name;
    int status;  // the hub's answer; 0: nothing listens at its address
    const char* retry_after;
    bool away;
    operations::SettleCall call;  // the queue's decision at the sixth try
  };
  const Case cases[] = {
      {"nothing answers", 0, "", true, operations::SettleCall::kRetrySoft},
      {"the relay has no hub behind it", 502, "", true, operations::SettleCall::kRetrySoft},
      {"the hub is starting", 503, "", true, operations::SettleCall::kRetrySoft},
      {"a front timed out", 504, "", true, operations::SettleCall::kRetrySoft},
      {"the hub refused the change", 422, "", false, operations::SettleCall::kFail},
      {"the hub failed", 500, "", false, operations::SettleCall::kFail},
      {"the hub is busy and says when to come back", 503, "300", false, operations::SettleCall::kRetry},
      {"the hub is at its rate limit", 429, "", false, operations::SettleCall::kRetry},
  };
  // The account must be the desk's cloud-mode one, or routeCloudTriage would decline the change
  // and no error would come back to judge.
  const auto op = Op(db::kOpSetFlag, db::SetFlagPayloadJSON("flagged", true), "<away@x>", desk_.account);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<cloudpull::testhub::RecordingHost> closed;
    std::unique_ptr<HubRoute> route;
    if (c.status == 0) {
      // A port just given up: nothing listens there.
      auto spare = FakeHub::Start(cloudpull::testhub::kToken);
      ASSERT_OK(spare);
      // The address is copied out before reset() destroys the hub that holds it.
      const std::string url = (*spare)->BaseURL();
      spare->reset();
      closed = std::make_shared<cloudpull::testhub::RecordingHost>(desk_.db, url);
      route = std::make_unique<HubRoute>(desk_.db, closed);
    } else {
      FakeHub::Response answer = Answer(c.status, "{}");
      // Tests the first character, so an empty string sends no Retry-After header.
      if (*c.retry_after) answer.headers = {{"Retry-After", c.retry_after}};
      hub_->Handle("POST", "/mail/triage", [answer](const FakeHub::Request&) { return answer; });
      // The send route gives the same answer, so a change and a send can be held to the same
      // expectations below.
      hub_->Handle("POST", "/mail/send", [answer](const FakeHub::Request&) { return answer; });
    }
    // Uses the route to the closed port for status 0 and the fixture's route for the rest.
    HubRoute& via = route ? *route : *route_;
    auto [taken, err] = via.routeCloudTriage(op);
    ASSERT_TRUE(taken);
    ASSERT_TRUE(err);
    db::StructuredSend message;
    message.Kind = "new";
    message.AccountEmail = cloudpull::testhub::kMe;
    message.To = {"bob@example.org"};
    message.Subject = "Lunch";
    message.BodyPlain = "At noon.";
    Error sent = via.SendStructuredViaServer(Context::Background(), desk_.account, "<away-send@x>", message);
    ASSERT_TRUE(sent);
    // Both errors go through the same checks, because the queue must treat an absent hub alike for
    // triage and for sends.
    for (const auto& [kind, e] : {std::pair{op.Kind, err}, std::pair{std::string(db::kOpSend), sent}}) {
      SCOPED_TRACE(kind);
      EXPECT_EQ(operations::hubAway(e), c.away) << e.Message();
      EXPECT_EQ(operations::awayServer(e) == operations::AwayServer::kSyncServer, c.away) << e.Message();
      auto d = operations::DecideSettle(e, kind, operations::kQuickAttempts - 1, false, 30);
      EXPECT_EQ(d.call, c.call) << e.Message();
      if (c.away) {
        // An absent hub must not use up tries, or a long absence would end in a final failure.
        EXPECT_FALSE(d.attempt_spent);
        EXPECT_EQ(d.gate, operations::kHubAwayRetryMax) << "a bounded wait";
      }
      if (c.call == operations::SettleCall::kRetry) {
        EXPECT_EQ(d.row, 12) << e.Message();
        EXPECT_TRUE(d.attempt_spent);
        // The 503 case says 300 seconds, hence five minutes. The 429 case has no header and gets
        // the default first wait.
        EXPECT_EQ(d.gate, *c.retry_after ? std::chrono::minutes(5) : operations::kAskedLaterFirstWait)
            << "its time to come back, else the first wait";
      }
    }
  }
}

TEST_F(TriageClientTest, WhatTheQueueRoutesToTheHub) {
  const int64_t local = desk_.AddAccount("local@example.com");
  // Turns cloud mode off for the second account, so that cloudAccount says no and its delete is
  // left for this device to make.
  ASSERT_OK(desk_.db->Exec("UPDATE accounts SET cloud_mode = 0 WHERE id = ?", {local}));
  struct Case {
    const char* name;
    db::Operation op;
    bool handled;
    const char* err;  // "" none
    size_t posts;
  };
  // The blank Message-ID case is handled yet posts nothing: the change is taken and dropped with
  // the target-gone error.
  const Case cases[] = {
      {"an archive of a cloud account", Op(db::kOpMove, db::MovePayloadJSON("archive", true), "<a@x>", desk_.account),
       true, "", 1},
      {"a change without a Message-ID is dropped as moot", Op(db::kOpSetFlag, db::SetFlagPayloadJSON("seen", true), " ", desk_.account),
       true, "operation target no longer exists locally", 0},
      {"a send takes its own path", Op(db::kOpSend, "{}", "<s@x>", desk_.account), false, "", 0},
      {"an account synced here", Op(db::kOpDelete, "{}", "<l@x>", local), false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->ClearRequests();
    auto [handled, err] = route_->routeCloudTriage(c.op);
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(hub_->Count("/mail/triage"), c.posts);
    // Batching must agree with the single path: a change may join a batch only if routing it alone
    // would post it. The dropped one is handled but not batchable.
    EXPECT_EQ(route_->cloudTriageBatchable(c.op), c.handled && std::string(c.err).empty());
  }
}

// A sealed file can take longer to reach the hub than a POST's own 45 s;
// through the process's router, as the program wires it, an upload is
// bounded by its own two minutes instead.
TEST_F(TriageClientTest, AnUploadHasItsOwnLimitThroughTheRouter) {
  using namespace std::chrono_literals;
  // The times sit one second past each limit: 46 s is over the 45 s of a POST, and 121 s is over
  // the 120 s of an upload.
  struct Case {
    const char* name;
    Duration passes;
    bool answered;
  } cases[] = {
      {"longer than a POST may take", 46s, true},
      {"longer than an upload may take", 121s, false},
  };
  desk_.host->data_key = std::string(32, '\x5a');
  const std::string file = desk_.dir.path() + "/scan.pdf";
  std::ofstream(file) << "%PDF-1.4";
  // The shared pointer has no owner behind it, so dropping it never deletes the process-wide
  // router.
  HubRoute route(desk_.db, desk_.host,
                 std::shared_ptr<net::RoundTripper>(std::shared_ptr<void>(), &crossdevice::Router()));
  // The handler's state outlives the case: the hub's thread may still be
  // leaving the wait when the case ends, and a mutex or condition variable
  // destroyed under it hangs the hub's stop.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, released = false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gate for each case starts with both flags false; a reused one would let the second
    // upload through at once.
    auto gate = std::make_shared<Gate>();
    hub_->Handle("POST", "/lumbet/upload", [gate](const FakeHub::Request&) {
      // A copy on the handler's own stack keeps the gate alive until the handler returns, even if
      // the stored handler is replaced meanwhile.
      auto g = gate;
      std::unique_lock lk(g->mu);
      g->arrived = true;
      g->cv.notify_all();
      g->cv.wait(lk, [&] { return g->released; });
      return Answer(200, R"({"uploadId":"0123456789abcdef0123456789abcdef"})");
    });
    FakeClock clock;
    // The upload blocks until the gate opens, so it needs its own thread. The future is declared
    // after the clock, so on an early exit its destructor waits for the task before the clock
    // goes.
    auto pending = std::async(std::launch::async, [&] {
      return route.uploadAttachment(WithClock(Context(), clock), file, "scan.pdf");
    });
    {
      std::unique_lock lk(gate->mu);
      // The clock may move only once the request is in the hub's hands; moved earlier, the time
      // might pass before the call's limit had begun.
      gate->cv.wait(lk, [&] { return gate->arrived; });
    }
    clock.Advance(c.passes);
    // Past the limit the call must end on its own while the hub still holds
    // the answer back; releasing it at once would let a busy machine deliver
    // it before the cancellation is seen. The wait only bounds a hang.
    if (!c.answered) pending.wait_for(std::chrono::seconds(60));
    {
      std::lock_guard lk(gate->mu);
      gate->released = true;
    }
    gate->cv.notify_all();
    // Must follow the release, since in the answered case the upload cannot finish while the
    // handler waits.
    auto got = pending.get();
    if (c.answered) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, "0123456789abcdef0123456789abcdef");
    } else {
      ASSERT_FALSE(got);
      // The error must be the deadline itself, so an upload that failed for some other reason does
      // not pass the test.
      EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded)) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace kestiva::services::cloudroute
