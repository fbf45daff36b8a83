// The snapshot's capability words follow what this hub really answers:
// nothing before execution is on, a word only while every command behind
// it has a handler, the join cards only when the start-up serves them.
#include <gtest/gtest.h>

#include <string>

#include "server/internal/cloudsync/fixture_test.h"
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
    engine_->setLumbetStore(&lumbet_);
  }
  void TearDown() override { engine_->Shutdown(); }

  cloudsync::testing::MemoryLumbetStore lumbet_;
};

TEST_F(LumbetCapsTest, AWordIsListedOnlyWhileEveryCommandBehindItIsAnswered) {
  const char* const landed[] = {"open", "sendstate", "focusask", "edition", "daylabel",
                                "images", "trackers", "notes", "setaside", "dismissask"};
  for (const auto& w : LumbetHubCaps()) EXPECT_FALSE(engine_->lumbetCapWired(w)) << w << " before execution is on";

  engine_->EnableLumbetExecute([](const std::string&) {});
  for (const char* w : landed) EXPECT_TRUE(engine_->lumbetCapWired(w)) << w;
  EXPECT_FALSE(engine_->lumbetCapWired("unknown"));
  EXPECT_FALSE(engine_->lumbetCapWired("Open"));

  // One of a word's commands losing its handler takes the word away.
  engine_->lumbetReader()->route("note_set", nullptr);
  EXPECT_FALSE(engine_->lumbetCapWired("notes"));
  EXPECT_TRUE(engine_->lumbetCapWired("setaside"));
  engine_->lumbetReader()->route("task_add", nullptr);
  EXPECT_FALSE(engine_->lumbetCapWired("tasks"));
  EXPECT_FALSE(engine_->lumbetCapWired("emailtask"));

  // A stage's word follows its slot.
  auto stage = [](const LumbetCall&) -> std::optional<std::string> { return std::nullopt; };
  for (auto [word, slot] : {std::pair{"receipts", LumbetExec::Slot::kReceipts},
                            std::pair{"availability", LumbetExec::Slot::kAvailability},
                            std::pair{"agentactions", LumbetExec::Slot::kAgentAction}}) {
    engine_->lumbetExec()->setStage(slot, nullptr);
    EXPECT_FALSE(engine_->lumbetCapWired(word)) << word;
    engine_->lumbetExec()->setStage(slot, stage);
    EXPECT_TRUE(engine_->lumbetCapWired(word)) << word;
  }

  // The join cards are answered by the API's routes, not the engine.
  EXPECT_FALSE(engine_->lumbetCapWired("joinapprove"));
  engine_->LumbetOutsideCaps.insert("joinapprove");
  EXPECT_TRUE(engine_->lumbetCapWired("joinapprove"));
}

TEST_F(LumbetCapsTest, TheHubsOwnBuildsAskTheEngineWhichWordsAreWired) {
  engine_->EnableLumbetSnapshots([](const std::string&) {});
  LumbetSnapshots* snaps = engine_->lumbetSnapshots();
  ASSERT_NE(snaps, nullptr);
  ASSERT_TRUE(snaps->CapWired);
  EXPECT_FALSE(snaps->CapWired("open"));
  engine_->EnableLumbetExecute([](const std::string&) {});
  EXPECT_TRUE(snaps->CapWired("open"));
  EXPECT_TRUE(snaps->CapWired("notes"));
  EXPECT_FALSE(snaps->CapWired("joinapprove"));
}

}  // namespace
}  // namespace lumbet_caps_test
}  // namespace kestiva::server::cloudsync
