// The receipts views, totals and CSV over real database files, and the
// desktop's pull of the hub's receipts feed through the loopback fake hub
// into its own database.
#include "core/services/receipts/receipts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/services/hubclient/requester.h"
#include "core/services/hubclient/session.h"
#include "core/services/receipts/pull.h"
#include "core/services/receipts/wire.h"
#include "testing/fake_hub/fake_hub.h"
#include "testing/fake_hub/receipts/fake_hub_receipts.h"

namespace kestiva::services::receipts {
namespace {

using db::ReceiptListRow;

// Checks the receipts code in two layers. The first tests call the month, vendor, coverage and CSV
// functions directly with rows built in memory. The fixture tests then run the whole path: a mail
// and its extraction go into the hub's database, Announce passes the hub's head to the device,
// PullReceipts copies the rows over loopback, and the service reads them back from the device's
// database. Skipping Announce after a hub write leaves the pull with nothing to do. This fixed
// noon of 15 March 2025 is the current time, so a blank month means 2025-03.
const TimePoint kNow = std::chrono::sys_days(std::chrono::year(2025) / 3 / 15) + std::chrono::hours(12);

db::ReceiptListRow Row(const std::string& vendor, const std::string& kind, const std::string& status,
                       std::optional<int64_t> amount, const std::string& currency, const std::string& domain = "") {
  db::ReceiptListRow r;
  r.Vendor = vendor;
  r.VendorDomain = domain;
  r.Kind = kind;
  r.Status = status;
  r.AmountMinor = amount;
  r.Currency = currency;
  return r;
}

// The bad months cover both ways to fail: 2024-13 has the right shape but no such month, and
// 2024-1 lacks a digit. Kinds are trimmed and matched without regard to case, yet the plural
// "orders" is refused.
TEST(ReceiptMonthsTest, MonthsAndKindsAreNormalised) {
  const struct {
    const char* in;
    const char* want;  // "" with an error
    const char* err;
  } months[] = {
      {" 2024-03 ", "2024-03", ""},
      {"", "2025-03", ""},
      {"2024-13", "", "receipts: \"2024-13\" is not a YYYY-MM month"},
      {"2024-1", "", "receipts: \"2024-1\" is not a YYYY-MM month"},
  };
  for (const auto& c : months) {
    auto m = normalizeReceiptMonth(c.in, tz::Zone::UTC(), kNow);
    // A non-empty error text marks the inputs that must fail; the test reads its first character
    // only.
    if (*c.err) {
      ASSERT_FALSE(m) << c.in;
      EXPECT_EQ(m.error().Message(), c.err);
    } else {
      ASSERT_OK(m);
      EXPECT_EQ(*m, c.want) << c.in;
    }
  }
  const struct {
    const char* in;
    const char* want;
    bool ok;
  } kinds[] = {{"ALL", "", true}, {"", "", true}, {" Invoice", "invoice", true}, {"orders", "", false}};
  for (const auto& c : kinds) {
    auto k = normalizeReceiptKind(c.in);
    EXPECT_EQ(static_cast<bool>(k), c.ok) << c.in;
    if (k) {
      EXPECT_EQ(*k, c.want);
    }
  }
  EXPECT_EQ(normalizeReceiptKind("orders").error().Message(), "receipts: unknown kind \"orders\" (receipt, invoice, order)");
  EXPECT_EQ(lastCalendarMonth("2025-01"), "2024-12");
  EXPECT_EQ(lastCalendarMonth("2025-13"), "");
}

// Books reaches 3000 from 2500 and 500 because the two rows share a domain once case and the
// trailing blank are ignored; their differing names do not split them. The 5000 row has neither
// name nor domain and is not listed, while Nameless, with a name alone, is.
TEST(ReceiptVendorsTest, VendorsRankWithinTheirCurrency) {
  std::vector<ReceiptListRow> rows = {
      Row("Sushi Ya", "receipt", "paid", 1200, "JPY", "sushi.example"),
      Row("Cafe", "receipt", "paid", 1199, "EUR", "cafe.example"),
      Row("Books", "receipt", "paid", 2500, "EUR", "books.example"),
      Row("books again", "order", "delivered", 500, "EUR", "BOOKS.example "),
      Row("Power", "invoice", "due", 9000, "EUR", "power.example"),
      Row("Refunds Inc", "receipt", "refunded", 9000, "EUR", "refund.example"),
      Row("Shoes", "receipt", "paid", 800, "EUR", "shoes.example"),
      Row("Hats", "receipt", "paid", 800, "EUR", "hats.example"),
      Row("Nameless", "receipt", "paid", 100, "EUR"),
      Row("", "receipt", "paid", 5000, "EUR"),
  };
  std::vector<ReceiptVendorSpend> top = foldTopVendors(rows);
  // Name, sum and currency are joined into one text so that a single comparison checks the ranking
  // along with the values.
  std::vector<std::string> got;
  for (const auto& v : top) got.push_back(v.Vendor + " " + std::to_string(v.AmountMinor) + " " + v.Currency);
  // EUR is the month's main currency: 1,200 yen does not outrank 11.99
  // euros. Due and refunded vendors spent nothing; equal sums go by name;
  // five at most.
  EXPECT_EQ(got, (std::vector<std::string>{"Books 3000 EUR", "Cafe 1199 EUR", "Hats 800 EUR", "Shoes 800 EUR",
                                           "Nameless 100 EUR"}));
  EXPECT_EQ(top[0].Count, 2);
  EXPECT_EQ(top[0].Orders, 1);
  EXPECT_EQ(top[0].Receipts, 1);

  // 10.00 in two currencies: the code that sorts first.
  std::vector<ReceiptVendorSpend> two =
      foldTopVendors({Row("Duo", "receipt", "paid", 1000, "USD", "duo.example"),
                      Row("Duo", "receipt", "paid", 1000, "EUR", "duo.example")});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].Currency, "EUR");
}

