#include "core/services/watch/watch_service.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/agent/llm/llm.h"
#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/hubagent/hubagent.h"
#include "core/services/hubclient/session.h"
#include "core/services/outbox/record_outbox.h"
#include "testing/fake_hub/assistant/fake_hub_assistant.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::services::watch {
namespace {

// Answers in order (the last one keeps answering) and keeps every request.
class Scripted : public agent::llm::Completer {
 public:
  explicit Scripted(std::vector<Result<std::string>> replies) : replies_(replies.begin(), replies.end()) {}
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq& req) const override {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    Result<std::string> r = replies_.front();
    if (replies_.size() > 1) replies_.pop_front();
    if (!r) return Fail(r.error());
    return agent::llm::CompletionResp{*r, "m", "p", 0, 0};
  }
  std::vector<agent::llm::CompletionReq> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<Result<std::string>> replies_;
  mutable std::vector<agent::llm::CompletionReq> requests_;
};

class WatchServiceTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    svc_.DB = db_;
  }
  int64_t Add(const std::string& scope, const std::string& key, const std::string& prompt) {
    auto id = svc_.AddWatch(group_, scope, key, prompt);
    EXPECT_OK(id);
    return id ? *id : 0;
  }
  void Body(const std::string& id, const std::string& text) {
    ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES (?, ?)", {id, text}));
  }
  int64_t Count(const std::string& sql) {
    db::Row r = db().QueryRow(sql);
    return r.ok() ? r.Int64(0) : -1;
  }
  std::shared_ptr<Scripted> UseModel(std::vector<Result<std::string>> replies) {
    auto m = std::make_shared<Scripted>(std::move(replies));
    svc_.CompleterFor = [m](int64_t) -> CompleterPtr { return m; };
    return m;
  }
  WatchService svc_;
};

TEST(WatchTerms, SignificantWordsAndHowTheyMatch) {
  struct Case {
    const char* watch;
    std::vector<std::string> terms;
  };
  const Case kCases[] = {
      {"Tell me when the contract gets signed", {"contract", "signed"}},
      {"ann@corp.example sends v2.1 --draft_ ...", {"ann@corp.example", "sends", "v2.1", "draft"}},
      {"to be or not: it is", {}},
      {"Budget budget BUDGET", {"budget"}},
      // Letters outside ASCII separate fields.
      {"Prix du café-crème", {"prix", "caf"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(watchTerms(c.watch), c.terms) << c.watch;
}

TEST(WatchTerms, EveryTermMustOccurAndTheSaidTextNamesFour) {
  EXPECT_EQ(MatchWatch("contract signed", "The CONTRACTS were signed.").first, "mentions contract, signed");
  EXPECT_FALSE(MatchWatch("contract signed", "the contract is ready").second);
  EXPECT_FALSE(MatchWatch("the and is", "the and is").second);
  EXPECT_EQ(MatchWatch("alpha beta gamma delta epsilon zeta", "zeta epsilon delta gamma beta alpha").first,
            "mentions alpha, beta, gamma, delta");
}

TEST(WatchLenses, ClosestScopesFirstAndAtMostFive) {
  auto w = [](int64_t id, const char* scope, const char* key) {
    db::WatchPrompt p;
    p.ID = id;
    p.Scope = scope;
    p.ScopeKey = key;
    p.IsActive = true;
    return p;
  };
  std::vector<db::WatchPrompt> list = {w(1, "group", ""),        w(2, "tab", "feed"),   w(3, "group", ""),
                                       w(4, "sender", "ann@x"),  w(5, "thread", "T"),   w(6, "sender_note", "ann@x"),
                                       w(7, "group", ""),        w(8, "tab", "Feed"),   w(9, "thread", "U")};
  auto lenses = LensesFor(list, "T", "Ann@X", "feed");
  std::vector<int64_t> ids;
  for (const auto& l : lenses) ids.push_back(l.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 4, 6, 2, 1}));
}

TEST(WatchReplies, FindingsAreReadFromTheObject) {
  auto got = parseWatchFindings("Sure! {\"findings\":[{\"n\":1,\"said\":\"a\"},{\"n\":3,\"said\":\"x\"},"
                                "{\"n\":0,\"said\":\"y\"},{\"n\":2,\"said\":\" \"},{\"n\":1,\"said\":\"b\"}]} hope so",
                                2);
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::map<int, std::string>{{0, "b"}}));
  auto cut = parseWatchFindings("{\"findings\":[{\"n\":1,\"said\":\"" + std::string(200, 'x') + "\"}]}", 1);
  ASSERT_OK(cut);
  EXPECT_EQ((*cut)[0].size(), 160u);
  auto bad = parseWatchFindings("no findings here", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrUnusableReply));
}

