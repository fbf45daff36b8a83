// The snapshot's capability words follow what this hub really answers:
// nothing before execution is on, a word only while every command behind
// it has a handler, the join cards only when the start-up serves them.
#include <gtest/gtest.h>

#include <string>

#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"
#include "server/internal/cloudsync/lumbet/lumbet_schedule.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"

namespace kestiva::server::cloudsync {
namespace lumbet_caps_test {
namespace {

class LumbetCapsTest : public EngineTest {
 protected:
  void SetUp() override {
    MakeEngine(false);
    AttachPhone(*engine_, &lumbet_);
  }
  void TearDown() override { engine_->Shutdown(); }

  cloudsync::testing::MemoryLumbetStore lumbet_;
};

TEST_F(LumbetCapsTest, AWordIsListedOnlyWhileEveryCommandBehindItIsAnswered) {
  const char* const landed[] = {"open", "sendstate", "focusask", "edition", "daylabel",
                                "images", "trackers", "notes", "setaside", "dismissask"};
  for (const auto& w : LumbetHubCaps()) EXPECT_FALSE(PhoneOf(*engine_)->CapWired(w)) << w << " before execution is on";

  PhoneOf(*engine_)->EnableExecute([](const std::string&) {});
  for (const char* w : landed) EXPECT_TRUE(PhoneOf(*engine_)->CapWired(w)) << w;
  EXPECT_FALSE(PhoneOf(*engine_)->CapWired("unknown"));
  EXPECT_FALSE(PhoneOf(*engine_)->CapWired("Open"));

  // One of a word's commands losing its handler takes the word away.
  PhoneOf(*engine_)->reader->route("note_set", nullptr);
  EXPECT_FALSE(PhoneOf(*engine_)->CapWired("notes"));
  EXPECT_TRUE(PhoneOf(*engine_)->CapWired("setaside"));
  PhoneOf(*engine_)->reader->route("task_add", nullptr);
  EXPECT_FALSE(PhoneOf(*engine_)->CapWired("tasks"));
  EXPECT_FALSE(PhoneOf(*engine_)->CapWired("emailtask"));

  // A stage's word follows its slot.
  auto stage = [](const LumbetCall&) -> std::optional<std::string> { return std::nullopt; };
  for (auto [word, slot] : {std::pair{"receipts", LumbetExec::Slot::kReceipts},
                            std::pair{"availability", LumbetExec::Slot::kAvailability},
                            std::pair{"agentactions", LumbetExec::Slot::kAgentAction}}) {
    PhoneOf(*engine_)->exec->setStage(slot, nullptr);
    EXPECT_FALSE(PhoneOf(*engine_)->CapWired(word)) << word;
    PhoneOf(*engine_)->exec->setStage(slot, stage);
    EXPECT_TRUE(PhoneOf(*engine_)->CapWired(word)) << word;
  }

  // The join cards are answered by the API's routes, not the engine.
  EXPECT_FALSE(PhoneOf(*engine_)->CapWired("joinapprove"));
  PhoneOf(*engine_)->OutsideCaps.insert("joinapprove");
  EXPECT_TRUE(PhoneOf(*engine_)->CapWired("joinapprove"));
}

TEST_F(LumbetCapsTest, TheHubsOwnBuildsAskTheEngineWhichWordsAreWired) {
  PhoneOf(*engine_)->EnableSnapshots([](const std::string&) {});
  LumbetSnapshots* snaps = PhoneOf(*engine_)->snapshots.get();
  ASSERT_NE(snaps, nullptr);
  ASSERT_TRUE(snaps->CapWired);
  EXPECT_FALSE(snaps->CapWired("open"));
  PhoneOf(*engine_)->EnableExecute([](const std::string&) {});
  EXPECT_TRUE(snaps->CapWired("open"));
  EXPECT_TRUE(snaps->CapWired("notes"));
  EXPECT_FALSE(snaps->CapWired("joinapprove"));
}

}  // namespace
}  // namespace lumbet_caps_test
}  // namespace kestiva::server::cloudsync
