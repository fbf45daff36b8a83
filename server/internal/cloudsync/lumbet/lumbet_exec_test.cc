// Phone commands answered on the hub: the queue's drain (its batch, the
// executor lease, commands queued before a restart), the sealed answers
// of bad commands, the direct call with its on-demand load, the "open"
// and "refresh" composites, and a stage that fails unexpectedly.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/keys/keys.h"
#include "server/internal/api/engine.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"

namespace kestiva::server::cloudsync {
namespace lumbet_exec_test {
namespace {

// The data key of u1 in these tests. SetUp stores it sealed as the user's key, and Seal and Open
// work with it unless told otherwise, so a command sealed with any other 32 bytes is one the hub
// cannot open.
const std::string kKey(32, 'k');

// Counts the drains, to see kicks collapse.
class CountingStore : public cloudsync::testing::MemoryLumbetStore {
 public:
  // Counts before it delegates, so a pass that finds the queue empty counts as well. The counter
  // is atomic because drains run on the engine's tasks while the test reads it.
  Result<std::vector<LumbetQueuedCommand>> DrainLumbetCommands(const std::string& user_id, int n) override {
    ++drains;
    return MemoryLumbetStore::DrainLumbetCommands(user_id, n);
  }
  std::atomic<int> drains{0};
};

class LumbetExecTest : public EngineTest {
 protected:
  // Leaves u1 with a stored key but not loaded, and execution off. Each test chooses the order of
  // Load, Enqueue and EnableExecute itself, since that order is often what it checks.
  void SetUp() override {
    MakeEngine(false);
    AttachPhone(*engine_, &lumbet_);
    auto sealed = sealer_.Seal(UserKeyPlace("u1"), kKey);
    ASSERT_OK(sealed);
    store_.SetUserKey("u1", *sealed);
  }
  // Must stop the engine's tasks here: lumbet_ belongs to this class and is destroyed before the
  // base's engine_, which still holds a pointer to it. One test has shut the engine down by then,
  // so a second Shutdown has to be harmless.
  void TearDown() override { engine_->Shutdown(); }

  static std::string Seal(const std::string& plain, const std::string& key = kKey) {
    auto s = keys::EncryptWithKey(key, plain);
    EXPECT_OK(s);
    return *s;
  }
  // Parses without exceptions. An answer that does not decrypt is recorded as a failure and comes
  // back as JSON null, and text that is not JSON comes back as a discarded value, so the caller's
  // comparison fails instead of the test throwing.
  static nlohmann::json Open(const std::string& sealed) {
    auto p = keys::DecryptWithKey(kKey, sealed);
    EXPECT_OK(p);
    return nlohmann::json::parse(p ? *p : "null", nullptr, false);
  }
  // Writes straight to the store, which does not kick the executor. Something else, such as
  // loading the user, switching execution on or KickLumbetExecute, has to start the pass that
  // picks the command up.
  int64_t Enqueue(const std::string& plain, const std::string& key = kKey) {
    auto id = lumbet_.EnqueueLumbetCommand("u1", Seal(plain, key));
    EXPECT_OK(id);
    return *id;
  }
  // Gives nullopt both for a store error and for an answer not stored yet, so it can be polled
  // with Eventually.
  std::optional<nlohmann::json> Result(int64_t id) {
    auto r = lumbet_.GetLumbetResult("u1", id);
    if (!r || !r->has_value()) return std::nullopt;
    return Open(**r);
  }
  // Makes the direct call with a command sealed under the right key and opens the answer. A call
  // that fails is recorded and gives JSON null, which matches none of the expected answers.
  nlohmann::json Call(const std::string& plain) {
    auto out = engine_->LumbetRPC(Context::Background(), "u1", Seal(plain));
    EXPECT_OK(out);
    return out ? Open(*out) : nlohmann::json();
  }
  void Load() { ASSERT_OK(engine_->getUserSync("u1")); }

