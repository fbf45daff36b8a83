// The phone's search on a hub user whose password account lives on a
// throwaway Dovecot and keeps a month of mail: the hub's rows answer at
// once, and the whole-mailbox search finds the older mail at the server;
// the merged list holds each message and each conversation once, newest
// first.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/base/log_capture.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/keys/keys.h"
#include "core/netguard/netguard.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"
#include "testing/dovecot.h"

namespace kestiva::server::cloudsync {
namespace lumbet_exec_search_dovecot_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kKey(32, 'k');
constexpr int kCeilingDays = 30;

std::string Raw(const std::string& subject, const std::string& id, TimePoint at, const std::string& refs = "") {
  std::string m = "From: Ann <ann@example.org>\r\nTo: erin@example.com\r\nSubject: " + subject +
                  "\r\nDate: " + FormatRFC3339(at) + "\r\nMessage-ID: <" + id + "@example.org>\r\n";
  if (!refs.empty()) m += "In-Reply-To: <" + refs + "@example.org>\r\nReferences: <" + refs + "@example.org>\r\n";
  return m + "Content-Type: text/plain\r\n\r\nAbout " + subject + ".\r\n";
}

class LumbetSearchDovecotTest : public EngineTest {
 protected:
  static void SetUpTestSuite() {
    netguard::SetAllowPrivateForTesting(true);
    auto d = kestiva::testing::Dovecot::Start({{"erin", "secret"}});
    ASSERT_TRUE(d) << d.error().Message();
    server_ = d->release();
    // Oldest first, so UIDs grow with time. Five reports from before the
    // month the hub keeps: one answered within it (the hub fetches what the
    // answer refers to), one answered before it; three recent ones; and
    // mail about something else, old and new.
    const TimePoint now = RealClock().Now();
    std::vector<std::pair<std::string, TimePoint>> mail;
    auto add = [&](const std::string& subject, const std::string& id, int days_ago, const std::string& refs = "") {
      const TimePoint at = now - 24h * days_ago;
      mail.emplace_back(Raw(subject, id, at, refs), at);
    };
    add("Quarterly report Q5", "old-5", 220);
    add("Quarterly report Q4", "old-4", 180);
    add("Quarterly report Q3", "old-3", 140);
    add("Re: Quarterly report Q3", "reply-3", 130, "old-3");
    add("Quarterly report Q2", "old-2", 100);
    add("Lunch plans", "lunch-old", 90);
    add("Quarterly report Q1", "old-1", 60);
    add("Re: Quarterly report Q1", "reply-1", 12, "old-1");
    for (int i = 3; i >= 1; --i) add("Weekly report " + std::to_string(i), "new-" + std::to_string(i), 3 * i);
    add("Lunch again", "lunch-new", 1);
    ASSERT_OK(server_->DeliverReceived("erin", mail, "S"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    netguard::SetAllowPrivateForTesting(false);
  }

  StandinCredential Cred() {
    StandinCredential c;
    c.AccountEmail = "erin";
    c.Provider = "imap";
    c.AuthType = "password";
    c.IMAPHost = "127.0.0.1";
    c.IMAPPort = server_->imaps_port();
    return c;
  }

  // The hub's copy: the account synced up to its ceiling, and phone
  // commands answered.
  void SetUp() override {
    Deposit("u1", Cred(), "secret");
    MakeEngine(false);
    engine_->Endpoints.imap_ca_file = server_->ca_file();
    engine_->configureUser = [](userSync& us) {
      us.backfillPause = [](int) { return Duration(1ms); };
      us.archiveDelay = 1ms;
      us.archivePause = 1ms;
      us.sentWalkDelay = 1h;
      us.warmPace = warmPacing{1h, 1h, 1h, 1h};
      us.hist->seedSleeper = [](const Context& c, Duration) { return !c.Done(); };
    };
    AttachPhone(*engine_, &records_);
    auto sealed = sealer_.Seal(UserKeyPlace("u1"), kKey);
    ASSERT_OK(sealed);
    store_.SetUserKey("u1", *sealed);
    auto got = engine_->getUserSync("u1");
    ASSERT_OK(got);
    us_ = *got;
    auto row = us_->ensureAccount(Cred());
    ASSERT_OK(row);
    account_ = row->ID;
    group_ = row->GroupID;
    ASSERT_OK(db::SetAccountBackfillCeiling(*us_->db, account_, kCeilingDays));
    ASSERT_OK(engine_->StartAccount(Context::Background(), "u1", "erin"));
    ASSERT_TRUE(Eventually(
        [&] {
          auto fp = us_->firstPassSnapshot(account_);
          return fp && fp->phase == "complete" && Rows() == 6;
        },
        60s))
        << "rows " << Rows() << ": " << Stored();
    PhoneOf(*engine_)->EnableExecute([](const std::string&) {});
  }

  int64_t Rows() { return *db::CountEmailsByAccount(*us_->db, account_); }
  std::string Stored() {
    std::string out;
    auto rows = us_->db->Query("SELECT subject, COALESCE(thread_id, '') FROM emails ORDER BY timestamp", {});
    if (!rows) return rows.error().Message();
    while (rows->Next()) out += rows->Text(0) + " [" + rows->Text(1) + "]; ";
    return out;
  }
  json Search(const json& extra) {
    json cmd = {{"type", "search"}, {"groupId", group_}, {"query", "report"}};
    cmd.update(extra);
    auto sealed = keys::EncryptWithKey(kKey, cmd.dump());
    EXPECT_OK(sealed);
    auto out = engine_->LumbetRPC(Context::Background(), "u1", *sealed);
    EXPECT_OK(out);
    if (!out) return nullptr;
    auto plain = keys::DecryptWithKey(kKey, *out);
    EXPECT_OK(plain);
    return json::parse(plain ? *plain : "null", nullptr, false);
  }
  static std::vector<std::string> Subjects(const json& answer) {
    std::vector<std::string> out;
    for (const auto& r : answer.value("results", json::array())) out.push_back(r.value("subject", ""));
    return out;
  }

  static kestiva::testing::Dovecot* server_;
  cloudsync::testing::MemoryLumbetStore records_;
  std::shared_ptr<userSync> us_;
  int64_t account_ = 0, group_ = 0;
};
kestiva::testing::Dovecot* LumbetSearchDovecotTest::server_ = nullptr;

TEST_F(LumbetSearchDovecotTest, TheHubsRowsAndTheWholeMailboxMergeNewestFirst) {
  LogCapture log;
  // The hub's own rows: the month it keeps, and the report the answer in
  // it refers to, shown as one conversation.
  auto local = Search(json::object());
  ASSERT_EQ(local["ok"], true) << local.dump();
  EXPECT_EQ(Subjects(local), (std::vector<std::string>{"Weekly report 1", "Weekly report 2", "Weekly report 3",
                                                       "Re: Quarterly report Q1"}));
  EXPECT_FALSE(local.contains("deep"));
  const int64_t kept = Rows();

  auto deep = Search({{"deep", true}});
  ASSERT_EQ(deep["ok"], true) << deep.dump();
  EXPECT_EQ(deep["deep"], true);
  EXPECT_FALSE(deep.contains("deepError")) << log.Text();
  EXPECT_FALSE(deep.contains("deepPartial"));
  // The older reports are added, Q3 and its answer as one conversation;
  // Q1 and the recent ones are there already, and nothing about lunch.
  EXPECT_EQ(deep["deepFound"], 4) << deep.dump();
  EXPECT_EQ(Subjects(deep),
            (std::vector<std::string>{"Weekly report 1", "Weekly report 2", "Weekly report 3",
                                      "Re: Quarterly report Q1", "Quarterly report Q2", "Re: Quarterly report Q3",
                                      "Quarterly report Q4", "Quarterly report Q5"}));
  std::set<std::string> ids, threads;
  int64_t last = INT64_MAX;
  for (const auto& r : deep["results"]) {
    EXPECT_TRUE(ids.insert(r["id"].get<std::string>()).second) << r.dump();
    const std::string thread = r.value("threadId", "");
    if (!thread.empty()) { EXPECT_TRUE(threads.insert(thread).second) << r.dump(); }
    EXPECT_LE(r["ts"].get<int64_t>(), last) << "newest first";
    last = r["ts"].get<int64_t>();
  }
  // The found mail is the hub's now: its rows answer the next search,
  // which the whole-mailbox search again does not repeat.
  EXPECT_GT(Rows(), kept);
  auto again = Search({{"deep", true}});
  EXPECT_FALSE(again.contains("deepFound")) << again.dump();
  EXPECT_EQ(Subjects(again).size(), 8u) << again.dump();

  // Past the first page the providers are not asked again.
  auto second = Search({{"deep", true}, {"offset", 30}});
  EXPECT_EQ(second, (json{{"ok", true}}));
}

}  // namespace
}  // namespace lumbet_exec_search_dovecot_test
}  // namespace kestiva::server::cloudsync
