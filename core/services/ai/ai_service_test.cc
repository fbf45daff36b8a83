// The AI settings over a real mail database and the model fake: from a
// saved endpoint to a connected test, where the key may and may not go,
// assignments and the persona completer, personas and derived directives,
// model lists, the sync server's secret store and the records for other
// devices.
#include "core/services/ai/ai_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/base/log.h"
#include "core/base/log_capture.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/assistant/assistant.h"
#include "core/db/assistant/directives.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/ai/persona.h"
#include "core/services/ai/synced.h"
#include "testing/fake_model/fake_model.h"

namespace kestiva::services::ai {
namespace {

using testing::FakeModelServer;

// In-memory double for the sync server's secret store. It keeps uploaded values by name and logs
// the names fetched and deleted, so a test can tell a key read from the database from one asked
// for again. Each method takes the lock, but tests read the fields directly; that holds because
// the fixture finishes uploads and deletions before the service call returns.
class FakeHub final : public HubSecrets {
 public:
  // The name is logged before the lookup, so a miss counts as a fetch too. An unknown name is a
  // success holding an empty optional, not an error.
  Result<std::optional<std::string>> Fetch(const std::string& name) override {
    std::lock_guard lk(mu);
    fetched.push_back(name);
    auto it = secrets.find(name);
    return it == secrets.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  Error Upload(const std::string& name, const std::string& value) override {
    std::lock_guard lk(mu);
    secrets[name] = value;
    return {};
  }
  // Logs the name even when nothing is stored under it.
  void DeleteBestEffort(const std::string& name) override {
    std::lock_guard lk(mu);
    secrets.erase(name);
    deleted.push_back(name);
  }
  std::mutex mu;
  std::map<std::string, std::string> secrets;
  std::vector<std::string> fetched, deleted;
};


// Gives each test a service wired to the base fixture's database, a fake model server and an
// outbox that records instead of sending.
class AIServiceTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because db_, handed to the service below, belongs to it.
    MailStoreTest::SetUp();
    auto f = FakeModelServer::Start();
    // A failed assertion leaves SetUp here, so the dereference below needs a server that started.
    ASSERT_OK(f);
    fake_ = std::move(*f);
    outbox_ = std::make_shared<outbox::RecordingOutbox>();
    // Hub, Asks and Override stay null: no key leaves the device and the rank status finds no
    // asks. A test that needs the secret store sets Hub itself.
    ai_.DB = db_;
    ai_.Metasync = outbox_;
    // Runs background work inline, so a key upload or deletion is finished when the service call
    // returns and tests can check it without waiting.
    ai_.Background = [](std::function<void()> fn) { fn(); };
  }
  // Saves the standard configuration against the fake server and returns its id. A blank id
  // creates a new configuration, a known one edits it. A failure is recorded but does not stop the
  // test; the caller then goes on with "".
  std::string Save(const std::string& key = "", const std::string& id = "") {
    auto got = ai_.SaveAIConfig(id, "Local", "ollama", fake_->BaseURL(), "llama3", key);
    EXPECT_OK(got);
    return got ? *got : "";
  }
  // Picks the records of one kind in the order the outbox holds them. They are copies, so they
  // outlive a later Clear().
  std::vector<outbox::OutboxRecord> Records(const std::string& kind) {
    std::vector<outbox::OutboxRecord> out;
    for (auto& r : outbox_->Records()) {
      if (r.ns == kind) out.push_back(r);
    }
    return out;
  }
  // Every byte the database keeps on disk.
  std::string FileBytes() {
    // The write-ahead log is read as well, since SQLite may keep recent commits there and not yet
    // in the main file. A missing file adds nothing, and each file gets its own stream, so a
    // failed read does not spoil the next one.
    std::string all;
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(dir_.path() + "/kestiva.db" + suffix, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  // Members are destroyed in reverse order: the service goes first, then the outbox and the server
  // it was pointed at.
  std::unique_ptr<FakeModelServer> fake_;
  std::shared_ptr<outbox::RecordingOutbox> outbox_;
  AIService ai_;
};

// Follows one key both ways: it has to reach the provider's Authorization header, and it must not
// appear in the log or in the database files.
TEST_F(AIServiceTest, SavedEndpointTestsConnectedAndTheKeyStaysSealed) {
  const std::string key = "sk-very-secret-4242";
  // Capturing starts before the save, so lines logged while the key is stored are searched as
  // well.
  LogCapture log;
  fake_->SetDefault({.content = "ready", .model = "fake-served"});
  const std::string id = Save(key);
  // Saving without an id generates one of 16 characters.
  ASSERT_EQ(id.size(), 16u);
  ASSERT_OK(ai_.AssignGroup(group_, id));
  // The page sends the form's fields; the key field is blank once saved.
  auto result = ai_.TestAIConfig(id, fake_->BaseURL(), "llama3", "");
  ASSERT_OK(result);
  EXPECT_TRUE(result->OK);
  EXPECT_EQ(result->Message, "Connected.");
  EXPECT_EQ(result->Model, "fake-served");

  auto calls = fake_->Completions();
  ASSERT_EQ(calls.size(), 1u);
  // The test call passed a blank key, so this value can only have come from the stored one.
  EXPECT_EQ(calls[0].Header("Authorization"), "Bearer " + key);
  nlohmann::json body = nlohmann::json::parse(calls[0].body);
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["max_tokens"], 16);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["messages"].size(), 1u) << "no system prompt in a test";

