// The highlights panel in the real window (see page_harness.h) over the
// program's assistant service, a database on disk and a scripted model: the
// ranking's pick shows with its reason, and a pick marked done leaves the
// panel and stays gone when the panel loads again.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/services/assistant/ask_service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using pagetest::WaitFor;

// Always answers the same ranking: the first candidate.
class FirstPick : public agent::llm::Completer {
 public:
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq&) const override {
    agent::llm::CompletionResp r;
    r.Content = R"({"picks":[{"n":1,"why":"Waiting on your signature"}]})";
    r.Model = "page-model";
    return r;
  }
};

services::assistant::EmailAskService g_ask;

Json Until(const std::string& probe) { return WaitFor(std::string(pagetest::kPageHelpers) + probe); }

class HighlightsPageTest : public db::ListsTest {};

TEST_F(HighlightsPageTest, APickMarkedDoneLeavesThePanelAndStaysGone) {
  Put({.id = "contract", .message_id = std::string("<c@example.com>"), .thread_id = std::string("t-contract"),
       .sender = "ann@example.com", .sender_name = "Ann", .subject = "Contract for review",
       .ts = "2025-03-03T09:00:00Z"});
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'Highlights'); return b ? click(b.closest('button')) : null;"),
            true);
  Json row = Until(R"JS(
    const h = document.querySelector('.highlight-list .highlight');
    return h ? [h.querySelector('.subject').textContent, h.querySelector('.why').textContent] : null;)JS");
  ASSERT_TRUE(row.is_array());
  EXPECT_EQ(row[0], "Contract for review");
  EXPECT_EQ(row[1], "Waiting on your signature");
  ASSERT_EQ(Until("const b = byText('.highlight-list .highlight button', 'Done'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("return document.querySelector('.highlight-list .highlight') ? null : "
                  "document.querySelector('.highlight-closed') ? true : null;"),
            true);
  EXPECT_TRUE(pagetest::Eventually([&] {
    return Count("SELECT COUNT(*) FROM highlight_items WHERE state = 'done' AND email_id = 'contract'") == 1;
  }));
  // A fresh page: the panel ranks again and the closed pick stays away.
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'Highlights'); return b ? click(b.closest('button')) : null;"),
            true);
  EXPECT_EQ(Until("const e = document.querySelector('.highlights .empty'); return e ? e.textContent : null;"),
            "Nothing needs you right now.");
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  pagetest::PageExtras extras;
  auto model = std::make_shared<FirstPick>();
  auto wire = [model](const std::shared_ptr<db::Database>& database) {
    g_ask.DB = database;
    g_ask.CompleterFor = [model](int64_t) { return model; };
  };
  extras.bind = [wire](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    wire(initial);
    bound.ask = &g_ask;
  };
  extras.use_database = wire;
  return pagetest::RunPageTests("frontend_highlights_test", std::move(extras));
}
