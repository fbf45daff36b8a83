// The receipts store against a real database file: the collapse of one
// order's messages, the change counter, the scan support of the hub's pass,
// the device side of the feed and the month reads.
#include "core/db/receipts/receipts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/lists_fixture_test.h"

namespace kestiva::db {
namespace {

// Builds an extraction without an amount. The vendor domain has a default but the order number
// does not, so a plain R("receipt") is keyed by its message and only a call with an order number
// can join others.
receipts::Result R(const std::string& kind, const std::string& status = "", const std::string& order = "",
                   const std::string& domain = "shop.example") {
  receipts::Result r;
  r.Kind = kind;
  r.Status = status;
  r.OrderNumber = order;
  r.VendorDomain = domain;
  r.Vendor = "Shop";
  r.Source = "text";
  return r;
}

// Derives the Message-ID from the id, so "a" becomes "<a@x>" and the expected first and latest
// messages can be read off the ids.
ReceiptExtract X(const std::string& id, const std::string& ts, receipts::Result r) {
  return ReceiptExtract{id, "<" + id + "@x>", ts, std::move(r)};
}

// Mail adds a message row and returns its write without storing it; Put1 or PutReceiptExtracts
// stores it. Write alone suits a message that already exists, as in a rescan.
class ReceiptsStoreTest : public ListsTest {
 protected:
  // A message row and its extraction write.
  ReceiptExtractWrite Mail(const std::string& id, const std::string& ts, std::optional<receipts::Result> r,
                           const std::string& folder = "", int64_t account = 0) {
    Put({.id = id,
         .account = account,
         .folder = folder.empty() ? 0 : F(folder),
         .message_id = "<" + id + "@x>",
         .ts = ts});
    return Write(id, ts, std::move(r), account);
  }
  ReceiptExtractWrite Write(const std::string& id, const std::string& ts, std::optional<receipts::Result> r,
                            int64_t account = 0) {
    ReceiptExtractWrite w;
    w.EmailID = id;
    w.AccountID = account ? account : account_;
    // The blanks around the Message-ID are deliberate: the keys expected below, such as
    // "m:<conf@x>", hold only if the store trims it.
    w.MessageID = " <" + id + "@x> ";
    w.Timestamp = ts;
    w.Result = std::move(r);
    return w;
  }
  // Stores one write with a complete scan mark at version 1. The answer counts changed receipts
  // rows, tombstones included, so one message that moves between keys can give 2.
  int64_t Put1(const ReceiptExtractWrite& w, const tz::Zone& zone = tz::Zone::UTC()) {
    CountResult n = PutReceiptExtracts(db(), {w}, 1, {{w.EmailID, false}}, zone);
    EXPECT_OK(n.err);
    return n.count;
  }
  // Limit 0 falls back to 1000 rows, more than any test here stores, so this is the whole feed
  // above `after`.
  std::vector<ReceiptRow> Feed(int64_t after = 0, int64_t account = 0) {
    auto rows = ReceiptFeedAfter(db(), account ? account : account_, after, 0);
    EXPECT_OK(rows);
    return rows ? *rows : std::vector<ReceiptRow>{};
  }
  // Gives "version/partial", for example "1/2" for a message parked by a version 1 pass, and
  // "none" when there is no scan row.
  std::string Scan(const std::string& id) {
    Row r = db().QueryRow("SELECT version || '/' || partial FROM classification_scans WHERE email_id = ? AND pass = "
                          "'receipts'",
                          {id});
    return r.ok() ? r.Text(0) : "none";
  }
};

// The email id is "e9" in each case, so it shows up in the key only when both the order number and
// the Message-ID fail.
TEST(ReceiptKeyTest, OrderNumbersJoinOnlyWithinOneVendor) {
  struct Case {
    const char* name;
    std::string mid, order, domain, want;
  } cases[] = {
      {"order of a vendor", "<a@x>", " 1001 ", "Shop.Example", "n:shop.example:1001"},
      {"vendor domains differ only in case", "<b@x>", "1001", "SHOP.example", "n:shop.example:1001"},
      // Without a vendor domain the number alone would merge unrelated
      // senders' orders: the message names the receipt instead.
      {"order without a vendor", " <c@x> ", "1001", "", "m:<c@x>"},
      {"blank vendor domain", "<c@x>", "1001", "  ", "m:<c@x>"},
      {"no order number", "<d@x>", "", "shop.example", "m:<d@x>"},
      {"nothing to go by", "  ", "", "", "e:e9"},
  };
  for (const auto& c : cases) {
    receipts::Result r;
    r.OrderNumber = c.order;
    r.VendorDomain = c.domain;
    // The first two cases differ in blanks and case yet want the same key, which is what joins one
    // vendor's messages.
    EXPECT_EQ(ReceiptKey(c.mid, "e9", r), c.want) << c.name;
  }
}

// The two parsers differ in one case, the date alone: parseMailTime reads it as midnight UTC and
// parseReceiptTime refuses it. A day that does not exist is refused, not rolled over into March.
TEST(ReceiptTimeTest, MailTimesInEveryStoredForm) {
  struct Case {
    const char* text;
    const char* mail;     // parseMailTime, "" for none
    const char* receipt;  // parseReceiptTime
  } cases[] = {
      {"2024-03-01T10:00:00.250+02:00", "2024-03-01T08:00:00Z", "2024-03-01T08:00:00Z"},
      {" 2024-03-01T10:00:00Z ", "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00", "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01 10:00:00", "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01", "2024-03-01T00:00:00Z", ""},
      {"2024-02-30", "", ""},
      {"yesterday", "", ""},
  };
  // Formatting the parsed instant shows both the shift to UTC and the lost fraction: 10:00:00.250
  // at +02:00 becomes 08:00:00Z.
  for (const auto& c : cases) {
    auto mail = parseMailTime(c.text);
    auto receipt = parseReceiptTime(c.text);
    EXPECT_EQ(mail ? FormatRFC3339(*mail) : "", c.mail) << c.text;
    EXPECT_EQ(receipt ? FormatRFC3339(*receipt) : "", c.receipt) << c.text;
  }
}

// The extracts are passed latest first, so the expected first message and amount hold only if the
// collapse sorts them itself.
TEST(CollapseReceiptTest, FieldsFollowTheOrdersMessagesInTime) {
  auto berlin = tz::Load("Europe/Berlin");
  ASSERT_OK(berlin);
  receipts::Result order = R("order", "ordered", "1001");
  order.HasAmount = true;
  order.AmountMinor = 4999;
  order.Currency = "EUR";
  order.Vendor = "shop";
  receipts::Result shipped = R("order", "shipped", "1001");
  shipped.ExpectedAt = "2024-03-05";
  shipped.TrackURL = "https://track.example/1";
  shipped.HasAmount = true;
  shipped.AmountMinor = 100;  // a later amount never replaces the first
  shipped.Currency = "USD";
  receipts::Result delivered = R("receipt", "delivered", "1001");
  delivered.Vendor = "Shop GmbH";
  delivered.Source = "jsonld";  // structured data names the vendor, whatever the order

  // Delivered and shipped at the same second: delivered ranks later.
  ReceiptRow row = CollapseReceipt(7, "n:shop.example:1001",
                                   {X("c", "2024-03-02T09:00:00Z", delivered), X("b", "2024-03-02T09:00:00Z", shipped),
                                    X("a", "2024-02-29T23:30:00Z", order)},
                                   *berlin);
  EXPECT_EQ(row.MessageCount, 3);
  // The delivery mail is the latest and of kind "receipt", yet the order messages decide the kind.
  EXPECT_EQ(row.Kind, "order");
  EXPECT_EQ(row.FirstMessageID, "<a@x>");
  EXPECT_EQ(row.MessageID, "<c@x>");
  EXPECT_EQ(row.OccurredAt, "2024-02-29T23:30:00Z");
  // Berlin is one hour ahead of UTC in winter, so 23:30 on 29 February is 00:30 on 1 March there,
  // while OccurredAt stays in UTC.
  EXPECT_EQ(row.Month, "2024-03") << "the month is the receipts zone's";
  EXPECT_EQ(row.Vendor, "Shop GmbH");
  EXPECT_EQ(row.AmountMinor, 4999);
  // Amount and currency come from the same message; 4999 with the later USD would be a wrong sum.
  EXPECT_EQ(row.Currency, "EUR");
  EXPECT_EQ(row.Status, "delivered");
  EXPECT_EQ(row.TrackURL, "https://track.example/1");
  EXPECT_EQ(row.ExpectedAt, "") << "a delivered order expects nothing";

  // An invoice anywhere makes the receipt an invoice; a paid bill has no
  // due date.
  receipts::Result bill = R("invoice", "due");
  // The due date comes from the second of three messages; the payment that follows clears it.
  bill.DueAt = "2024-04-01";
  ReceiptRow paid = CollapseReceipt(7, "m:<i@x>",
                                    {X("i1", "2024-03-01T00:00:00Z", R("order")), X("i2", "2024-03-02T00:00:00Z", bill),
                                     X("i3", "2024-03-10T00:00:00Z", R("receipt", "paid"))},
                                    tz::Zone::UTC());
  EXPECT_EQ(paid.Kind, "invoice");
  EXPECT_EQ(paid.Status, "paid");
  EXPECT_EQ(paid.DueAt, "");
  // None of the three messages has an amount, and the row must say so instead of showing 0.
  EXPECT_FALSE(paid.AmountMinor.has_value());

  // The earliest message's time decides; unreadable, the receipt has no
  // month at all.
  ReceiptRow timeless = CollapseReceipt(7, "k", {X("t2", "2024-03-01T00:00:00Z", R("receipt")), X("t1", "soon", R("receipt"))},
                                        tz::Zone::UTC());
  // The unreadable time "soon" sorts before the dated message, so t1 counts as the earliest
  // although it was passed second. The readable time of t2 is not used in its place.
  EXPECT_EQ(timeless.OccurredAt, "");
  EXPECT_EQ(timeless.Month, "");
  EXPECT_EQ(timeless.FirstMessageID, "<t1@x>");
}

// Pins the difference between no amount and -1, so a sentinel value cannot stand in for the
// missing optional.
TEST(SameReceiptTest, AnAbsentAmountIsNotMinusOne) {
  ReceiptRow a, b;
  EXPECT_TRUE(sameReceipt(a, b));
  b.AmountMinor = -1;
  EXPECT_FALSE(sameReceipt(a, b)) << "a refund of one cent is not an unknown amount";
  a.AmountMinor = -1;
  EXPECT_TRUE(sameReceipt(a, b));
  // The stored row has a seq and perhaps a tombstone flag, while a fresh collapse has seq 0 and is
  // live. Comparing those fields would make unchanged receipts look changed.
  a.Seq = 5;
  a.Deleted = true;
  EXPECT_TRUE(sameReceipt(a, b)) << "seq and tombstone flag are not compared";
  a.MessageCount = 2;
  EXPECT_FALSE(sameReceipt(a, b));
}

TEST_F(ReceiptsStoreTest, ALaterShippingNoticeJoinsTheConfirmationUnderItsOrderNumber) {
  // The confirmation carries no order number yet: its own message names it.
  EXPECT_EQ(Put1(Mail("conf", "2024-03-01T10:00:00Z", R("order", "ordered"))), 1);
  std::vector<ReceiptRow> feed = Feed();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Key, "m:<conf@x>");
  // Serves as the cursor for the next read, which then shows just what the second write changed.
  const int64_t first_seq = feed[0].Seq;

