// The sender screens in the real window (see page_harness.h) over the
// program's sender services and a database on disk: a sender made VIP from
// the reader's sender panel leaves the Imbox for VIP, a muted sender is
// unmuted from Settings › Senders, a declined tidy-up offer stays away
// after the page reloads, and a watch kept on a sender is removed from the
// panel.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/senders/features.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/events/emitter.h"
#include "core/agent/llm/llm.h"
#include "core/services/watch/watch_service.h"
#include "core/services/senders/preferences.h"
#include "core/services/senders/profile.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/views/views.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using pagetest::WaitFor;

// The services' events, straight to the page.
class PageEvents final : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    if (pagetest::g_app) pagetest::g_app->Emit(name, DumpJSON(payload));
  }
  bool IsAppFocused() const override { return true; }
};

services::senders::SenderPreferenceService g_prefs;
services::senders::SenderProfileService g_profiles;
services::watch::WatchService g_watches;

using pagetest::Until;

std::string DaysAgo(int days) {
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                       std::chrono::hours(24 * days));
}

class SendersPageTest : public db::ListsTest {
 protected:
  // The services follow the test's database from the start, so that a
  // test can set the scene through them before the page loads.
  void SetUp() override {
    db::ListsTest::SetUp();
    g_prefs.DB = db_;
    g_profiles.DB = db_;
    g_watches.DB = db_;
    g_watches.CompleterFor = nullptr;
  }
  // Opens the row with `subject` and, from the sender's name in the
  // reader, the sender panel; answers the name the panel shows.
  Json OpenPanel(const std::string& subject) {
    EXPECT_EQ(Until(pagetest::kRowBy + "const r = rowBy(" + pagetest::Quoted(subject) + "); return r ? click(r) : null;"),
              true);
    EXPECT_EQ(Until("const b = document.querySelector('.reader .message.open .sender-name'); return b ? click(b) : null;"),
              true);
    return Until("return document.querySelector('.sender-panel .sender-title')?.textContent ?? null;");
  }
  Json ListedSubjects() {
    return Until("const s = [...document.querySelectorAll('.scroller .row .subject')].map((e) => e.textContent);"
                 "return s.length ? s : null;");
  }
};

TEST_F(SendersPageTest, MakingASenderVIPFromThePanelMovesTheirMailToVIP) {
  for (int i = 0; i < 3; ++i) {
    Put({.id = "ann-" + std::to_string(i), .thread_id = "t-ann-" + std::to_string(i), .sender = "ann@corp.example",
         .sender_name = "Ann Ames", .subject = "Plan " + std::to_string(i), .ts = DaysAgo(i + 1)});
  }
  Put({.id = "bob-1", .thread_id = "t-bob", .sender = "bob@corp.example", .sender_name = "Bob", .subject = "Lunch",
       .ts = DaysAgo(5)});
  StartPageOn(db_, group_);
  EXPECT_EQ(ListedSubjects(), Json({"Plan 0", "Plan 1", "Plan 2", "Lunch"}));
  EXPECT_EQ(OpenPanel("Plan 1"), "Ann Ames");
  ASSERT_EQ(Until("const b = byText('.sender-panel .sender-decisions button', 'VIP'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("const b = byText('.sender-panel .sender-decisions button', 'VIP');"
                  "return b?.getAttribute('aria-pressed') === 'true' ? true : null;"),
            true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE sender_email = 'ann@corp.example' AND split_inbox_id = 'vip'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_preferences WHERE sender_email = 'ann@corp.example' AND decision = 'vip'"),
            1);
  ASSERT_EQ(Until("const b = byText('.sender-panel button', 'Close'); return b ? click(b) : null;"), true);
  // The Imbox keeps only Bob's mail once the page has reloaded its list.
  EXPECT_EQ(Until("const s = [...document.querySelectorAll('.scroller .row .subject')].map((e) => e.textContent);"
                  "return s.length === 1 ? s : null;"),
            Json({"Lunch"}));
}

