// The AI screens in the real window (see page_harness.h) over the program's
// AI services, its engine and a model fake on loopback: a local preset
// pointed at the fake connects, the reader's Summarise shows what the model
// answered (in a cloud group: what the sync server's model answered, the
// desktop asking no model), a proposed learning approved in the settings
// is in use, and the mailbox's model ranks the asks of Needs you, whose
// "Bad suggestion" verdicts earn the switch to the model's ranking.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/assistant/assistant.h"
#include "core/db/testing/lists_fixture_test.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/agentctl/wiring.h"
#include "core/db/accounts/user_settings.h"
#include "core/keys/keys.h"
#include "core/metasync/metasync.h"
#include "core/services/actionbox/service.h"
#include "core/services/hubagent/hubagent.h"
#include "core/services/hubclient/requester.h"
#include "core/services/hubclient/session.h"
#include "server/internal/api/hub_test.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/replay/replay.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/testing/fakes.h"
#include "server/internal/cloudsync/user_sync.h"
#include "server/internal/hubai/engine_host.h"
#include "server/internal/hubmail/mail_engine.h"
#include "server/internal/store/store.h"
#include "testing/fake_model/fake_model.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using pagetest::WaitFor;

// The tests run the page over AI services that main builds once and repoints to each test's
// database when the page starts. Most point a saved model configuration at the fake server, act
// through the DOM with polled scripts, and then check both what the page shows and what reached
// the database. Configurations saved through g_ai belong after StartPageOn, because until then the
// services still hold another database. The fake also counts the completions it served, which is
// how the cloud test tells which side asked a model.
std::unique_ptr<testing::FakeModelServer> g_model;
agentctl::AIWiring g_ai;
std::shared_ptr<services::actionbox::ActionBoxService> g_box;

using pagetest::Until;