  // A rescan finds the order number in the confirmation, and the shipping
  // notice carries it too: one receipt of two messages.
  auto conf = Write("conf", "2024-03-01T10:00:00Z", R("order", "ordered", "A-1001"));
  auto ship = Mail("ship", "2024-03-03T10:00:00Z", R("order", "shipped", "A-1001"));
  // Both messages go in one call, so the order row is written once with both of them. The
  // confirmation's old key is recomputed as well, because it has just lost its only extract.
  CountResult n = PutReceiptExtracts(db(), {conf, ship}, 1, {{"conf", false}, {"ship", false}});
  ASSERT_OK(n.err);
  EXPECT_EQ(n.count, 2) << "the new order row and the old row's tombstone";

  feed = Feed(first_seq);
  ASSERT_EQ(feed.size(), 2u);
  // Seqs are taken in key order: "m:" before "n:".
  EXPECT_EQ(feed[0].Key, "m:<conf@x>");
  EXPECT_TRUE(feed[0].Deleted);
  EXPECT_EQ(feed[0].Status, "ordered") << "a tombstone keeps its last values";
  // The vendor domain is lower-cased in the key, but the order number keeps its case.
  EXPECT_EQ(feed[1].Key, "n:shop.example:A-1001");
  EXPECT_FALSE(feed[1].Deleted);
  EXPECT_EQ(feed[1].MessageCount, 2);
  EXPECT_EQ(feed[1].Status, "shipped");
  EXPECT_EQ(feed[1].FirstMessageID, "<conf@x>");
  EXPECT_LT(first_seq, feed[0].Seq);
  EXPECT_LT(feed[0].Seq, feed[1].Seq);