// Opened from a newsletter that carries List-Unsubscribe, the panel offers
// Unsubscribe, which asks as the list's menu does; the sender's name shows
// no tooltip that would stay over the panel.
TEST_F(SendersPageTest, ThePanelOffersTheMessagesUnsubscribe) {
  Put({.id = "news-1", .thread_id = "t-news", .sender = "news@letters.example", .sender_name = "Letters",
       .subject = "This week", .ts = DaysAgo(1)});
  ASSERT_OK(db().Exec("UPDATE emails SET list_unsubscribe = '<mailto:leave@letters.example>' WHERE id = 'news-1'"));
  Put({.id = "ann-1", .thread_id = "t-ann", .sender = "ann@corp.example", .sender_name = "Ann Ames",
       .subject = "Plan", .ts = DaysAgo(2)});
  StartPageOn(db_, group_);
  EXPECT_EQ(OpenPanel("Plan"), "Ann Ames");
  EXPECT_EQ(Until("return document.querySelector('.sender-panel .actions') ? true : null;"), true);
  EXPECT_EQ(pagetest::Eval(std::string(pagetest::kPageHelpers) + "return !!byText('.sender-panel button', 'Unsubscribe…');")
                .value_or(Json()),
            false)
      << "no list, nothing to leave";
  ASSERT_EQ(Until("const b = byText('.sender-panel button', 'Close'); return b ? click(b) : null;"), true);

  EXPECT_EQ(OpenPanel("This week"), "Letters");
  EXPECT_EQ(Until("const b = document.querySelector('.reader .message.open .sender-name');"
                  "return b ? b.hasAttribute('title') : null;"),
            false);
  ASSERT_EQ(Until("const b = byText('.sender-panel button', 'Unsubscribe…'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("const h = document.querySelector('.confirm.unsubscribe h3'); return h ? h.textContent : null;"),
            "Unsubscribe from Letters <news@letters.example>");
  EXPECT_EQ(Until("return document.querySelector('.sender-panel') ? null : 'closed';"), "closed");
}

TEST_F(SendersPageTest, AMutedSenderIsUnmutedFromSettings) {
  Put({.id = "n-1", .sender = "news@shop.example", .sender_name = "Shop", .subject = "Sale", .ts = DaysAgo(1)});
  ASSERT_OK(g_prefs.MuteSender(account_, "news@shop.example", true));
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Senders'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("const w = document.querySelector('.sender-list.muted li .who'); return w ? w.textContent : null;"),
            "news@shop.example");
  ASSERT_EQ(Until("const b = byText('.sender-list.muted li button', 'Unmute'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("const p = byText('.settings-senders .hint', 'No sender is muted.'); return p ? true : null;"), true);
  auto muted = g_prefs.IsSenderMuted(account_, "news@shop.example");
  ASSERT_TRUE(muted) << muted.error().Message();
  EXPECT_FALSE(*muted);
}

TEST_F(SendersPageTest, DeclinedOfferStaysAwayAfterAReload) {
  // Ten unread newsletters, each its own conversation, from a sender the
  // user never answers.
  for (int i = 0; i < 10; ++i) {
    const std::string id = "p" + std::to_string(i);
    Put({.id = id, .thread_id = "pt" + std::to_string(i), .sender = "pat@corp.example", .sender_name = "Corp News",
         .subject = "Corp news " + std::to_string(i), .ts = DaysAgo(i + 1)});
    Exec(nullptr, "UPDATE emails SET list_unsubscribe = '<https://corp.example/u>' WHERE id = ?", {id});
  }
  db::SenderFeatures f;
  f.GroupID = group_;
  f.SenderEmail = "pat@corp.example";
  f.MessageCount = 40;
  f.ThreadCount = 40;
  f.ReplyRateSamples = 10;
  f.LastSeen = f.ComputedAt = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  ASSERT_OK(db::UpsertSenderFeatures(db(), {f}));
  StartPageOn(db_, group_);
  EXPECT_EQ(OpenPanel("Corp news 0"), "Corp News");
  Json offer = Until("const h = document.querySelector('.sender-panel .tidy-up .headline'); return h ? h.textContent : null;");
  ASSERT_TRUE(offer.is_string());
  Json declined = Until("const b = document.querySelectorAll('.sender-panel .tidy-up .answers button')[1];"
                        "return b ? (click(b), b.textContent) : null;");
  EXPECT_EQ(declined, "Don't suggest this for pat@corp.example");
  EXPECT_EQ(Until("return document.querySelector('.sender-panel .tidy-up') ? null : true;"), true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_suggestion_state WHERE state = 'dismissed'"), 1);
  // A fresh page: the panel opens without the card (and without waiting
  // for one).
  StartPageOn(db_, group_);
  EXPECT_EQ(OpenPanel("Corp news 0"), "Corp News");
  EXPECT_EQ(Until("const p = document.querySelector('.sender-panel'); if (!p || !p.querySelector('.sender-title')) return null;"
                  "return p.querySelector('.tidy-up') ? 'shown' : 'none';"),
            "none");
}

TEST_F(SendersPageTest, AWatchOnTheSenderIsRemovedFromThePanel) {
  Put({.id = "ann-1", .thread_id = "t-ann", .sender = "ann@corp.example", .sender_name = "Ann Ames", .subject = "Plan",
       .ts = DaysAgo(1)});
  for (const char* prompt : {"Contract renewal dates", "Anything about the budget"}) {
    Exec(nullptr,
         "INSERT INTO watch_prompts (group_id, scope, scope_key, prompt, is_active, created_at) "
         "VALUES (?, 'sender_note', 'ann@corp.example', ?, 1, '2026-12-01T09:00:00Z')",
         {group_, std::string(prompt)});
  }
  // Another sender's watch stays whatever happens here.
  Exec(nullptr,
       "INSERT INTO watch_prompts (group_id, scope, scope_key, prompt, is_active, created_at) "
       "VALUES (?, 'sender_note', 'bob@corp.example', 'Lunch plans', 1, '2026-12-01T09:00:00Z')",
       {group_});
  StartPageOn(db_, group_);
  EXPECT_EQ(OpenPanel("Plan"), "Ann Ames");
  const std::string listed =
      "const l = [...document.querySelectorAll('.sender-panel .sender-watches li .prompt')].map((e) => e.textContent);";
  EXPECT_EQ(Until(listed + "return l.length ? l : null;"),
            Json({"Contract renewal dates", "Anything about the budget"}));
  ASSERT_EQ(Until("const b = document.querySelector('.sender-panel .sender-watches li button');"
                  "return b ? click(b) : null;"),
            true);
  EXPECT_EQ(Until(listed + "return l.length === 1 ? l : null;"), Json({"Anything about the budget"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_prompts WHERE scope_key = 'ann@corp.example'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_prompts WHERE prompt = 'Contract renewal dates'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_prompts WHERE scope_key = 'bob@corp.example'"), 1);
  // The panel opened afresh reads the same from the store.
  ASSERT_EQ(Until("const b = byText('.sender-panel button', 'Close'); return b ? click(b) : null;"), true);
  EXPECT_EQ(OpenPanel("Plan"), "Ann Ames");
  EXPECT_EQ(Until(listed + "return l.length ? l : null;"), Json({"Anything about the budget"}));
}

// A model that reads every note as these two watches.
class TwoWatches : public agent::llm::Completer {
 public:
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq&) const override {
    agent::llm::CompletionResp r;
    r.Content = R"({"watches":["Renewal dates","Budget changes"]})";
    return r;
  }
};

TEST_F(SendersPageTest, ASavedNoteBecomesTheSendersWatches) {
  Put({.id = "ann-1", .thread_id = "t-ann", .sender = "ann@corp.example", .sender_name = "Ann Ames", .subject = "Plan",
       .ts = DaysAgo(1)});
  auto model = std::make_shared<TwoWatches>();
  g_watches.CompleterFor = [model](int64_t) -> services::watch::CompleterPtr { return model; };
  StartPageOn(db_, group_);
  EXPECT_EQ(OpenPanel("Plan"), "Ann Ames");
  // The profile may still be arriving and redraw the form: the note is typed
  // again until it stays, and saved only then.
  ASSERT_EQ(Until("const t = document.querySelector('.sender-curation textarea'); if (!t) return null;"
                  "const note = 'Board member, owns the renewal';"
                  "if (t.value !== note) {"
                  "  t.value = note; t.dispatchEvent(new Event('input', {bubbles: true})); return null;"
                  "}"
                  "const b = byText('.sender-curation button', 'Save'); return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const l = [...document.querySelectorAll('.sender-panel .sender-watches li .prompt')]"
                  ".map((e) => e.textContent); return l.length === 2 ? l : null;"),
            Json({"Renewal dates", "Budget changes"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM watch_prompts WHERE scope = 'sender_note' AND scope_key = 'ann@corp.example'"),
            2);
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  auto use = [](const std::shared_ptr<db::Database>& database) {
    g_prefs.DB = database;
    g_profiles.DB = database;
    g_watches.DB = database;
  };
  pagetest::PageExtras extras;
  extras.bind = [use](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    use(initial);
    g_prefs.Events = std::make_shared<PageEvents>();
    // The program's flusher rebuilds dirty lists within a second; here the
    // rebuild follows at once.
    g_prefs.MarkViewsDirty = [](int64_t account_id) {
      pagetest::g_views->MarkDirtyForAccount(account_id);
      pagetest::g_views->RefreshAll(Context::Background());
    };
    // Nothing runs in the background here: the re-file of a few messages
    // fits its first chunk, and profiles need no enrichment.
    g_prefs.RunDetached = [](const std::string&, const std::string&, std::function<void(const Context&)>) {};
    g_profiles.RunDetached = g_prefs.RunDetached;
    bound.senders = &g_prefs;
    bound.sender_profiles = &g_profiles;
    bound.watches = &g_watches;
  };
  extras.use_database = use;
  return pagetest::RunPageTests("frontend_senders_test", std::move(extras));
}