  // Finding this line shows that the capture works; without it, the key's absence in the next
  // check would prove nothing.
  EXPECT_NE(log.Text().find("ai: test base=" + fake_->BaseURL() + " model=llama3 hasKey=true"), std::string::npos)
      << log.Text();
  EXPECT_EQ(log.Text().find(key), std::string::npos);
  // Closing first lets SQLite finish its writes, so the files read below are in their final state.
  // The model name is stored unsealed and serves as the counter-check that real content was
  // searched.
  ASSERT_OK(db_->Close());
  EXPECT_EQ(FileBytes().find(key), std::string::npos);
  EXPECT_NE(FileBytes().find("llama3"), std::string::npos) << "the file was read";
}

// The refusal needs a key, plain http and a public address together; the cases change one of these
// at a time.
TEST_F(AIServiceTest, AKeyIsNeverSentInTheClearToAPublicAddress) {
  // A literal address, so no name lookup is involved.
  const std::string pub = "http://93.184.216.34:9/v1";
  auto saved = ai_.SaveAIConfig("", "Remote", "openai", pub, "gpt", "sk-1");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Message().find("use https"), std::string::npos);
  // Without a key, or over https, the same save is accepted.
  ASSERT_OK(ai_.SaveAIConfig("", "Remote", "openai", pub, "gpt", ""));
  ASSERT_OK(ai_.SaveAIConfig("", "Remote", "openai", "https://93.184.216.34/v1", "gpt", "sk-1"));
  // A stored key counts too: moving a keyed endpoint to public http is refused.
  const std::string id = Save("sk-2");
  auto moved = ai_.SaveAIConfig(id, "Local", "ollama", pub, "llama3", "");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().Message().find("use https"), std::string::npos);

  // TestAIConfig reports the refusal inside its result, so the call succeeds while OK is false.
  // With no id given, the typed key is the one that counts.
  auto tested = ai_.TestAIConfig("", pub, "gpt", "sk-3");
  ASSERT_OK(tested);
  EXPECT_FALSE(tested->OK);
  EXPECT_NE(tested->Message.find("use https"), std::string::npos) << tested->Message;
  // rfind with position 0 can match only at the very start, so this checks that the internal
  // prefix was removed, not that the text is absent elsewhere.
  EXPECT_EQ(tested->Message.rfind("llm: ", 0), std::string::npos);
}

TEST_F(AIServiceTest, SavingEditsInPlaceAndKeepsTheStoredKey) {
  // The provider is a single space: blank after trimming counts as missing.
  EXPECT_EQ(ai_.SaveAIConfig("", "n", " ", fake_->BaseURL(), "m", "").error().Message(),
            "a provider, an endpoint and a model are all required");
  const std::string a = Save("sk-a");
  // An id that no configuration has yet is kept as given, not replaced by a generated one, and the
  // entry goes to the end of the list.
  ASSERT_OK(ai_.SaveAIConfig("fixed-id", "", "lmstudio", fake_->BaseURL(), "qwen", ""));
  // Edited after the second entry was added, so staying at index 0 shows an update in place and
  // not a removal followed by an append.
  ASSERT_OK(ai_.SaveAIConfig(a, "Renamed", "ollama", fake_->BaseURL() + "/", "llama3.1", ""));
  auto list = ai_.ListAIConfigs();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Config.ID, a) << "kept its place";
  EXPECT_EQ((*list)[0].Config.Name, "Renamed");
  EXPECT_EQ((*list)[0].Config.Model, "llama3.1");
  EXPECT_TRUE((*list)[0].HasKey) << "a blank key keeps the stored one";
  // Null means that no models were ever listed for this configuration, which differs from an empty
  // list.
  EXPECT_FALSE((*list)[0].Models);
  EXPECT_EQ((*list)[1].Config.ID, "fixed-id");
  EXPECT_EQ((*list)[1].Config.Name, "lmstudio") << "a blank name takes the provider";
  EXPECT_FALSE((*list)[1].HasKey);
  // The stored list never holds a key.
  EXPECT_EQ(db::GetAppSetting(*db_, "ai.configs")->value.find("sk-a"), std::string::npos);
  EXPECT_TRUE(db::GetAppSetting(*db_, "ai.cfgkey." + a)->sealed);
}

