// The phone's receipts through the hub's real executor: one month as a
// list with its summary or as CSV, the group checks, the month taken in
// the user's zone, and the zone a phone reports kept once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/receipts/receipts.h"
#include "core/keys/keys.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"

namespace kestiva::server::cloudsync {
namespace lumbet_receipts_test {
namespace {

// The user's data key in the clear. SetUp stores it sealed, and Call encrypts with this copy, so
// both must be the same 32 bytes.
const std::string kKey(32, 'k');

// Gives each test one user with one account in one group, and sends commands encrypted through
// LumbetRPC, so decryption and the order of the executor's stages are covered along with the
// receipts code.
class LumbetReceiptsTest : public EngineTest {
 protected:
  void SetUp() override {
    // 02:00 UTC on 1 December: still 30 November in New York. Moved
    // before the engine exists, so no timer is waiting.
    clock_.Advance(std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + std::chrono::hours(2) - clock_.Now());
    MakeEngine(true);
    AttachPhone(*engine_, &lumbet_);
    auto sealed = sealer_.Seal(UserKeyPlace("u1"), kKey);
    ASSERT_OK(sealed);
    store_.SetUserKey("u1", *sealed);
    UserWithAccount("u1", "me@example.com", &us_, &account_);
    auto acc = db::GetAccount(*us_->db, account_);
    ASSERT_OK(acc);
    // Receipt commands name a group, while rows are written per account, so the tests need both
    // ids.
    group_ = acc->GroupID;
    ASSERT_GT(group_, 0);
    PhoneOf(*engine_)->EnableExecute([](const std::string&) {});
  }
  // The engine holds a plain pointer to lumbet_, and members of this class are destroyed before
  // those of the base, so the engine has to stop here, while the store still exists.
  void TearDown() override { engine_->Shutdown(); }

  // Writes one row dated noon UTC on the 15th, which falls in the same month in every time zone:
  // "2026-10" becomes 2026-10-15T12:00:00Z. A failed ASSERT here leaves only this helper, and the
  // test goes on.
  void Receipt(const std::string& key, const std::string& month, const std::string& kind, const std::string& vendor,
               int64_t amount) {
    db::ReceiptRow r;
    r.Key = key;
    r.Month = month;
    r.OccurredAt = month + "-15T12:00:00Z";
    r.Kind = kind;
    r.Vendor = vendor;
    r.AmountMinor = amount;
    r.Currency = "EUR";
    r.Status = kind == "invoice" ? "paid" : "";
    r.MessageID = "<" + key + "@example.com>";
    r.MessageCount = 1;
    ASSERT_OK(db::ApplyRemoteReceipts(Context::Background(), *us_->db, account_, {r}, std::nullopt, "", 0));
  }

  // Makes the round trip a phone makes: encrypt, call, decrypt, parse. A failed step is recorded
  // without ending the test and yields null or a discarded JSON value, because parsing runs with
  // exceptions off.
  nlohmann::json Call(const nlohmann::json& cmd) {
    auto sealed = keys::EncryptWithKey(kKey, cmd.dump());
    EXPECT_OK(sealed);
    auto out = engine_->LumbetRPC(Context::Background(), "u1", sealed ? *sealed : "");
    EXPECT_OK(out);
    if (!out) return nullptr;
    auto plain = keys::DecryptWithKey(kKey, *out);
    EXPECT_OK(plain);
    return nlohmann::json::parse(plain ? *plain : "null", nullptr, false);
  }
  // Reads the setting straight from the user's database. "<error>" equals no expected zone, so a
  // failed read cannot pass for an unset one.
  std::string Reported() {
    auto v = db::GetAppSetting(*us_->db, "receipts.zone_reported");
    return v ? v->value : "<error>";
  }

