// The mail feed, history, folder and tag/receipt feed routes on a loopback
// hub, over the fake engine's real per-user databases.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/services/receipts/wire.h"
#include "server/internal/api/hub_test.h"
#include "server/internal/api/mail_area.h"
#include "server/internal/api/mail_fake_engine_test.h"

namespace kestiva::server::api {
namespace {


// Builds one set of rows out of awkward texts and demands the same bytes from both ways of writing
// them. The texts cover escapes, control bytes, a NUL, valid multi-byte characters, malformed
// UTF-8 and a body that looks like the JSON around it.
TEST(FeedRowsTextTest, WritesWhatTheJSONLibraryWrites) {
  const std::vector<std::string> texts = {
      "",
      "plain text",
      "quotes \" and \\ backslashes / slashes",
      std::string("controls \b\f\n\r\t \x01\x1f \x7f") + std::string(1, '\0'),
      "unicode: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "broken: \xff\xfe and \xc3 cut",
      "overlong \xc0\xaf, surrogate \xed\xa0\x80, too high \xf4\x90\x80\x80, cut at the end \xe2\x82",
      R"("bodyPlain":"","bodyHtml":"")",
      // Long runs read a word at a time: specials at every offset of a word.
      [] {
        std::string t;
        const std::string specials[] = {"\"", "\\", "\n", "\x1f", "\x7f", "\xc3\xa9", "\xff", " ", "~"};
        // Run lengths cycle by 11 and specials by 9. These share no factor, so the 90 pieces are
        // 90 different pairs of length and special. For example i = 13 gives two 'w's and then
        // specials[4], the \x7f byte.
        for (int i = 0; i < 90; ++i) t += std::string(static_cast<size_t>(i % 11), 'w') + specials[i % 9];
        return t;
      }(),
  };
  std::vector<db::CloudMailRow> rows;
  for (size_t i = 0; i < texts.size(); ++i) {
    db::CloudMailRow r;
    r.Seq = static_cast<int64_t>(i + 1);
    r.MessageID = "<" + std::to_string(i) + "@x>";
    // The shifts by 3, 0 and 1 send each text through all three fields over the whole set, while
    // no row has the same text twice. Row 0 has texts[3] as subject, texts[0] as plain body and
    // texts[1] as HTML.
    r.Subject = texts[(i + 3) % texts.size()];
    r.BodyPlain = texts[i];
    r.BodyHTML = texts[(i + 1) % texts.size()];
    // One deleted row is enough to compare the deleted form of a row as well.
    r.Deleted = i == 2;
    rows.push_back(r);
  }
  // Strings are compared here, not parsed values, so key order, spacing and the choice of escape
  // must match too.
  EXPECT_EQ(RowsText(rows), DumpJSON(RowsJSON(rows)));
  // No rows must still give a list, not null or empty text.
  EXPECT_EQ(RowsText({}), "[]");
}

class MailRoutesTest : public ::testing::Test {
 protected:
  // The hook is set on a hub that already exists, so it takes a restart to apply it. The user is
  // read from the restarted server, and the account can only be added once that user is known.
  void SetUp() override {
    hub.configure = [this](Server& s) {
      // Read each time the hook runs, so a test can change the flag and restart to get a hub
      // without an engine.
      if (with_engine) s.Mail = &engine;
      s.clock = &clock;
    };
    hub.Restart();
    user = hub.server().LocalUserID;
    account = engine.AddAccount(user, kMe);
  }

  // A headers argument replaces the default list as a whole. Passing {} therefore sends a request
  // that names no account, which several tests depend on.
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {{"X-Kestiva-Account", kMe}}) {
    return hub.Send(Via::kLoopback, method, target, body, kMailToken, std::move(headers));
  }
  Answer Get(const std::string& target) { return Call("GET", target); }

  // A timestamp `ago` before the hub's clock.
  std::string Ago(Duration ago) { return FormatRFC3339(clock.Now() - ago); }