// Walks through the states in which a group has no client: never assigned, assigned to an id that
// no configuration has, and assigned to one that was deleted.
TEST_F(AIServiceTest, AssignmentsDecideWhichGroupsHaveAModel) {
  const std::string id = Save("sk");
  EXPECT_EQ(ai_.Completer(group_), nullptr) << "one configuration is not an assignment";
  EXPECT_EQ(ai_.AssignGroup(group_, "nope").Message(), "no such provider configuration");
  EXPECT_EQ(ai_.AssignGroup(0, id).Message(), "ai: no group");
  ASSERT_OK(ai_.AssignGroup(group_, id));
  EXPECT_NE(ai_.Completer(group_), nullptr);

  db::NewAccountGroup ng;
  ng.Name = "Work";
  const int64_t work = db::CreateAccountGroup(*db_, ng)->ID;
  // Written straight to the settings because AssignGroup refuses an unknown id, as checked above.
  ASSERT_OK(db::SetAppSetting(*db_, AssignSetting(work), "gone", false));
  EXPECT_EQ(ai_.Completer(work), nullptr);
  auto assigned = ai_.ListGroupAssignments();
  ASSERT_OK(assigned);
  ASSERT_EQ(assigned->size(), 2u);
  EXPECT_EQ((*assigned)[0].ConfigName, "Local");
  // The stored id is still reported and only the name is blank, which lets the page tell an
  // unknown configuration from an unassigned group, where both are blank.
  EXPECT_EQ((*assigned)[1].ConfigID, "gone");
  EXPECT_EQ((*assigned)[1].ConfigName, "");

  // Deleting the configuration unassigns every group that used it.
  ASSERT_OK(ai_.AssignGroup(work, id));
  // Drops the records of the assignments made so far, so the two counted below, one per group,
  // come from the deletion alone.
  outbox_->Clear();
  ASSERT_OK(ai_.DeleteAIConfig(id));
  EXPECT_EQ(ai_.Completer(group_), nullptr);
  EXPECT_EQ(db::GetAppSetting(*db_, AssignSetting(work))->value, "");
  EXPECT_EQ(db::GetAppSetting(*db_, "ai.cfgkey." + id)->value, "");
  auto unassigned = Records("ai_assignment");
  ASSERT_EQ(unassigned.size(), 2u);
  EXPECT_TRUE(unassigned[0].deleted && unassigned[1].deleted);
  // An id no configuration has still rewrites the list and its record.
  outbox_->Clear();
  ASSERT_OK(ai_.DeleteAIConfig("never"));
  // The whole list travels as a single record, so a list that became empty is sent as that
  // record's deletion.
  ASSERT_EQ(Records("ai_config").size(), 1u);
  EXPECT_TRUE(Records("ai_config")[0].deleted) << "no configuration is left";
}