  CountingStore lumbet_;
};

TEST_F(LumbetExecTest, CommandsQueuedBeforeTheUserLoadedAreAnsweredFiftyAtATime) {
  std::vector<int64_t> ids;
  // More than two batches of fifty, so that the queue lengths 120, 70 and 20 tell the passes
  // apart.
  for (int i = 0; i < 120; ++i) ids.push_back(Enqueue(R"({"type":"refresh"})"));
  // Nobody is loaded yet: switching on drains nothing and loses nothing.
  PhoneOf(*engine_)->EnableExecute([](const std::string&) {});
  EXPECT_EQ(lumbet_.QueueLength("u1"), 120u);

  // Loading the user is the kick: no new command needed.
  Load();
  // ids[49] is the fiftieth command, the last of the first batch: 120 - 50 leaves 70. One kick
  // drains one batch, so ids[50] stays unanswered until the next kick.
  ASSERT_TRUE(Eventually([&] { return Result(ids[49]).has_value(); }));
  EXPECT_EQ(lumbet_.QueueLength("u1"), 70u);
  EXPECT_EQ(*Result(ids[0]), nlohmann::json::parse(R"({"ok":true})"));
  EXPECT_FALSE(Result(ids[50]));
  // The hub holds the executor lease now: a desktop asking politely is
  // refused.
  auto lease = lumbet_.ClaimLumbetLease("u1", "desk", 60000, false);
  // A refused claim is still a successful call. The refusal is in Granted, and Owner names the
  // holder.
  ASSERT_OK(lease);
  EXPECT_FALSE(lease->Granted);
  EXPECT_EQ(lease->Owner, std::string(kLumbetHubOwner));

  engine_->KickLumbetExecute("u1");
  // The second batch takes 70 down to 20. The queue can shorten before the batch's commands have
  // run, so the answer to the hundredth one, ids[99], gets a wait of its own.
  ASSERT_TRUE(Eventually([&] { return lumbet_.QueueLength("u1") == 20u; }));
  ASSERT_TRUE(Eventually([&] { return Result(ids[99]).has_value(); }));
}

TEST_F(LumbetExecTest, EveryReadableCommandGetsASealedAnswerAndAnUnopenableOneNone) {
  Load();
  struct Case {
    std::string name, plain, key;
    std::optional<std::string> answer;  // nullopt: no result stored
  } cases[] = {
      {"not JSON", "snooze\n", kKey, R"({"ok":false,"error":"Kestiva could not read that request."})"},
      {"kinds match exactly", R"({"type":"Ask"})", kKey,
       R"({"ok":false,"error":"Kestiva does not support that from your phone yet."})"},
      {"no model for the group", R"({"type":"ask","groupId":1,"question":"why?"})", kKey,
       R"({"ok":false,"error":"AI is not set up for this mailbox."})"},
      {"a message the hub lacks", R"({"type":"read","emailId":"nope"})", kKey,
       R"({"ok":false,"error":"That message isn't on the sync server yet."})"},
      {"sealed with another key", R"({"type":"refresh"})", std::string(32, 'x'), std::nullopt},
  };
  std::vector<int64_t> ids;
  // Queued in the order of the table. The unopenable command must stay last, because its log line
  // is the sign that the batch has been worked through.
  for (const Case& c : cases) ids.push_back(Enqueue(c.plain, c.key));
  std::vector<std::string> lines;
  std::mutex mu;
  PhoneOf(*engine_)->EnableExecute([&](const std::string& line) {
    std::lock_guard lk(mu);
    lines.push_back(line);
  });
  // The last command's failure is logged once it was tried.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !lines.empty();
  }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].answer) {
      // This is no early look: the command's failure is already in the log, so a missing result
      // means that none was stored.
      EXPECT_FALSE(Result(ids[i]));
      continue;
    }
    std::optional<nlohmann::json> got;
    ASSERT_TRUE(Eventually([&] { return (got = Result(ids[i])).has_value(); }));
    EXPECT_EQ(*got, nlohmann::json::parse(*cases[i].answer));
  }
  std::lock_guard lk(mu);
  // The four readable commands log nothing, although each got an error answer. Only the command
  // that could not be opened leaves a line.
  ASSERT_EQ(lines.size(), 1u);
  // ids[4] is the last case, the one sealed with another key. rfind from position 0 is a prefix
  // test, so the wording after "decrypt: " is left open.
  EXPECT_EQ(lines[0].rfind("lumbet-exec: command " + std::to_string(ids[4]) + " for u1: decrypt: ", 0), 0u)
      << lines[0];
}