class AIPageTest : public db::ListsTest {
 protected:
  // Clears the default answer and the count of completions left by the test before; the checks for
  // exactly one or zero completions depend on starting from nothing.
  void SetUp() override {
    db::ListsTest::SetUp();
    g_model->Reset();
  }
  // Starts the page anew before opening the section, so a test may call it midway: what the page
  // held is lost and what is shown comes from the database. The section name goes into the script
  // as it is and must not contain a quote.
  void OpenSettings(const std::string& section) {
    StartPageOn(db_, group_);
    ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
    ASSERT_EQ(Until("const b = byText('.settings-nav button', '" + section + "'); return b ? click(b) : null;"), true);
  }
  // Three messages of one thread, with their bodies or without.
  void BudgetThread(bool bodies) {
    // Gives b0 from Ann on 1 March, b1 from Bob on 2 March and b2 from Ann on 3 March, all under
    // the thread key "t-budget".
    for (int i = 0; i < 3; ++i) {
      const std::string id = "b" + std::to_string(i);
      Put({.id = id,
           .thread_id = std::string("t-budget"),
           .sender = i % 2 ? "bob@example.com" : "ann@example.com",
           .subject = "Budget",
           .ts = "2024-03-0" + std::to_string(i + 1) + "T10:00:00Z"});
      // Without bodies the thread can be listed and opened but holds no text to summarise, which
      // suits the test where the text has to come from the hub's copy.
      if (bodies) {
        Exec(nullptr, "INSERT INTO email_bodies (email_id, content) VALUES (?, ?)",
             {id, "About the budget, part " + std::to_string(i)});
      }
    }
  }
  // The Budget thread in the reader, Summarise, and what the summary shows
  // (or its error).
  Json SummariseBudget() {
    // These are EXPECTs because an ASSERT cannot be used in a function that returns a value. The
    // row is matched on its exact subject, so the other rows may hold anything.
    EXPECT_EQ(Until("const r = [...document.querySelectorAll('.scroller .row')].find((x) => "
                    "x.querySelector('.subject')?.textContent === 'Budget'); return r ? click(r) : null;"),
              true);
    EXPECT_EQ(Until("const b = byText('.reader .toolbar button', 'Summarise'); return b && !b.disabled ? click(b) : null;"),
              true);
    // Three outcomes: the points with their summary, an error text once one is shown, or null to
    // keep polling. Returning the error as a value lets the test report it at once instead of
    // waiting for the time limit.
    Json shown = Until(R"JS(
      const s = document.querySelector('.thread-summary');
      const points = [...(s?.querySelectorAll('.summary-points li') ?? [])].map((li) => li.textContent);
      if (!points.length) return s?.querySelector('.error')?.textContent ? { error: s.querySelector('.error').textContent } : null;
      return { summary: s.querySelector('.summary-text').textContent, points, open: s.querySelector('.summary-open')?.textContent ?? '' };)JS");
    // A wait that ran out takes the same shape as an error from the page, so callers need to check
    // for just the one key.
    return shown.is_object() ? shown : Json{{"error", "no summary shown"}};
  }
  // Polls the database because the page's clicks are saved after they return. It gives back the
  // last value seen even when time runs out, with a failed query shown in angle brackets, so the
  // caller's comparison prints what was there. The query runs at least once.
  std::string WaitForValue(const std::string& sql, const db::Args& args, const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + pagetest::kWait;
    std::string got;
    for (;;) {
      db::Row r = db().QueryRow(sql, args);
      got = r.ok() ? r.Text(0) : "<" + r.Err().Message() + ">";
      if (got == want || std::chrono::steady_clock::now() >= until) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

TEST_F(AIPageTest, TheOllamaPresetPointedAtTheFakeConnects) {
  // The model name in the reply differs from anything typed into the form; the "Connected" line
  // below has to take it from there.
  g_model->SetDefault({.content = "ready", .model = "llama3.1:8b"});
  OpenSettings("AI");
  ASSERT_EQ(Until("const b = byText('button', 'Add a model…'); return b ? click(b) : null;"), true);
  // The preset fills a local address; the test's server listens elsewhere.
  ASSERT_EQ(Until(R"JS(
    const form = document.querySelector('form[aria-label="Model endpoint"]');
    if (!form) return null;
    choose(form.querySelector('select'), 'ollama');
    return true;)JS"),
            true);
  // Waits until the preset has filled the address. Typing the fake's address earlier could be
  // overwritten when the preset arrives.
  Json filled = Until(R"JS(
    const form = document.querySelector('form[aria-label="Model endpoint"]');
    const base = form?.querySelector('input[name="ai-base-url"]');
    if (!base || base.value !== 'http://127.0.0.1:11434/v1') return null;
    return { name: form.querySelector('input[name="ai-name"]').value, key: form.querySelector('input[name="ai-key"]').value };)JS");
  ASSERT_TRUE(filled.is_object());
  EXPECT_EQ(filled["name"], "Ollama");
  EXPECT_EQ(filled["key"], "") << "a local preset needs no key";
  // dump() turns the address into a quoted string with escapes, which is valid in the script it is
  // spliced into.
  ASSERT_EQ(Until(R"JS(
    const form = document.querySelector('form[aria-label="Model endpoint"]');
    type(form.querySelector('input[name="ai-base-url"]'), )JS" +
                  Json(g_model->BaseURL()).dump() + R"JS();
    return true;)JS"),
            true);
  ASSERT_EQ(Until(R"JS(
    const form = document.querySelector('form[aria-label="Model endpoint"]');
    return form.querySelector('input[name="ai-base-url"]').value.includes('/v1') ? click(byText('button', 'Test', form)) : null;)JS"),
            true);
  Json result = Until("const r = document.querySelector('.ai-test-result'); return r ? r.textContent : null;");
  ASSERT_TRUE(result.is_string());
  EXPECT_EQ(result.get<std::string>().rfind("Connected. llama3.1:8b", 0), 0u) << result;
  // The connection test costs one completion, not one for each field or retry.
  ASSERT_EQ(g_model->CompletionCount(), 1u);

  EXPECT_EQ(pagetest::Eval("return document.querySelector('input[name=\"ai-base-url\"]').spellcheck;").value_or(Json()),
            false)
      << "an address is no word to check";
  // "List models" shows what the endpoint offers at once, to choose from,
  // without typing into the field first.
  ASSERT_EQ(Until(R"JS(
    const form = document.querySelector('form[aria-label="Model endpoint"]');
    return click(byText('button', 'List models', form));)JS"),
            true);
  Json offered = Until("const l = [...document.querySelectorAll('.ai-model-choices li button')].map((b) => b.textContent);"
                       "return l.length ? l : null;");
  ASSERT_TRUE(offered.is_array()) << offered;
  // Takes the last model on offer, whatever the fake lists, and compares the field with that same
  // text, so the test does not depend on the fake's list.
  const std::string picked = offered.back().get<std::string>();
  ASSERT_EQ(Until("const b = byText('.ai-model-choices button', " + pagetest::Quoted(picked) + "); return b ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const i = document.querySelector('input[name=\"ai-model\"]');"
                  "return i && i.value === " + pagetest::Quoted(picked) + " ? i.value : null;"),
            picked);

  // Saved, it is listed and the mailbox that had no model uses it.
  ASSERT_EQ(Until(R"JS(
    const form = document.querySelector('form[aria-label="Model endpoint"]');
    return click(byText('button', 'Save', form));)JS"),
            true);
  Json listed = Until("const c = document.querySelector('.ai-config .config-name'); return c ? c.textContent : null;");
  EXPECT_EQ(listed, "Ollama");
  // Looks for the fake's address and not the preset's, which shows that the edited value was
  // saved.
  EXPECT_NE(db::GetAppSetting(db(), "ai.configs")->value.find(g_model->BaseURL()), std::string::npos);
  // The assigned value is an id made on saving, which the test cannot know, so it counts a
  // non-empty row under the mailbox's key instead of comparing the value.
  EXPECT_EQ(WaitForValue("SELECT COUNT(*) FROM app_settings WHERE key = ? AND value != ''",
                         {"ai.assign." + std::to_string(group_)}, "1"),
            "1")
      << "chosen for the mailbox on save";
  EXPECT_EQ(Until("const n = [...document.querySelectorAll('.notices .notice span')].find((s) => s.textContent.includes('now used'));"
                  "return n ? n.textContent : null;"),
            "Ollama is now used for Personal.");
  // Needs two options before it chooses: the first is skipped, and the saved model may be added to
  // the list later than the select itself appears.
  ASSERT_EQ(Until("const s = document.querySelector('select[aria-label=\"Model for Personal\"]');"
                  "if (!s || s.options.length < 2) return null; choose(s, s.options[1].value); return true;"),
            true);
  EXPECT_EQ(WaitForValue("SELECT COUNT(*) FROM app_settings WHERE key = ? AND value != ''",
                         {"ai.assign." + std::to_string(group_)}, "1"),
            "1");
}

TEST_F(AIPageTest, SummariseShowsTheModelsPoints) {
  BudgetThread(true);
  // The JSON follows a few words of prose, as models often answer, so the summary can be shown
  // only if the object is found inside the text.
  g_model->SetDefault(
      {.content = R"(Here you are: {"summary":"Ann and Bob settled the budget.","points":["40,000 EUR agreed","Form due Friday"],"open":"Bob signs the form"})"});
  // The services follow the test's database once the page starts on it.
  StartPageOn(db_, group_);
  // Saved through the service instead of the form. The configuration does nothing for the mailbox
  // until AssignGroup ties it to the group.
  auto id = g_ai.ai->SaveAIConfig("", "Fake", "ollama", g_model->BaseURL(), "m", "");
  ASSERT_OK(id);
  ASSERT_OK(g_ai.ai->AssignGroup(group_, *id));
  Json shown = SummariseBudget();
  ASSERT_FALSE(shown.contains("error")) << shown;
  EXPECT_EQ(shown["summary"], "Ann and Bob settled the budget.");
  EXPECT_EQ(shown["points"], Json({"40,000 EUR agreed", "Form due Friday"}));
  // "Still open:" is added by the page; the model's answer holds just the sentence after it.
  EXPECT_EQ(shown["open"], "Still open: Bob signs the form");
  // The summary is also stored under the thread's key.
  EXPECT_EQ(WaitForValue("SELECT COUNT(*) FROM agent_outputs WHERE kind = 'thread.summary' AND subject_key = 't-budget'",
                         {}, "1"),
            "1");
}

// A cloud group's Summarise is answered by the sync server: a hub running
// in this process (its own routes, per-user engine and AI, the group's
// model from the user's sealed records, a model fake of its own) summarises
// the thread from its copy of the mail; the page shows that model's points
// and the desktop's own model is never asked.
TEST_F(AIPageTest, SummariseInACloudGroupShowsTheSyncServersPoints) {
  // A second fake, so that the two counts of completions stay apart: one for the hub, one for the
  // desktop.
  auto hub_model = kestiva::testing::FakeModelServer::Start();
  ASSERT_OK(hub_model);
  (*hub_model)->SetDefault(
      {.content = R"({"summary":"The hub read the budget thread.","points":["Budget signed","Form sent"],"open":"Nothing"})"});
  server::cloudsync::testing::FakeHubStore hub_store;
  server::cloudsync::testing::FakeSealer sealer;
  kestiva::testing::TempDir engine_dir("page-hub-ai"), records_dir("page-hub-records");
  // The engine is given the addresses of the store and the sealer, and the host, AI and mail
  // objects below build on the engine in turn. The declarations follow that order so that
  // destruction, which runs backwards, takes each object down before what it uses.
  auto engine = std::make_unique<server::cloudsync::Engine>(&hub_store, &sealer, engine_dir.path(), nullptr);
  server::cloudsync::AttachCalendar(*engine);
  server::cloudsync::AttachReplay(*engine);  // the hub calendar and the replay NewEngine gives an engine
  auto records = server::store::Store::Open(records_dir.path());
  ASSERT_OK(records);
  auto host = server::hubai::NewEngineHost(*engine, **records);
  auto ai = std::make_shared<server::hubai::HubAI>(host.get(), &engine->clock());
  ai->EnableAgent();
  auto mail = server::hubmail::New(*engine, ai);
  // The desktop's access token setting further down has to be this same text for the hub to accept
  // its requests.
  server::api::TestHub hub(server::api::HubOptions{.local_token = "page-ai-token"});
  // Set before Restart, so that the server it brings up already has the mail engine.
  hub.configure = [&](server::api::Server& s) { s.Mail = mail.get(); };
  hub.Restart();
  const std::string uid = hub.server().LocalUserID;
  // One key does two jobs: sealed, it is stored for the hub's engine, and in the clear it encrypts
  // the records below. With two different keys the hub could not read the group's model.
  const std::string key(32, 'k');
  auto sealed_key = sealer.Seal(server::cloudsync::UserKeyPlace(uid), key);
  ASSERT_OK(sealed_key);
  hub_store.SetUserKey(uid, *sealed_key);
  // The hub's copy of the thread.
  auto us = engine->getUserSync(uid);
  ASSERT_OK(us);
  // The address links this account to the "cloud_account" record below, which carries the same
  // one.
  server::cloudsync::StandinCredential cred;
  cred.AccountEmail = "me@example.com";
  cred.Provider = "imap";
  cred.AuthType = "password";
  auto hub_account = (*us)->ensureAccount(cred);
  ASSERT_OK(hub_account);
  auto folder = (*us)->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                                {hub_account->ID});
  ASSERT_OK(folder);
  // Message ids differ from the desktop's (hb0 against b0), but the thread key "t-budget" is the
  // same on both sides. That shared key is what lets the hub find its copy of the thread the
  // desktop asks about.
  for (int i = 0; i < 3; ++i) {
    const std::string id = "hb" + std::to_string(i);
    ASSERT_OK((*us)->db->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, thread_id, split_inbox_id) VALUES (?, ?, ?, ?, ?, '', ?, 'Budget', '', ?, 't-budget', 'imbox')",
        {id, hub_account->ID, folder->last_insert_id, i + 1, "<" + id + "@example.com>",
         std::string(i % 2 ? "bob@example.com" : "ann@example.com"), "2024-03-0" + std::to_string(i + 1) + "T10:00:00Z"}));
    ASSERT_OK((*us)->db->Exec("INSERT INTO email_bodies (email_id, content) VALUES (?, ?)",
                              {id, "About the budget, part " + std::to_string(i)}));
  }
  // The group's model, as the desktop syncs it: sealed with the user's key.
  std::vector<metasync::SyncRecord> put;
  for (const auto& [ns, k, plain] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"cloud_account", "me@example.com", R"({"email":"me@example.com","group_uuid":"G1"})"},
           {"ai_assignment", "G1", R"({"config_id":"c1"})"},
           {"ai_config", "configs", R"([{"id":"c1","baseUrl":")" + (*hub_model)->BaseURL() + R"(","model":"m"}])"}}) {
    metasync::SyncRecord r;
    r.Namespace = ns;
    r.LogicalKey = k;
    r.HLC = "1700000000000-0-desk";
    auto payload = keys::EncryptString(key, plain);
    ASSERT_OK(payload);
    r.Payload = *payload;
    put.push_back(r);
  }
  ASSERT_OK((*records)->PutRecordsAccepted(uid, put));

  // The desktop: the same thread, the group in cloud mode on this hub, and
  // a model of its own that must stay quiet.
  BudgetThread(false);
  // The desktop treats the group as a cloud group through several marks: the mode on the account,
  // the group's uuid, which must be the G1 of the records, and the setting under that uuid. The
  // settings after them say where the hub is and how to sign in.
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
  ASSERT_OK(db().Exec("UPDATE account_groups SET group_uuid = 'G1' WHERE id = ?", {group_}));
  ASSERT_OK(db::SetUserSetting(db(), "cloud_group", "G1", "1"));
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", hub.url(), false));
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", "page-ai-token", false));
  ASSERT_OK(db::SetUserSetting(db(), "global", "crossdevice_sync.enabled", "1"));
  StartPageOn(db_, group_);
  // The desktop gets a working model as well, so the count of zero at the end means it chose not
  // to ask, not that it had nothing to ask.
  auto id = g_ai.ai->SaveAIConfig("", "Fake", "ollama", g_model->BaseURL(), "m", "");
  ASSERT_OK(id);
  ASSERT_OK(g_ai.ai->AssignGroup(group_, *id));
  // Gives the control a way to fetch summaries from the hub; its session reads the hub's address
  // and token from the settings stored above.
  g_ai.control->Cross = std::make_shared<services::hubagent::HubThreadSummary>(
      db_, std::make_shared<services::hubagent::HubAgent>(std::make_shared<services::hubclient::HubRequester>(
               std::make_shared<services::hubclient::SettingsHubSession>(db_, nullptr))));
  // The control is shared by the tests, while this helper holds the present test's database. A
  // destructor clears it even when an ASSERT leaves the test early, and as the last of these
  // locals it runs before the hub goes away.
  struct Unwire {
    ~Unwire() { g_ai.control->Cross = nullptr; }
  } unwire;
  Json shown = SummariseBudget();
  ASSERT_FALSE(shown.contains("error")) << shown;
  EXPECT_EQ(shown["summary"], "The hub read the budget thread.");
  EXPECT_EQ(shown["points"], Json({"Budget signed", "Form sent"}));
  EXPECT_EQ((*hub_model)->CompletionCount(), 1u);
  EXPECT_EQ(g_model->CompletionCount(), 0u) << "the desktop asked no model itself";
  // The AI stops before the engine, whose host and clock it uses.
  ai->Stop();
  engine->Shutdown();
}