  // The same results again change nothing and take no seq.
  n = PutReceiptExtracts(db(), {conf, ship}, 1, {});
  ASSERT_OK(n.err);
  // No change means no new seq, so a rescan of unchanged mail gives the devices nothing to pull.
  EXPECT_EQ(n.count, 0);
  EXPECT_TRUE(Feed(feed[1].Seq).empty());
  auto head = ReceiptFeedHead(db(), account_);
  ASSERT_OK(head);
  EXPECT_EQ(*head, feed[1].Seq);

  // The old key's tombstone comes alive again when a message takes it.
  EXPECT_EQ(Put1(Write("conf", "2024-03-01T10:00:00Z", R("order", "ordered"))), 2);
  // Taking the order number away again moved the confirmation back: its old key lives again and
  // the order keeps only the shipping notice, hence two changed rows.
  feed = Feed(feed[1].Seq);
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0].Key, "m:<conf@x>");
  EXPECT_FALSE(feed[0].Deleted);
  EXPECT_EQ(feed[1].MessageCount, 1);
}

// Both messages carry number 1001 with an empty vendor domain, so each is keyed by its own
// Message-ID.
TEST_F(ReceiptsStoreTest, TwoSendersOrderNumbersWithoutVendorStayApart) {
  auto a = Mail("a", "2024-03-01T10:00:00Z", R("order", "ordered", "1001", ""));
  auto b = Mail("b", "2024-03-02T10:00:00Z", R("order", "shipped", "1001", ""));
  CountResult n = PutReceiptExtracts(db(), {a, b}, 1, {});
  ASSERT_OK(n.err);
  EXPECT_EQ(n.count, 2);
  std::vector<ReceiptRow> feed = Feed();
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0].MessageCount, 1);
  EXPECT_EQ(feed[1].MessageCount, 1);
  EXPECT_NE(feed[0].Key, feed[1].Key);
}