TEST_F(LumbetExecTest, KicksDuringADrainCollapseIntoOneMorePass) {
  Load();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // A stage that returns nullopt leaves the command to the rest of the executor, so the refresh
  // queued later gets its normal answer. The "hold" command parks its pass inside the stage until
  // the test sets release.
  PhoneOf(*engine_)->exec->setStage(LumbetExec::Slot::kReader, [&](const LumbetCall& call) -> std::optional<std::string> {
    if (call.plain.find("hold") == std::string_view::npos) return std::nullopt;
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return std::string(R"({"ok":true})");
  });
  const int64_t held = Enqueue(R"({"type":"hold"})");
  // The user is loaded and a command is waiting, so switching on starts the drain without a kick.
  PhoneOf(*engine_)->EnableExecute([](const std::string&) {});
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return entered; }));
  }
  // Read while the first pass is parked in the stage, so that pass is already counted. The three
  // kicks all fall into it and may add just one drain: if this reads 1, the final count must be 2.
  const int before = lumbet_.drains.load();
  for (int i = 0; i < 3; ++i) engine_->KickLumbetExecute("u1");
  // Queued after the parked pass took its batch, so only the follow-up pass can find and answer
  // it.
  const int64_t later = Enqueue(R"({"type":"refresh"})");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return Result(later).has_value(); }));
  EXPECT_TRUE(Result(held));
  // Every task ended: no stray pass can still come.
  engine_->Shutdown();
  EXPECT_EQ(lumbet_.drains.load(), before + 1);
}

TEST_F(LumbetExecTest, AStageThatFailsUnexpectedlyAnswersTheInternalErrorAndTheNextCommandRuns) {
  Load();
  PhoneOf(*engine_)->exec->setStage(LumbetExec::Slot::kReader, [](const LumbetCall& call) -> std::optional<std::string> {
    // Stands for any exception a stage lets out. The executor has to turn it into a stored answer
    // and go on with the same batch.
    if (call.plain.find("boom") != std::string_view::npos) throw std::runtime_error("boom");
    return std::nullopt;
  });
  const int64_t bad = Enqueue(R"({"type":"boom"})");
  const int64_t good = Enqueue(R"({"type":"refresh"})");
  PhoneOf(*engine_)->EnableExecute([](const std::string&) {});
  ASSERT_TRUE(Eventually([&] { return lumbet_.QueueLength("u1") == 0u; }));
  std::optional<std::string> raw;
  ASSERT_TRUE(Eventually([&] {
    auto r = lumbet_.GetLumbetResult("u1", bad);
    if (r && r->has_value()) raw = **r;
    return raw.has_value();
  }));
  // Decrypted by hand instead of through Result, because the exact bytes of the answer are
  // compared, not its parsed JSON.
  auto plain = keys::DecryptWithKey(kKey, *raw);
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, std::string(kLumbetInternalError));
  // The comparison above uses the constant itself and would follow any edit of it. The length
  // catches an edit that makes the text longer or shorter.
  EXPECT_EQ(plain->size(), 64u);
  ASSERT_TRUE(Eventually([&] { return Result(good).has_value(); }));
}