  bool with_engine = true;
  FakeClock clock{TimePoint(std::chrono::seconds(1767225600))};  // 2026-01-01
  FakeMailEngine engine;  // outlives the hub
  // Members are destroyed in reverse order of declaration. Standing after the clock and the
  // engine, the hub goes first, while the pointers its server holds to both are still good.
  TestHub hub{HubOptions{.local_token = kMailToken}};
  std::string user;
  int64_t account = 0;
};

// 1001 mails and receipts are one more than the largest page of 1000, so even a full page must
// leave something over and report "more". Fewer rows would make the size checks pass or fail for
// the wrong reason.
TEST_F(MailRoutesTest, PageSizesClampOnEveryPagedRoute) {
  engine.BulkMail(user, account, 1001, "m");
  engine.BulkTags(user, account);
  engine.BulkReceipts(user, account, 1001);
  struct Route {
    std::string name;
    std::function<Answer(const std::string& limit)> call;
    const char* list;
    // `fallback` is the page size for a limit that is absent or not acceptable; `most` is the
    // largest limit taken as given.
    int fallback, most;
  };
  const std::vector<Route> routes = {
      {"changes", [&](const std::string& l) { return Get("/mail/changes?limit=" + l); }, "emails", 200, 500},
      {"older", [&](const std::string& l) { return Get("/mail/older?limit=" + l); }, "emails", 200, 500},
      {"tags", [&](const std::string& l) { return Get("/mail/tags?limit=" + l); }, "tags", 1000, 1000},
      {"receipts", [&](const std::string& l) { return Get("/mail/receipts?limit=" + l); }, "receipts", 1000, 1000},
  };
  for (const auto& route : routes) {
    struct Case {
      std::string limit;
      int want;
    };
    // A limit that is too large falls back to the default and is not cut to the maximum: for
    // changes, 500 gives 500 rows but 501 gives 200. On tags and receipts both numbers are 1000,
    // so 1001 gives 1000 either way.
    const std::vector<Case> cases = {
        {"0", route.fallback},  {"-5", route.fallback}, {std::to_string(route.most + 1), route.fallback},
        {"x", route.fallback},  {"", route.fallback},   {std::to_string(route.most), route.most},
        {"7", 7},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(route.name + " limit=" + c.limit);
      Answer a = route.call(c.limit);
      ASSERT_EQ(a.status, 200) << a.body;
      const Json j = a.json();
      ASSERT_TRUE(j[route.list].is_array()) << a.body;
      EXPECT_EQ(j[route.list].size(), static_cast<size_t>(c.want));
      EXPECT_TRUE(j["more"].get<bool>());
    }
  }
}

TEST_F(MailRoutesTest, FolderMembersPageByFiveThousand) {
  // One member more than a page, so the second page has exactly one ID.
  engine.BulkMail(user, account, 5001, "f");
  // Call's default header names the account, so these bodies can give the folder alone. An account
  // in the body wins over the header, as the stranger's request further down shows.
  auto members = [&](const std::string& body) {
    return Call("POST", "/mail/folder-members", body);
  };
  // Zero, too large and null all mean the full page of 5000. A limit of the wrong JSON type is an
  // error instead, answered with 400.
  for (const char* limit : {"0", "6000", "null", "\"5\""}) {
    SCOPED_TRACE(limit);
    Answer a = members(std::string(R"({"folder":"INBOX","limit":)") + limit + "}");
    if (std::string(limit) == "\"5\"") {
      EXPECT_EQ(a.status, 400);
      continue;
    }
    ASSERT_EQ(a.status, 200) << a.body;
    Json j = a.json();
    ASSERT_EQ(j["messageIds"].size(), 5000u);
    EXPECT_TRUE(j["more"].get<bool>());
    // The page cursor is the last Message-ID itself, and "after" leaves that ID out. Paging thus
    // needs a fixed order of IDs; the zero-padded numbers make text order and number order the
    // same, which leaves <f-05001@x> for the second page.
    const std::string last = j["messageIds"].back().get<std::string>();
    Answer next = members(R"({"folder":"INBOX","after":")" + last + R"("})");
    ASSERT_EQ(next.status, 200);
    EXPECT_EQ(next.json()["messageIds"], Json::array({"<f-05001@x>"}));
    EXPECT_FALSE(next.json()["more"].get<bool>());
  }
  // A folder the hub does not have is empty; an account it does not hold
  // is no folder at all, so a desktop never drops its copy for it.
  Answer gone = members(R"({"folder":"Nowhere"})");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.json()["messageIds"], Json::array());
  Answer unknown = members(R"({"account":"stranger@example.com","folder":"INBOX"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "account not found\n");
  EXPECT_EQ(members(R"({"account":"me@example.com"})").body, "account and folder required\n");
}

// Puts two live mails and then a deletion, scripts each side channel, and checks which rows and
// top-level keys each form of the query returns. It then empties the channels to see which keys
// stay as empty lists and which disappear.
TEST_F(MailRoutesTest, FeedFormsAndSideChannels) {
  engine.Put(user, {.id = "a", .account = account, .message_id = "<a@x>", .plain = "body a"});
  engine.Put(user, {.id = "b", .account = account, .message_id = "<b@x>"});
  engine.Put(user, {.id = "gone", .account = account, .message_id = "<gone@x>", .deleted = true});
  {
    // The scripted answers are shared with the hub's request threads, so they are written under
    // the engine's lock, in a scope that ends before a request is made.
    std::lock_guard lock(engine.script_mu);
    engine.prunes = {{"INBOX", 2}};
    engine.failures = {{1, kMe, "<a@x>", "Hello", "move", "rejected", 1700000000000, ""}};
    engine.outputs = {{4, "thread.summary", "t1", "[]", "{}", "m", 2, "2026-01-01T00:00:00Z", ""}};
    // The live state becomes the top level of accountHealth, and the health record on the next
    // line becomes its syncHealth part.
    engine.live[kMe] = {"connected", ""};
    engine.health[kMe] = {"degraded", std::nullopt, "slow", "imap", 30, 2};
  }

  struct Case {
    std::string query;
    std::vector<std::string> rows;  // Message-IDs, deletions marked "/deleted"
    std::set<std::string> keys;
  };
  // The exact set of keys for a plain page. Since the sets are compared for equality, a new key in
  // the feed has to be added here too.
  const std::set<std::string> side = {"emails",       "cursor",      "more",     "backfillComplete", "triageFailures",
                                      "agentOutputs", "tagHead",     "receiptHead", "receiptFeed",   "calendarHead",
                                      "feedHead",     "accountHealth"};
  auto with = [&](std::set<std::string> keys, std::initializer_list<const char*> more) {
    for (const char* k : more) keys.insert(k);
    return keys;
  };
  // Only the exact value "1" turns tombstones on; "true" and "01" count as off. With only=deleted
  // the side channels go away and just the page and its tombstone keys remain, even when inlineNew
  // is given.
  const std::vector<Case> cases = {
      {"", {"<a@x>", "<b@x>"}, side},
      {"&tombstones=true", {"<a@x>", "<b@x>"}, side},
      {"&tombstones=01", {"<a@x>", "<b@x>"}, side},
      {"&tombstones=1", {"<a@x>", "<b@x>", "<gone@x>/deleted"}, with(side, {"tombstones", "tombstonesPruned"})},
      {"&only=deleted&inlineNew=1",
       {"<gone@x>/deleted"},
       {"emails", "cursor", "more", "tombstones", "tombstonesPruned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = Get("/mail/changes?since=0" + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    Json j = a.json();
    std::set<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
    EXPECT_EQ(keys, c.keys);
    std::vector<std::string> rows;
    for (const auto& row : j["emails"]) {
      // A live row may leave "deleted" out, so a missing key reads as false.
      rows.push_back(row["messageId"].get<std::string>() + (row.value("deleted", false) ? "/deleted" : ""));
    }
    EXPECT_EQ(rows, c.rows);
    // The cursor is the seq of the last row actually sent. On a plain page that is <b@x>, although
    // the withheld deletion was stored after it, so the cursor does not claim a row the client has
    // not seen.
    EXPECT_EQ(j["cursor"], j["emails"].back()["seq"]);
  }

  Answer a = Get("/mail/changes");
  Json j = a.json();
  // The answer's keys come sorted, also inside records.
  EXPECT_LT(a.body.find("\"accountHealth\""), a.body.find("\"agentOutputs\""));
  EXPECT_EQ(j["emails"][0]["bodyPlain"], "body a");
  // The whole record is compared, which also shows that the empty last field of the scripted
  // failure adds no key of its own.
  EXPECT_EQ(j["triageFailures"][0],
            (Json{{"id", 1}, {"account", kMe}, {"messageId", "<a@x>"}, {"subject", "Hello"}, {"kind", "move"},
                  {"detail", "rejected"}, {"createdAt", 1700000000000}}));
  EXPECT_FALSE(j["agentOutputs"][0].contains("expiresAt"));
  // The health value scripted as nullopt has no key here, while an empty lastError is sent as an
  // empty string.
  EXPECT_EQ(j["accountHealth"],
            (Json{{"state", "connected"},
                  {"lastError", ""},
                  {"syncHealth",
                   {{"state", "degraded"}, {"lastError", "slow"}, {"provider", "imap"}, {"retryAfterSeconds", 30},
                    {"failedPasses", 2}}}}));
  EXPECT_EQ(j["receiptHead"], 7);
  EXPECT_EQ(j["calendarHead"], 3);
  EXPECT_TRUE(j["receiptFeed"].is_string() && !j["receiptFeed"].get<std::string>().empty());

  // Side channels are lists, never null, and the cursor stays put when
  // nothing is new; no prunes leave the key out.
  {
    std::lock_guard lock(engine.script_mu);
    engine.prunes.clear();
    engine.failures.clear();
    engine.outputs.clear();
    engine.live.clear();
  }
  // feedHead also covers the deletion that the plain page's cursor stopped short of. Asking from
  // it therefore gives no rows even with tombstones=1.
  const int64_t head = j["feedHead"].get<int64_t>();
  Json quiet = Get("/mail/changes?tombstones=1&since=" + std::to_string(head)).json();
  EXPECT_EQ(quiet["emails"], Json::array());
  EXPECT_EQ(quiet["triageFailures"], Json::array());
  EXPECT_EQ(quiet["agentOutputs"], Json::array());
  EXPECT_EQ(quiet["cursor"], head);
  EXPECT_FALSE(quiet["more"].get<bool>());
  EXPECT_FALSE(quiet.contains("tombstonesPruned"));
  // The health entry is still scripted and only the live state was cleared, so without a live
  // state the whole key goes.
  EXPECT_FALSE(quiet.contains("accountHealth"));
  // A body already sent at or below the cursor stays out.
  engine.Put(user, {.id = "c", .account = account, .message_id = "<c@x>", .plain = "new"});
  Json later = Get("/mail/changes?since=" + std::to_string(head)).json();
  ASSERT_EQ(later["emails"].size(), 1u);
  EXPECT_EQ(later["emails"][0]["bodyPlain"], "new");
}

// Separates what the feed can do without from what it cannot: an unknown account or a failed prune
// lookup still gives 200, while no account at all or a failed read of the changes gives an error.
TEST_F(MailRoutesTest, FeedFailuresAndMissingPieces) {
  EXPECT_EQ(Call("GET", "/mail/changes", "", {}).body, "account required\n");
  Answer unknown = Call("GET", "/mail/changes?since=42", "", {{"X-Kestiva-Account", "nobody@example.com"}});
  ASSERT_EQ(unknown.status, 200);
  Json j = unknown.json();
  EXPECT_EQ(j["emails"], Json::array());
  // The caller's own cursor comes back for an unknown account. A zero here would send the client
  // back to the start of its feed.
  EXPECT_EQ(j["cursor"], 42);
  EXPECT_EQ(j["receiptFeed"], "");
  EXPECT_EQ(j["tagHead"], 0);
  // The account may come from the query when no header names it.
  EXPECT_EQ(Call("GET", "/mail/changes?account=me%40example.com", "", {}).status, 200);

  {
    std::lock_guard lock(engine.script_mu);
    engine.fail_prunes = true;
  }
  Answer no_prunes = Get("/mail/changes?tombstones=1");
  EXPECT_EQ(no_prunes.status, 200);
  // The lookup failed, so the key is left out, just as when there are no prunes; the rows of the
  // page still go out.
  EXPECT_FALSE(no_prunes.json().contains("tombstonesPruned"));
  {
    std::lock_guard lock(engine.script_mu);
    engine.fail_changes = true;
  }
  Answer failed = Get("/mail/changes");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "server error\n");
  EXPECT_EQ(failed.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.headers.Get("X-Content-Type-Options"), "nosniff");
}

// Checks that a page stops carrying bodies once their total grows too large, and that a row
// without its body still appears on the page.
TEST_F(MailRoutesTest, PageBodyBudget) {
  const size_t kMiB = 1 << 20;
  struct Case {
    std::vector<size_t> sizes;
    std::vector<bool> kept;
  };
  // In the second case 1.8 MiB fits, 0.5 more would make 2.3 and is left out, and 0.1 then makes
  // 1.9 and fits. A body that is left out uses up no budget, so a smaller one after it can still
  // go.
  const std::vector<Case> cases = {
      {{3 * kMiB / 2, 3 * kMiB / 2, 3 * kMiB / 2}, {true, false, false}},
      {{18 * kMiB / 10, kMiB / 2, kMiB / 10}, {true, false, true}},
      {{3 * kMiB, kMiB, kMiB}, {true, false, false}},  // the first row always keeps its body
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has an account of its own, so rows of an earlier case cannot use up the budget of
    // a later one.
    const std::string who = "budget" + std::to_string(++n) + "@example.com";
    const int64_t acct = engine.AddAccount(user, who);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Half plain, half HTML: the budget counts both.
      engine.Put(user, {.id = who + std::to_string(i), .account = acct,
                        .message_id = "<" + std::to_string(i) + "@" + who + ">",
                        .plain = std::string(c.sizes[i] / 2, 'p'), .html = std::string(c.sizes[i] - c.sizes[i] / 2, 'h')});
    }
    for (const char* route : {"/mail/changes", "/mail/older"}) {
      SCOPED_TRACE(std::string(route) + " case " + std::to_string(n));
      Answer a = Call("GET", route, "", {{"X-Kestiva-Account", who}});
      ASSERT_EQ(a.status, 200);
      Json rows = a.json()["emails"];
      // All rows must be there whatever their size; only bodies may be missing.
      ASSERT_EQ(rows.size(), c.sizes.size());
      // The older page runs newest first: its first row is the last put.
      const bool newest_first = std::string(route) == "/mail/older";
      for (size_t i = 0; i < rows.size(); ++i) {
        // Turns a row's place on the page into its place in `sizes`. With three rows on the older
        // page, row 0 is put 2.
        const size_t put = newest_first ? rows.size() - 1 - i : i;
        const Json& row = rows[i];
        // Plain and HTML are added up, so a row that kept only one of its two parts would show
        // about half its size and fail the check below.
        const size_t got = row["bodyPlain"].get<std::string>().size() + row["bodyHtml"].get<std::string>().size();
        // `kept` is written for the order of the changes feed. On the older page the budget meets
        // the sizes in reverse, so there only the next check applies: a body is whole or absent.
        if (!newest_first) { EXPECT_EQ(got != 0, c.kept[i]) << "row " << i; }
        if (got != 0) { EXPECT_EQ(got, c.sizes[put]); }
      }
    }
  }
}

// Asks each route for the same page with and without gzip, for an account with one large mail and
// one with a small mail, and compares the two answers.
TEST_F(MailRoutesTest, GzipFromOneKiBWithVary) {
  engine.Put(user, {.id = "big", .account = account, .message_id = "<big@x>", .plain = std::string(4000, 'z')});
  const int64_t other = engine.AddAccount(user, "small@example.com");
  engine.Put(user, {.id = "small", .account = other, .message_id = "<s@x>"});
  // Handed to the chain as they are, so that no client decodes the answer.
  auto raw = [&](const std::string& route, const std::string& who, bool gzip) {
    net::ServerRequest r;
    r.method = "GET";
    // An ASSERT macro returns without a value and cannot be used in a lambda that returns an
    // Answer, hence the EXPECT form.
    EXPECT_OK(r.SetTarget(route));
    r.headers.Set("Authorization", std::string("Bearer ") + kMailToken);
    r.headers.Set("X-Kestiva-Account", who);
    // gzip stands second in the list, so the header has to be searched and not just compared with
    // "gzip".
    if (gzip) r.headers.Set("Accept-Encoding", "br, gzip");
    return hub.Direct(std::move(r));
  };
  int compressed = 0;
  for (const char* who : {kMe, "small@example.com"}) {
    for (const char* route : {"/mail/changes", "/mail/older", "/mail/tags", "/mail/receipts"}) {
      SCOPED_TRACE(std::string(route) + " " + who);
      Answer plain = raw(route, who, false);
      Answer zipped = raw(route, who, true);
      ASSERT_EQ(zipped.status, 200);
      // Vary is expected even where the answer is too short to compress, because a request that
      // accepts gzip could have got another form. The request without Accept-Encoding gets no
      // Vary.
      EXPECT_EQ(zipped.headers.Get("Vary"), "Accept-Encoding");
      EXPECT_EQ(plain.headers.Get("Vary"), "");
      EXPECT_EQ(plain.headers.Get("Content-Encoding"), "");
      // The size before compression decides, and exactly 1024 bytes already counts as large
      // enough.
      if (plain.body.size() >= 1024) {
        ++compressed;
        EXPECT_EQ(zipped.headers.Get("Content-Encoding"), "gzip");
        EXPECT_EQ(Gunzip(zipped.body), plain.body);
      } else {
        EXPECT_EQ(zipped.headers.Get("Content-Encoding"), "");
        EXPECT_EQ(zipped.body, plain.body);
      }
    }
  }
  // Without this count the test would also pass if no answer ever reached the compressed branch.
  EXPECT_EQ(compressed, 2);  // the big account's feed and older page
}

// Tests both limits on inlining from either side. By age, 47 hours is in and 49 is out, and a time
// in the future counts as recent. By size, 32 + 32 KiB is in and 40 + 30 KiB is out, plain and
// HTML together.
TEST_F(MailRoutesTest, InlineBodiesForRecentRows) {
  struct Row {
    std::string id;
    Duration ago;
    std::string plain, html;  // what the fetcher answers
    bool want;
  };
  const std::vector<Row> rows = {
      {"old", std::chrono::hours(49), "x", "", false},
      {"recent", std::chrono::hours(47), "fetched", "<p>fetched</p>", true},
      {"future", -std::chrono::hours(3), "ahead", "", true},
      {"large", std::chrono::hours(1), std::string(40 * 1024, 'p'), std::string(30 * 1024, 'h'), false},
      {"edge", std::chrono::hours(1), std::string(32 * 1024, 'p'), std::string(32 * 1024, 'h'), true},
  };
  for (const auto& r : rows) {
    engine.Put(user, {.id = r.id, .account = account, .message_id = "<" + r.id + "@x>", .timestamp = Ago(r.ago)});
    std::lock_guard lock(engine.script_mu);
    engine.bodies["<" + r.id + "@x>"] = BodyPrefetch{r.plain, r.html, "", true};
  }
  // A timestamp that cannot be parsed has no age, so the row is listed but its body is not
  // fetched.
  engine.Put(user, {.id = "unparsable", .account = account, .message_id = "<u@x>", .timestamp = "yesterday"});

  // Without inlineNew nothing is fetched.
  Json bare = Get("/mail/changes").json();
  EXPECT_EQ(engine.fetched.load(), 0);
  for (const auto& row : bare["emails"]) EXPECT_EQ(row["bodyPlain"], "");

  Json j = Get("/mail/changes?inlineNew=1").json();
  std::map<std::string, std::string> got;
  for (const auto& row : j["emails"]) got[row["messageId"]] = row["bodyPlain"];
  for (const auto& r : rows) {
    EXPECT_EQ(got["<" + r.id + "@x>"], r.want ? r.plain : "") << r.id;
  }
  EXPECT_EQ(got["<u@x>"], "");
  // "large" is in the count although its body was not sent: the size is known only once the body
  // has been fetched. "old" and the unparsable row are ruled out by their timestamps, before a
  // fetch.
  EXPECT_EQ(engine.fetched.load(), 4);  // recent, future, large, edge
}

TEST_F(MailRoutesTest, AReplacementFetcherStandsInForTheEngine) {
  std::vector<std::string> asked;
  // This takes the place of the fixture's hook and does not add to it, so the engine and the clock
  // must be set again. The account is still there after the restart because the engine holds it,
  // not the server.
  hub.configure = [&](Server& s) {
    s.Mail = &engine;
    s.clock = &clock;
    s.FeedBodyFetcher = [&](const std::string& u, const std::string& a, const std::string& mid) {
      asked.push_back(u + "|" + a + "|" + mid);
      return std::optional<std::pair<std::string, std::string>>({"hooked", ""});
    };
  };
  hub.Restart();
  engine.Put(user, {.id = "h", .account = account, .message_id = "<h@x>", .timestamp = Ago(std::chrono::hours(1))});
  Json j = Get("/mail/changes?inlineNew=1").json();
  ASSERT_EQ(j["emails"].size(), 1u);
  EXPECT_EQ(j["emails"][0]["bodyPlain"], "hooked");
  EXPECT_EQ(engine.fetched.load(), 0);
  // Exactly one call, with the user, the account address and the Message-ID in its angle brackets.
  EXPECT_EQ(asked, std::vector<std::string>{user + "|" + kMe + "|<h@x>"});
}

// Ten requests want three bodies each while the fetches are held. All must be answered when their
// time budget ends, with no more than four fetches running at once across the whole hub.
TEST_F(MailRoutesTest, InlineBudgetAndSharedSlots) {
  for (int i = 0; i < 3; ++i) {
    engine.Put(user, {.id = "n" + std::to_string(i), .account = account,
                      .message_id = "<n" + std::to_string(i) + "@x>", .timestamp = Ago(std::chrono::minutes(5))});
  }
  engine.hold_bodies = true;
  constexpr int kRequests = 10;
  // Sized before the threads start. Each thread writes only its own element and the vector does
  // not grow, so no lock is needed.
  std::vector<Answer> answers(kRequests);
  std::vector<std::thread> callers;
  for (int i = 0; i < kRequests; ++i) {
    // `i` is captured by value, since the loop changes it while the threads are running.
    callers.emplace_back([&, i] { answers[i] = Get("/mail/changes?inlineNew=1"); });
  }
  // Every request is waiting on its budget, with the four slots taken.
  clock.BlockUntilPending(kRequests);
  ASSERT_TRUE(engine.WaitFetching(4));
  clock.Advance(std::chrono::seconds(2));
  for (auto& t : callers) t.join();
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200);
    Json j = a.json();
    ASSERT_EQ(j["emails"].size(), 3u);
    // Running out of time costs a row its body, not its place on the page.
    for (const auto& row : j["emails"]) EXPECT_EQ(row["bodyPlain"], "");
  }
  // The peak over all ten requests is four, so the slots belong to the hub. With slots per request
  // it could have been higher.
  EXPECT_EQ(engine.most_fetching.load(), 4);
  // The held fetches end after their answers went out and give their slots
  // back: a later request inlines again.
  engine.hold_bodies = false;
  engine.ReleaseBodies();
  {
    std::lock_guard lock(engine.script_mu);
    engine.bodies["<n2@x>"] = BodyPrefetch{"late", "", "", true};
  }
  answers[0] = Get("/mail/changes?inlineNew=1");
  std::map<std::string, std::string> got;
  // The parsed answer needs a name. A range-for directly over a member of the temporary from
  // json() could be left reading a destroyed object.
  const Json late = answers[0].json();
  for (const auto& row : late["emails"]) got[row["messageId"]] = row["bodyPlain"];
  EXPECT_EQ(got["<n2@x>"], "late");
}