// Each account has a first month it can vouch for, and the latest of these decides. Account 1
// holds mail from 15 June 2023, so June is cut short and July is its first whole month. Account 2
// has scanned back to 10 January 2024, which gives February. Together the answer is 2024-02, while
// the held-from time shown is the earlier of the two.
TEST(ReceiptCoverageTest, TheMonthIsCompleteOnlyPastEveryAccountsBoundary) {
  auto cov = [](bool complete, const std::string& scanned, const std::string& held) {
    db::ReceiptCoverage c;
    c.Complete = complete;
    c.ScannedFrom = scanned;
    c.HeldFrom = held;
    return c;
  };
  const std::map<int64_t, db::ReceiptCoverage> both = {{1, cov(true, "", "2023-06-15T00:00:00Z")},
                                                       {2, cov(false, "2024-01-10 00:00:00", "2023-01-01T00:00:00Z")}};
  const struct {
    const char* name;
    std::string month;
    std::vector<int64_t> accounts;
    std::map<int64_t, db::ReceiptCoverage> coverage;
    bool syncing;
    std::string state, reason, earliest, held;
  } cases[] = {
      {"no record", "2024-03", {1, 3}, both, false, "partial", "scanning", "", ""},
      {"before the held mail", "2023-06", {1}, both, false, "partial", "history", "2023-07", "2023-06-15T00:00:00Z"},
      {"after it", "2023-07", {1}, both, false, "complete", "", "2023-07", "2023-06-15T00:00:00Z"},
      {"a walk still scanning", "2024-01", {1, 2}, both, false, "partial", "scanning", "2024-02",
       "2023-01-01T00:00:00Z"},
      {"past every boundary", "2024-02", {1, 2}, both, false, "complete", "", "2024-02", "2023-01-01T00:00:00Z"},
      {"still arriving from the hub", "2024-06", {1, 2}, both, true, "partial", "syncing", "2024-02",
       "2023-01-01T00:00:00Z"},
      {"an incomplete walk without times", "2024-06", {3}, {{3, cov(false, "", "")}}, false, "partial", "scanning",
       "", ""},
  };
  for (const auto& c : cases) {
    // Left without a target in every case but one, so the function must also cope with having no
    // test to call, as on a device without a hub.
    SyncingTest syncing;
    // Only account 2 is still syncing, which is enough to make the month partial for both. June
    // 2024 lies past every boundary, so "syncing" is the only thing holding it back, and the
    // earliest complete month stays 2024-02.
    if (c.syncing) syncing = [](int64_t id) { return id == 2; };
    ReceiptCoverageInfo got = receiptCoverageInfo(c.month, c.accounts, c.coverage, syncing, tz::Zone::UTC());
    EXPECT_EQ(got.State, c.state) << c.name;
    EXPECT_EQ(got.Reason, c.reason) << c.name;
    EXPECT_EQ(got.EarliestCompleteMonth, c.earliest) << c.name;
    EXPECT_EQ(got.HeldFrom, c.held) << c.name;
  }
}

