/*
 * Drives real refreshers against the fixture's fake token server and account database, and judges
 * them by three things: the token handed out, the number of refresh requests the server counted,
 * and the refresh token left in the row. Tests build a refresher either from a stored account, or
 * from GoogleOptions when they need to put their own store or grant in the path. Refreshers of one
 * account share process-wide state that outlives a test body, so the tests add an account of their
 * own, and the loops add one for each case.
 */
#include "core/mailprovider/factory/token_refresher.h"

#include <atomic>
#include <set>
#include <thread>

#include "core/base/log.h"
#include "core/mailprovider/factory/fixture_test.h"

namespace kestiva::mailprovider::factory {
namespace {

using RefresherTest = FactoryFixture;

// A store in front of the database that refuses rotated-token writes while
// told to, so the write-back's retries can be watched.
class FlakyStore : public TokenStore {
 public:
  // Key and the reads pass straight through. Returning the inner key matters: refreshers built on
  // this wrapper then share the account state of those built directly on the database.
  explicit FlakyStore(std::shared_ptr<TokenStore> inner) : inner_(std::move(inner)) {}
  const void* Key() const override { return inner_->Key(); }
  Result<StoredTokens> Load(int64_t id) override { return inner_->Load(id); }
  Error SaveAccessToken(int64_t id, const std::string& a, TimePoint e) override {
    return inner_->SaveAccessToken(id, a, e);
  }
  Error SaveRotated(int64_t id, const std::string& a, const std::string& r, TimePoint e, const std::string& p,
                    const std::string& s) override {
    // Counted before the refusal, so failed attempts show up too: one failure followed by one
    // success reads as 2.
    rotated_attempts++;
    if (failures_left.load() != 0) {
      // Only a positive count runs down. At -1 the test above stays true and nothing is
      // subtracted, so the refusals go on until a test sets 0.
      if (failures_left > 0) failures_left--;
      return Error::New("database is locked");
    }
    return inner_->SaveRotated(id, a, r, e, p, s);
  }
  std::atomic<int> failures_left{0};  // -1: for ever
  std::atomic<int> rotated_attempts{0};