// Leaves one fetch running past its request and checks that stopping the hub ends it and does not
// return before it has ended.
TEST_F(MailRoutesTest, ShutdownEndsFetchesThatOutlivedTheirRequest) {
  engine.Put(user, {.id = "n", .account = account, .message_id = "<n@x>", .timestamp = Ago(std::chrono::minutes(1))});
  engine.hold_bodies = true;
  Answer a;
  std::thread caller([&] { a = Get("/mail/changes?inlineNew=1"); });
  // As with the ten requests, the timer must be pending and the fetch under way before time moves
  // on; otherwise there might be no fetch left to outlive the answer.
  clock.BlockUntilPending(1);
  ASSERT_TRUE(engine.WaitFetching(1));
  clock.Advance(std::chrono::seconds(2));
  caller.join();
  EXPECT_EQ(a.status, 200);
  // The fetch still runs after its answer; stopping the hub cancels it and
  // waits for it.
  EXPECT_EQ(engine.fetching.load(), 1);
  // Bodies are still held at this point, so the fetch can end only by being cancelled. The count
  // of zero straight after shows that Stop waited for it.
  hub.Stop();
  EXPECT_EQ(engine.fetching.load(), 0);
  EXPECT_EQ(engine.fetch_cancelled.load(), 1);
  hub.Start();
}