// The amounts probe the decimal places: 5 cents needs a padding zero, yen and won have no
// decimals, and a blank currency is given two. For -50 the whole part is zero, so the sign has to
// be kept separately to get -0.50.
TEST(ReceiptsCSVTest, AmountsCellsAndNames) {
  const struct {
    int64_t amount;
    const char* currency;
    const char* want;
  } amounts[] = {{5, "EUR", "0.05"}, {1234, "eur", "12.34"}, {-1999, "EUR", "-19.99"}, {1200, "JPY", "1200"},
                 {-50, "", "-0.50"}, {0, "KRW", "0"}};
  for (const auto& c : amounts) EXPECT_EQ(FormatMinor(c.amount, c.currency), c.want) << c.amount << c.currency;
  // A leading sign alone does not decide. "-5", "+1e3" and "-inf" read as numbers and stay as they
  // are, while "-abc" does not and gets the quote. A leading tab is guarded as well.
  const struct {
    const char* in;
    const char* want;
  } cells[] = {{"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"}, {"-12.50", "-12.50"}, {"-5", "-5"},
               {"-abc", "'-abc"}, {"+1e3", "+1e3"}, {"@SUM(A1)", "'@SUM(A1)"}, {"-inf", "-inf"},
               {"\tx", "'\tx"}, {"Shop", "Shop"}, {"", ""}};
  for (const auto& c : cells) EXPECT_EQ(csvSafe(c.in), c.want) << c.in;

  // One row for the formula guard and one for CSV quoting. The vendor "=cmd" gets a quote in
  // front, but the amount of -1250 is a number and is written as a plain -12.50.
  ReceiptItem evil;
  evil.Date = "2025-03-31T23:30:00+02:00";
  evil.Vendor = "=cmd";
  evil.Kind = "receipt";
  evil.Status = "refunded";
  evil.AmountMinor = -1250;
  evil.Currency = "EUR";
  ReceiptItem plain;
  // A date that cannot be read is written unchanged instead of failing the export. With no amount
  // set the cell stays empty, though the currency is still written. The vendor's comma makes the
  // cell quoted, and its inner quotes are doubled.
  plain.Date = "not a time";
  plain.Vendor = "Books, \"Used\"";
  plain.Currency = "EUR";
  plain.MessageID = "<b@x>";
  auto csv = ReceiptsCSV({evil, plain});
  ASSERT_OK(csv);
  EXPECT_EQ(*csv,
            "date,vendor,kind,status,amount,currency,order_number,due_at,expected_at,track_url,vendor_domain,message_id\n"
            "2025-03-31,'=cmd,receipt,refunded,-12.50,EUR,,,,,,\n"
            "not a time,\"Books, \"\"Used\"\"\",,,,EUR,,,,,,<b@x>\n");
  auto empty = ReceiptsCSV({});
  ASSERT_OK(empty);
  // An export without receipts is still a valid file: the header line and nothing more.
  EXPECT_EQ(std::count(empty->begin(), empty->end(), '\n'), 1);
  EXPECT_EQ(ReceiptsCSVFileName("2025-03", ""), "receipts-2025-03.csv");
  EXPECT_EQ(ReceiptsCSVFileName("2025-03", "order"), "receipts-2025-03-orders.csv");
  // A kind outside the known ones adds no suffix to the name; it is not an error here.
  EXPECT_EQ(ReceiptsCSVFileName("2025-03", "bogus"), "receipts-2025-03.csv");
}