// The second number of a scan row tells how the scan ended: 0 complete, 1 partial, 2 parked.
// Version 3 is passed here so that the rows show which call wrote them.
TEST_F(ReceiptsStoreTest, WritesAndMarksSetTheScanRows) {
  Put({.id = "plain", .message_id = std::string("<plain@x>")});
  Put({.id = "late", .message_id = std::string("<late@x>")});
  auto parked = Mail("parked", "2024-03-01T10:00:00Z", R("receipt", "paid"), "trash");
  parked.Parked = true;
  // An empty call opens no transaction and changes nothing.
  CountResult none = PutReceiptExtracts(db(), {}, 1, {});
  EXPECT_OK(none.err);
  EXPECT_EQ(none.count, 0);

  CountResult n = PutReceiptExtracts(db(), {Write("plain", "2024-03-01T10:00:00Z", std::nullopt), parked}, 3,
                                     {{"plain", false}, {"late", true}, {"parked", true}});
  ASSERT_OK(n.err);
  // Only the parked message brings a receipt. Its row is still written, since Parked marks the
  // scan and does not drop the extraction.
  EXPECT_EQ(n.count, 1);
  EXPECT_EQ(Scan("plain"), "3/0") << "a write without a receipt still records the scan";
  EXPECT_EQ(Scan("late"), "3/1") << "a mark alone writes only the scan row";
  EXPECT_EQ(Scan("parked"), "3/2") << "parked wins over partial";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM receipt_extracts WHERE email_id IN ('plain', 'late')"), 0);

  // A write without a receipt for a message that had one drops it, and
  // its receipt becomes a tombstone.
  EXPECT_EQ(Put1(Write("parked", "2024-03-01T10:00:00Z", std::nullopt)), 1);
  // The feed is in seq order, so the row changed last is at the back.
  EXPECT_TRUE(Feed().back().Deleted);
}

// Sets up one message per state: m1 scanned in full, m2 scanned without its body, m3 scanned by
// version 0 and m4 never scanned.
TEST_F(ReceiptsStoreTest, CandidatesFollowScansBodiesAndFolders) {
  for (const char* id : {"m1", "m2", "m3", "m4"}) Put({.id = id, .message_id = "<" + std::string(id) + "@x>"});
  auto rowid = [&](const std::string& id) { return Count("SELECT rowid FROM emails WHERE id = ?", {id}); };
  ASSERT_OK(PutReceiptExtracts(db(), {}, 1, {{"m1", false}, {"m2", true}}).err);
  ASSERT_OK(PutReceiptExtracts(db(), {}, 0, {{"m3", false}}).err);  // an older pass

  auto ids = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& c : *list) out.push_back(c.ID);
    return out;
  };
  auto fresh = ReceiptNewMailCandidates(db(), 1, 0, 10);
  ASSERT_OK(fresh);
  EXPECT_EQ(ids(fresh), (std::vector<std::string>{"m3", "m4"}));
  // The cursor is exclusive: passing m3's own rowid leaves m3 out.
  fresh = ReceiptNewMailCandidates(db(), 1, rowid("m3"), 10);
  ASSERT_OK(fresh);
  EXPECT_EQ(ids(fresh), std::vector<std::string>{"m4"});
  // For candidates a limit of 0 or less means none, unlike the feed, where it falls back to the
  // default page.
  for (int limit : {0, -1}) {
    auto empty = ReceiptNewMailCandidates(db(), 1, 0, limit);
    ASSERT_OK(empty);
    EXPECT_TRUE(empty->empty());
  }

  // m2 was scanned without a body; its body arrives.
  Exec(nullptr, "INSERT INTO email_bodies (email_id, content) VALUES ('m1', 'x'), ('m2', 'y')", {});
  // Both m1 and m2 have a body now, but m1's scan was complete, so only m2 is due again.
  auto late = ReceiptLateBodyCandidates(db(), 0, 10);
  ASSERT_OK(late);
  EXPECT_EQ(ids(late), std::vector<std::string>{"m2"});
  EXPECT_GT((*late)[0].BodyRow, 0);
  late = ReceiptLateBodyCandidates(db(), (*late)[0].BodyRow, 10);
  ASSERT_OK(late);
  EXPECT_TRUE(late->empty());
  // With its body there, m2 also turns up among the new mail, where it was left out before.
  fresh = ReceiptNewMailCandidates(db(), 1, 0, 10);
  ASSERT_OK(fresh);
  EXPECT_EQ(ids(fresh), (std::vector<std::string>{"m2", "m3", "m4"}));
}