// The asks of a mailbox with a model: opening Needs you has the model rank
// them, "Bad suggestion" records the user's verdict on five of them, and
// the AI settings then compare the rankings over 4 done × 5 bad = 20 pairs,
// enough to offer the model's ranking.
TEST_F(AIPageTest, TheModelRanksTheAsksAndBadSuggestionsEarnTheRankingSwitch) {
  const std::string now = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(RealClock().Now()));
  const std::string earlier =
      FormatRFC3339(std::chrono::floor<std::chrono::seconds>(RealClock().Now()) - std::chrono::hours(48));
  std::string ranked;
  // Stores one question from its own sender in its own thread, then sets the preview and the
  // recipients: an ask needs text that asks for something and the user among those addressed.
  auto question = [&](const std::string& key, int i) {
    const std::string id = "q-" + key;
    Put({.id = id, .thread_id = "t-" + key, .sender = key + "@corp.example", .sender_name = "Colleague " + key,
         .subject = "Question " + std::to_string(i), .ts = now});
    Exec(nullptr, "UPDATE emails SET preview = ?, to_addrs = ? WHERE id = ?",
         {"Can you send me the signed contract?", R"(["me@example.com"])", id});
  };
  // Four threads the user finished, with a newer question since; five the
  // user will call bad suggestions.
  for (int i = 0; i < 4; ++i) {
    const std::string key = "g" + std::to_string(i);
    question(key, i);
    // The decision is dated 48 hours before the message, so the thread counts as done once and
    // still shows up as an ask.
    Exec(nullptr, "INSERT INTO thread_ask_state (account_id, thread_key, state, decided_at) VALUES (?, ?, 'done', ?)",
         {account_, "t-" + key, earlier});
    // The comma goes before each entry but the first. The loop for the bad suggestions can always
    // start with one, because this loop has already filled the list.
    ranked += std::string(ranked.empty() ? "" : ",") + R"({"thread_key":"t-)" + key + R"(","band":"high"})";
  }
  for (int i = 0; i < 5; ++i) {
    const std::string key = "b" + std::to_string(i);
    question(key, 4 + i);
    // The finished threads are ranked high and the bad suggestions low, so in each of the 20 pairs
    // the model puts the better ask first.
    ranked += R"(,{"thread_key":"t-)" + key + R"(","band":"low"})";
  }
  g_model->SetDefault({.content = R"({"ranked":[)" + ranked + "]}", .model = "rank-model"});
  StartPageOn(db_, group_);
  auto id = g_ai.ai->SaveAIConfig("", "Fake", "ollama", g_model->BaseURL(), "m", "");
  ASSERT_OK(id);
  ASSERT_OK(g_ai.ai->AssignGroup(group_, *id));

  ASSERT_EQ(Until("const b = document.querySelector('.needs-you-entry'); return b ? click(b) : null;"), true);
  // Nine is the four finished threads with a new question plus the five others.
  EXPECT_EQ(Until("return document.querySelectorAll('.needs-you .ask').length === 9 ? true : null;"), true);
  // "rank-model" is the name in the fake's reply, while the configuration says "m"; the stored
  // result names the model that answered.
  EXPECT_EQ(WaitForValue("SELECT COUNT(*) FROM agent_outputs WHERE kind = 'ask.rank' AND prompt_version = 100 "
                         "AND json_extract(payload, '$.decided_by') = 'rank-model'",
                         {}, "9"),
            "9")
      << "the mailbox's own model ranked its asks";
  // Waits for each card's thanks before going on to the next, so every click is known to have been
  // taken. Cards are found by message id, since their place in the list may change.
  for (int i = 0; i < 5; ++i) {
    const std::string card = "document.querySelector('.ask[data-email-id=\"q-b" + std::to_string(i) + "\"]')";
    ASSERT_EQ(Until("const c = " + card + "; const b = c && byText('button', 'Bad suggestion', c);"
                    "return b ? click(b) : null;"),
              true);
    EXPECT_EQ(Until("const c = " + card + "; const n = c?.querySelector('.ask-noted'); return n ? n.textContent : null;"),
              "Thanks \xE2\x80\x94 noted as a bad suggestion");
  }
  EXPECT_EQ(WaitForValue("SELECT COUNT(*) FROM ask_feedback WHERE verdict = 'bad' AND ask_group = 'reply'", {}, "5"), "5");

  // Starting the page again here makes the comparison come from the stored verdicts and not from
  // anything the page remembered.
  OpenSettings("AI");
  // Cuts the sentence at "over", so the rates before it are not fixed by the test, and waits for
  // the switch too, as it is offered only when there are enough pairs.
  Json ranking = Until(R"JS(
    const h = [...document.querySelectorAll('.settings-panel .hint')].find((e) => e.textContent.includes('comparisons'));
    const sw = byText('label.check', 'Use model ranking');
    return h && sw ? [h.textContent.slice(h.textContent.indexOf('over')), !!sw.querySelector('input')] : null;)JS");
  ASSERT_TRUE(ranking.is_array()) << ranking;
  EXPECT_EQ(ranking[0], "over 20 comparisons (4 done, 5 flagged as bad suggestions)");
  ASSERT_EQ(Until("const sw = byText('label.check', 'Use model ranking'); return sw ? click(sw.querySelector('input')) : null;"),
            true);
  EXPECT_EQ(WaitForValue("SELECT value FROM app_settings WHERE key = 'ai.rank_enabled'", {}, "1"), "1");
}