// The device: its own database (the fixture's), the hub's database of the
// same user, and the fake hub serving the hub's feed.
class ReceiptsServiceTest : public db::ListsTest {
 protected:
  // The base class goes first because it creates the device's database, group and account. On the
  // hub's side the order follows the ids: the account needs a group, and the folder needs the
  // account's id. The address and token are stored in the device's settings before any request is
  // made, since the session is built on that database.
  void SetUp() override {
    db::ListsTest::SetUp();
    auto hub_db = db::OpenMailDatabase(hub_dir_.path());
    ASSERT_OK(hub_db);
    hub_db_ = *hub_db;
    db::NewAccountGroup g;
    g.Name = "Personal";
    ASSERT_OK(db::CreateAccountGroup(*hub_db_, g));
    db::NewAccount a;
    // The group just created is the first one in a new database, hence id 1.
    a.GroupID = 1;
    a.Email = "me@example.com";
    a.Provider = "imap";
    auto acc = db::CreateAccount(*hub_db_, a);
    ASSERT_OK(acc);
    hub_account_ = acc->ID;
    auto inbox = hub_db_->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                               {hub_account_});
    ASSERT_OK(inbox);
    hub_inbox_ = inbox->last_insert_id;
    auto hub = testing::FakeHub::Start();
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    testing::AttachReceiptsRoutes(*hub_, hub_db_);
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", hub_->BaseURL() + "/", false));
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", hub_->token(), true));
    requester_ = std::make_shared<hubclient::HubRequester>(std::make_shared<hubclient::SettingsHubSession>(db_, nullptr));
    pull_.DB = db_;
    pull_.Feed = std::make_shared<SessionReceiptsFeed>(requester_);
    // Goes out as "tz" with each page request; the month view test checks that the hub has
    // recorded it.
    pull_.ZoneName = "Europe/Berlin";
    svc_.DB = db_;
    svc_.clock = &clock_;
    // Joins the two objects under test, so a month's coverage reflects what the pull knows about
    // the account.
    svc_.Syncing = [this](int64_t id) { return pull_.Syncing(id); };
  }
  void TearDown() override {
    // The pointer is still null when SetUp stopped before opening the hub's database, as a failed
    // assertion there returns early.
    if (hub_db_) Ignore(hub_db_->Close());
    db::ListsTest::TearDown();
  }
  // A message of the hub's account and its extraction, as the hub's pass
  // hands it to the store.
  db::ReceiptExtractWrite HubMail(const std::string& id, const std::string& ts, const std::string& status,
                                  std::optional<int64_t> amount, const std::string& currency,
                                  const std::string& order = "") {
    auto r = hub_db_->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
        "preview, timestamp) VALUES (?, ?, ?, ?, ?, 'Shop', 'shop@shop.example', 'Order', '', ?)",
        {id, hub_account_, hub_inbox_, ++hub_uid_, "<" + id + "@shop.example>", ts});
    EXPECT_OK(r);
    kestiva::receipts::Result x;
    x.Kind = "order";
    x.Status = status;
    x.Vendor = "Shop";
    x.VendorDomain = "shop.example";
    x.OrderNumber = order;
    // Keeps a missing amount apart from an amount of zero, since both leave AmountMinor at 0.
    x.HasAmount = amount.has_value();
    x.AmountMinor = amount.value_or(0);
    x.Currency = currency;
    db::ReceiptExtractWrite w;
    w.EmailID = id;
    w.AccountID = hub_account_;
    w.MessageID = "<" + id + "@shop.example>";
    w.Timestamp = ts;
    w.Result = x;
    return w;
  }
  // Stands in for the hub's mail feed by reading head and feed id straight from the hub's
  // database. They are noted under account_, the device's id for the account, not hub_account_:
  // the two databases number their accounts separately.
  void Announce() {
    auto head = db::ReceiptFeedHead(*hub_db_, hub_account_);
    ASSERT_OK(head);
    auto feed = db::ReceiptFeedID(*hub_db_);
    ASSERT_OK(feed);
    pull_.NoteReceiptHead(account_, *head, *feed);
  }
  db::Account Me() {
    auto a = db::GetAccount(db(), account_);
    EXPECT_OK(a);
    return *a;
  }

  // Members are destroyed in reverse order, so the fake hub and this pointer to its database go
  // before the directory that holds the files.
  db::TestDir hub_dir_;
  std::shared_ptr<db::Database> hub_db_;
  int64_t hub_account_ = 0;
  int64_t hub_uid_ = 0;
  int64_t hub_inbox_ = 0;
  std::unique_ptr<testing::FakeHub> hub_;
  std::shared_ptr<hubclient::HubRequester> requester_;
  ReceiptsPull pull_;
  ReceiptsService svc_;
  FakeClock clock_{kNow};
};