TEST_F(WatchServiceTest, TheTermPathFindsOnceAndTestsEachMessageOnce) {
  int64_t w = Add("group", "", "contract signed");
  db::TestMsg m{.id = "m1", .thread_id = "T1", .subject = "Update"};
  m.timestamp = "2024-01-02T00:00:00Z";
  Insert(m);
  Body("m1", "The contract was signed this morning.\n\nOn Monday Ann wrote:\n> old");
  Insert({.id = "m2", .thread_id = "T2", .subject = "Lunch?"});
  auto found = svc_.SweepWatches(Context::Background(), group_, 0, 40);
  ASSERT_OK(found);
  EXPECT_EQ(*found, 1);
  auto findings = svc_.Findings(group_, 20);
  ASSERT_OK(findings);
  ASSERT_EQ(findings->size(), 1u);
  EXPECT_EQ((*findings)[0].Said, "mentions contract, signed");
  EXPECT_EQ((*findings)[0].ThreadKey, "T1");
  EXPECT_EQ((*findings)[0].Prompt, "contract signed");

  // The finding goes without a dismissal; a second sweep that tested the
  // message again would find it again. The scan marks say it was tested.
  ASSERT_OK(db::DeleteWatchHit(db(), w, "T1"));
  auto again = svc_.SweepWatches(Context::Background(), group_, 0, 40);
  ASSERT_OK(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_hits"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_scans"), 2);
}