TEST_F(AIPageTest, AnApprovedProposalIsInUse) {
  // The learning is stored before the page starts, with the assistant as its source and not yet in
  // use.
  auto proposed = db::AddLearning(db(), group_, "Mail from the school is important", "agent", "proposed", "");
  ASSERT_OK(proposed);
  OpenSettings("Learnings");
  ASSERT_EQ(Until("const li = document.querySelector('li.learning[data-status=\"proposed\"]');"
                  "const b = li && byText('button', 'Approve', li); return b ? click(b) : null;"),
            true);
  // Reads the label only once the item's status is active, so the text of the proposed state is
  // never picked up. "suggested by the assistant" reflects the source given above.
  Json status = Until("const li = document.querySelector('li.learning');"
                      "return li && li.dataset.status === 'active' ? li.querySelector('.learning-status').textContent : null;");
  EXPECT_EQ(status, "In use · suggested by the assistant");
  EXPECT_EQ(WaitForValue("SELECT status FROM agent_learnings WHERE id = ?", {*proposed}, "active"), "active");
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  auto model = kestiva::testing::FakeModelServer::Start();
  if (!model) {
    std::fprintf(stderr, "fake model: %s\n", model.error().Message().c_str());
    return 1;
  }
  g_model = std::move(*model);
  pagetest::PageExtras extras;
  // The ask box is made first because the AI wiring takes it as one of its parts. g_ai and g_box
  // own the services and the page gets plain pointers, so the two globals must keep them alive
  // until shutdown.
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    g_box = std::make_shared<services::actionbox::ActionBoxService>();
    g_box->DB = initial;
    agentctl::AIWiringDeps deps;
    deps.db = initial;
    deps.asks = g_box;
    g_ai = agentctl::WireAI(deps);
    bound.ai = g_ai.ai.get();
    bound.actionbox = g_box.get();
    bound.learning = g_ai.learning.get();
    bound.agentctl = g_ai.control.get();
  };
  // Each service holds its own database pointer, so each is moved. The engine is not bound to the
  // page but works on the same store, and left behind it would write to the previous test's
  // database.
  extras.use_database = [](const std::shared_ptr<db::Database>& database) {
    g_ai.ai->DB = database;
    g_ai.learning->DB = database;
    g_ai.engine->DB = database;
    g_box->DB = database;
  };
  // Releases the wiring before the ask box it was built on. Doing it in the hook ends the services
  // while the fake model, reset after the run, is still there.
  extras.shutdown = [] {
    g_ai = {};
    g_box.reset();
  };
  int rc = pagetest::RunPageTests("frontend_ai_test", std::move(extras));
  g_model.reset();
  return rc;
}