// Four mails make three receipts. The confirmation and the shipping notice share order number
// A-1001 and fold into one, which keeps the 49.99 of the first although the second names no
// amount, and takes the shipped state of the second.
TEST_F(ReceiptsServiceTest, TheHubsReceiptsReachTheDevicesMonthView) {
  // The hub's pass: an order confirmed and shipped (one receipt), a refund
  // and a JPY purchase.
  std::vector<db::ReceiptExtractWrite> writes = {
      HubMail("conf", "2025-03-01T10:00:00Z", "ordered", 4999, "EUR", "A-1001"),
      HubMail("ship", "2025-03-03T10:00:00Z", "shipped", std::nullopt, "", "A-1001"),
      HubMail("back", "2025-03-05T10:00:00Z", "refunded", 1500, "EUR"),
      HubMail("yen", "2025-03-06T10:00:00Z", "paid", 1200, "JPY"),
  };
  ASSERT_OK(db::PutReceiptExtracts(*hub_db_, writes, 1, {}).err);
  // The device holds the shipping notice twice: in Sent (a forward) and in
  // the inbox.
  Put({.id = "ship-sent", .folder = F("sent"), .message_id = std::string("<ship@shop.example>"),
       .ts = "2025-03-03T11:00:00Z"});
  Put({.id = "ship-inbox", .message_id = std::string("<ship@shop.example>"), .sender = "shop@shop.example",
       .ts = "2025-03-03T10:00:00Z"});
  // Without an announced head there is nothing to compare with, so the account does not count as
  // behind even though the hub already holds receipts.
  EXPECT_FALSE(pull_.Syncing(account_)) << "nothing announced yet";
  Announce();
  EXPECT_TRUE(pull_.Syncing(account_));
  pull_.PullReceipts(Context(), Me());
  EXPECT_FALSE(pull_.Syncing(account_));
  EXPECT_EQ(db::GetAppSetting(*hub_db_, "receipts.zone_reported")->value, "Europe/Berlin") << "the device's zone";

  auto items = svc_.ListReceiptsForMonth(group_, 0, {}, "2025-03", "");
  ASSERT_OK(items);
  ASSERT_EQ(items->size(), 3u);
  // The order comes last: the purchase of 6 March and the refund of 5 March are newer.
  const ReceiptItem& order = (*items)[2];
  EXPECT_EQ(order.Key, "n:shop.example:A-1001");
  EXPECT_EQ(order.MessageCount, 2);
  EXPECT_EQ(order.EmailID, "ship-inbox") << "the inbox copy, not the Sent one";
  EXPECT_EQ(order.AccountID, account_);

  auto opened = svc_.OpenReceiptEmail(account_, " <ship@shop.example> ");
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, "ship-inbox");
  // The refund's receipt has reached the device, but its mail was never put there and FetchFromHub
  // is not set, so there is no copy to open and no way to get one.
  auto missing = svc_.OpenReceiptEmail(account_, "<back@shop.example>");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotHereYet));
  // Account 0 and an unknown account fail with different texts, and neither is reported as an
  // email that is not here yet.
  EXPECT_EQ(svc_.OpenReceiptEmail(0, "<x>").error().Message(), "receipts: this receipt has no email to open");
  EXPECT_EQ(svc_.OpenReceiptEmail(999, "<x>").error().Message(), "receipts: unknown account 999");

  auto s = svc_.ReceiptMonthSummary(group_, 0, {}, "2025-03");
  ASSERT_OK(s);
  // The refund is kept in its own total: spending stays at 4999 and is not lowered to 3499.
  EXPECT_EQ(s->SpentByCurrency, (std::map<std::string, int64_t>{{"EUR", 4999}, {"JPY", 1200}}));
  EXPECT_EQ(s->RefundedByCurrency, (std::map<std::string, int64_t>{{"EUR", 1500}}));
  EXPECT_EQ(s->ReceiptCount, 3);
  EXPECT_EQ(s->OrdersInTransit, 1);
  EXPECT_EQ(s->LastMonth, "2025-02");
  EXPECT_EQ(s->Coverage.Reason, "scanning") << "the hub has not reported coverage";
  OrderedJson j = ToJSON(*s);
  EXPECT_EQ(j["topVendors"][0]["vendor"], "Shop");

  // Scope: hiding the only account leaves nothing; group 0 is the default.
  auto hidden = svc_.ReceiptMonthSummary(group_, 0, {account_}, "2025-03");
  ASSERT_OK(hidden);
  EXPECT_EQ(hidden->ReceiptCount, 0);
  // An empty total has to be written as an empty object, so a reader of the JSON finds the same
  // type whether or not there was spending.
  EXPECT_EQ(ToJSON(*hidden)["spentByCurrency"], OrderedJson::object());
  auto none = svc_.ListReceiptsForMonth(0, 0, {}, "2025-03", "");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// The receipt is dated 23:30 UTC on 31 March, which is 01:30 on 1 April in Berlin's summer time.
