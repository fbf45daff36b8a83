// Two drainers on one database file: a start recovers only the claims of
// drainers that are gone, never a send another drainer's worker is handing
// to the mail server right now.
#include "core/services/operations/claims.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/text.h"
#include "core/db/open.h"
#include "core/db/operations/sends.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/fixture_test.h"
#include "testing/process.h"

namespace kestiva::services::operations {
namespace {

using testing::Latch;
using testing::QueueTest;

class ClaimsTest : public QueueTest {
 protected:
  void TearDown() override {
    if (second_) second_->Stop();
    if (second_db_) (void)second_db_->Close();
    QueueTest::TearDown();
  }
  // A second handle on the same database file, with a service and a
  // drainer of its own over the same provider: what a user's engine loaded
  // again beside its old one runs.
  void StartSecondDrainer() {
    db::OpenOptions oo;
    oo.clock = &clock_;
    auto opened = db::OpenMailDatabase(dir_.path(), oo);
    ASSERT_OK(opened);
    second_db_ = *opened;
    ServiceOptions o;
    o.DB = second_db_;
    o.Files = Outbox::InDir(data_);
    o.Providers = [s = script_](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      return std::unique_ptr<mailprovider::MailProvider>(new testing::ScriptedProvider(s));
    };
    second_svc_ = std::make_shared<OperationsService>(std::move(o));
    second_svc_->SetEvents(&events_);
    second_ = OperationDrainer::New(second_svc_);
    second_svc_->SetDrainer(second_);
    second_->Start(WithClock(Context(), clock_));
  }
  std::string QueueSend(const std::string& msgid) {
    EXPECT_OK(svc_->Files().saveOutboxRaw("ref-" + msgid, "Message-ID: <" + msgid + ">\r\n\r\nhi\r\n"));
    return Enqueue(msgid, db::kOpSend, db::SendPayloadJSON("ref-" + msgid, {"b@x"}, ""), a1_, msgid);
  }