// Each message but k loses its place in a different way: t goes to trash, s to Sent, g is removed
// from the table and d is flagged deleted.
TEST_F(ReceiptsStoreTest, ReconciliationParksMovedMailAndForgetsRemovedMail) {
  auto t = Mail("t", "2024-03-01T10:00:00Z", R("receipt", "paid"));
  auto s = Mail("s", "2024-03-02T10:00:00Z", R("receipt", "paid"));
  auto g = Mail("g", "2024-03-03T10:00:00Z", R("receipt", "paid"));
  auto d = Mail("d", "2024-03-04T10:00:00Z", R("receipt", "paid"));
  auto k = Mail("k", "2024-03-05T10:00:00Z", R("receipt", "paid"));
  // k gets no mark on purpose, so the check further down can tell that reconciliation gives no
  // scan row to a message it leaves alone.
  ASSERT_OK(PutReceiptExtracts(db(), {t, s, g, d, k}, 1, {{"t", false}, {"s", false}, {"g", false}, {"d", false}}).err);
  auto nothing = ReconcileReceiptExtracts(db(), 0);
  ASSERT_OK(nothing);
  EXPECT_EQ(*nothing, 0);

  Exec(nullptr, "UPDATE emails SET folder_id = ? WHERE id = 't'", {F("trash")});
  Exec(nullptr, "UPDATE emails SET folder_id = ? WHERE id = 's'", {F("sent")});
  Exec(nullptr, "DELETE FROM emails WHERE id = 'g'", {});
  Exec(nullptr, "UPDATE emails SET is_deleted = 1 WHERE id = 'd'", {});
  // Limit 0 handles all four messages here, so it does not mean none as it does for the
  // candidates.
  auto n = ReconcileReceiptExtracts(db(), 0);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM receipt_extracts"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM receipts WHERE deleted = 1"), 4);
  EXPECT_EQ(Scan("t"), "1/2");
  EXPECT_EQ(Scan("s"), "1/2");
  EXPECT_EQ(Scan("d"), "1/2");
  EXPECT_EQ(Scan("k"), "none") << "a message left alone keeps what it had";
  // g did have a scan row from its mark; it is gone along with the message, so there is nothing
  // left to park.
  EXPECT_EQ(Scan("g"), "none");

  auto restored = [&] {
    auto r = ReceiptRestoredCandidates(db(), 10);
    EXPECT_OK(r);
    std::vector<std::string> out;
    for (const auto& c : *r) out.push_back(c.ID);
    // Sorted because the test makes no claim about the order of the candidates.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(restored().empty()) << "trash, Sent and deleted rows stay parked";
  // Only t and s return to the inbox. d is still flagged deleted and must not show up as restored.
  Exec(nullptr, "UPDATE emails SET folder_id = ? WHERE id IN ('t', 's')", {inbox_});
  EXPECT_EQ(restored(), (std::vector<std::string>{"s", "t"}));
  auto fresh = ReceiptNewMailCandidates(db(), 1, 0, 10);
  ASSERT_OK(fresh);
  for (const auto& c : *fresh) EXPECT_NE(c.ID, "t") << "a parked message of the current version is not new mail";
}

// One receipt lies near the month's end and one in its middle, so the change of zone moves exactly
// one.
TEST_F(ReceiptsStoreTest, RekeyingMovesTheMonthWithANewSeq) {
  ASSERT_EQ(Put1(Mail("late", "2024-03-31T23:30:00Z", R("receipt", "paid"))), 1);
  ASSERT_EQ(Put1(Mail("mid", "2024-03-15T12:00:00Z", R("receipt", "paid"))), 1);
  std::vector<ReceiptRow> before = Feed();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].Month, "2024-03");

  // The zone already applied: no row moves, the name is still stored.
  CountResult same = RekeyReceiptMonths(db(), tz::Zone::UTC());
  ASSERT_OK(same.err);
  EXPECT_EQ(same.count, 0);
  EXPECT_EQ(ReceiptZoneApplied(db()), "UTC");

  auto berlin = tz::Load("Europe/Berlin");
  ASSERT_OK(berlin);
  CountResult moved = RekeyReceiptMonths(db(), *berlin);
  ASSERT_OK(moved.err);
  EXPECT_EQ(moved.count, 1);
  EXPECT_EQ(ReceiptZoneApplied(db()), "Europe/Berlin");
  // Reading after the highest old seq shows the moved row alone; mid kept its seq, so devices need
  // not pull it again.
  std::vector<ReceiptRow> after = Feed(before[1].Seq);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Key, "m:<late@x>");
  // Berlin is on summer time by then, two hours ahead of UTC, so 23:30 on 31 March is 01:30 on 1
  // April.
  EXPECT_EQ(after[0].Month, "2024-04");
}