// Re-keying to that zone therefore moves it from March to April.
TEST_F(ReceiptsServiceTest, AReKeyedMonthAndANewFeedReachTheDevice) {
  ASSERT_OK(db::PutReceiptExtracts(*hub_db_, {HubMail("late", "2025-03-31T23:30:00Z", "paid", 900, "EUR")}, 1, {}).err);
  Announce();
  pull_.PullReceipts(Context(), Me());
  auto march = svc_.ListReceiptsForMonth(group_, 0, {}, "2025-03", "");
  ASSERT_OK(march);
  ASSERT_EQ(march->size(), 1u);

  // The hub learns the user's zone and re-keys: the receipt moves month
  // with a new seq, and the device pulls it.
  auto berlin = tz::Load("Europe/Berlin");
  ASSERT_OK(berlin);
  db::CountResult moved = db::RekeyReceiptMonths(*hub_db_, *berlin);
  ASSERT_OK(moved.err);
  ASSERT_EQ(moved.count, 1);
  Announce();
  // The moved row has a higher number than the device's cursor, which is what makes the device
  // behind again.
  EXPECT_TRUE(pull_.Syncing(account_));
  pull_.PullReceipts(Context(), Me());
  march = svc_.ListReceiptsForMonth(group_, 0, {}, "2025-03", "");
  ASSERT_OK(march);
  // March has to be empty as well as April filled: the re-keyed row replaces the device's old one
  // instead of adding a second.
  EXPECT_TRUE(march->empty());
  auto april = svc_.ListReceiptsForMonth(group_, 0, {}, "2025-04", "");
  ASSERT_OK(april);
  ASSERT_EQ(april->size(), 1u);

  // A rebuilt hub database: another feed id, seqs from 1 again. The
  // device drops its copy and pulls the new history from 0.
  ASSERT_OK(hub_db_->Exec("DELETE FROM receipts"));
  ASSERT_OK(hub_db_->Exec("DELETE FROM receipt_extracts"));
  ASSERT_OK(hub_db_->Exec("DELETE FROM receipt_feed_state"));
  // Clearing the tables alone would not do. Under an unchanged feed id NoteReceiptHead would keep
  // a higher old head, and the device's cursor could already lie past the new rows.
  ASSERT_OK(db::SetAppSetting(*hub_db_, "receipts.feed_id", "", false));
  ASSERT_OK(db::PutReceiptExtracts(*hub_db_, {HubMail("new", "2025-04-02T10:00:00Z", "paid", 100, "EUR")}, 1, {}).err);
  Announce();
  EXPECT_TRUE(pull_.Syncing(account_)) << "another feed id";
  pull_.PullReceipts(Context(), Me());
  april = svc_.ListReceiptsForMonth(group_, 0, {}, "2025-04", "");
  ASSERT_OK(april);
  // A single receipt shows that the copy was emptied, since the one moved to April earlier would
  // otherwise still be listed beside the new one.
  ASSERT_EQ(april->size(), 1u);
  EXPECT_EQ((*april)[0].Key, "m:<new@shop.example>");
  EXPECT_EQ(db::GetAppSetting(db(), ReceiptsPull::FeedKey(account_))->value, *db::ReceiptFeedID(*hub_db_));
}