TEST_F(LumbetExecTest, TheDirectCallLoadsItsUserAndAnswersOnlyWhileExecutionIsOn) {
  auto off = engine_->LumbetRPC(Context::Background(), "u1", Seal(R"({"type":"refresh"})"));
  ASSERT_FALSE(off);
  EXPECT_TRUE(Is(off.error(), api::ErrLumbetHubExecutionOff));

  PhoneOf(*engine_)->EnableExecute([](const std::string&) {});
  // Neither the refused call nor switching on has loaded the user, so the load seen below is the
  // work of the direct call.
  EXPECT_EQ(engine_->loadedUser("u1"), nullptr);
  EXPECT_EQ(Call(R"({"type":"refresh"})"), nlohmann::json::parse(R"({"ok":true})"));
  EXPECT_NE(engine_->loadedUser("u1"), nullptr);
  // Nothing was queued or stored for it.
  EXPECT_EQ(lumbet_.QueueLength("u1"), 0u);

  // A queued command with a foreign key leaves only a log line, but the direct caller is there to
  // be told, so the failure comes back as the call's error.
  auto bad = engine_->LumbetRPC(Context::Background(), "u1", Seal(R"({"type":"refresh"})", std::string(32, 'x')));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("decrypt: ", 0), 0u);
}

TEST_F(LumbetExecTest, OpenAndRefreshWithTheSnapshotAnswerInOneCall) {
  PhoneOf(*engine_)->EnableExecute([](const std::string&) {});
  // "open" of a message the hub lacks: ok, with both halves' own answers.
  EXPECT_EQ(Call(R"({"type":"open","groupId":1,"emailId":"missing","timeZone":"Europe/Paris"})"),
            nlohmann::json::parse(R"({"ok":true,
              "thread":{"ok":false,"error":"That message isn't on the sync server yet."},
              "info":{"ok":false,"error":"Kestiva cannot find this message on your sync server."}})"));
  EXPECT_EQ(Call(R"({"type":"open","emailId":""})")["thread"],
            nlohmann::json::parse(R"({"ok":false,"error":"No message to open."})"));

  std::vector<std::string> built;
  // Replaces the build with one that stores a fixed snapshot at time 5000 and notes each run. The
  // lambda has to return void for ASSERT_OK to compile in it.
  PhoneOf(*engine_)->lumbet->setSnapshotBuild([&](const std::string& uid) {
    built.push_back(uid);
    ASSERT_OK(lumbet_.PutLumbetSnapshot(uid, Seal(R"({"v":1,"groups":[]})"), 5000));
  });
  struct Case {
    std::string name, command, answer;
  } cases[] = {
      {"the snapshot just built", R"({"type":"refresh","withSnapshot":true})",
       R"({"ok":true,"snapshot":{"v":1,"groups":[]},"updatedAt":5000})"},
      {"the phone holds it already", R"({"type":"refresh","withSnapshot":true,"since":5000})",
       R"({"ok":true,"unchanged":true,"updatedAt":5000})"},
      {"an older one held", R"({"type":"refresh","withSnapshot":true,"since":4999})",
       R"({"ok":true,"snapshot":{"v":1,"groups":[]},"updatedAt":5000})"},
      {"not asked for", R"({"type":"refresh"})", R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.command), nlohmann::json::parse(c.answer));
  }
  // Each refresh builds exactly once, also when the phone did not ask for the snapshot or already
  // holds it. The since value only shapes the answer: 5000 equals the stored time and gives
  // "unchanged", 4999 is older and gives the snapshot.
  EXPECT_EQ(built.size(), std::size(cases));

  // A stored snapshot that does not open with the current key: the plain
  // answer.
  PhoneOf(*engine_)->lumbet->setSnapshotBuild([&](const std::string& uid) {
    ASSERT_OK(lumbet_.PutLumbetSnapshot(uid, Seal("{}", std::string(32, 'x')), 6000));
  });
  EXPECT_EQ(Call(R"({"type":"refresh","withSnapshot":true})"), nlohmann::json::parse(R"({"ok":true})"));
}

}  // namespace
}  // namespace lumbet_exec_test
}  // namespace kestiva::server::cloudsync