// Pins the order of the system prompt: preamble, persona, active learnings, then the request's own
// prompt, with a blank line between the parts.
TEST_F(AIServiceTest, ThePersonaCompleterPutsPreamblePersonaAndLearningsFirst) {
  ASSERT_OK(ai_.AssignGroup(group_, Save()));
  ASSERT_OK(ai_.SetPersona(group_, "  I run a bakery; suppliers matter.  "));
  ASSERT_OK(db::AddLearning(*db_, group_, "Invoices from Flour Co are urgent", "user", "active", ""));
  // A learning that is blank after trimming (the store refuses those; an
  // older row may hold one).
  ASSERT_OK(db_->Exec("INSERT INTO agent_learnings (group_id, text, status, created_at, updated_at) "
                      "VALUES (?, '  ', 'active', 'x', 'x')",
                      {group_}));
  // Only proposed, not active, so it has to stay out of the prompt.
  ASSERT_OK(db::AddLearning(*db_, group_, "Never summarise newsletters", "agent", "proposed", ""));

  auto model = ai_.Completer(group_);
  ASSERT_NE(model, nullptr);
  agent::llm::CompletionReq req;
  req.SystemPrompt = "  Answer in French.  ";
  req.Messages = {{"user", "hi"}};
  ASSERT_OK(model->Complete(Context(), req));
  nlohmann::json body = nlohmann::json::parse(fake_->Completions().back().body);
  const std::string sys = body["messages"][0]["content"];
  // Comparing the full text also proves what is missing: the proposed learning, an empty bullet
  // for the blank one, and the outer spaces of the persona and the request's prompt.
  EXPECT_EQ(sys, Preamble() + "\n\n" + kAboutTheUser + "\nI run a bakery; suppliers matter.\n\n" + kWhatYouveLearned +
                     "\n- Invoices from Flour Co are urgent\n\nAnswer in French.");
  EXPECT_EQ(body["messages"][1]["content"], "hi");

  // Without persona and learnings, the preamble alone.
  db::NewAccountGroup ng;
  ng.Name = "Bare";
  const int64_t bare = db::CreateAccountGroup(*db_, ng)->ID;
  ASSERT_OK(ai_.AssignGroup(bare, *ai_.SaveAIConfig("", "x", "ollama", fake_->BaseURL(), "m", "")));
  // This request has no system prompt of its own, yet a system message is sent, and it ends with
  // the preamble without trailing blank lines.
  ASSERT_OK(ai_.Completer(bare)->Complete(Context(), {.Messages = {{"user", "hi"}}}));
  body = nlohmann::json::parse(fake_->Completions().back().body);
  EXPECT_EQ(body["messages"][0]["content"], Preamble());
}

// Derivation replaces only the directives that came from the persona. The manual one inserted
// first has to survive both a derivation and the clearing of the persona.
TEST_F(AIServiceTest, PersonasAndTheirDirectives) {
  ASSERT_OK(ai_.AssignGroup(group_, Save()));
  ASSERT_OK(db_->Exec("INSERT INTO directives (group_id, kind, title, source, created_at) "
                      "VALUES (?, 'watch', 'Mine', 'manual', 'x')",
                      {group_}));
  // No persona: nothing is derived and the model is not asked.
  ASSERT_OK(ai_.DeriveDirectives(Context(), group_));
  EXPECT_EQ(fake_->CompletionCount(), 0u);

  ASSERT_OK(ai_.SetPersona(group_, "Never miss school mail."));
  EXPECT_EQ(*ai_.GetPersona(group_), "Never miss school mail.");
  // The answer is untidy on purpose: prose surrounds the JSON, the kind is padded with spaces and
  // the second entry has no title. One directive survives, which together with the manual one
  // makes the two expected below.
  fake_->Push({.content = "Sure, here they are:\n{\"directives\":[{\"kind\":\" watch \",\"title\":\"School\","
                          "\"matcher\":\"school, pta\",\"spec\":\"Flag every school message.\"},"
                          "{\"kind\":\"digest\",\"title\":\"\"}]}\nLet me know."});
  ASSERT_OK(ai_.DeriveDirectives(Context(), group_));
  nlohmann::json req = nlohmann::json::parse(fake_->Completions().back().body);
  EXPECT_EQ(req["max_tokens"], 500);
  EXPECT_EQ(req["temperature"], 0.2);
  // The persona completer puts a system message at index 0, so the derivation request itself is at
  // index 1.
  EXPECT_NE(req["messages"][1]["content"].get<std::string>().find("Never miss school mail."), std::string::npos);
  auto list = ai_.ListDirectives(group_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Source, "manual");
  EXPECT_EQ((*list)[1].Title, "School");
  EXPECT_EQ((*list)[1].Kind, "watch");
  auto sent = Records("ai_directives");
  ASSERT_EQ(sent.size(), 1u);
  // One record per group carries the persona's directives as a set. Its first entry is the derived
  // one, although the manual one comes first in the list.
  EXPECT_EQ(sent[0].key, "group-" + std::to_string(group_) + "|persona");
  EXPECT_EQ(nlohmann::json::parse(sent[0].payload)["directives"][0]["matcher"], "school, pta");

  // A model failure or an unreadable answer changes nothing.
  fake_->Push({.status = 500, .raw_body = std::string("down")});
  fake_->Push({.content = "no JSON at all"});
  // Neither failure is returned to the caller; the only sign is that the two directives from
  // before are still there.
  ASSERT_OK(ai_.DeriveDirectives(Context(), group_));
  ASSERT_OK(ai_.DeriveDirectives(Context(), group_));
  EXPECT_EQ(ai_.ListDirectives(group_)->size(), 2u);

  // Clearing the persona removes the derived ones, and both records say so.
  outbox_->Clear();
  // Whitespace alone counts as clearing and is stored as an empty persona. The list falls from two
  // to one, the manual directive.
  ASSERT_OK(ai_.SetPersona(group_, "   "));
  EXPECT_EQ(*ai_.GetPersona(group_), "");
  ASSERT_EQ(ai_.ListDirectives(group_)->size(), 1u);
  ASSERT_EQ(Records("ai_persona").size(), 1u);
  EXPECT_TRUE(Records("ai_persona")[0].deleted);
  ASSERT_EQ(Records("ai_directives").size(), 1u);
  EXPECT_TRUE(Records("ai_directives")[0].deleted);
}