  std::shared_ptr<db::Database> second_db_;
  std::shared_ptr<OperationsService> second_svc_;
  std::shared_ptr<OperationDrainer> second_;
};

// The user's report: the mail went, once, and the follow of its send then
// said it may not have. A second drainer starting while the first one's
// worker waits for the server's 250 leaves the row alone: it is neither
// marked interrupted nor looked for in Sent nor sent again, the 250 confirms
// it, and what the phone's follow reads is a send that went.
TEST_F(ClaimsTest, ASendInFlightIsLeftToItsWorkerWhenASecondDrainerStarts) {
  auto answer = std::make_shared<Latch>();
  script_->send = [answer](const Context&, auto&, auto&, auto&) -> Result<std::string> {
    answer->Wait();
    return std::string("250 2.0.0 Ok: queued");
  };
  script_->find = [](auto&, auto&) -> Result<std::optional<mailprovider::MessageLocation>> {
    return std::optional<mailprovider::MessageLocation>();
  };
  StartDrainer();
  const std::string msgid = "went-once@x";
  const std::string id = QueueSend(msgid);
  drainer_->Wake();
  ASSERT_TRUE(answer->WaitForWaiter());

  StartSecondDrainer();
  if (HasFatalFailure()) return;
  EXPECT_EQ(State(id), "inflight");
  EXPECT_FALSE(Op(id).Interrupted) << "marked as a send whose worker is gone";

  answer->Open();
  ASSERT_TRUE(WaitUntil([&] { return State(id) == "confirmed"; })) << State(id) << ": " << Field(id, "last_error");
  // Both drainers look at the queue again (a wake, a settled row) and
  // find nothing of it left to do.
  drainer_->Wake();
  second_->Wake();
  ASSERT_TRUE(WaitUntil([&] {
    return Count("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight')") == 0;
  }));
  EXPECT_EQ(script_->CountPrefix("send " + msgid), 1);
  EXPECT_EQ(script_->CountPrefix("find " + msgid), 0) << "looked for in Sent as a send that may have gone";
  auto rec = db::SendRecordFor(db(), a1_, msgid);
  ASSERT_OK(rec);
  EXPECT_EQ(rec->OpState, "confirmed");
  EXPECT_EQ(rec->LastError, "");
  for (const auto& e : events_.Named("operations:failed")) ADD_FAILURE() << "told failed: " << e.payload.dump();
}

// The tag this machine gives a running process, as a drainer in it writes.
std::string TagOfProcess(pid_t pid) {
  std::ifstream boot("/proc/sys/kernel/random/boot_id"), stat("/proc/" + std::to_string(pid) + "/stat");
  std::string boot_id, line;
  std::getline(boot, boot_id);
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string f;
  for (int i = 0; i < 20 && rest >> f; ++i) {
  }
  return std::string(TrimSpace(boot_id)) + "/" + std::to_string(pid) + "/" + f;
}

// A crash or a quit leaves rows in flight: the next start recovers every
// one whose claimant is gone (a send among them is marked interrupted and
// only looked for in Sent), and leaves the one a live process on this
// machine may still be running, until that process is gone.
TEST_F(ClaimsTest, AStartRecoversTheClaimsOfDrainersThatAreGone) {
  auto other = kestiva::testing::Process::Start({"/bin/sleep", "600"}, {});
  ASSERT_OK(other);
  const std::string other_tag = TagOfProcess((*other)->pid());
  ASSERT_TRUE(ClaimProcessAlive(other_tag)) << other_tag;

  // A drainer of this process that has stopped.
  StartDrainer();
  const std::string stopped_token = [&] {
    const std::string id = QueueSend("probe@x");
    script_->send = [](const Context&, auto&, auto&, auto&) -> Result<std::string> { return std::string("250"); };
    drainer_->Wake();
    EXPECT_TRUE(WaitUntil([&] { return State(id) == "confirmed"; }));
    return Field(id, "claimed_by");
  }();
  ASSERT_FALSE(stopped_token.empty());
  ASSERT_TRUE(drainer_->Stop());
  drainer_.reset();

  struct Case {
    const char* name;
    std::string claimant;
    bool recovered;
  };
  const std::string here = ProcessClaimTag();
  const std::string boot = here.substr(0, here.find('/'));
  const Case cases[] = {
      {"a row of an older build", "", true},
      {"a drainer of this process that stopped", stopped_token, true},
      {"a process killed before this one took its pid", boot + "/" + std::to_string(::getpid()) + "/1#3", true},
      {"a process of an earlier boot", "0b0e0000-0000-4000-8000-000000000000/1/1#1", true},
      {"a token that names no process", "not a token", true},
      {"a process that still runs", other_tag + "#1", false},
  };
  std::vector<std::pair<const Case*, std::string>> rows;
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = QueueSend("crash" + std::to_string(++n) + "@x");
    SetRow(id, "state = 'inflight', claims = 1, claimed_by = ?", {c.claimant});
    rows.emplace_back(&c, id);
  }
  script_->calls.clear();
  StartDrainer();
  for (const auto& [c, id] : rows) {
    SCOPED_TRACE(c->name);
    if (c->recovered) {
      // No copy in Sent: it fails as a send that may have gone, unsent.
      EXPECT_TRUE(WaitUntil([&, id = id] { return State(id) == "failed"; })) << State(id);
      EXPECT_EQ(Field(id, "last_error"), errSendOutcomeUnknown.Message());
      EXPECT_TRUE(Op(id).Interrupted);
    } else {
      EXPECT_EQ(State(id), "inflight");
      EXPECT_FALSE(Op(id).Interrupted);
    }
  }
  EXPECT_EQ(script_->CountPrefix("send "), 0) << "sent again without the user";

  // Once that process is gone, the next start recovers its row too.
  (*other)->Stop();
  ASSERT_TRUE(drainer_->Stop());
  StartDrainer();
  for (const auto& [c, id] : rows) {
    SCOPED_TRACE(c->name);
    EXPECT_TRUE(WaitUntil([&, id = id] { return State(id) == "failed"; })) << State(id);
  }
  EXPECT_EQ(script_->CountPrefix("send "), 0) << "sent again without the user";
}

}  // namespace
}  // namespace kestiva::services::operations