TEST_F(MailRoutesTest, TagAndReceiptFeeds) {
  // The stored Message-ID has a space on either side, and the feed is expected to send it trimmed.
  engine.Put(user, {.id = "t1", .account = account, .message_id = " <t1@x> "});
  // Two families for one mail: "tab" with a single tag, and "due" classified with no tags at all.
  ASSERT_OK(db::PutClassificationsBatch(
      engine.DB(user), {{"t1", "tab", 1, {{"t1", "tab", "tab:feed", 0.9, 1, "rules", "", 0, "2026-01-01T00:00:00Z"}}},
                        {"t1", "due", 1, {}}}));
  Json tags = Get("/mail/tags").json();
  std::map<std::string, Json> families;
  for (const auto& rec : tags["tags"]) {
    EXPECT_EQ(rec["messageId"], "<t1@x>");
    families[rec["family"]] = rec["tags"];
  }
  ASSERT_EQ(families.count("tab"), 1u) << tags.dump();
  ASSERT_EQ(families["tab"].size(), 1u);
  EXPECT_EQ(families["tab"][0]["tag"], "tab:feed");
  // emailId is the hub's own key for the mail; a record on the wire is tied to its mail by
  // messageId instead.
  EXPECT_FALSE(families["tab"][0].contains("emailId"));
  // A family cleared on the hub travels as an empty list.
  if (families.count("due")) { EXPECT_EQ(families["due"], Json::array()); }
  const int64_t head = tags["cursor"].get<int64_t>();
  // `since` leaves out the seq it names, so asking from the head gives an empty list and the same
  // cursor.
  Json at_head = Get("/mail/tags?since=" + std::to_string(head)).json();
  EXPECT_EQ(at_head["tags"], Json::array());
  EXPECT_EQ(at_head["cursor"], head);
  EXPECT_FALSE(at_head["more"].get<bool>());

  engine.BulkReceipts(user, account, 2);
  Json receipts = Get("/mail/receipts?tz=Europe%2FBerlin").json();
  EXPECT_EQ(receipts["receipts"].size(), 2u);
  EXPECT_EQ(receipts["receipts"][0]["key"], "k1");
  EXPECT_FALSE(receipts["receipts"][0].contains("accountId"));
  EXPECT_EQ(receipts["cursor"], 2);
  EXPECT_FALSE(receipts["feed"].get<std::string>().empty());
  EXPECT_FALSE(receipts.contains("coverage"));
  {
    std::lock_guard lock(engine.script_mu);
    // The zone reaches the engine decoded, "/" in place of %2F, and exactly once.
    EXPECT_EQ(engine.zones, std::vector<std::string>{"Europe/Berlin"});
  }
  Json stranger = Call("GET", "/mail/receipts?since=9", "", {{"X-Kestiva-Account", "who@example.com"}}).json();
  EXPECT_EQ(stranger["receipts"], Json::array());
  // As in the mail feed, an unknown account gets its own cursor back, here with an empty feed ID.
  EXPECT_EQ(stranger["cursor"], 9);
  EXPECT_EQ(stranger["feed"], "");
  for (const char* route : {"/mail/tags", "/mail/receipts"}) {
    EXPECT_EQ(Call("GET", route, "", {}).body, "account required\n") << route;
  }
}