TEST_F(ReceiptsServiceTest, TheSharedFixtureIsWhatTheFakeHubServes) {
  std::ifstream in(std::string(KESTIVA_HUB_FIXTURES) + "/receipts/mail_receipts.json");
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream text;
  text << in.rdbuf();
  // Ordered: the answer's keys must come in the fixture's order.
  auto ordered = ParseOrderedJSON(text.str());
  ASSERT_OK(ordered);
  // Parsed a second time for reading the seed and the requests; the ordered form serves only the
  // comparison of answers.
  auto fx = ParseJSON(text.str());
  ASSERT_OK(fx);
  const Json& seed = (*fx)["hub"];
  // The answers carry the feed id, so the hub has to use the fixture's for the texts to match.
  ASSERT_OK(db::SetAppSetting(*hub_db_, "receipts.feed_id", seed["feedId"].get<std::string>(), false));
  // Writes one row or one coverage record into the hub's database; a null on either side leaves
  // that part out.
  auto apply = [&](const Json& row, const Json& cov) {
    std::optional<db::ReceiptCoverage> c;
    if (!cov.is_null()) c = ReceiptCoverageFromJSON(cov);
    std::vector<db::ReceiptRow> rows;
    if (!row.is_null()) rows.push_back(*ReceiptRowFromJSON(row));
    ASSERT_OK(db::ApplyRemoteReceipts(Context(), *hub_db_, hub_account_, rows, c, "", 0));
  };
  for (const Json& r : seed["receipts"]) {
    // Tombstones are rows on the hub: written as they come.
    db::ReceiptRow row = *ReceiptRowFromJSON(r["row"]);
    // The flag is taken off for the apply and set again by the SQL below, so that the row exists
    // in the table with deleted = 1 for the hub to serve.
    bool tomb = row.Deleted;
    row.Deleted = false;
    apply(ToJSON(row), nullptr);
    if (tomb) {
      ASSERT_OK(hub_db_->Exec("UPDATE receipts SET deleted = 1 WHERE rkey = ?", {row.Key}));
    }
  }
  for (const Json& c : seed["coverage"]) apply(nullptr, c["coverage"]);
  // The fixture's time replaces whatever time the rows were written with, because the answers are
  // compared as text. All coverage rows get the first entry's time.
  ASSERT_OK(hub_db_->Exec("UPDATE receipt_coverage SET updated_at = ?", {seed["coverage"][0]["coverage"]["updatedAt"]
                                                                               .get<std::string>()}));
  for (size_t i = 0; i < (*fx)["cases"].size(); ++i) {
    const Json& c = (*fx)["cases"][i];
    SCOPED_TRACE(c["name"].get<std::string>());
    const Json& req = c["request"];
    std::string path = "/mail/receipts?since=" + std::to_string(req.value("since", 0));
    // A limit or zone the case does not name is left out of the query, so these cases exercise the
    // hub's own defaults.
    if (req.contains("limit")) path += "&limit=" + std::to_string(req["limit"].get<int>());
    if (req.contains("tz")) path += "&tz=" + hubclient::QueryEscape(req["tz"].get<std::string>());
    auto got = requester_->Get(Context(), path, req.value("account", ""));
    // On a refusal the requester's error must still carry the HTTP status and body. The body need
    // only contain the expected text, not equal it.
    if (c["status"] != 200) {
      ASSERT_FALSE(got);
      const hubclient::HubStatus* status = hubclient::FindHubStatus(got.error());
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->status, c["status"].get<int>());
      EXPECT_NE(status->body.find(c["response"].get<std::string>()), std::string::npos);
      continue;
    }
    ASSERT_OK(got);
    auto page = ParseOrderedJSON(*got);
    ASSERT_OK(page);
    // Compared as dumped text, so a different key order fails as well as a different value.
    EXPECT_EQ(DumpJSON(*page), DumpJSON((*ordered)["cases"][i]["response"]));
    // The device's reader takes every field back.
    auto parsed = ParseReceiptPage(*got);
    ASSERT_OK(parsed);
    // ParseReceiptPage skips rows it cannot read without an error, so only the count reveals a
    // lost one.
    EXPECT_EQ(parsed->Receipts.size(), c["response"]["receipts"].size());
  }
}