TEST_F(WatchServiceTest, AccountZeroReadsOnlyTheGroupsAccounts) {
  db::NewAccountGroup ng;
  ng.Name = "Other";
  auto other = db::CreateAccountGroup(db(), ng);
  ASSERT_OK(other);
  int64_t stranger = AddAccount("me@other.example", other->ID);
  int64_t folder = AddFolder(stranger, "INBOX", "inbox");
  Add("group", "", "invoice overdue");
  Insert({.id = "theirs", .account = stranger, .folder = folder, .subject = "Invoice overdue"});
  Insert({.id = "ours", .subject = "Invoice overdue", .timestamp = "2023-01-01T00:00:00Z"});
  ASSERT_OK(svc_.SweepWatches(Context::Background(), group_, 0, 40));
  auto findings = svc_.Findings(group_, 20);
  ASSERT_OK(findings);
  ASSERT_EQ(findings->size(), 1u);
  EXPECT_EQ((*findings)[0].EmailID, "ours");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_scans WHERE email_id = 'theirs'"), 0);
  // Naming the other group's account reads nothing either.
  auto named = svc_.EvaluateWatches(group_, stranger, 40);
  ASSERT_OK(named);
  EXPECT_EQ(*named, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_scans WHERE email_id = 'theirs'"), 0);
}

TEST_F(WatchServiceTest, TheModelPathCautionsNoisyWatchesAndRetriesUnreadableAnswers) {
  int64_t noisy = Add("group", "", "board decisions");
  int64_t plain = Add("sender", "ann@example.com", "pricing");
  for (bool helpful : {false, false, true}) ASSERT_OK(db::RecordWatchFeedback(db(), noisy, helpful));
  Insert({.id = "m1", .thread_id = "T1", .subject = "Q3 numbers"});
  auto model = UseModel({std::string("I am not sure."), std::string("{\"findings\":[{\"n\":1,\"said\":\"Price set at 40 EUR\"}]}")});

  auto first = svc_.SweepWatches(Context::Background(), group_, 0, 40);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_scans"), 0) << "an unreadable answer leaves the message unscanned";
  ASSERT_EQ(model->requests().size(), 1u);
  std::string prompt = model->requests()[0].Messages[0].Content;
  EXPECT_NE(prompt.find("1. pricing\n2. board decisions (the user has often found"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("From: ann@example.com\nQ3 numbers\n\n"), std::string::npos) << prompt;

  auto second = svc_.SweepWatches(Context::Background(), group_, 0, 40);
  ASSERT_OK(second);
  EXPECT_EQ(*second, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_scans"), 2);
  EXPECT_TRUE(*db::HasWatchHit(db(), plain, "T1"));
  // Both watches are marked, and the one with a finding is not asked about
  // for a newer message of the thread.
  Insert({.id = "m2", .thread_id = "T1", .subject = "Re: Q3 numbers", .timestamp = "2024-02-01T00:00:00Z"});
  ASSERT_OK(svc_.SweepWatches(Context::Background(), group_, 0, 40));
  ASSERT_EQ(model->requests().size(), 3u);
  std::string third = model->requests()[2].Messages[0].Content;
  EXPECT_EQ(third.find("pricing"), std::string::npos) << third;
}

TEST_F(WatchServiceTest, AFailedModelCallEndsTheSweepWithoutMarking) {
  Add("group", "", "board decisions");
  Insert({.id = "m1", .subject = "a", .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "m2", .subject = "b", .timestamp = "2024-01-01T00:00:00Z"});
  auto model = UseModel({Result<std::string>(Fail(Error::New("llm: provider returned 503")))});
  auto got = svc_.SweepWatches(Context::Background(), group_, 0, 40);
  ASSERT_FALSE(got);
  EXPECT_EQ(model->requests().size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_scans"), 0);
}

TEST_F(WatchServiceTest, VerdictsBecomeSignalsAndTheFindingGoes) {
  int64_t w = Add("group", "", "contract signed");
  Insert({.id = "m1", .thread_id = "T1", .subject = "  Signed contract  ", .sender = "ann@example.com"});
  ASSERT_OK(db::RecordWatchHit(db(), w, "T1", "m1", "mentions contract", ""));
  int nudged = 0;
  svc_.NudgeDistiller = [&](int64_t) { ++nudged; };
  ASSERT_OK(svc_.RecordFindingFeedback(w, "T1", true));
  ASSERT_OK(svc_.RecordFindingFeedback(w, "T1", false));
  EXPECT_EQ(nudged, 2);
  EXPECT_FALSE(*db::HasWatchHit(db(), w, "T1"));
  db::Row sig = db().QueryRow(
      "SELECT sender, email_id, action, detail FROM agent_signals WHERE action = 'watch_useful'");
  ASSERT_OK(sig.Err());
  EXPECT_EQ(sig.Text(0), "ann@example.com");
  EXPECT_EQ(sig.Text(1), "m1");
  EXPECT_EQ(sig.Text(3), R"({"watch":")" + std::to_string(w) + R"(","title":"contract signed","subject":"Signed contract"})");
  db::Row miss = db().QueryRow("SELECT email_id FROM agent_signals WHERE action = 'watch_miss'");
  ASSERT_OK(miss.Err());
  EXPECT_EQ(miss.Text(0), "") << "the finding was already gone";
  auto counts = db::WatchFeedbackCounts(db(), group_);
  EXPECT_EQ((*counts)[w], (std::pair<int, int>{1, 1}));
}

TEST_F(WatchServiceTest, ChangesTravelExceptNoteWatches) {
  auto out = std::make_shared<outbox::RecordingOutbox>();
  svc_.Metasync = out;
  int64_t w = Add("group", "x", "Contract signed");
  ASSERT_OK(svc_.SetWatchActive(w, false));
  ASSERT_OK(svc_.SetWatchActive(w, true));
  ASSERT_OK(svc_.DeleteWatch(w));
  int64_t note = Add("sender_note", "ann@example.com", "board");
  ASSERT_OK(svc_.SetWatchActive(note, false));
  ASSERT_OK(svc_.DeleteWatch(note));
  auto records = out->Records();
  ASSERT_EQ(records.size(), 4u);
  std::string key = "group-" + std::to_string(group_) + "|group||" + db::WatchPromptContentHash("contract signed");
  for (const auto& r : records) {
    EXPECT_EQ(r.ns, "watch_prompt");
    EXPECT_EQ(r.key, key);
  }
  EXPECT_TRUE(records[3].deleted);
  EXPECT_NE(records[1].payload.find("\"is_active\":false"), std::string::npos) << records[1].payload;
  out->SetGroupLocal(group_, true);
  Add("group", "", "budget");
  EXPECT_EQ(out->Records().size(), 4u);

  // Such a record from another device lands on the same watch by content.
  ASSERT_OK(ApplySyncedWatchPrompt(db_.get(), group_, records[0].payload, false));
  ASSERT_OK(ApplySyncedWatchPrompt(db_.get(), group_, R"({"scope":"group","scope_key":"","prompt":" CONTRACT signed","is_active":false})", false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_prompts WHERE prompt = 'Contract signed' AND is_active = 0"), 1);
  EXPECT_EQ(ApplySyncedWatchPrompt(db_.get(), group_, R"({"scope":"sender_note","prompt":"x"})", false).Message(),
            "watch_prompt: sender-note watches do not travel");
  ASSERT_OK(ApplySyncedWatchPrompt(db_.get(), group_, records[0].payload, true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_prompts WHERE prompt = 'Contract signed'"), 0);
}

TEST_F(WatchServiceTest, DisplayLeavesOutNoteAndRetiredWatches) {
  Insert({.id = "m1", .thread_id = "T1", .subject = "Offer", .sender = "bob@example.com"});
  Add("thread", "T1", "offer accepted");
  Add("thread", "gone", "x");
  Add("sender_note", "ann@example.com", "note");
  int64_t paused = Add("group", "", "paused");
  ASSERT_OK(svc_.SetWatchActive(paused, false));
  auto list = svc_.ListWatchesForDisplay(group_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  for (const auto& d : *list) {
    if (d.ScopeKey == "T1") {
      EXPECT_EQ(d.Sender, "bob@example.com");
      EXPECT_EQ(d.Subject, "Offer");
    } else {
      EXPECT_EQ(d.Sender, "");
    }
  }
}

TEST_F(WatchServiceTest, NoteRefreshKeepsFourAndAnEmptyNoteAsksNobody) {
  auto model = UseModel({std::string("Here: ```json\n{\"watches\":[\"a\",\" \",\"b\",\"c\",\"d\",\"e\",\"f\"]}\n```")});
  svc_.Persona = [](int64_t) -> Result<std::string> { return std::string("  "); };
  auto got = svc_.RefreshSenderWatchesFromNote(Context::Background(), group_, " Ann@Example.com", "Board member");
  ASSERT_OK(got);
  std::vector<std::string> texts;
  for (const auto& w : *got) texts.push_back(w.Prompt);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ((*got)[0].ScopeKey, "ann@example.com");
  ASSERT_EQ(model->requests().size(), 1u);
  EXPECT_EQ(model->requests()[0].Messages[0].Content,
            "MY ROLE:\n(not given)\n\nMY NOTE ABOUT  Ann@Example.com:\nBoard member");
  auto cleared = svc_.RefreshSenderWatchesFromNote(Context::Background(), group_, "ann@example.com", "  ");
  ASSERT_OK(cleared);
  EXPECT_TRUE(cleared->empty());
  EXPECT_EQ(model->requests().size(), 1u);
  ASSERT_OK(db::ReplaceSenderNoteWatches(db(), group_, "ann@example.com", {"kept"}));
  UseModel({std::string("nothing to see")});
  auto broken = svc_.RefreshSenderWatchesFromNote(Context::Background(), group_, "ann@example.com", "x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "watch: could not read the derived watches");
  EXPECT_EQ(db::ListSenderNoteWatches(db(), group_, "ann@example.com")->size(), 1u);
}

// The hub sweeps a cloud-mode group; its findings land under the local
// thread, matched to the local watch by the text's hash, and one the user
// dismissed here stays away while the hub keeps listing it.
class WatchHubTest : public WatchServiceTest {
 protected:
  void SetUp() override {
    WatchServiceTest::SetUp();
    auto hub = testing::FakeHub::Start();
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    routes_ = testing::FakeHubAssistant::Attach(*hub_);
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", hub_->BaseURL(), false));
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", hub_->token(), true));
    ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
    ASSERT_OK(db().Exec("UPDATE account_groups SET group_uuid = 'g-cloud' WHERE id = ?", {group_}));
    ASSERT_OK(db().Exec(
        "INSERT INTO user_settings (scope, key, value, updated_at) VALUES ('cloud_group', 'g-cloud', '1', 0)"));
    svc_.Cross = std::make_shared<hubagent::HubAgent>(
        std::make_shared<hubclient::HubRequester>(std::make_shared<hubclient::SettingsHubSession>(db_, nullptr)));
  }
  void Answer(const std::string& prompt, const std::string& message_id, const std::string& thread) {
    hubagent::ServerWatchFinding f{"group", "", prompt, message_id, thread, "The supplier signed"};
    routes_->Reset();
    routes_->Push("/agent/watch-sweep", {200, DumpJSON(hubagent::ToJSON(std::vector<hubagent::ServerWatchFinding>{f}))});
  }
  std::unique_ptr<testing::FakeHub> hub_;
  std::shared_ptr<testing::FakeHubAssistant> routes_;
};

TEST_F(WatchHubTest, HubFindingsLandOnTheLocalThreadAndDismissalsHold) {
  int64_t w = Add("group", "", "Contract signed");
  Insert({.id = "local-1", .message_id = "<c2@example.com>", .thread_id = "LT", .timestamp = "2024-01-01T00:00:00Z"});
  Answer("  contract SIGNED ", "<c2@example.com>", "hub-thread-7");
  auto got = svc_.SweepWatches(Context::Background(), group_, 0, 40);
  ASSERT_OK(got);
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(hub_->Requests().back().path, "/agent/watch-sweep");
  auto findings = svc_.Findings(group_, 20);
  ASSERT_EQ(findings->size(), 1u);
  EXPECT_EQ((*findings)[0].ThreadKey, "LT");
  EXPECT_EQ((*findings)[0].EmailID, "local-1");

  ASSERT_OK(svc_.DismissFinding(w, "LT"));
  ASSERT_OK(svc_.SweepWatches(Context::Background(), group_, 0, 40));
  EXPECT_TRUE(svc_.Findings(group_, 20)->empty()) << "the hub's copy of a dismissed finding stays away";

  // A newer message of the thread brings it back.
  Insert({.id = "local-2", .message_id = "<c3@example.com>", .thread_id = "LT", .timestamp = "2099-01-01T00:00:00Z"});
  Answer("Contract signed", "<c3@example.com>", "hub-thread-7");
  ASSERT_OK(svc_.SweepWatches(Context::Background(), group_, 0, 40));
  EXPECT_EQ(svc_.Findings(group_, 20)->size(), 1u);

  // A finding of a watch with no local copy is skipped; one whose message
  // is not here is kept under the hub's thread key.
  Answer("Something else", "<c2@example.com>", "hub-thread-7");
  EXPECT_EQ(*svc_.SweepWatches(Context::Background(), group_, 0, 40), 0);
  Answer("Contract signed", "<missing@example.com>", "hub-thread-9");
  EXPECT_EQ(*svc_.SweepWatches(Context::Background(), group_, 0, 40), 1);
  EXPECT_TRUE(*db::HasWatchHit(db(), w, "hub-thread-9"));
}

TEST_F(WatchHubTest, AFailedHubFallsBackToTheLocalModelOnly) {
  Add("group", "", "contract signed");
  Insert({.id = "m1", .subject = "contract signed"});
  routes_->Push("/agent/watch-sweep", {500, "boom"});
  // No local model: the sweep records nothing, not even on the term path.
  auto got = svc_.SweepWatches(Context::Background(), group_, 0, 40);
  ASSERT_OK(got);
  EXPECT_EQ(*got, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_scans"), 0);
}

}  // namespace
}  // namespace kestiva::services::watch