 private:
  std::shared_ptr<TokenStore> inner_;
};

// Captures log output while it is in scope. The writer holds a pointer to this object, so the
// destructor unhooks it before the lines and the mutex go away.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogLines() {
    SetLogWriter([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  ~LogLines() { SetLogWriter(nullptr); }
  bool Has(const std::string& needle) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// Options for a refresher that bypasses the account lookup. The access token and expiry stay
// empty, so the first AccessToken cannot be served from the starting tokens. The attempt count
// keeps its default of 3, which the expected log text relies on, and the 1 ms pause keeps
// real-clock retries quick.
TokenRefresherOptions GoogleOptions(std::shared_ptr<TokenStore> store, int64_t id, const std::string& rt) {
  TokenRefresherOptions o;
  o.store = std::move(store);
  o.account_id = id;
  o.provider = "google";
  o.scope = GoogleStoredScope();
  o.refresh_token = rt;
  o.grant = [](const Context& ctx, const std::string& t, AccountTokenState&) {
    return oauth::RefreshAccessToken(ctx, t);
  };
  o.write_retry_delay = std::chrono::milliseconds(1);
  return o;
}

TEST_F(RefresherTest, ConcurrentCallersShareOneRefresh) {
  // One provider with 16 callers, and four providers of one account with
  // four callers each: both make a single token request.
  for (int providers : {1, 4}) {
    SCOPED_TRACE(providers);
    int64_t id = AddAccount("many" + std::to_string(providers) + "@gmail.com", "gmail");
    std::string rt0 = fake_->IssueRefreshToken(oauth::kDefaultGoogleClientID);
    // An empty access token with a zero expiry leaves nothing to reuse, so a refresh is
    // unavoidable.
    StoreOAuth(id, rt0, "", TimePoint{}, "google");
    std::vector<std::shared_ptr<TokenRefresher>> refreshers;
    for (int i = 0; i < providers; ++i) {
      auto r = NewTokenRefresherForAccount(db_, id);
      ASSERT_OK(r);
      refreshers.push_back(*r);
    }
    // The slow answer holds the first request open long enough for the other threads to arrive and
    // queue behind it. With an instant answer the callers could run one after another and the test
    // would prove little.
    fake_->SetTokenDelay(std::chrono::milliseconds(150));
    int before = fake_->RefreshRequests();
    std::mutex mu;
    std::set<std::string> tokens;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        // The modulo deals the callers out evenly: with four providers, threads 0, 4, 8 and 12
        // share the first one.
        auto t = refreshers[i % providers]->AccessToken(Context());
        std::lock_guard lock(mu);
        // Errors go into the same set as tokens, so a single failing caller makes the size differ
        // from 1 and its message is printed.
        tokens.insert(t ? *t : "error: " + t.error().Message());
      });
    }
    for (auto& t : threads) t.join();
    fake_->SetTokenDelay(Duration::zero());
    EXPECT_EQ(fake_->RefreshRequests() - before, 1);
    ASSERT_EQ(tokens.size(), 1u) << *tokens.begin();
    EXPECT_TRUE(fake_->IsValidAccessToken(*tokens.begin())) << *tokens.begin();
    // The rotated refresh token was stored, and it is the live one.
    std::string stored = StoredRefreshToken(id);
    EXPECT_NE(stored, rt0);
    // Spends the stored token, which works only if the server still accepts it. This comes after
    // the request count was checked, as it adds a request of its own.
    EXPECT_OK(oauth::RefreshAccessToken(Context(), stored));
  }
}

TEST_F(RefresherTest, StoredTokenIsReusedOnlyWithMoreThanAMinuteLeft) {
  FakeClock clock;
  Context ctx = WithClock(Context(), clock);
  struct Case {
    Duration left;
    bool refreshes;
  };
  // Both sides of the margin: exactly 60 seconds left already refreshes, 61 does not. The fake
  // clock stands still between storing the row and asking, so the second cannot slip away.
  for (Case c : {Case{std::chrono::seconds(60), true}, Case{std::chrono::seconds(61), false}}) {
    int64_t id = AddAccount("margin" + std::to_string(c.left.count()) + "@gmail.com", "gmail");
    StoreOAuth(id, fake_->IssueRefreshToken(oauth::kDefaultGoogleClientID), "stored-at", clock.Now() + c.left,
               "google");
    auto r = NewTokenRefresherForAccount(db_, id);
    ASSERT_OK(r);
    int before = fake_->RefreshRequests();
    auto t = (*r)->AccessToken(ctx);
    ASSERT_OK(t);
    EXPECT_EQ(fake_->RefreshRequests() - before, c.refreshes ? 1 : 0) << c.left.count();
    EXPECT_EQ(*t == "stored-at", !c.refreshes);
  }
}

TEST_F(RefresherTest, ForceRefreshNeverHandsOutTheRejectedToken) {
  int64_t id = AddAccount("force@gmail.com", "gmail");
  TimePoint later = std::chrono::system_clock::now() + std::chrono::hours(1);
  StoreOAuth(id, fake_->IssueRefreshToken(oauth::kDefaultGoogleClientID), "rejected", later, "google");
  auto r = NewTokenRefresherForAccount(db_, id);
  ASSERT_OK(r);
  // Makes the refresher hold "rejected" as its current token, which is the one ForceRefresh must
  // then refuse.
  ASSERT_EQ(*(*r)->AccessToken(Context()), "rejected");

  // Another provider of the account already replaced it: adopt that one.
  ASSERT_OK(db::UpdateOAuthAccessToken(*db_, id, Seal("from-another-holder"), later));
  int before = fake_->RefreshRequests();
  auto t = (*r)->ForceRefresh(Context());
  ASSERT_OK(t);
  // The new token comes from the row alone, hence the unchanged request count below.
  EXPECT_EQ(*t, "from-another-holder");
  EXPECT_EQ(fake_->RefreshRequests(), before);

  // The stored token is the rejected one: ask the provider.
  t = (*r)->ForceRefresh(Context());
  ASSERT_OK(t);
  EXPECT_NE(*t, "from-another-holder");
  EXPECT_EQ(fake_->RefreshRequests(), before + 1);
}

TEST_F(RefresherTest, RotatedTokenWriteBackIsRetriedAndNeverLost) {
  LogLines log;
  int64_t id = AddAccount("rotate@gmail.com", "gmail");
  std::string rt0 = fake_->IssueRefreshToken(oauth::kDefaultGoogleClientID);
  StoreOAuth(id, rt0, "", TimePoint{}, "google");
  auto store = std::make_shared<FlakyStore>(NewDatabaseTokenStore(db_));

  // One failed write: the retry stores it.
  store->failures_left = 1;
  TokenRefresher a(GoogleOptions(store, id, rt0));
  // The account state now passes through three stages: nothing unsaved, a token that could not be
  // written, and one written late. The blocks depend on each other in this order.
  ASSERT_OK(a.AccessToken(Context()));
  std::string rt1 = StoredRefreshToken(id);
  EXPECT_NE(rt1, rt0);
  EXPECT_EQ(store->rotated_attempts, 2);
  EXPECT_TRUE(log.Has("storing the rotated refresh token failed (attempt 1 of 3): database is locked"));

  // Every write fails: the token stays in the account's state, logged.
  store->failures_left = -1;
  // AccessToken would return the token still fresh from the step above, so the refresh has to be
  // forced to get a new rotation. It spends rt1, the token still in the row.
  ASSERT_OK(a.ForceRefresh(Context()));
  EXPECT_EQ(StoredRefreshToken(id), rt1) << "nothing was written";
  EXPECT_TRUE(log.Has("rotated refresh token kept in memory"));

  // A second provider of the account, starting from the stored (now dead)
  // token, refreshes with the unsaved one instead.
  TokenRefresher b(GoogleOptions(store, id, rt1));
  auto tb = b.ForceRefresh(Context());
  ASSERT_OK(tb) << "the rotated token must not be lost";
  // Its own refresh (the adopted token rejected too) spends the unsaved
  // token and rotates it again, still unsaved.
  ASSERT_OK(b.ForceRefresh(Context()));
  EXPECT_EQ(StoredRefreshToken(id), rt1);

  // The store recovers: the next use writes the newest token.
  store->failures_left = 0;
  // No forced refresh is needed here: an ordinary request for a token is enough to write out what
  // is pending.
  ASSERT_OK(b.AccessToken(Context()));
  std::string stored = StoredRefreshToken(id);
  EXPECT_NE(stored, rt1);
  EXPECT_OK(oauth::RefreshAccessToken(Context(), stored)) << "the stored token is the live one";
}

TEST_F(RefresherTest, OlderResultNeverOverwritesANewerRotation) {
  int64_t id = AddAccount("race@gmail.com", "gmail");
  std::string rt0 = fake_->IssueRefreshToken(oauth::kDefaultGoogleClientID);
  StoreOAuth(id, rt0, "", TimePoint{}, "google");
  auto opts = GoogleOptions(NewDatabaseTokenStore(db_), id, rt0);
  // While this refresh is under way, another device rotates the token.
  auto real = opts.grant;
  // The original grant is copied into the lambda, since one that called opts.grant would end up
  // calling itself. The row is replaced before the real request, so by the time the result is
  // ready the stored token is no longer rt0, the one this refresh started from.
  opts.grant = [&, real](const Context& ctx, const std::string& t, AccountTokenState& st) {
    StoreOAuth(id, "rt-from-elsewhere", "", TimePoint{}, "google");
    return real(ctx, t, st);
  };
  TokenRefresher r(opts);
  // The caller still gets its access token; only the write-back is dropped.
  ASSERT_OK(r.AccessToken(Context()));
  EXPECT_EQ(StoredRefreshToken(id), "rt-from-elsewhere");
}

TEST_F(RefresherTest, MicrosoftConsentFallbackLastsTwelveHours) {
  FakeClock clock;
  Context ctx = WithClock(Context(), clock);
  int64_t id = AddAccount("ms@outlook.com", "outlook", "graph_api");
  StoreOAuth(id, fake_->IssueRefreshToken(oauth::kDefaultMicrosoftClientID), "", TimePoint{}, "microsoft");
  auto r = NewTokenRefresherForAccount(db_, id);
  ASSERT_OK(r);
  EXPECT_EQ((*r)->provider(), "microsoft");

  // Queued for one answer only: the first request, with scopes, fails, and the immediate second
  // one succeeds without them.
  fake_->FailNextToken(400, "invalid_grant", "AADSTS65001: The user or administrator has not consented.");
  int before = fake_->RefreshRequests();
  ASSERT_OK((*r)->AccessToken(ctx));
  EXPECT_EQ(fake_->RefreshRequests() - before, 2) << "retried at once";
  EXPECT_EQ(fake_->LastTokenForm().count("scope"), 0u);

  clock.Advance(std::chrono::hours(11));
  // Forced, because a request must reach the server for its form to be inspected.
  ASSERT_OK((*r)->ForceRefresh(ctx));
  EXPECT_EQ(fake_->LastTokenForm().count("scope"), 0u) << "still inside the 12 hours";

  // 11 + 1 hours lands exactly on the end of the fallback, and the scopes are back, so the limit
  // itself no longer counts as inside it.
  clock.Advance(std::chrono::hours(1));
  ASSERT_OK((*r)->ForceRefresh(ctx));
  EXPECT_EQ(fake_->LastTokenForm()["scope"], oauth::MicrosoftCalendarWriteScopes());
}

TEST_F(RefresherTest, RevokedRefreshTokenSurfacesAndKeepsTheRow) {
  int64_t id = AddAccount("gone@gmail.com", "gmail");
  std::string rt0 = fake_->IssueRefreshToken(oauth::kDefaultGoogleClientID);
  StoreOAuth(id, rt0, "", TimePoint{}, "google");
  fake_->Revoke(rt0);
  auto r = NewTokenRefresherForAccount(db_, id);
  ASSERT_OK(r);
  auto t = (*r)->AccessToken(Context());
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), oauth::ErrRefreshTokenRevoked));
  // rfind with position 0 matches at the start only, so this checks the prefix and leaves the
  // server's own text after it open.
  EXPECT_EQ(t.error().Message().rfind("oauth refresh: oauth refresh token revoked: ", 0), 0u) << t.error().Message();
  // The dead token stays stored: a failed refresh does not clear the credential.
  EXPECT_EQ(StoredRefreshToken(id), rt0);
}

}  // namespace
}  // namespace kestiva::mailprovider::factory
