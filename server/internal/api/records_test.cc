// Sync records, the status route and the body cache over the real chain.
#include <gtest/gtest.h>

#include "server/internal/api/fake_engine_test.h"
#include "server/internal/api/hub_test.h"

namespace kestiva::server::api {
namespace {

std::string Push(std::vector<std::tuple<std::string, std::string, std::string>> recs) {
  OrderedJson j;
  j["records"] = OrderedJson::array();
  for (auto& [k, h, p] : recs) {
    OrderedJson r;
    r["ns"] = "settings";
    r["k"] = k;
    r["p"] = p;
    r["h"] = h;
    r["d"] = false;
    r["o"] = "dev-x";
    j["records"].push_back(std::move(r));
  }
  return DumpJSON(j);
}

class RecordsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.configure = [this](Server& s) { s.Engine = &engine_; };
    hub_.Restart();
    d_ = hub_.NewDevice();
  }
  RecordingEngine engine_;
  TestHub hub_{HubOptions{.relay_notify = true, .replay_capacity = e2e::ReplayCache::kDefaultCapacity, .local_token = ""}};
  TestHub::Device d_;
};

TEST_F(RecordsEndpointTest, PushPullAndNotify) {
  Answer empty = hub_.Send(Via::kSealed, "POST", "/sync/changes", "{}", d_.access);
  EXPECT_EQ(empty.json().value("cursor", ""), "0");
  EXPECT_TRUE(hub_.relayed().empty());  // nothing carried: nobody woken

  Answer push = hub_.Send(Via::kSealed, "POST", "/sync/changes", Push({{"a", "10-0-x", "p1"}, {"b", "10-0-x", "p2"}}),
                          d_.access);
  ASSERT_EQ(push.status, 200);
  EXPECT_EQ(push.json().value("cursor", ""), "2");
  ASSERT_EQ(engine_.applied.size(), 1u);
  EXPECT_EQ(engine_.applied[0].second.size(), 2u);
  EXPECT_EQ(hub_.relayed(), std::vector<std::string>{LiveKey(d_.user)});

  // The same records again: nothing accepted, nothing applied, but the
  // other devices are still told.
  Answer same = hub_.Send(Via::kSealed, "POST", "/sync/changes", Push({{"a", "10-0-x", "p1"}}), d_.access);
  EXPECT_EQ(same.json().value("cursor", ""), "2");
  EXPECT_EQ(engine_.applied.size(), 1u);
  EXPECT_EQ(hub_.relayed().size(), 2u);

  struct Pull {
    std::string query;
    size_t records;
    bool more;
    std::string cursor;
  };
  const Pull pulls[] = {
      {"since=0&limit=1", 1, true, "1"},
      {"since=1&limit=1", 1, false, "2"},
      {"", 2, false, "2"},
      {"limit=99999", 2, false, "2"},
      {"limit=-3&since=junk", 2, false, "2"},
      {"since=9", 0, false, "9"},
  };
  for (const Pull& p : pulls) {
    Answer a = hub_.Send(Via::kSealed, "GET", "/sync/changes?" + p.query, "", d_.access);
    ASSERT_EQ(a.status, 200) << p.query;
    Json j = a.json();
    ASSERT_TRUE(j["records"].is_array()) << p.query;
    EXPECT_EQ(j["records"].size(), p.records) << p.query;
    EXPECT_EQ(j["more"].get<bool>(), p.more) << p.query;
    EXPECT_EQ(j["cursor"].get<std::string>(), p.cursor) << p.query;
    for (const Json& r : j["records"]) EXPECT_EQ(r["o"], "") << p.query;
  }
}