  cloudsync::testing::MemoryLumbetStore lumbet_;
  std::shared_ptr<userSync> us_;
  int64_t account_ = 0;
  int64_t group_ = 0;
};

TEST_F(LumbetReceiptsTest, AMonthAnswersItsItemsAndSummaryOrItsCSV) {
  Receipt("r1", "2026-10", "receipt", "Bakery", 450);
  Receipt("r2", "2026-10", "invoice", "Power Co", 12000);
  Receipt("r3", "2026-09", "receipt", "Elsewhere", 100);

  auto month = Call({{"type", "receipts_month"}, {"groupId", group_}, {"month", "2026-10"}});
  ASSERT_EQ(month["ok"], true) << month.dump();
  ASSERT_EQ(month["items"].size(), 2u) << "only the asked month";
  std::set<std::string> vendors;
  // Collected in a set because the order of the items is not part of this check.
  for (const auto& it : month["items"]) vendors.insert(it["vendor"].get<std::string>());
  EXPECT_EQ(vendors, (std::set<std::string>{"Bakery", "Power Co"}));
  EXPECT_EQ(month["summary"]["month"], "2026-10");
  EXPECT_EQ(month["summary"]["groupId"], group_);
  EXPECT_EQ(month["summary"]["prevMonth"], "2026-09");

  auto invoices = Call({{"type", "receipts_month"}, {"groupId", group_}, {"month", "2026-10"}, {"kind", "invoice"}});
  ASSERT_EQ(invoices["items"].size(), 1u);
  EXPECT_EQ(invoices["items"][0]["vendor"], "Power Co");

  auto none = Call({{"type", "receipts_month"}, {"groupId", group_}, {"month", "2025-01"}});
  ASSERT_EQ(none["ok"], true);
  ASSERT_TRUE(none.contains("items")) << "an empty month still carries the list";
  EXPECT_TRUE(none["items"].is_array() && none["items"].empty());

  auto csv = Call({{"type", "receipts_csv"}, {"groupId", group_}, {"month", "2026-10"}, {"kind", "invoice"}});
  ASSERT_EQ(csv["ok"], true) << csv.dump();
  EXPECT_EQ(csv["filename"], "receipts-2026-10-invoices.csv");
  const std::string text = csv["csv"];
  // rfind with position 0 matches only at the start, so this checks that the header row comes
  // first.
  EXPECT_EQ(text.rfind("date,vendor,kind,", 0), 0u) << text;
  EXPECT_NE(text.find("Power Co"), std::string::npos);
  EXPECT_EQ(text.find("Bakery"), std::string::npos);
  EXPECT_FALSE(csv.contains("items"));
}

TEST_F(LumbetReceiptsTest, RefusalsAndCommandsThatAreNotReceipts) {
  struct Case {
    nlohmann::json cmd;
    std::string error;
  } cases[] = {
      {{{"type", "receipts_month"}, {"groupId", 0}}, "unknown mailbox"},
      {{{"type", "receipts_csv"}, {"groupId", 9999}}, "unknown mailbox"},
      {{{"type", "receipts_month"}, {"groupId", 1}, {"month", "October"}}, "Kestiva cannot show these receipts."},
      {{{"type", "receipts_month"}, {"groupId", 1}, {"kind", "coupon"}}, "Kestiva cannot show these receipts."},
      // Kinds are matched exactly; the tool stage refuses the rest.
      {{{"type", "Receipts_month"}, {"groupId", 1}}, "Kestiva does not support that from your phone yet."},
  };
  for (auto& c : cases) {
    // A groupId of 1 in the table means the fixture's own group, whose id is known only at run
    // time; 0 and 9999 are sent as written.
    if (c.cmd["groupId"] == 1) c.cmd["groupId"] = group_;
    auto got = Call(c.cmd);
    // Comparing the whole object also proves that a refusal carries nothing besides "ok" and
    // "error".
    EXPECT_EQ(got, (nlohmann::json{{"ok", false}, {"error", c.error}})) << c.cmd.dump();
  }
}

// The command leaves out "month", so the clock and the zone decide: 02:00 UTC on 1 December is
// 21:00 on 30 November in New York, which gives 2026-11. Both months hold a receipt, so a wrong
// choice shows up as the wrong vendor.
TEST_F(LumbetReceiptsTest, AnEmptyMonthIsThisMonthInTheUsersZone) {
  Receipt("nov", "2026-11", "receipt", "November shop", 100);
  Receipt("dec", "2026-12", "receipt", "December shop", 100);
  auto ny = Call({{"type", "receipts_month"}, {"groupId", group_}, {"timeZone", "America/New_York"}});
  ASSERT_EQ(ny["ok"], true) << ny.dump();
  EXPECT_EQ(ny["summary"]["month"], "2026-11") << "already December at the hub, not yet in New York";
  ASSERT_EQ(ny["items"].size(), 1u);
  EXPECT_EQ(ny["items"][0]["vendor"], "November shop");
}

// The steps share one database and build on each other: three unusable names store nothing, the
// padded Paris name is stored trimmed, and New York then comes too late. Each command is still
// answered, whatever its zone.
TEST_F(LumbetReceiptsTest, OnlyTheFirstLoadableZoneIsRecorded) {
  struct Step {
    std::string zone;
    std::string stored;
  } steps[] = {
      {"Local", ""},
      {"Mars/Olympus_Mons", ""},
      {"  ", ""},
      {" Europe/Paris ", "Europe/Paris"},
      {"America/New_York", "Europe/Paris"},
  };
  for (const Step& s : steps) {
    auto got = Call({{"type", "receipts_month"}, {"groupId", group_}, {"timeZone", s.zone}});
    EXPECT_EQ(got["ok"], true) << s.zone;
    EXPECT_EQ(Reported(), s.stored) << "after " << s.zone;
  }
}

}  // namespace
}  // namespace lumbet_receipts_test
}  // namespace kestiva::server::cloudsync
