/*
 * Checks the clock rules as tables of values, then runs the client and the drainer against a local
 * HTTP server whose replies each test scripts. The server notes a request before answering it, so
 * once a client call has returned, a test can count and inspect what was sent. Scripts, outbox
 * rows and log text are touched by the test thread and by server handlers, so mutexes guard them.
 * The drain tests judge the drainer by the row states and attempt counts it leaves in an in-memory
 * outbox. The last test sends the same client through the sealed transport and opens payloads
 * under altered records.
 */
#include "core/metasync/metasync.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/e2e/testhub_test.h"
#include "core/e2e/transport.h"
#include "core/keys/keys.h"
#include "core/net/http_server.h"

namespace kestiva::metasync {
namespace {

// The text is cut at its first two dashes and the rest is the device, dashes included:
// "1700-3-ab-cd" gives device "ab-cd", and "1700-3-" an empty one. A leading dash is therefore a
// separator and not a sign, so "-0-d" fails on an empty wall. The wall accepts "+", the counter
// does not.
TEST(HLCTest, ParseTable) {
  struct Case {
    const char* text;
    int64_t wall;
    uint32_t counter;
    const char* device;
    // Null when the text must parse; otherwise the exact message, which quotes the whole clock
    // first and then the piece that failed.
    const char* error;
  } cases[] = {
      {"1700-3-ab-cd", 1700, 3, "ab-cd", nullptr},
      {"1700-3-", 1700, 3, "", nullptr},
      {"+5-0-d", 5, 0, "d", nullptr},
      {"5-4294967295-d", 5, 4294967295u, "d", nullptr},
      {"1700-3", 0, 0, nullptr, "metasync: bad HLC \"1700-3\""},
      {"x-0-d", 0, 0, nullptr, "metasync: HLC wall \"x-0-d\": strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"-0-d", 0, 0, nullptr, "metasync: HLC wall \"-0-d\": strconv.ParseInt: parsing \"\": invalid syntax"},
      {"99999999999999999999-0-d", 0, 0, nullptr,
       "metasync: HLC wall \"99999999999999999999-0-d\": strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"5-4294967296-d", 0, 0, nullptr,
       "metasync: HLC counter \"5-4294967296-d\": strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"5-+1-d", 0, 0, nullptr, "metasync: HLC counter \"5-+1-d\": strconv.ParseUint: parsing \"+1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto h = ParseHLC(c.text);
    if (c.error) {
      ASSERT_FALSE(h) << c.text;
      EXPECT_EQ(h.error().Message(), c.error);
      continue;
    }
    ASSERT_OK(h) << c.text;
    EXPECT_EQ(h->WallMillis, c.wall) << c.text;
    EXPECT_EQ(h->Counter, c.counter) << c.text;
    EXPECT_EQ(h->Device, c.device) << c.text;
  }
  EXPECT_EQ((HLC{1700, 3, "d1"}.String()), "1700-3-d1");
}

// Dereferences the result unchecked, so pass only text that ParseHLC accepts.
HLC H(std::string_view s) { return *ParseHLC(s); }

// Devices compare as bytes, not by length: "a" sorts before its extension "ab", yet "b" sorts
// after "ab". Wall and counter compare as numbers, so counter 2 is below 10.
TEST(HLCTest, CompareReceiveAndWins) {
  EXPECT_EQ(Compare(H("5-1-a"), H("5-1-ab")), -1);
  EXPECT_EQ(Compare(H("5-1-b"), H("5-1-ab")), 1);
  EXPECT_EQ(Compare(H("10-0-a"), H("9-9-z")), 1);
  EXPECT_EQ(Compare(H("5-2-a"), H("5-10-a")), -1);
  EXPECT_EQ(Compare(H("5-1-a"), H("5-1-a")), 0);

  // With equal walls the larger counter counts: 10-4 and 10-7 at now 9 give 7 + 1 = 8. When now is
  // later than both walls, no counter is carried over and it starts at 0. For the far-future row
  // the wall stops at 1000 + 600000 = 601000, which is not the remote's own wall, so its counter 7
  // is dropped; a remote at exactly 601000 keeps it and gives 8.
  struct Case {
    const char* local;
    const char* remote;
    int64_t now;
    const char* want;
  } cases[] = {
      {"10-4-x", "10-7-y", 9, "10-8-me"},
      {"12-4-x", "10-7-y", 9, "12-5-me"},
      {"8-4-x", "10-7-y", 9, "10-8-me"},
      {"8-4-x", "10-7-y", 20, "20-0-me"},
      // A counter at its top moves the wall on instead of wrapping to 0.
      {"10-4294967295-x", "10-3-y", 9, "11-0-me"},
      {"8-0-x", "10-4294967295-y", 9, "11-0-me"},
      // A remote clock far in the future carries the wall 10 minutes at most.
      {"8-4-x", "99999999999-7-y", 1000, "601000-0-me"},
      {"8-4-x", "601000-7-y", 1000, "601000-8-me"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Receive(H(c.local), H(c.remote), c.now, "me").String(), c.want) << c.local << " " << c.remote;
  }

  // The records differ in their clock alone, so nothing else can decide the winner.
  auto rec = [](const char* h) { return SyncRecord{"ns", "k", "", h, false, ""}; };
  struct WinCase {
    const char* incoming;
    const char* stored;
    bool wins;
  } wins[] = {
      {"1-0-a", "1-0-a", false},
      {"10-0-a", "9-0-a", true},  // numeric order, where the bytes say otherwise
      {"9-0-a", "10-0-a", false},
      {"1-0-a", "zz", true},      // a parsable clock replaces a broken one
      {"1-0-a", "zzz", true},
      {"zz", "1-0-a", false},
      {"zz", "zy", true},
      {"zy", "zz", false},
  };
  for (const auto& w : wins) EXPECT_EQ(Wins(rec(w.incoming), rec(w.stored)), w.wins) << w.incoming << " vs " << w.stored;
}

// The hub's "/sync/changes", scripted per test.
class FakeChanges {
 public:
  // The handler copies the script under the lock and calls it after releasing it, so a script may
  // take its time or call back into this object without a deadlock. Set a script with Answer
  // before the first request: calling an empty std::function throws.
  FakeChanges() {
    server_ = std::move(*net::HttpServer::Start({}, [this](net::ServerRequest& r, net::ResponseWriter& w) {
      Seen s{r.method, r.target, r.headers.Get("Authorization"), r.headers.Get("Content-Type"), r.body};
      std::function<void(const Seen&, net::ResponseWriter&)> answer;
      {
        std::lock_guard lock(mu_);
        // Recorded ahead of the reply, so refused requests are counted as well.
        seen_.push_back(s);
        answer = answer_;
      }
      answer(s, w);
    }));
  }
  struct Seen {
    std::string method, target, auth, content_type, body;
  };
  // Replaces the script for requests that arrive later; the list of seen requests is kept, which
  // is why tests compare counts taken before and after a call.
  void Answer(std::function<void(const Seen&, net::ResponseWriter&)> f) {
    std::lock_guard lock(mu_);
    answer_ = std::move(f);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string url() const { return "http://" + server_->address(); }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::function<void(const Seen&, net::ResponseWriter&)> answer_;
  // Declared last and so destroyed first, while the mutex, list and script that its handler uses
  // still exist.
  std::unique_ptr<net::HttpServer> server_;
};

// Returns void so that a script can write `return Reply(...)` as an early exit.
void Reply(net::ResponseWriter& w, int status, std::string body) {
  w.SetStatus(status);
  Ignore(w.Write(body));
}

// The allowance is inclusive: a lead of 300000 ms is kept, 300001 ms falls back to the hub's time.
// The rows with INT64_MAX guard the arithmetic: with now at INT64_MAX - 1, adding the allowance to
// now would overflow, while the real lead is just 1 ms and the wall must stay.
TEST(HLCTest, TheHubTakesAClockTooFarAheadAsItsOwnTime) {
  constexpr int64_t kNow = 1'700'000'000'000;
  struct Case {
    const char* name;
    int64_t wall;
    int64_t want;
  } cases[] = {
      {"behind", kNow - 60'000, kNow - 60'000},
      {"now", kNow, kNow},
      {"at the allowance", kNow + kMaxLeadMillis, kNow + kMaxLeadMillis},
      {"one past the allowance", kNow + kMaxLeadMillis + 1, kNow},
      {"ten minutes ahead", kNow + 600'000, kNow},
      {"as far as a wall goes", INT64_MAX, kNow},
  };
  for (const auto& c : cases) {
    // Counter and device are checked on every row, because replacing the wall must not reset them.
    const HLC held = HeldClock(HLC{c.wall, 7, "dev-x"}, kNow);
    EXPECT_EQ(held.WallMillis, c.want) << c.name;
    EXPECT_EQ(held.Counter, 7u) << c.name;
    EXPECT_EQ(held.Device, "dev-x") << c.name;
  }
  // A hub whose own time leaves no room for the allowance keeps any wall.
  EXPECT_EQ(HeldClock(HLC{INT64_MAX, 0, "d"}, INT64_MAX - 1).WallMillis, INT64_MAX);
}

TEST(HTTPClientTest, PushAndPullBodiesQueriesAndErrors) {
  FakeChanges hub;
  // Both trailing slashes must go, or the targets checked below would start with "//".
  HTTPClient c(hub.url() + "//", [] { return std::string("tok"); });
  hub.Answer([](const FakeChanges::Seen& s, net::ResponseWriter& w) {
    if (s.method == "POST") return Reply(w, 200, R"({"cursor":"c9"})");
    // "Records", "NS" and "D" are spelled in another case than the client writes them, and "extra"
    // is unknown: the decoder has to match names regardless of case and skip what it does not
    // know.
    Reply(w, 200, R"({"Records":[{"NS":"settings","k":"a|b","p":"x","h":"1-0-d","D":true,"o":"dev"}],"cursor":"c2","more":true,"extra":1})");
  });
  SyncRecord r{"settings", "a|b", "sealed", "1700-0-d1", false, "d1"};
  auto cursor = c.Push(Context::Background(), {r});
  ASSERT_OK(cursor);
  EXPECT_EQ(*cursor, "c9");
  // The cursor holds a space and an "&" to prove it is escaped; sent raw, the "&" would end the
  // since parameter and begin another.
  auto page = c.PullPage(Context::Background(), "c 1&x", 500);
  ASSERT_OK(page);
  ASSERT_EQ(page->records.size(), 1u);
  EXPECT_EQ(page->records[0], (SyncRecord{"settings", "a|b", "x", "1-0-d", true, "dev"}));
  EXPECT_EQ(page->cursor, "c2");
  EXPECT_TRUE(page->more);
  // An empty cursor adds no query at all. The reply still carries "more":true, but Pull reports
  // false, so a caller that needs the flag has to use PullPage.
  auto pulled = c.Pull(Context::Background(), "");
  ASSERT_OK(pulled);
  EXPECT_FALSE(pulled->more);

  auto seen = hub.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/sync/changes");
  EXPECT_EQ(seen[0].auth, "Bearer tok");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"records":[{"ns":"settings","k":"a|b","p":"sealed","h":"1700-0-d1","d":false,"o":"d1"}]})");
  EXPECT_EQ(seen[1].target, "/sync/changes?limit=500&since=c+1%26x");
  EXPECT_EQ(seen[2].target, "/sync/changes");

  // An empty page never says there is more.
  hub.Answer([](const FakeChanges::Seen&, net::ResponseWriter& w) { Reply(w, 200, R"({"records":[],"more":true})"); });
  EXPECT_FALSE(c.PullPage(Context::Background(), "", 0)->more);

  hub.Answer([](const FakeChanges::Seen&, net::ResponseWriter& w) {
    Reply(w, 413, "  " + std::string(3000, 'e') + "  ");
  });
  auto refused = c.Push(Context::Background(), {r});
  ASSERT_FALSE(refused);
  const StatusError* se = FindStatusError(refused.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, 413);
  EXPECT_EQ(se->Path, "/sync/changes");
  // The body is cut before it is trimmed: the first 2048 bytes are two spaces and 2046 letters,
  // and trimming removes the spaces. The other order would leave 2048 letters.
  EXPECT_EQ(se->Body, std::string(2046, 'e'));
  EXPECT_EQ(refused.error().Message(), "metasync: POST /sync/changes -> 413: " + std::string(2046, 'e'));

  // A 200 is not enough; a push whose reply cannot be parsed counts as failed.
  hub.Answer([](const FakeChanges::Seen&, net::ResponseWriter& w) { Reply(w, 200, "not json"); });
  EXPECT_FALSE(c.Push(Context::Background(), {r}));
}

TEST(HTTPClientTest, OneReauthenticationOnAUnauthorizedAnswer) {
  FakeChanges hub;
  std::string token = "old";
  std::vector<std::string> refused;
  // Reads the variable at call time, so the retry picks up the token that Reauth stored.
  HTTPClient c(hub.url(), [&] { return token; });
  c.Reauth = [&](const std::string& t) {
    refused.push_back(t);
    token = "new";
    return true;
  };
  hub.Answer([](const FakeChanges::Seen& s, net::ResponseWriter& w) {
    if (s.auth == "Bearer new") return Reply(w, 200, R"({"cursor":"ok"})");
    Reply(w, 401, "unauthorized");
  });
  // An empty list of records still makes a request, which lets this test exercise authentication
  // alone.
  EXPECT_EQ(*c.Push(Context::Background(), {}), "ok");
  EXPECT_EQ(refused, std::vector<std::string>{"old"});

  // A second 401 comes back as it is: no third request.
  hub.Answer([](const FakeChanges::Seen&, net::ResponseWriter& w) { Reply(w, 401, "no"); });
  const size_t before = hub.seen().size();
  auto twice = c.Push(Context::Background(), {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(FindStatusError(twice.error())->Code, 401);
  // The refused request plus one retry. Reauth still returns true here, so it is the client's own
  // limit that ends the exchange.
  EXPECT_EQ(hub.seen().size(), before + 2);

  // When no fresh token can be had, the 401 is returned without a retry.
  c.Reauth = [](const std::string&) { return false; };
  const size_t before2 = hub.seen().size();
  EXPECT_FALSE(c.Push(Context::Background(), {}));
  EXPECT_EQ(hub.seen().size(), before2 + 1);
}

// An outbox in memory. Remove keeps an entry whose record was rewritten.
class MemoryOutbox : public OutboxStore {
 public:
  // Rewriting a row that still exists keeps its place in the order but makes it pending again and,
  // by default, sets its attempts back to 0.
  void Put(const std::string& id, SyncRecord r, int attempts = 0) {
    std::lock_guard lock(mu_);
    if (!rows_.count(id)) order_.push_back(id);
    rows_[id] = Row{std::move(r), "pending", attempts};
  }
  Result<std::vector<OutboxEntry>> PendingRecords(int limit) override {
    std::lock_guard lock(mu_);
    std::vector<OutboxEntry> out;
    for (const auto& id : order_) {
      auto it = rows_.find(id);
      // Removing a row leaves its id in order_, so the lookup can miss.
      if (it == rows_.end() || (it->second.state != "pending" && it->second.state != "failed")) continue;
      // Tested after the skip, so rows that are not due do not use up the limit.
      if (static_cast<int>(out.size()) == limit) break;
      out.push_back(OutboxEntry{id, it->second.record, it->second.attempts});
    }
    return out;
  }
  // An unknown id is accepted silently, and only "failed" raises the attempt count.
  Error MarkState(const std::string& id, const std::string& state) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return {};
    it->second.state = state;
    if (state == "failed") it->second.attempts++;
    return {};
  }
  Error Remove(const OutboxEntry& pushed) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(pushed.ID);
    // The clock stands for the version: if "1-0-d" was pushed and the row now holds "2-0-d", the
    // row stays.
    if (it != rows_.end() && it->second.record.HLC == pushed.Record.HLC) rows_.erase(it);
    return {};
  }
  struct Row {
    SyncRecord record;
    std::string state;
    int attempts = 0;
  };
  // A copy, so a test can walk it without holding the lock.
  std::map<std::string, Row> rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Row> rows_;
  std::vector<std::string> order_;
};

class DrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogWriter([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
    // With no token function and no Reauth set, a 401 comes back after a single request, as the
    // request counts below expect.
    client_ = std::make_unique<HTTPClient>(hub_.url(), nullptr);
  }
  // The log writer captured this fixture, so it is taken out before log_ and its mutex are
  // destroyed.
  void TearDown() override { SetLogWriter(nullptr); }
  // The key appears as plain text in the request body, which is how scripts recognise a record,
  // for example by "bad-".
  static SyncRecord Rec(const std::string& k, const std::string& h = "1-0-d") { return {"settings", k, "p", h, false, "d"}; }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  FakeChanges hub_;
  std::unique_ptr<HTTPClient> client_;
  MemoryOutbox box_;
  std::mutex log_mu_;
  std::string log_;
};

// These statuses speak of the server or the session and not of the records, so there is one
// request, no one-by-one push, and both rows end as failed with one attempt.
TEST_F(DrainTest, ABatchGoesInOneRequestAndFailuresThatSayNothingOfTheRecordsKeepThem) {
  for (int status : {200, 500, 401, 403, 408, 429}) {
    SCOPED_TRACE(status);
    MemoryOutbox box;
    box.Put("1", Rec("a"));
    box.Put("2", Rec("b"));
    hub_.Answer([status](const FakeChanges::Seen&, net::ResponseWriter& w) { Reply(w, status, R"({"cursor":"c"})"); });
    const size_t before = hub_.seen().size();
    Drainer d(box, *client_, 200);
    DrainResult r = d.DrainOnce(Context::Background());
    EXPECT_EQ(hub_.seen().size(), before + 1);
    if (status == 200) {
      EXPECT_EQ(r.pushed, 2);
      EXPECT_TRUE(r.error.ok());
      EXPECT_TRUE(box.rows().empty());
      continue;
    }
    EXPECT_EQ(r.pushed, 0);
    EXPECT_EQ(FindStatusError(r.error)->Code, status);
    for (const auto& [id, row] : box.rows()) {
      EXPECT_EQ(row.state, "failed") << id;
      EXPECT_EQ(row.attempts, 1) << id;
    }
  }
  // A transport failure keeps them too.
  MemoryOutbox box;
  box.Put("1", Rec("a"));
  // Nothing is expected to listen on this port, so the call fails before any status exists; the
  // drainer must treat such an error as no rejection.
  HTTPClient dead("http://127.0.0.1:1", nullptr);
  Drainer d(box, dead, 200);
  DrainResult r = d.DrainOnce(Context::Background());
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(box.rows().at("1").state, "failed");
}

TEST_F(DrainTest, ARejectedBatchGoesOneByOneAndDropsAnEntryAtItsFifthRejection) {
  for (int status : {400, 413}) {
    SCOPED_TRACE(status);
    MemoryOutbox box;
    box.Put("ok", Rec("good"));
    // Starts at 3 attempts and ends at 4, so the refusal of the whole batch adds none; just the
    // entry's own push counts. The next entry goes from 4 to its fifth and is dropped.
    box.Put("three", Rec("bad-three"), 3);
    box.Put("four", Rec("bad-four"), 4);
    hub_.Answer([status](const FakeChanges::Seen& s, net::ResponseWriter& w) {
      if (s.body.find("bad-") != std::string::npos) return Reply(w, status, "refused");
      Reply(w, 200, R"({"cursor":"c"})");
    });
    Drainer d(box, *client_, 200);
    DrainResult r = d.DrainOnce(Context::Background());
    EXPECT_EQ(r.pushed, 1);
    // Once at least one record got through, rejections of the others are not reported as the
    // drain's error.
    EXPECT_TRUE(r.error.ok());
    auto rows = box.rows();
    EXPECT_EQ(rows.count("ok"), 0u);
    EXPECT_EQ(rows.count("four"), 0u);
    ASSERT_EQ(rows.count("three"), 1u);
    EXPECT_EQ(rows.at("three").state, "failed");
    EXPECT_EQ(rows.at("three").attempts, 4);
  }
  // The log gathers lines from both rounds; this text comes from the round with status 400.
  EXPECT_NE(Log().find("metasync: dropping settings bad-four after 5 rejected pushes: metasync: POST /sync/changes -> 400: refused"),
            std::string::npos)
      << Log();

  // Every entry rejected: nothing pushed, the last rejection returned.
  MemoryOutbox all;
  all.Put("x", Rec("bad-x"));
  all.Put("y", Rec("bad-y"));
  hub_.Answer([](const FakeChanges::Seen&, net::ResponseWriter& w) { Reply(w, 400, "refused"); });
  Drainer d(all, *client_, 200);
  DrainResult r = d.DrainOnce(Context::Background());
  EXPECT_EQ(r.pushed, 0);
  EXPECT_EQ(FindStatusError(r.error)->Code, 400);

  // A server failure in the middle of the one-by-one push keeps the count
  // and marks the rest.
  MemoryOutbox mid;
  mid.Put("1", Rec("good-1"));
  mid.Put("2", Rec("bad-2"));
  mid.Put("3", Rec("boom-3"));
  mid.Put("4", Rec("good-4"));
  // The order of the tests matters: the full batch also contains "boom-3", and answering it with
  // 503 would stop the drain before any one-by-one push.
  hub_.Answer([](const FakeChanges::Seen& s, net::ResponseWriter& w) {
    if (s.body.find("bad-2") != std::string::npos && s.body.find("good-1") != std::string::npos) return Reply(w, 400, "batch");
    if (s.body.find("bad-") != std::string::npos) return Reply(w, 400, "refused");
    if (s.body.find("boom-") != std::string::npos) return Reply(w, 503, "down");
    Reply(w, 200, R"({"cursor":"c"})");
  });
  Drainer dm(mid, *client_, 200);
  DrainResult rm = dm.DrainOnce(Context::Background());
  // Record 1 is pushed, 2 is rejected and passed over, 3 meets the 503 and ends the run. Record 4
  // would have been accepted, so a count of 1 shows it was marked failed without being sent.
  EXPECT_EQ(rm.pushed, 1);
  EXPECT_EQ(FindStatusError(rm.error)->Code, 503);
  auto rows = mid.rows();
  EXPECT_EQ(rows.count("1"), 0u);
  EXPECT_EQ(rows.at("3").state, "failed");
  EXPECT_EQ(rows.at("4").state, "failed");
}

TEST_F(DrainTest, ARowRewrittenWhilePushedSurvives) {
  box_.Put("1", Rec("a", "1-0-d"));
  // Runs on the server's side while the drainer waits for its reply, so the rewrite falls between
  // reading the row and removing it.
  hub_.Answer([this](const FakeChanges::Seen&, net::ResponseWriter& w) {
    box_.Put("1", Rec("a", "2-0-d"));  // the user changes the setting again meanwhile
    Reply(w, 200, R"({"cursor":"c"})");
  });
  Drainer d(box_, *client_, 200);
  // The push of the old version counts, though its row remains for the next drain.
  EXPECT_EQ(d.DrainOnce(Context::Background()).pushed, 1);
  ASSERT_EQ(box_.rows().count("1"), 1u);
  EXPECT_EQ(box_.rows().at("1").record.HLC, "2-0-d");
}

TEST(SealedRecordsTest, RecordsTravelThroughTheSealedChannelAndPayloadsStayBoundToTheirRecord) {
  FakeClock clock;
  e2e::TestHub hub(clock);
  std::vector<std::string> inner;
  hub.set_inner([&](const e2e::OpenedRequest& req, e2e::RespHead& head, std::string& body) {
    inner.push_back(req.head.M + " " + req.head.P + (req.head.Q.empty() ? "" : "?" + req.head.Q));
    head.H["Content-Type"] = {"application/json"};
    body = req.head.M == "POST" ? R"({"cursor":"7"})" : R"({"records":[],"cursor":"7"})";
  });
  auto transport = std::make_shared<e2e::Transport>();
  transport->Endpoint = hub.url();
  transport->HubID = "hub-a";
  transport->Pins = std::make_shared<e2e::MemoryPins>(hub.own_identity().Public());
  // Hub and transport share one fake clock, so their times cannot drift apart during the test.
  transport->Now = &clock;
  HTTPClient c(hub.url(), [] { return std::string("tok"); });
  c.WithTransport(transport);

  auto dek = *keys::NewDEK();
  // The clock has to be set before sealing, since it goes inside the seal along with the value.
  SyncRecord r{"settings", "theme", "", "1700-0-d", false, "d"};
  auto sealed = SealPayload(dek, r, "dark");
  ASSERT_OK(sealed);
  r.Payload = *sealed;
  ASSERT_OK(c.Push(Context::Background(), {r}));
  ASSERT_OK(c.PullPage(Context::Background(), "6", 500));
  EXPECT_EQ(inner, (std::vector<std::string>{"POST /sync/changes", "GET /sync/changes?limit=500&since=6"}));
  // What the hub stored is ciphertext; the relay saw only envelopes.
  for (const auto& env : hub.Seen()) EXPECT_EQ(env.find("theme"), std::string::npos);

  EXPECT_EQ(*OpenPayload(dek, r), "dark");
  // The hub lowers a clock more than a day ahead of its own; that record
  // still opens, while one served under a later clock than it was sealed
  // with (an older value replayed as the newest) or under another record's
  // name does not.
  struct Case {
    const char* what;
    // Alters the served copy but leaves the payload as it was sealed under settings, theme and
    // 1700-0-d.
    std::function<void(SyncRecord&)> serve;
    bool opens;
  } cases[] = {
      {"the hub's clamp of a clock a day ahead", [](SyncRecord& x) { x.HLC = "1600-0-d"; }, true},
      {"a later clock", [](SyncRecord& x) { x.HLC = "1800-0-d"; }, false},
      {"a lower clock of another counter", [](SyncRecord& x) { x.HLC = "1600-1-d"; }, false},
      {"a lower clock of another device", [](SyncRecord& x) { x.HLC = "1600-0-e"; }, false},
      {"another key", [](SyncRecord& x) { x.LogicalKey = "language"; }, false},
      {"another namespace", [](SyncRecord& x) { x.Namespace = "themes"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so one alteration does not carry over to the next.
    SyncRecord served = r;
    c.serve(served);
    auto opened = OpenPayload(dek, served);
    EXPECT_EQ(opened.has_value(), c.opens) << c.what;
    if (opened) {
      EXPECT_EQ(*opened, "dark") << c.what;
    }
  }

  // What earlier builds stored (bound to the clock, or plain) still opens.
  SyncRecord earlier = r;
  // The older binding is namespace, key and clock joined by zero bytes: 8 + 1 + 5 + 1 + 8 = 23.
  // The length is passed because a plain C string would end at the first zero byte. The literal is
  // split before "1700" because "\0" followed by "17" would be read as the single octal escape
  // "\017".
  earlier.Payload = *keys::EncryptStringBound(dek, keys::Purpose::kRecords,
                                              std::string("settings\0theme\0" "1700-0-d", 23), "dim");
  EXPECT_EQ(*OpenPayload(dek, earlier), "dim");
  // That older form is bound to the exact clock, so here even a lowered clock keeps the payload
  // shut, unlike the current form.
  earlier.HLC = "1600-0-d";
  EXPECT_FALSE(OpenPayload(dek, earlier));
  SyncRecord plain = r;
  // Plain means without a binding: the value is still encrypted with the same data key.
  plain.Payload = *keys::EncryptString(dek, "light");
  EXPECT_EQ(*OpenPayload(dek, plain), "light");
}

}  // namespace
}  // namespace kestiva::metasync