TEST_F(AIServiceTest, ModelListsAreCachedPerConfiguration) {
  const std::string id = Save("sk-m");
  fake_->SetModels({"b-model", "a-model"});
  auto got = ai_.ListAIModels(id, fake_->BaseURL(), "");
  ASSERT_OK(got);
  // The server answered with b-model first, so the service sorts the names before it returns and
  // caches them.
  EXPECT_EQ(*got, (std::vector<std::string>{"a-model", "b-model"}));
  EXPECT_EQ(fake_->Requests().back().Header("Authorization"), "Bearer sk-m") << "the stored key";
  EXPECT_EQ(ai_.ListAIConfigs()->at(0).Models, (std::vector<std::string>{"a-model", "b-model"}));
  // A new configuration's list, and an empty list, store nothing.
  fake_->SetModels({});
  ASSERT_OK(ai_.ListAIModels(id, fake_->BaseURL(), ""));
  ASSERT_OK(ai_.ListAIModels("", fake_->BaseURL(), ""));
  EXPECT_EQ(ai_.ListAIConfigs()->at(0).Models->size(), 2u);

  fake_->SetModelsAnswer(401, "bad key");
  // The message joins the status, a hint for this status and the provider's own text.
  EXPECT_EQ(ai_.ListAIModels(id, fake_->BaseURL(), "").error().Message(),
            "provider returned 401 — check the API key: bad key");
  EXPECT_EQ(ai_.ListAIModels(id, " ", "").error().Message(), "an endpoint is required");
  // Where ListAIModels returns an error for a blank endpoint, TestAIConfig puts the text in its
  // result. The latency stays 0 because no request was made.
  auto blank = ai_.TestAIConfig(id, "", "m", "");
  EXPECT_EQ(blank->Message, "An endpoint and a model are both required.");
  EXPECT_EQ(blank->LatencyMs, 0);
}

TEST_F(AIServiceTest, KeysTravelThroughTheSyncServersSecretStore) {
  auto hub = std::make_shared<FakeHub>();
  ai_.Hub = hub;
  // Sync off: the key stays here.
  const std::string id = Save("sk-local");
  // A secret store is present here, so its presence alone does not trigger an upload; the sync
  // setting has to be on too.
  EXPECT_TRUE(hub->secrets.empty());
  // Keys follow this user setting, while records follow the outbox's own switch; tests set the two
  // separately.
  ASSERT_OK(db::SetUserSetting(*db_, "global", "crossdevice_sync.enabled", "1"));
  ASSERT_OK(ai_.SaveAIConfig(id, "Local", "ollama", fake_->BaseURL(), "llama3", "sk-new"));
  EXPECT_EQ(hub->secrets.at("ai.cfgkey." + id), "sk-new");

  // Another device: the configuration arrived by record, the key is
  // fetched once and kept here, sealed.
  hub->secrets["ai.cfgkey.other"] = " sk-other ";
  ASSERT_OK(ai_.SaveAIConfig("other", "Other", "ollama", fake_->BaseURL(), "m", ""));
  auto list = ai_.ListAIConfigs();
  ASSERT_OK(list);
  EXPECT_TRUE(list->at(1).HasKey);
  EXPECT_EQ(db::GetAppSetting(*db_, "ai.cfgkey.other")->value, "sk-other");
  EXPECT_TRUE(db::GetAppSetting(*db_, "ai.cfgkey.other")->sealed);
  // Counted after the first listing, which may fetch. The second listing has to find both keys in
  // the database and ask the server for neither.
  const size_t fetches = hub->fetched.size();
  ASSERT_OK(ai_.ListAIConfigs());
  EXPECT_EQ(hub->fetched.size(), fetches) << "fetched once";

  ASSERT_OK(ai_.DeleteAIConfig("other"));
  // Exactly one name: the key of the remaining configuration is left alone on the server.
  EXPECT_EQ(hub->deleted, std::vector<std::string>{"ai.cfgkey.other"});
}