TEST_F(RecordsEndpointTest, RefusedBodiesAndClocks) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"not JSON", "{", 400},
      {"records not a list", R"({"records":{}})", 400},
      {"a record field of the wrong type", R"({"records":[{"ns":"s","k":"k","h":5}]})", 400},
      {"a clock that does not parse", Push({{"a", "1-0-x", "p"}, {"b", "zz", "p"}}), 400},
      {"no clock", R"({"records":[{"ns":"s","k":"k","p":""}]})", 400},
  };
  for (const Case& c : cases) {
    Answer a = hub_.Send(Via::kSealed, "POST", "/sync/changes", c.body, d_.access);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  // Nothing of a refused batch was stored.
  EXPECT_EQ(hub_.Send(Via::kSealed, "GET", "/sync/changes", "", d_.access).json()["cursor"], "0");
}

TEST_F(RecordsEndpointTest, FullFeedComesInPagesThatAlwaysSeal) {
  std::vector<std::tuple<std::string, std::string, std::string>> many;
  for (int i = 0; i < 5003; ++i) many.emplace_back("k" + std::to_string(i), "1-0-x", "p");
  ASSERT_EQ(hub_.Send(Via::kSealed, "POST", "/sync/changes", Push(many), d_.access).status, 200);
  Answer first = hub_.Send(Via::kSealed, "GET", "/sync/changes?limit=0", "", d_.access);
  EXPECT_EQ(first.json()["records"].size(), 5000u);
  EXPECT_TRUE(first.json()["more"].get<bool>());
  Answer rest = hub_.Send(Via::kSealed, "GET", "/sync/changes?since=" + first.json()["cursor"].get<std::string>(),
                          "", d_.access);
  EXPECT_EQ(rest.json()["records"].size(), 3u);
}

TEST_F(RecordsEndpointTest, StatusFromTheEngine) {
  engine_.status = {{"someone-else", R"([{"email":"x@example.com"}])"}, {d_.user, R"([{"email":"me@example.com"}])"}};
  Answer a = hub_.Send(Via::kSealed, "GET", "/sync/status", "", d_.access);
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.json()["accounts"].size(), 1u);
  EXPECT_EQ(a.json()["accounts"][0]["email"], "me@example.com");
  EXPECT_GT(a.json()["now"].get<int64_t>(), 0);
  hub_.configure = nullptr;
  hub_.Restart();
  d_ = hub_.NewDevice();
  Answer none = hub_.Send(Via::kSealed, "GET", "/sync/status", "", d_.access);
  EXPECT_EQ(none.status, 501);
  EXPECT_EQ(none.body, "cloud sync engine not configured on this server\n");
}

TEST_F(RecordsEndpointTest, BodyCache) {
  const std::string put = R"({"accountEmail":"Me@Example.com","messageId":"<Id@x>","bodyPlain":"plain","bodyHtml":"<b>h</b>"})";
  ASSERT_EQ(hub_.Send(Via::kSealed, "POST", "/cache/body", put, d_.access).status, 204);
  // Both bodies empty: nothing changes.
  ASSERT_EQ(hub_.Send(Via::kSealed, "POST", "/cache/body", R"({"accountEmail":"me@example.com","messageId":"<Id@x>"})",
                      d_.access).status, 204);
  Answer hit = hub_.Send(Via::kSealed, "GET", "/cache/body?messageId=%3CId%40x%3E&account=ME%40example.com", "", d_.access);
  ASSERT_EQ(hit.status, 200);
  EXPECT_EQ(hit.json()["bodyHtml"], "<b>h</b>");
  Answer header = hub_.Send(Via::kSealed, "GET", "/cache/body?messageId=%3CId%40x%3E&account=nobody", "", d_.access,
                            {{"X-Kestiva-Account", "me@example.com"}});
  EXPECT_EQ(header.status, 200);
  Answer miss = hub_.Send(Via::kSealed, "GET", "/cache/body?messageId=%3Cid%40x%3E&account=me%40example.com", "", d_.access);
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.body, "not cached\n");
  // Another user's cache is another database.
  TestHub::Device stranger = hub_.NewDevice();
  EXPECT_EQ(hub_.Send(Via::kSealed, "GET", "/cache/body?messageId=%3CId%40x%3E&account=me%40example.com", "",
                      stranger.access).status,
            404);
}

}  // namespace
}  // namespace kestiva::server::api
