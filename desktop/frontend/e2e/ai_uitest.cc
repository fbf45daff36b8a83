// The AI screens in the real window (see page_harness.h) over the program's
// AI services, its engine and a model fake on loopback: a local preset
// pointed at the fake connects, the reader's Summarise shows what the model
// answered, and a proposed learning approved in the settings is in use.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/db/accounts/settings.h"
#include "core/db/assistant/assistant.h"
#include "core/db/testing/lists_fixture_test.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/agentctl/wiring.h"
#include "testing/fake_model/fake_model.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using pagetest::WaitFor;

std::unique_ptr<testing::FakeModelServer> g_model;
agentctl::AIWiring g_ai;

Json Until(const std::string& probe) { return WaitFor(std::string(pagetest::kPageHelpers) + probe); }

class AIPageTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    g_model->Reset();
  }
  void OpenSettings(const std::string& section) {
    StartPageOn(db_, group_);
    ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
    ASSERT_EQ(Until("const b = byText('.settings-nav button', '" + section + "'); return b ? click(b) : null;"), true);
  }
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
  Json filled = Until(R"JS(
    const form = document.querySelector('form[aria-label="Model endpoint"]');
    const base = form?.querySelector('input[name="ai-base-url"]');
    if (!base || base.value !== 'http://127.0.0.1:11434/v1') return null;
    return { name: form.querySelector('input[name="ai-name"]').value, key: form.querySelector('input[name="ai-key"]').value };)JS");
  ASSERT_TRUE(filled.is_object());
  EXPECT_EQ(filled["name"], "Ollama");
  EXPECT_EQ(filled["key"], "") << "a local preset needs no key";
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
  ASSERT_EQ(g_model->CompletionCount(), 1u);

  // Saved, it is listed and can be chosen for the mailbox.
  ASSERT_EQ(Until(R"JS(
    const form = document.querySelector('form[aria-label="Model endpoint"]');
    return click(byText('button', 'Save', form));)JS"),
            true);
  Json listed = Until("const c = document.querySelector('.ai-config .config-name'); return c ? c.textContent : null;");
  EXPECT_EQ(listed, "Ollama");
  EXPECT_NE(db::GetAppSetting(db(), "ai.configs")->value.find(g_model->BaseURL()), std::string::npos);
  ASSERT_EQ(Until("const s = document.querySelector('select[aria-label=\"Model for Personal\"]');"
                  "if (!s || s.options.length < 2) return null; choose(s, s.options[1].value); return true;"),
            true);
  EXPECT_EQ(WaitForValue("SELECT COUNT(*) FROM app_settings WHERE key = ? AND value != ''",
                         {"ai.assign." + std::to_string(group_)}, "1"),
            "1");
}

TEST_F(AIPageTest, SummariseShowsTheModelsPoints) {
  for (int i = 0; i < 3; ++i) {
    const std::string id = "b" + std::to_string(i);
    Put({.id = id,
         .thread_id = std::string("t-budget"),
         .sender = i % 2 ? "bob@example.com" : "ann@example.com",
         .subject = "Budget",
         .ts = "2024-03-0" + std::to_string(i + 1) + "T10:00:00Z"});
    Exec(nullptr, "INSERT INTO email_bodies (email_id, content) VALUES (?, ?)",
         {id, "About the budget, part " + std::to_string(i)});
  }
  g_model->SetDefault(
      {.content = R"(Here you are: {"summary":"Ann and Bob settled the budget.","points":["40,000 EUR agreed","Form due Friday"],"open":"Bob signs the form"})"});
  // The services follow the test's database once the page starts on it.
  StartPageOn(db_, group_);
  auto id = g_ai.ai->SaveAIConfig("", "Fake", "ollama", g_model->BaseURL(), "m", "");
  ASSERT_OK(id);
  ASSERT_OK(g_ai.ai->AssignGroup(group_, *id));
  ASSERT_EQ(Until("const r = [...document.querySelectorAll('.scroller .row')].find((x) => "
                  "x.querySelector('.subject')?.textContent === 'Budget'); return r ? click(r) : null;"),
            true);
  ASSERT_EQ(Until("const b = byText('.reader .toolbar button', 'Summarise'); return b && !b.disabled ? click(b) : null;"),
            true);
  Json shown = Until(R"JS(
    const s = document.querySelector('.thread-summary');
    const points = [...(s?.querySelectorAll('.summary-points li') ?? [])].map((li) => li.textContent);
    if (!points.length) return s?.querySelector('.error')?.textContent ? { error: s.querySelector('.error').textContent } : null;
    return { summary: s.querySelector('.summary-text').textContent, points, open: s.querySelector('.summary-open').textContent };)JS");
  ASSERT_TRUE(shown.is_object());
  ASSERT_FALSE(shown.contains("error")) << shown;
  EXPECT_EQ(shown["summary"], "Ann and Bob settled the budget.");
  EXPECT_EQ(shown["points"], Json({"40,000 EUR agreed", "Form due Friday"}));
  EXPECT_EQ(shown["open"], "Still open: Bob signs the form");
  EXPECT_EQ(WaitForValue("SELECT COUNT(*) FROM agent_outputs WHERE kind = 'thread.summary' AND subject_key = 't-budget'",
                         {}, "1"),
            "1");
}

TEST_F(AIPageTest, AnApprovedProposalIsInUse) {
  auto proposed = db::AddLearning(db(), group_, "Mail from the school is important", "agent", "proposed", "");
  ASSERT_OK(proposed);
  OpenSettings("Learnings");
  ASSERT_EQ(Until("const li = document.querySelector('li.learning[data-status=\"proposed\"]');"
                  "const b = li && byText('button', 'Approve', li); return b ? click(b) : null;"),
            true);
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
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    agentctl::AIWiringDeps deps;
    deps.db = initial;
    g_ai = agentctl::WireAI(deps);
    bound.ai = g_ai.ai.get();
    bound.learning = g_ai.learning.get();
    bound.agentctl = g_ai.control.get();
  };
  extras.use_database = [](const std::shared_ptr<db::Database>& database) {
    g_ai.ai->DB = database;
    g_ai.learning->DB = database;
    g_ai.engine->DB = database;
  };
  extras.shutdown = [] { g_ai = {}; };
  int rc = pagetest::RunPageTests("frontend_ai_test", std::move(extras));
  g_model.reset();
  return rc;
}