// Covers two switches: one group kept local, and the outbox turned off as a whole.
TEST_F(AIServiceTest, RecordsFollowTheSyncSwitches) {
  const std::string id = Save();
  ASSERT_EQ(Records("ai_config").size(), 1u);
  EXPECT_NE(Records("ai_config")[0].payload.find(id), std::string::npos);
  ASSERT_OK(ai_.AssignGroup(group_, id));
  ASSERT_OK(ai_.SetPersona(group_, "Be brief"));
  EXPECT_EQ(Records("ai_assignment").back().payload, "{\"config_id\":\"" + id + "\"}");
  EXPECT_EQ(Records("ai_persona").back().payload, R"({"text":"Be brief"})");

  outbox_->Clear();
  outbox_->SetGroupLocal(group_, true);
  ASSERT_OK(ai_.SetPersona(group_, "Local only"));
  EXPECT_TRUE(Records("ai_persona").empty()) << "this group's settings do not travel";
  ASSERT_OK(ai_.BackfillSync());
  // The configuration list belongs to no group, so it still travels while this group's assignment
  // is held back.
  EXPECT_EQ(Records("ai_config").size(), 1u);
  EXPECT_TRUE(Records("ai_assignment").empty());

  // The group may travel again, so only the disabled outbox can explain the empty result below.
  outbox_->SetGroupLocal(group_, false);
  outbox_->SetEnabled(false);
  outbox_->Clear();
  ASSERT_OK(ai_.SaveAIConfig(id, "x", "ollama", fake_->BaseURL(), "m", ""));
  ASSERT_OK(ai_.BackfillSync());
  EXPECT_TRUE(outbox_->Records().empty()) << "sync is off";
}

// A model chosen before sync was switched on, for a mailbox that travels
// because its accounts are in cloud mode (this computer became the sync
// server): switching sync on sends the choice and the key, so the server's
// phone companion has the model the desktop has.
TEST_F(AIServiceTest, TurningSyncOnSendsTheModelOfAMailboxWithCloudAccounts) {
  auto hub = std::make_shared<FakeHub>();
  ai_.Hub = hub;
  // Together with the sync setting, which is not set yet, this keeps both records and keys at home
  // while the model is chosen.
  outbox_->SetEnabled(false);
  const std::string id = Save("sk-chosen-before");
  ASSERT_OK(ai_.AssignGroup(group_, id));
  ASSERT_OK(ai_.SetPersona(group_, "Be brief"));
  EXPECT_TRUE(outbox_->Records().empty());
  EXPECT_TRUE(hub->secrets.empty());

  outbox_->SetEnabled(true);
  ASSERT_OK(db::SetUserSetting(*db_, "global", "crossdevice_sync.enabled", "1"));
  outbox_->SetGroupTravelsForCloudAccount(group_, true);
  // Nothing is saved after sync goes on, so the records and the uploaded key checked below can
  // only come from this call.
  ASSERT_OK(ai_.BackfillSync());
  ASSERT_EQ(Records("ai_assignment").size(), 1u);
  EXPECT_EQ(Records("ai_assignment")[0].payload, "{\"config_id\":\"" + id + "\"}");
  EXPECT_EQ(Records("ai_persona").size(), 1u);
  EXPECT_EQ(hub->secrets.at("ai.cfgkey." + id), "sk-chosen-before");
}