TEST_F(ReceiptsStoreTest, CoverageTakesASeqOnlyWhenItChanges) {
  ReceiptCoverage c;
  c.AccountID = account_;
  c.ScannedFrom = "2024-01-01T00:00:00Z";
  c.HeldFrom = "2023-06-15T00:00:00Z";
  auto first = SetReceiptCoverage(db(), c);
  ASSERT_OK(first);
  EXPECT_TRUE(*first);
  // The same coverage again must not take a number. The head checked below proves it: coverage
  // took 1 and the receipt 2, where a wasted seq would have made it 3.
  auto again = SetReceiptCoverage(db(), c);
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
  ASSERT_EQ(Put1(Mail("r1", "2024-03-01T00:00:00Z", R("receipt"))), 1);
  auto head = ReceiptFeedHead(db(), account_);
  ASSERT_OK(head);
  EXPECT_EQ(*head, 2);
  c.Complete = true;
  c.ScannedFrom.clear();
  ASSERT_OK(SetReceiptCoverage(db(), c));
  head = ReceiptFeedHead(db(), account_);
  ASSERT_OK(head);
  EXPECT_EQ(*head, 3) << "a coverage change moves the head past the receipts";
  // An account without coverage is left out of the map, so callers must look it up and not expect
  // an empty entry.
  auto got = ReceiptCoverageFor(Context(), db(), {account_, 999});
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE(got->at(account_).Complete);
  EXPECT_EQ(got->at(account_).Seq, 3);

  auto none = OldestMailTimestamp(db(), AddAccount("empty@example.com"));
  ASSERT_OK(none);
  EXPECT_EQ(*none, "");
  Put({.id = "old", .ts = "2019-05-01 08:00:00"});
  auto oldest = OldestMailTimestamp(db(), account_);
  ASSERT_OK(oldest);
  // The stored time has a blank between date and time; the answer comes back as RFC 3339 in UTC.
  EXPECT_EQ(*oldest, "2019-05-01T08:00:00Z");
}

TEST_F(ReceiptsStoreTest, ScanMarkRoundTrips) {
  EXPECT_FALSE(GetReceiptScanMark(db()).second);
  EXPECT_OK(SetReceiptScanMark(db(), std::nullopt));
  ReceiptScanMark m{1, 500, 40, 1700000000, {2, 3}};
  ASSERT_OK(SetReceiptScanMark(db(), m));
  auto [got, found] = GetReceiptScanMark(db());
  ASSERT_TRUE(found);
  EXPECT_EQ(got.MailRow, 500);
  EXPECT_EQ(got.Accounts, (std::vector<int64_t>{2, 3}));
  // Compares the exact stored text, since a renamed field would make marks already saved
  // unreadable.
  EXPECT_EQ(GetAppSetting(db(), "receipts.scan_mark")->value,
            R"({"v":1,"mail":500,"bodies":40,"fullAt":1700000000,"accts":[2,3]})");
  ASSERT_OK(SetAppSetting(db(), "receipts.scan_mark", "{broken", false));
  // A damaged mark reads as no mark instead of an error.
  EXPECT_FALSE(GetReceiptScanMark(db()).second);
}

