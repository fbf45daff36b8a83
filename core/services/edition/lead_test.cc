// Lead bodies: the excerpt rules, the picture, the cache and the shared
// fetch of a body that is not stored yet.
#include "core/services/edition/lead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/db/messages/bodies.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/services/edition/service.h"
#include "core/services/ingest/bodies.h"

namespace kestiva::services::edition {
namespace {

// A sentence of exactly n characters (n >= 40), of ordinary words.
std::string Sentence(size_t n, char letter = 'a') {
  std::string s;
  // Six-letter words and single spaces are added until the text reaches or passes n, then the
  // excess is cut: for n = 50 the length runs 48, 55 and back to 50.
  while (s.size() < n) {
    if (!s.empty()) s += ' ';
    s += std::string(6, letter);
  }
  s.resize(n);
  // A length that is a multiple of 7, such as 70, ends on a separator. Replacing it keeps the
  // sentence at n characters with no trailing space that trimming could take away.
  if (s.back() == ' ') s.back() = letter;
  return s;
}

std::string Join(const std::vector<std::string>& blocks) {
  // A blank line between blocks is what makes the plain text read as separate paragraphs.
  std::string out;
  for (const auto& b : blocks) out += (out.empty() ? "" : "\n\n") + b;
  return out;
}

// The budget is spent in order. With 900, a block of 300 leaves 600 for the cut second block and
// nothing for the third; with 300, a block of 250 leaves 50, too little for a cut; with 5000, the
// cap of four paragraphs ends the excerpt, not the budget.
TEST(EditionLeadBody, ParagraphsAreTakenWithinTheBudget) {
  struct Case {
    const char* name;
    int budget;
    std::vector<size_t> blocks;
    std::vector<size_t> max_lengths;  // of the paragraphs taken
    bool last_cut;
  } cases[] = {
      {"the second block is cut, the third not taken", 900, {300, 1000, 500}, {300, 600}, true},
      {"no room left for a cut after one block", 300, {250, 100}, {250}, false},
      {"a second block cut into the room left", 300, {100, 400}, {100, 200}, true},
      {"at most four", 5000, {50, 50, 50, 50, 50}, {50, 50, 50, 50}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> blocks;
    // Each block gets its own lower-case letter, so the blocks differ and do not count as
    // shouting.
    for (size_t i = 0; i < c.blocks.size(); ++i) blocks.push_back(Sentence(c.blocks[i], static_cast<char>('a' + i)));
    auto [paragraphs, words] = EditionLeadExcerpt("", Join(blocks), c.budget);
    // This must stop the test on a mismatch, because the checks below index max_lengths by
    // paragraph and call back().
    ASSERT_EQ(paragraphs.size(), c.max_lengths.size()) << c.name;
    // These are upper bounds, since a cut falls after a whole word and may leave some of the room
    // unused.
    for (size_t i = 0; i < paragraphs.size(); ++i) EXPECT_LE(CharCount(paragraphs[i]), c.max_lengths[i]) << c.name;
    // The three bytes are the UTF-8 form of "…", which CharCount counts as one character. The size
    // test keeps the subtraction from wrapping around on a shorter paragraph.
    EXPECT_EQ(paragraphs.back().size() >= 3 && paragraphs.back().compare(paragraphs.back().size() - 3, 3, "\xE2\x80\xA6") == 0,
              c.last_cut)
        << c.name;
    EXPECT_GT(words, 0);
  }
}

TEST(EditionLeadBody, BoilerplateNavigationAndShoutingAreNotParagraphs) {
  struct Case {
    std::string text;
    bool useful;
  } cases[] = {
      {"The council approved the new bridge after a long debate on Tuesday evening.", true},
      {"If you no longer want these letters, you can unsubscribe from this list at any time.", false},
      {"Home | World news and politics | Business and markets | Sport and weather", false},
      {"World news and politics today \xC2\xB7 our reporters look at the week in review", true},
      {"THIS WEEK ONLY: HALF PRICE ON EVERY SUBSCRIPTION PLAN WE OFFER TODAY", false},
      {"A sentence of thirty-nine characters.", false},
  };
  // The usefulness rules expect cleaned text, so each sample passes through cleanLeadParagraph
  // first.
  for (const auto& c : cases) EXPECT_EQ(leadParagraphUseful(cleanLeadParagraph(c.text)), c.useful) << c.text;
  // Cleaning drops quote, heading, emphasis and list marks, pictures and bare addresses, keeps a
  // link's label, and joins the lines with single spaces.
  EXPECT_EQ(cleanLeadParagraph("> quoted\n## The **big** [story](https://x.example/a) of _today_ "
                               "![logo](https://x.example/l.png) at https://x.example/more\n- first point"),
            "The big story of today at first point");

  // 39 characters: nothing to lead with.
  EditionLeadBody none = BuildEditionLead("e1", "", "A sentence of thirty-nine characters ok", 900, false);
  EXPECT_EQ(none.Status, "nobody");
  EXPECT_TRUE(none.Paragraphs.empty());
  EXPECT_EQ(none.Words, 0);
  EXPECT_EQ(none.ReadMinutes, 0);
  // Reading time: 230 words a minute, half a minute rounds up, at least 1.
  for (auto [words, minutes] : std::vector<std::pair<int, int>>{{230, 1}, {345, 2}, {100, 1}}) {
    std::string text;
    // Paragraphs of 23 words; a shorter rest is too short to count.
    for (int i = 0; i < words; ++i) text += (i % 23 == 0 && i ? "\n\nword" : (i ? " word" : "Word"));
    // 345 words are 1.5 minutes and round to 2. For 100 words, four paragraphs give 92 and the
    // last 8 words make only 39 characters, so they are dropped; 0.4 minutes is then raised to 1.
    // Paragraphs beyond the four taken still count as words.
    EXPECT_EQ(BuildEditionLead("e", "", text, 5000, false).ReadMinutes, minutes) << words;
  }
  // No word fits beside the "…" in one character, so the result is empty and not a lone mark.
  EXPECT_EQ(cutAtWord("abc", 1), "");
  EXPECT_EQ(cutAtWord("short", 10), "short");
}

TEST(EditionLeadBody, TheNewsletterKeepsItsStoryAndItsPicture) {
  const std::string picture = "data:image/png;base64," + std::string(1000, 'A');
  const std::string html =
      "<html><body>"
      "<p><a href='https://news.example/web'>View this email in your browser</a></p>"
      "<img src='https://news.example/logo.png' class='brand-logo' width='600'>"
      "<p><a href='/a'>Home</a> | <a href='/b'>World</a> | <a href='/c'>Business</a> | <a href='/d'>Sport</a></p>"
      "<img src='https://t.example/open.gif' width='1' height='1'>"
      "<div><img src='" + picture + "' style='width: 600px' width='50' alt='The new bridge'></div>"
      "<p>The council approved the new bridge across the river after a debate that ran late into the night.</p>"
      "<p>Work starts in the spring, and the old ferry keeps running until the bridge opens to traffic.</p>"
      "<p>You are receiving this because you subscribed. Unsubscribe or manage your preferences here.</p>"
      "<p>\xC2\xA9 2025 News Example. All rights reserved.</p>"
      "</body></html>";
  EditionLeadBody b = BuildEditionLead("e1", html, "", 900, true);
  EXPECT_EQ(b.Status, "ok");
  ASSERT_EQ(b.Paragraphs.size(), 2u);
  EXPECT_EQ(b.Paragraphs[0],
            "The council approved the new bridge across the river after a debate that ran late into the night.");
  EXPECT_EQ(b.ImageDataURL, picture) << "a style width of 600 wins over width 50";
  EXPECT_EQ(b.ImageKey, "");
  EXPECT_EQ(BuildEditionLead("e1", html, "", 900, false).ImageDataURL, "") << "pictures only when allowed";

  struct Img {
    std::string tag;
    bool taken;
  } images[] = {
      {"<img src='data:image/png;base64,AAAA' width='100%'>", true},
      {"<img src='data:image/png;base64,AAAA' width='150'>", false},
      {"<img src='data:image/png;base64,AAAA' height='79'>", false},
      {"<img src='data:image/png;base64,AAAA' class='Logo-top'>", false},
      {"<img src='data:image/svg+xml;base64,AAAA'>", false},
      {"<img src='data:image/png;base64," + std::string(200000, 'A') + "'>", false},
      {"<img src='data:image/png;base64," + std::string(100000, 'A') + "'>", true},
      {"<img src='https://img.example/starry-night.jpg'>", false},  // "star", and not listed by the analysis
  };
  // Only the data address is checked, so a remote picture counts as not taken here. The message is
  // cut to 60 characters because some tags hold 100,000 or more.
  for (const auto& i : images) EXPECT_EQ(!EditionLeadImage(i.tag).second.empty(), i.taken) << i.tag.substr(0, 60);
  // The forty tiny pictures are unusable but still use up the number of tags looked at, so the
  // good one after them is not reached.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "<img src='https://img.example/a.png' width='10'>";
  EXPECT_EQ(EditionLeadImage(many + "<img src='data:image/png;base64,AAAA'>").second, "") << "the 41st tag";
  // Spaces, letter case and a "px" suffix do not matter, and a fraction is cut off, not rounded:
  // 12.9 gives 12.
  EXPECT_EQ(leadImgDim(" 600PX "), 600);
  EXPECT_EQ(leadImgDim("auto"), std::nullopt);
  EXPECT_EQ(leadImgDim("12.9"), 12);
  EXPECT_EQ(leadStyleDim("border:0; WIDTH : 320px", "width"), 320);
  EXPECT_EQ(clampLeadChars(0), 900);
  EXPECT_EQ(clampLeadChars(100), 300);
  EXPECT_EQ(clampLeadChars(5000), 1400);
}

TEST(EditionLeadCache, TheLeastRecentlyUsedLeadGoesFirst) {
  // The cache is shared by the whole process, so entries left by other tests would upset the
  // eviction order.
  leadCacheClear();
  auto key = [](int i) { return LeadCacheKey{nullptr, "m" + std::to_string(i), 1, 1, 900, false, false}; };
  // 64 entries fill the cache exactly: nothing is evicted yet, and m0 is the oldest.
  for (int i = 0; i < 64; ++i) leadCachePut(key(i), EditionLeadBody{"m" + std::to_string(i)});
  // A hit moves the entry to the front, so m1 is now last and is the one the 65th entry pushes
  // out.
  ASSERT_TRUE(leadCacheGet(key(0)));  // now the most recent
  leadCachePut(key(64), EditionLeadBody{"m64"});
  EXPECT_TRUE(leadCacheGet(key(0)));
  EXPECT_FALSE(leadCacheGet(key(1))) << "the least recently used";
  LeadCacheKey other_db = key(0);
  // The cache only compares this pointer, so any address other than null stands for a second
  // database.
  other_db.db = &other_db;
  EXPECT_FALSE(leadCacheGet(other_db)) << "another user's database";
  // Without the zero byte between the two parts, both calls would hash the same bytes, "a" then
  // "b".
  EXPECT_NE(leadBodySum("ab", ""), leadBodySum("a", "b"));
  // Inline pictures count: the cache stays within its bytes.
  EditionLeadBody big{"p"};
  // The limit is 1,048,576 bytes: six such pictures take 900,000 and fit, while a seventh would
  // make 1,050,000. Trimming starts at the back, so the newest entry stays.
  big.ImageDataURL = std::string(150000, 'A');
  for (int i = 0; i < 20; ++i) leadCachePut(key(100 + i), big);
  EXPECT_LE(leadCacheBytes(), kLeadCacheBytes);
  EXPECT_TRUE(leadCacheGet(key(119)));
}

// Stores one message without a body and gives the service a provider that answers on demand. Waits
// and job limits run on the fake clock, so they pass only when a test advances it.
class LeadBodyTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    services::ingest::InstallStoreHooks();
    leadCacheClear();
    db::Msg m;
    m.id = "news";
    m.tab = std::string("feed");
    Put(m);
    svc_.DB = db_;
    svc_.LeadWait.clock = &clock_;
    // The provider answers when the test lets it, or never. The fetch may
    // outlive the test's own frame, so it holds what it uses.
    svc_.WarmBody = [p = provider_, db = db_](const Context& ctx, const std::string& id) {
      // Counted before the wait, so a fetch that is still blocked or later cancelled is counted
      // too.
      p->warms++;
      while (!p->released.load() && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // A cancelled or timed-out job leaves the loop without being released and must not store a
      // body.
      if (ctx.Done()) return;
      // The stored row is the fetch's only result: the service reads the message again after the
      // wait.
      Ignore(db::UpdateEmailBody(*db, id, kBody, ""));
    };
  }
  static constexpr const char* kBody =
      "The council approved the new bridge across the river after a debate that ran late into the night.";
  Result<EditionLeadBody> Open() { return svc_.GetEditionLeadBody(Context(), "news", 900); }

  // Atomic, because the test's thread and the detached fetch use these fields at the same time.
  struct Provider {
    std::atomic<int> warms{0};
    std::atomic<bool> released{false};
  };
  FakeClock clock_;
  EditionService svc_;
  std::shared_ptr<Provider> provider_ = std::make_shared<Provider>();
};

TEST_F(LeadBodyTest, TwoOpensShareOneFetchOfTheMissingBody) {
  auto a = std::async(std::launch::async, [&] { return Open(); });
  auto b = std::async(std::launch::async, [&] { return Open(); });
  // Both wait (their 12 s), and the fetch runs (its 20 s).
  clock_.BlockUntilPending(3);
  provider_->released = true;
  auto got_a = a.get();
  auto got_b = b.get();
  ASSERT_OK(got_a);
  ASSERT_OK(got_b);
  EXPECT_EQ(got_a->Status, "ok");
  EXPECT_EQ(got_b->Paragraphs, got_a->Paragraphs);
  EXPECT_EQ(provider_->warms.load(), 1);
}

TEST_F(LeadBodyTest, AFetchPastTheWaitAnswersNobodyAndALaterOpenFindsTheBody) {
  auto a = std::async(std::launch::async, [&] { return Open(); });
  // One timer is the caller's wait, the other the job's own limit.
  clock_.BlockUntilPending(2);
  // Twelve seconds end the wait but leave the job 8 of its 20.
  clock_.Advance(std::chrono::seconds(12));
  auto late = a.get();
  ASSERT_OK(late);
  // Running out of the wait is an ordinary answer; only the caller's own context ending gives an
  // error.
  EXPECT_EQ(late->Status, "nobody");
  // The fetch goes on after the wait and stores the body.
  provider_->released = true;
  // The store happens on another thread, so this polls in real time, for about 10 seconds at most.
  for (int i = 0; i < 2000; ++i) {
    auto m = db::GetEmail(db(), "news");
    if (m && !m->Content.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto later = Open();
  ASSERT_OK(later);
  EXPECT_EQ(later->Status, "ok");
  // Still one: the later open found the stored body and did not start a second fetch.
  EXPECT_EQ(provider_->warms.load(), 1);

  auto blank = svc_.GetEditionLeadBody(Context(), "  ", 900);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "edition: no email");
  // An unknown message gives "nobody", while a blank id is an error.
  auto missing = svc_.GetEditionLeadBody(Context(), "no-such", 900);
  ASSERT_OK(missing);
  EXPECT_EQ(missing->Status, "nobody");
}

}  // namespace
}  // namespace kestiva::services::edition