// Records from another device set what they carry and record nothing.
TEST_F(AIServiceTest, RecordsFromOtherDevicesApply) {
  const std::string id = Save();
  ASSERT_OK(ai_.AssignGroup(group_, id));
  ASSERT_OK(ai_.SetPersona(group_, "Be brief"));
  ASSERT_OK(db::ReplaceDirectives(*db_, group_, {{.Kind = "watch", .Title = "School"}}));
  // ReplaceDirectives writes to the database without going through the outbox, so the directives
  // record exists only because of this backfill.
  ASSERT_OK(ai_.BackfillSync());
  // Held as a copy, because the outbox is cleared before the records are applied.
  const auto sent = outbox_->Records();
  // Applied to a fresh state, the records give back what was stored.
  ASSERT_OK(db_->Exec("DELETE FROM app_settings WHERE key LIKE 'ai.%'"));
  // Directives have their own table, which the deletion from app_settings does not reach.
  ASSERT_OK(db::ReplaceDirectives(*db_, group_, {}));
  outbox_->Clear();
  for (const auto& r : sent) {
    // The apply functions get the database but no outbox, so applying a record cannot send it out
    // again. Any kind not named here is taken as a directives record.
    Error e = r.ns == "ai_config"       ? ApplySyncedAIConfig(*db_, r.payload, r.deleted)
              : r.ns == "ai_assignment" ? ApplySyncedAIAssignment(*db_, group_, r.payload, r.deleted)
              : r.ns == "ai_persona"    ? ApplySyncedPersona(*db_, group_, r.payload, r.deleted)
                                        : ApplySyncedDirectives(*db_, group_, r.payload, r.deleted);
    ASSERT_OK(e) << r.ns;
  }
  EXPECT_TRUE(outbox_->Records().empty());
  EXPECT_EQ(ai_.ListAIConfigs()->size(), 1u);
  EXPECT_EQ(ai_.ListGroupAssignments()->at(0).ConfigID, id);
  EXPECT_EQ(*ai_.GetPersona(group_), "Be brief");
  EXPECT_EQ(ai_.ListDirectives(group_)->at(0).Title, "School");
  // Deletions and a blank assignment undo them.
  ASSERT_OK(ApplySyncedAIAssignment(*db_, group_, R"({"config_id":" "})", false));
  // A deletion arrives with an empty payload, so the deleted flag has to decide before any
  // parsing.
  ASSERT_OK(ApplySyncedPersona(*db_, group_, "", true));
  ASSERT_OK(ApplySyncedDirectives(*db_, group_, "", true));
  ASSERT_OK(ApplySyncedAIConfig(*db_, "", true));
  EXPECT_EQ(ai_.Completer(group_), nullptr);
  EXPECT_EQ(*ai_.GetPersona(group_), "");
  EXPECT_TRUE(ai_.ListDirectives(group_)->empty());
  // Valid JSON, but an array where an object is expected, is an error and not an empty assignment.
  EXPECT_FALSE(ApplySyncedAIAssignment(*db_, group_, "[1]", false).ok());
}

// Only "1", after trimming, turns the ranking on; "true" does not.
TEST_F(AIServiceTest, RankStatusReadsTheSwitchExactly) {
  for (const auto& [stored, applied] : std::vector<std::pair<std::string, bool>>{
           {" 1 ", true}, {"1", true}, {"true", false}, {"0", false}, {"", false}}) {
    ASSERT_OK(db::SetAppSetting(*db_, "ai.rank_enabled", stored, false));
    auto st = ai_.GetAIRankStatus(group_, {account_});
    ASSERT_OK(st);
    EXPECT_EQ(st->Applied, applied) << "'" << stored << "'";
    // The score exists even without an ask lister: no asks means no labelled threads, hence zero
    // model pairs, which verdictFor turns into this text.
    ASSERT_TRUE(st->Score);
    EXPECT_EQ(st->Score->Verdict, "No model ranking to compare yet.");
  }
  ASSERT_OK(ai_.SetAIRankApplied(true));
  EXPECT_EQ(db::GetAppSetting(*db_, "ai.rank_enabled")->value, "1");
  // Without a database the switch cannot be stored, so setting it fails, while reading the status
  // still succeeds with the default of off.
  AIService none;
  EXPECT_EQ(none.SetAIRankApplied(true).Message(), "ai: no database");
  EXPECT_FALSE(none.GetAIRankStatus(1, {})->Applied);
}

}  // namespace
}  // namespace kestiva::services::ai