TEST_F(ReceiptsServiceTest, TheCSVIsSavedForTheUserOnly) {
  ASSERT_OK(db::PutReceiptExtracts(*hub_db_, {HubMail("c1", "2025-03-04T10:00:00Z", "paid", 1250, "EUR")}, 1, {}).err);
  Announce();
  pull_.PullReceipts(Context(), Me());
  db::TestDir home;
  const std::string downloads = home.path() + "/Downloads";
  // The folder does not exist yet; the first save has to create it.
  svc_.DownloadsDir = [&]() -> Result<std::string> { return downloads; };
  auto first = svc_.SaveReceiptsCSV(group_, 0, {}, "2025-03", "");
  ASSERT_OK(first);
  EXPECT_EQ(*first, downloads + "/receipts-2025-03.csv");
  // The first file is kept: a taken name gets a number instead of being overwritten.
  auto second = svc_.SaveReceiptsCSV(group_, 0, {}, "2025-03", "");
  ASSERT_OK(second);
  EXPECT_EQ(*second, downloads + "/receipts-2025-03 (2).csv");
  struct stat st;
  ASSERT_EQ(stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(downloads.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a folder made for the file is the user's alone";

  // Through the save dialog: the chosen path, or nothing when cancelled.
  std::string asked;
  std::string chosen = home.path() + "/mine.csv";
  // Captures by reference, so changing chosen later changes the dialog's answer; clearing it below
  // plays a cancelled dialog.
  svc_.PickSavePath = [&](const std::string& title, const std::string& name) -> Result<std::string> {
    asked = title + "|" + name;
    return chosen;
  };
  // The capitalised kind is normalised before the file name is made, which gives the "-orders"
  // ending.
  auto picked = svc_.SaveReceiptsCSV(group_, 0, {}, "2025-03", "Order");
  ASSERT_OK(picked);
  EXPECT_EQ(*picked, chosen);
  EXPECT_EQ(asked, "Export receipts|receipts-2025-03-orders.csv");
  ASSERT_EQ(stat(chosen.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream saved(chosen);
  std::string header;
  std::getline(saved, header);
  std::string line;
  std::getline(saved, line);
  // 1250 cents become 12.50. The four empty cells after EUR are the order number, both dates and
  // the tracking link, which this mail does not have.
  EXPECT_EQ(line, "2025-03-04,Shop,order,paid,12.50,EUR,,,,,shop.example,<c1@shop.example>");
  chosen.clear();
  auto cancelled = svc_.SaveReceiptsCSV(group_, 0, {}, "2025-03", "");
  ASSERT_OK(cancelled);
  EXPECT_EQ(*cancelled, "");
  // A dialog that fails is reported as an error, unlike a cancelled one, which succeeds with an
  // empty path.
  svc_.PickSavePath = [](const std::string&, const std::string&) -> Result<std::string> {
    return Fail(Error::New("save file: the UI main thread is not responding"));
  };
  EXPECT_EQ(svc_.SaveReceiptsCSV(group_, 0, {}, "2025-03", "").error().Message(),
            "could not open the save dialog: save file: the UI main thread is not responding");
  // The failing dialog is still in place, yet the month's error comes back, so the month is
  // checked before the dialog is opened.
  EXPECT_EQ(svc_.SaveReceiptsCSV(group_, 0, {}, "2025-3", "").error().Message(),
            "receipts: \"2025-3\" is not a YYYY-MM month");
}

// Each step adds a stronger candidate. With no settings the hint wins; a reported "Local" and an
// unknown working-hours zone are passed over, so it still wins; a real reported zone beats the
// hint; and a valid working-hours zone, trimmed of its blanks, beats them all.
TEST_F(ReceiptsServiceTest, ZoneCandidatesSkipLocalAndUnknownNames) {
  EXPECT_EQ(ReceiptZone(&db(), "Asia/Tokyo").Name(), "Asia/Tokyo");
  ASSERT_OK(db::SetAppSetting(db(), "receipts.zone_reported", "Local", true));
  ASSERT_OK(db::SetUserSetting(db(), "global", "calendar.working_hours", R"({"timeZone":"Mars/Olympus"})"));
  EXPECT_EQ(ReceiptZone(&db(), "Asia/Tokyo").Name(), "Asia/Tokyo");
  ASSERT_OK(db::SetAppSetting(db(), "receipts.zone_reported", "America/New_York", true));
  EXPECT_EQ(ReceiptZone(&db(), "Asia/Tokyo").Name(), "America/New_York") << "a sealed setting is opened";
  ASSERT_OK(db::SetUserSetting(db(), "global", "calendar.working_hours", R"({"timeZone":" Europe/Berlin "})"));
  EXPECT_EQ(ReceiptZone(&db(), "").Name(), "Europe/Berlin");
  // Without a database and with an unknown hint, the system's zone is what remains.
  EXPECT_EQ(ReceiptZone(nullptr, "Nowhere/Land").Name(), tz::Local().Name());
}

}  // namespace
}  // namespace kestiva::services::receipts