TEST_F(ReceiptsStoreTest, TheFeedPagesAndADeviceMirrorsIt) {
  auto id = ReceiptFeedID(db());
  ASSERT_OK(id);
  // A UUID in text form has 36 characters. The next line checks that a second call answers the
  // stored id and does not make a new one.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(*ReceiptFeedID(db()), *id);

  std::vector<ReceiptExtractWrite> writes;
  for (int i = 0; i < 5; ++i) {
    writes.push_back(Mail("f" + std::to_string(i), "2024-03-0" + std::to_string(i + 1) + "T00:00:00Z", R("receipt")));
  }
  ASSERT_OK(PutReceiptExtracts(db(), writes, 1, {}).err);
  // The limits 0, -3 and 2001 fall back to 1000 and 2000 is the highest allowed; all four hold the
  // five rows, and only 2 cuts the page.
  for (int limit : {0, -3, 2001, 2000, 2}) {
    auto page = ReceiptFeedAfter(db(), account_, 0, limit);
    ASSERT_OK(page);
    EXPECT_EQ(page->size(), limit == 2 ? 2u : 5u) << limit;
  }
  // In this new database the five receipts hold seqs 1 to 5, so a cursor at 5 has read everything.
  auto past = ReceiptFeedAfter(db(), account_, 5, 10);
  ASSERT_OK(past);
  EXPECT_TRUE(past->empty());

  // The device's side, on another account of the same file.
  const int64_t mirror = AddAccount("mirror@example.com");
  std::vector<ReceiptRow> page = Feed();
  page[0].AccountID = 999;  // a row carrying another account is stored under the page's
  page[1].Key = "  ";       // skipped
  auto applied = ApplyRemoteReceipts(Context(), db(), mirror, page, std::nullopt, "cloudpull.receipts.9", 5);
  ASSERT_OK(applied);
  // Five rows came in and the one with the blank key was passed over.
  EXPECT_EQ(*applied, 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM receipts WHERE account_id = ?", {mirror}), 4);
  // The mirrored row has the same seq as the hub's row, not a number of its own.
  EXPECT_EQ(Count("SELECT seq FROM receipts WHERE account_id = ? AND rkey = ?", {mirror, page[4].Key}), page[4].Seq);
  EXPECT_EQ(GetAppSetting(db(), "cloudpull.receipts.9")->value, "5");

  ReceiptRow gone = page[0];
  gone.Deleted = true;
  ReceiptRow never = page[0];
  never.Key = "m:<never@x>";
  never.Deleted = true;
  ReceiptCoverage cov;
  cov.Seq = 9;
  cov.Complete = true;
  // Taken just before the page is applied, so the later comparison covers that one call.
  const uint64_t gen = db().WriteGeneration();
  applied = ApplyRemoteReceipts(Context(), db(), mirror, {gone, never}, cov, "cloudpull.receipts.9", 9);
  ASSERT_OK(applied);
  EXPECT_EQ(*applied, 1) << "only a row that was there counts";
  EXPECT_EQ(db().WriteGeneration(), gen) << "the mirror leaves cached views valid";
  auto covs = ReceiptCoverageFor(Context(), db(), {mirror});
  ASSERT_OK(covs);
  EXPECT_EQ(covs->at(mirror).Seq, 9);
  // Coverage alone, without rows or a cursor key, is still written; the answer is 0 because it
  // counts receipts only.
  auto only_cov = ApplyRemoteReceipts(Context(), db(), mirror, {}, cov, "", 0);
  ASSERT_OK(only_cov);
  EXPECT_EQ(*only_cov, 0);
  for (int64_t account : {int64_t{0}, int64_t{-1}}) {
    auto n = ApplyRemoteReceipts(Context(), db(), account, page, cov, "x", 1);
    ASSERT_OK(n);
    EXPECT_EQ(*n, 0);
  }
  // The calls with account 0 and -1 passed "x" as their cursor key, so an empty value shows they
  // left before writing anything.
  EXPECT_EQ(GetAppSetting(db(), "x")->value, "");

  ASSERT_OK(SetReceiptPullSetting(Context(), db(), "cloudpull.receipts.feed.9", *id));
  ASSERT_OK(SetReceiptPullSetting(Context(), db(), "", "ignored"));
  // The empty key between the two real ones checks that it is skipped without ending the loop.
  ASSERT_OK(ResetRemoteReceipts(Context(), db(), mirror, {"cloudpull.receipts.9", "", "cloudpull.receipts.feed.9"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM receipts WHERE account_id = ?", {mirror}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM receipt_coverage WHERE account_id = ?", {mirror}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'cloudpull.%'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM receipts WHERE account_id = ?", {account_}), 5) << "other accounts stay";
}

TEST_F(ReceiptsStoreTest, AMonthJoinsTheBestLocalCopyOfEachReceipt) {
  const int64_t other = AddAccount("other@example.com");
  const int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  // The receipt's message: a copy in Sent, one in the inbox (unread), a
  // local placeholder, and the same Message-ID in another account.
  ASSERT_EQ(Put1(Mail("inbox", "2024-03-10T10:00:00Z", R("receipt", "paid"))), 1);
  // The three rival copies are each newer than the last and all newer than the inbox copy, so
  // picking by time alone would choose wrongly.
  Put({.id = "sent", .folder = F("sent"), .message_id = std::string("<inbox@x>"), .ts = "2024-03-11T10:00:00Z"});
  Put({.id = "placeholder", .uid = -5, .message_id = std::string("<inbox@x>"), .ts = "2024-03-12T10:00:00Z"});
  Put({.id = "elsewhere", .account = other, .folder = other_inbox, .message_id = std::string("<inbox@x>"),
       .ts = "2024-03-13T10:00:00Z"});
  // Only in trash: no message; an "e:" receipt has none either.
  ASSERT_EQ(Put1(Mail("trashed", "2024-03-09T10:00:00Z", R("invoice", "due"), "trash")), 1);
  // Without a Message-ID the receipt falls back to the key "e:bare". The mail row of that id
  // exists, but receipts find their message by Message-ID, so it opens nothing.
  ReceiptExtractWrite bare = Write("bare", "2024-03-08T10:00:00Z", R("order", "ordered"));
  bare.MessageID = "";
  Put({.id = "bare"});
  ASSERT_EQ(Put1(bare), 1);
  // Other months, and a month that holds only a tombstone.
  ASSERT_EQ(Put1(Mail("jan", "2024-01-05T10:00:00Z", R("receipt", "paid"))), 1);
  ASSERT_EQ(Put1(Mail("may", "2024-05-05T10:00:00Z", R("receipt", "paid"))), 1);
  ASSERT_EQ(Put1(Mail("feb", "2024-02-05T10:00:00Z", R("receipt", "paid"))), 1);
  // Taking back February's only receipt leaves a tombstone there, which the neighbour check needs.
  ASSERT_EQ(Put1(Write("feb", "2024-02-05T10:00:00Z", std::nullopt)), 1);

  auto rows = ListReceiptsMonth(Context(), db(), {account_}, "2024-03", "");
  ASSERT_OK(rows);
  // The receipts are dated the 10th, 9th and 8th, and the indexes below rely on newest first.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Key, "m:<inbox@x>");
  EXPECT_EQ((*rows)[0].EmailID, "inbox");
  EXPECT_TRUE((*rows)[0].EmailUnread);
  EXPECT_EQ((*rows)[0].SenderEmail, "ann@example.com");
  EXPECT_EQ((*rows)[1].EmailID, "") << "a copy only in trash opens nothing";
  EXPECT_EQ((*rows)[2].Key, "e:bare");
  EXPECT_EQ((*rows)[2].EmailID, "");
  EXPECT_FALSE((*rows)[2].EmailUnread);

  // Without the inbox copy the Sent copy is the best there is; a
  // placeholder never wins over a server copy.
  Exec(nullptr, "UPDATE emails SET is_read = 1 WHERE id = 'sent'", {});
  Exec(nullptr, "DELETE FROM emails WHERE id = 'inbox'", {});
  rows = ListReceiptsMonth(Context(), db(), {account_}, "2024-03", "");
  ASSERT_OK(rows);
  EXPECT_EQ((*rows)[0].EmailID, "sent");
  // The Sent copy was marked read above, so this shows the flag is taken from the copy chosen now.
  EXPECT_FALSE((*rows)[0].EmailUnread);

  auto orders = ListReceiptsMonth(Context(), db(), {account_}, "2024-03", "order");
  ASSERT_OK(orders);
  ASSERT_EQ(orders->size(), 1u);
  EXPECT_EQ((*orders)[0].Key, "e:bare");
  // No accounts or no month is an empty list, not an error.
  for (auto [accounts, month] : {std::pair<std::vector<int64_t>, std::string>{{}, "2024-03"}, {{account_}, ""}}) {
    auto empty = ListReceiptsMonth(Context(), db(), accounts, month, "");
    ASSERT_OK(empty);
    EXPECT_TRUE(empty->empty());
  }

  auto near = ReceiptMonthNeighbors(Context(), db(), {account_}, "2024-03");
  ASSERT_OK(near);
  EXPECT_EQ(near->first, "2024-01") << "a month of tombstones is no neighbour";
  EXPECT_EQ(near->second, "2024-05");
  near = ReceiptMonthNeighbors(Context(), db(), {account_}, "2024-05");
  ASSERT_OK(near);
  EXPECT_EQ(near->second, "");

  auto read = ReadReceiptMonth(Context(), db(), {account_}, "2024-03", "2024-01");
  ASSERT_OK(read);
  EXPECT_EQ(read->Rows.size(), 3u);
  // January holds one receipt; the rows come from March and the spend from the other month passed
  // in.
  EXPECT_EQ(read->LastMonth.Rows, 1);
  EXPECT_EQ(read->Prev, "2024-01");
}

// Each message stands for one rule: a to e vary the status, f the currency, g has an amount
// without a currency and h has no amount.
TEST_F(ReceiptsStoreTest, MonthSpendCountsEveryRowButOnlyMoneySpent) {
  auto money = [](const std::string& status, int64_t amount, const std::string& currency) {
    receipts::Result r = R("receipt", status);
    r.HasAmount = true;
    r.AmountMinor = amount;
    r.Currency = currency;
    return r;
  };
  std::vector<ReceiptExtractWrite> writes = {
      Mail("a", "2024-03-01T00:00:00Z", money("paid", 1250, "EUR")),
      Mail("b", "2024-03-02T00:00:00Z", money("", 750, "EUR")),
      Mail("c", "2024-03-03T00:00:00Z", money("due", 5000, "EUR")),
      Mail("d", "2024-03-04T00:00:00Z", money("refunded", 300, "EUR")),
      Mail("e", "2024-03-05T00:00:00Z", money("cancelled", 300, "EUR")),
      Mail("f", "2024-03-06T00:00:00Z", money("paid", 1200, "JPY")),
      Mail("g", "2024-03-07T00:00:00Z", money("paid", 999, "")),
      Mail("h", "2024-03-08T00:00:00Z", R("receipt", "paid")),
  };
  ASSERT_OK(PutReceiptExtracts(db(), writes, 1, {}).err);
  auto spend = ReceiptMonthSpent(Context(), db(), {account_}, "2024-03");
  ASSERT_OK(spend);
  EXPECT_EQ(spend->Rows, 8);
  // EUR is 1250 + 750, with the due, refunded and cancelled amounts left out. The 999 without a
  // currency gets no entry under an empty code, though its row is among the eight.
  EXPECT_EQ(spend->ByCurrency, (std::map<std::string, int64_t>{{"EUR", 2000}, {"JPY", 1200}}));
}

}  // namespace
}  // namespace kestiva::db