// Loads the fixture's receipts and coverage into the user's database, then replays each request
// and compares the complete answer. Whatever the hub would choose by itself, such as the feed ID,
// must first be set to the fixture's value.
TEST_F(MailRoutesTest, ReceiptsWireFixture) {
  std::ifstream in(std::string(KESTIVA_HUB_FIXTURES) + "/receipts/mail_receipts.json");
  auto fx = ParseJSON(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_OK(fx);
  const Json& seed = (*fx)["hub"];
  db::Database& d = engine.DB(user);
  ASSERT_OK(db::SetAppSetting(d, "receipts.feed_id", seed["feedId"].get<std::string>(), false));
  for (const Json& r : seed["receipts"]) {
    db::ReceiptRow row = *services::receipts::ReceiptRowFromJSON(r["row"]);
    const bool tomb = row.Deleted;
    // A tombstone is first applied as a live row and then marked deleted in SQL, so the database
    // holds a stored receipt that carries the deleted flag. Applying one row at a time keeps the
    // fixture's order.
    row.Deleted = false;
    ASSERT_OK(db::ApplyRemoteReceipts(Context(), d, account, {row}, std::nullopt, "", 0));
    if (tomb) { ASSERT_OK(d.Exec("UPDATE receipts SET deleted = 1 WHERE rkey = ?", {row.Key})); }
  }
  const Json& cov = seed["coverage"][0]["coverage"];
  ASSERT_OK(db::ApplyRemoteReceipts(Context(), d, account, {}, services::receipts::ReceiptCoverageFromJSON(cov), "", 0));
  // Sets the stored time to the fixture's, as the answers are compared whole and a time taken
  // during the run would not match.
  ASSERT_OK(d.Exec("UPDATE receipt_coverage SET updated_at = ?", {cov["updatedAt"].get<std::string>()}));
  for (const Json& c : (*fx)["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const Json& req = c["request"];
    std::string target = "/mail/receipts?since=" + std::to_string(req.value("since", 0));
    if (req.contains("limit")) target += "&limit=" + std::to_string(req["limit"].get<int>());
    if (req.contains("tz")) target += "&tz=Europe%2FBerlin";
    // Built per case and always passed on, so a case without an account sends no header instead of
    // falling back to Call's default.
    std::vector<std::pair<std::string, std::string>> headers;
    if (req.contains("account")) headers.push_back({"X-Kestiva-Account", req["account"].get<std::string>()});
    Answer a = Call("GET", target, "", headers);
    ASSERT_EQ(a.status, c["status"].get<int>()) << a.body;
    if (a.status != 200) {
      // The fixture has the error text without the line break that ends the plain-text answer.
      EXPECT_EQ(a.body, c["response"].get<std::string>() + "\n");
      continue;
    }
    EXPECT_EQ(a.json(), c["response"]);
  }
}

// The notices of changes and sends the hub gave up on, as the fixture
// shared with the desktop has them: a failed send's notice carries the
// record of how the hub's last try ended, and one without a record keeps
// the shape an older hub sent.
TEST_F(MailRoutesTest, FailedSendNoticesWireFixture) {
  std::ifstream in(std::string(KESTIVA_HUB_FIXTURES) + "/mail/failed_sends.json");
  auto fx = ParseJSON(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_OK(fx);
  Json wire = Json::array();
  {
    std::lock_guard lock(engine.script_mu);
    for (const Json& c : (*fx)["cases"]) {
      const Json& h = c["hub"];
      // The fields are filled by position, so their order here must follow the engine's record.
      // `outcome` comes last and may be empty.
      engine.failures.push_back({h["id"].get<int64_t>(), (*fx)["account"].get<std::string>(),
                                 h["messageId"].get<std::string>(), h["subject"].get<std::string>(),
                                 h["kind"].get<std::string>(), h["detail"].get<std::string>(),
                                 h["createdAt"].get<int64_t>(), h["outcome"].get<std::string>()});
      wire.push_back(c["wire"]);
    }
  }
  Answer a = Get("/mail/changes");
  ASSERT_EQ(a.status, 200) << a.body;
  // Compares the list as a whole, so the notices must also come in the order in which they were
  // scripted.
  EXPECT_EQ(a.json()["triageFailures"], wire);
  // Past the cursor, nothing again.
  EXPECT_EQ(Get("/mail/changes?failuresSince=4").json()["triageFailures"], Json::array());
}

// Two live copies of one Message-ID lie in two folders beside one deleted mail. History must list
// both copies and leave the deletion out, while the row lookup has to choose one copy.
TEST_F(MailRoutesTest, HistoryRowSearchAndFolders) {
  const int64_t archive = engine.AddFolder(user, account, "Archive", "archive");
  engine.Put(user, {.id = "i", .account = account, .message_id = "<dup@x>"});
  engine.Put(user, {.id = "r", .account = account, .folder = archive, .message_id = "<dup@x>", .plain = "stored"});
  engine.Put(user, {.id = "d", .account = account, .message_id = "<del@x>", .deleted = true});

  // Older: without or with a nonsense "before" the newest rows come first.
  for (const char* before : {"", "?before=0", "?before=-5"}) {
    Json j = Get(std::string("/mail/older") + before).json();
    ASSERT_EQ(j["emails"].size(), 2u) << before;
    EXPECT_GT(j["emails"][0]["seq"].get<int64_t>(), j["emails"][1]["seq"].get<int64_t>());
    // The next "before" is the seq of the oldest row on the page, from which the following page
    // goes on.
    EXPECT_EQ(j["before"], j["emails"][1]["seq"]);
    EXPECT_FALSE(j["more"].get<bool>());
  }
  Json none = Call("GET", "/mail/older", "", {{"X-Kestiva-Account", "x@example.com"}}).json();
  EXPECT_EQ(none["emails"], Json::array());
  // With no account and no "before" there is no seq to return, so the answer carries the highest
  // possible value, which rules out no row.
  EXPECT_EQ(none["before"], INT64_MAX);

  // Row: the copy with a stored body wins.
  Json row = Get("/mail/row?messageId=%3Cdup%40x%3E").json();
  EXPECT_EQ(row["email"]["bodyPlain"], "stored");
  EXPECT_EQ(row["email"]["folder"], "Archive");
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // A Message-ID of spaces only counts as missing. A deleted mail gets the same 404 as one that
  // was never there.
  const std::vector<Case> cases = {
      {"/mail/row?messageId=%20%20", 400, "messageId required\n"},
      {"/mail/row?messageId=%3Cdel%40x%3E", 404, "mail row not found\n"},
      {"/mail/row?messageId=%3Cnope%40x%3E", 404, "mail row not found\n"},
  };
  for (const auto& c : cases) {
    Answer a = Get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }

  // Search: a blank query never reaches the engine.
  Answer blank = Call("POST", "/mail/search", R"({"query":"   "})");
  // Compared whole, so an ordinary result has no "partial" and no "errors" key; the next search
  // does have them.
  EXPECT_EQ(blank.json(), (Json{{"emails", Json::array()}, {"matched", 0}, {"hydrated", 0}}));
  {
    std::lock_guard lock(engine.script_mu);
    engine.search_result.Matched = 5;
    engine.search_result.Partial = true;
    engine.search_result.Errors = {"the mail provider is busy; try again in a minute"};
  }
  Json found = Call("POST", "/mail/search", R"({"query":"from:ann","limit":999})").json();
  EXPECT_EQ(found["matched"], 5);
  EXPECT_EQ(found["partial"], true);
  EXPECT_EQ(found["errors"].size(), 1u);
  // Valid JSON, but not an object, so it is refused before a search starts.
  EXPECT_EQ(Call("POST", "/mail/search", "[1]").body, "bad request\n");
  {
    std::lock_guard lock(engine.script_mu);
    // A single entry shows that neither the blank query nor the bad body reached the engine. It
    // also shows the limit of 999 cut to 100, unlike the feed pages, where a limit that is too
    // large falls back to the default.
    EXPECT_EQ(engine.searches, std::vector<std::string>{user + "|" + kMe + "|from:ann|100"});
  }

  // Folders and their exclusion.
  Answer excl = Call("POST", "/mail/folder-excluded", R"({"remoteName":"Archive","excluded":true})");
  // The account header was sent here as well, but this route wants the account in the body, unlike
  // folder-members.
  EXPECT_EQ(excl.body, "account and remoteName required\n");
  Answer ok = Call("POST", "/mail/folder-excluded",
                   R"({"account":"me@example.com","remoteName":"Archive","excluded":true})");
  EXPECT_EQ(ok.json(), (Json{{"ok", true}}));
  Json folders = Get("/mail/folders").json();
  ASSERT_EQ(folders[kMe].size(), 2u);
  EXPECT_EQ(folders[kMe][1]["remote_name"], "Archive");
  // An excluded folder stays in the list and is only marked, so it can still be shown and included
  // again.
  EXPECT_EQ(folders[kMe][1]["is_excluded"], true);
  EXPECT_EQ(Call("POST", "/mail/folder-excluded", R"({"account":"x@y.z","remoteName":"A"})").status, 500);
}

TEST_F(MailRoutesTest, OwnershipAndGates) {
  // Two users of one hub, each with a device; B's account is not A's.
  TestHub::Device a = hub.NewDevice();
  TestHub::Device b = hub.NewDevice();
  const int64_t b_account = engine.AddAccount(b.user, "bee@example.com");
  engine.Put(b.user, {.id = "secret", .account = b_account, .message_id = "<secret@x>", .plain = "b's mail"});
  engine.AddAccount(a.user, "ay@example.com");
  for (const char* target : {"/mail/changes", "/mail/older", "/mail/tags", "/mail/receipts"}) {
    SCOPED_TRACE(target);
    Answer got = hub.Send(Via::kSealed, "GET", target, "", a.access, {{"X-Kestiva-Account", "bee@example.com"}});
    ASSERT_EQ(got.status, 200) << got.body;
    // The Message-ID contains "secret", so the search would find the row even if its body had been
    // left out. Another user's account gives the same 200 as an unknown one, which does not reveal
    // that it exists.
    EXPECT_EQ(got.body.find("secret"), std::string::npos);
  }
  Answer row = hub.Send(Via::kSealed, "GET", "/mail/row?messageId=%3Csecret%40x%3E", "", a.access,
                        {{"X-Kestiva-Account", "bee@example.com"}});
  EXPECT_EQ(row.status, 404);
  Answer own = hub.Send(Via::kSealed, "GET", "/mail/changes", "", b.access, {{"X-Kestiva-Account", "bee@example.com"}});
  // The owner does get the mail. Without this check the ones above would also pass if it had never
  // been stored.
  EXPECT_NE(own.body.find("b's mail"), std::string::npos);

  // Unsealed from outside the machine, and a phone session.
  EXPECT_EQ(hub.Send(Via::kDirectRemote, "GET", "/mail/changes", "", a.access).status, 426);
  EXPECT_EQ(hub.Send(Via::kRelay, "GET", "/mail/changes", "", a.access).status, 426);
  TestHub::Device phone = hub.NewDevice("lumbet");
  Answer scoped = hub.Send(Via::kSealed, "GET", "/mail/changes", "", phone.access, {{"X-Kestiva-Account", kMe}});
  // The phone session comes in sealed and is still refused, now because of its scope, with an
  // error code in JSON instead of plain text.
  EXPECT_EQ(scoped.status, 403);
  EXPECT_EQ(scoped.json()["error"], "lumbet_scope");
}

TEST_F(MailRoutesTest, NoEngineAnswers501BeforeReadingTheBody) {
  with_engine = false;
  // The hook runs again with the flag off, so the new server has no engine. The change would have
  // no effect without the restart.
  hub.Restart();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/mail/changes"}, {"GET", "/mail/older"}, {"GET", "/mail/row"}, {"POST", "/mail/search"},
           {"GET", "/mail/folders"}, {"POST", "/mail/folder-excluded"}, {"POST", "/mail/folder-members"},
           {"GET", "/mail/tags"}, {"GET", "/mail/receipts"}}) {
    SCOPED_TRACE(target);
    // No account and a body that does not decode: the engine check comes first.
    Answer a = Call(method, target, "{not json", {});
    EXPECT_EQ(a.status, 501);
    EXPECT_EQ(a.body, "cloud sync engine not configured on this server\n");
  }
  // Without an engine the push receivers do not exist.
  EXPECT_EQ(Call("POST", "/graph/notify", "{}", {}).status, 404);
}

}  // namespace
}  // namespace kestiva::server::api
