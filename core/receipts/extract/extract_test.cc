// The receipt extractor over small messages: the subject gate and promotions,
// shipped orders with their tracking link, the amount rules (ranks, the due
// row, excluded totals, disagreeing totals, a label alone on its line),
// money spellings, dates with their year roll, order numbers, the vendor
// fallbacks, schema.org data in JSON-LD and microdata, the scan's text, and
// a JSON-LD block nested far too deep.
#include "core/receipts/extract/extract.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/base/text.h"
#include "core/receipts/extract/internal.h"

namespace kestiva::receipts {
namespace {

using namespace internal;

// sys_days counts from the epoch in UTC, so the result is noon UTC on the given date. Noon leaves
// twelve hours on either side before the calendar day changes, which keeps the expected date
// strings away from a midnight boundary.
TimePoint Day(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year_month_day{year{y}, month{m}, day{d}}) + hours(12);
}

// Runs Extract with no HTML, so the result can come only from the line rules over subject and
// body. The sender defaults matter: a test that leaves them out still gets a usable name and
// address for the vendor, and 1 June 2024 as the day against which dates without a year are read.
std::optional<Result> Text(const std::string& subject, const std::string& body, const std::string& name = "Acme",
                           const std::string& from = "orders@shop.acme.com", TimePoint sent = Day(2024, 6, 1)) {
  return Extract(subject, name, from, "", body, sent);
}

// The gate sees the subject and nothing else. Two of the refused rows contain the word "order", so
// a purchase word alone does not let a subject through: promotional wording such as "20% off" or a
// cart reminder outweighs it.
TEST(ReceiptGateTest, SubjectWordsAndPromotions) {
  struct Case {
    const char* subject;
    bool pass;
  };
  // The list type is spelled out because nested braces have no type that the loop could deduce.
  // Its backing array lives as long as the loop, so the reference to each row stays valid.
  for (const Case& c : std::initializer_list<Case>{
           {"Your receipt from Acme", true},
           {"Your order has shipped", true},
           {"Invoice INV-2041 is due", true},
           {"20% off your next order", false},
           {"Weekly newsletter", false},
           {"Lunch on Friday?", false},
           {"You left something in your cart — complete your order", false},
       }) {
    EXPECT_EQ(Precheck(c.subject), c.pass) << c.subject;
  }
}

// The same body is tried twice under one promotional subject. As plain text it is refused in spite
// of its order number and total; with an Order in JSON-LD beside it, it is accepted. Embedded data
// can therefore overrule the subject gate, and body text cannot.
TEST(ReceiptExtractTest, PromotionIsNoReceiptUnlessTheHTMLCarriesAnOrder) {
  const std::string body = "Order number: AB-12345\nOrder total $40.00";
  EXPECT_FALSE(Text("20% off your next order", body));
  const std::string html =
      R"(<script type="application/ld+json">{"@type":"Order","orderNumber":"AB-12345","merchant":{"name":"Acme"}}</script><p>)" +
      body + "</p>";
  auto r = Extract("20% off your next order", "Acme", "orders@acme.com", html, "", Day(2024, 6, 1));
  // ASSERT rather than EXPECT, because it leaves the test on failure; going on would dereference
  // an empty optional.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, "order");
  // The order number stands in both the JSON-LD and the paragraph, so the number alone would not
  // tell which path found it. Source does.
  EXPECT_EQ(r->Source, "jsonld");
  EXPECT_EQ(r->OrderNumber, "AB-12345");
}

// Neither message has an amount or an order number, so the shipping news and the link must be
// enough to make a receipt. In the first one the help link comes earlier and "Follow it" says
// nothing of tracking, so the choice has to rest on the address.
TEST(ReceiptExtractTest, ShippedOrderWithATrackingLink) {
  const std::string html =
      "<p>Good news: your package is on its way.</p>"
      R"(<a href="https://example.com/help">Help</a> <a href="https://www.ups.com/track?id=1Z999">Follow it</a>)";
  auto r = Extract("Your order has shipped", "Acme Store", "ship@acme.com", html, "", Day(2024, 6, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, "order");
  EXPECT_EQ(r->Status, "shipped");
  EXPECT_EQ(r->TrackURL, "https://www.ups.com/track?id=1Z999");
  EXPECT_FALSE(r->HasAmount);
  EXPECT_EQ(r->Source, "text");
  // Without a known host, a link whose text reads like tracking.
  r = Extract("Your order has shipped", "", "ship@acme.com",
              R"(<a href="http://carrier.example/x">Track your package</a><a href="https://carrier.example/t/9">Track your package</a>)",
              "", Day(2024, 6, 1));
  ASSERT_TRUE(r);
  // Both links carry the same text, and the first is passed over because it is plain http. This
  // agrees with cleanHTTPS, which gives an empty string for such an address.
  EXPECT_EQ(r->TrackURL, "https://carrier.example/t/9");
}

// Amounts are expected in the currency's minor unit: $43.20 is 4320, while ¥1,200 stays 1200
// because yen have none. Rows without an amount also expect 0 and an empty currency, so a rejected
// candidate must not leave half of itself in the result.
TEST(ReceiptExtractTest, AmountRules) {
  struct Case {
    const char* what;
    const char* subject;
    const char* body;
    bool has;
    int64_t minor;
    const char* currency;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a subtotal is no amount", "Your receipt", "Subtotal: $40.00", false, 0, ""},
           {"a bare total", "Your receipt", "Subtotal: $40.00\nTotal: $43.20", true, 4320, "USD"},
           {"two totals that disagree", "Your receipt", "Order total $10.00\nOrder total $12.00", false, 0, ""},
           {"a zero total beside another", "Your receipt", "Order total $0.00\nOrder total $12.00", true, 1200, "USD"},
           {"the due row wins in a due invoice", "Invoice from Acme", "Total paid €20,00\nAmount due €50,00", true,
            5000, "EUR"},
           {"the better rank wins", "Your receipt", "Total: $5.00\nAmount paid $7.50", true, 750, "USD"},
           {"a label alone on its line", "Your receipt", "Total\n$9.99", true, 999, "USD"},
           {"yen have no minor unit", "Your receipt", "Total: ¥1,200", true, 1200, "JPY"},
           {"a decimal comma after the number", "Your receipt", "Total: 1.234,56 €", true, 123456, "EUR"},
           {"thousands without a fraction", "Your receipt", "Total: $1,234", true, 123400, "USD"},
           {"rupees", "Your receipt", "Total: Rs. 450", true, 45000, "INR"},
           {"a refund is never negative", "Your refund", "Refund total -$12.00", true, 1200, "USD"},
       }) {
    // An order number keeps a message without an amount a receipt.
    auto r = Text(c.subject, std::string(c.body) + "\nReceipt number R-5501");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->HasAmount, c.has) << c.what;
    // In the refund row -$12.00 must come out as 1200, although findMoney keeps the sign (€ -3,10
    // gives -310 in the spelling test). The sign is thus dropped for the receipt, not by the money
    // parser.
    EXPECT_EQ(r->AmountMinor, c.minor) << c.what;
    EXPECT_EQ(r->Currency, c.currency) << c.what;
  }
}

// A date without a year first takes the year of `sent`. Seen from 20 December 2024, March 5 lies
// 290 days back and moves to 2025; seen from 20 March 2024 it lies 15 days back and stays. The
// rows fix the behaviour at these two distances, not the exact threshold between them.
TEST(ReceiptExtractTest, DatesRollIntoTheNextYearOnlyWhenLongPast) {
  struct Case {
    TimePoint sent;
    const char* line;
    const char* due;
  };
  for (const Case& c : std::initializer_list<Case>{
           {Day(2024, 12, 20), "Due date: March 5", "2025-03-05"},
           {Day(2024, 3, 20), "Due date: March 5", "2024-03-05"},
           {Day(2024, 3, 20), "Due: 2/30/2024", ""},
           {Day(2024, 3, 20), "Payment due by Fri, 12th April 2024", "2024-04-12"},
           {Day(2024, 3, 20), "Due on 2024-04-01", "2024-04-01"},
       }) {
    // The amount line is the same for each row, so the message stays a due invoice even when its
    // date cannot be read. That is why 2/30/2024, which is no calendar day, costs the due date but
    // not the receipt.
    auto r = Text("Invoice INV-100 from Acme", std::string("Amount due $10.00\n") + c.line, "Acme", "billing@acme.com",
                  c.sent);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->Status, "due") << c.line;
    EXPECT_EQ(r->DueAt, c.due) << c.line;
  }
  // In an order the date goes to ExpectedAt instead of DueAt. June 14 is still ahead of the
  // sending day, so the year stays 2024.
  auto order = Text("Your order is confirmed", "Order #: A1234\nEstimated delivery: June 14", "Acme",
                    "orders@acme.com", Day(2024, 6, 1));
  ASSERT_TRUE(order);
  EXPECT_EQ(order->Status, "ordered");
  EXPECT_EQ(order->ExpectedAt, "2024-06-14");
}

// A number may come from the subject or the body and is stored in upper case, so "ab-12" becomes
// "AB-12". The "12" after "Order #:" is refused as a number, yet the message remains a receipt
// with an empty OrderNumber.
TEST(ReceiptExtractTest, OrderNumbers) {
  struct Case {
    const char* subject;
    const char* body;
    const char* number;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Your order 112-4567890-1234567 has shipped", "", "112-4567890-1234567"},
           {"Your order has shipped", "Order no. ab-12", "AB-12"},
           {"Your order has shipped", "Order #: 12\nTotal: $3.00", ""},
           {"Invoice from Acme", "Invoice INV-2041\nAmount due $1.00", "INV-2041"},
           {"Thanks for your order #W2093", "Total: $3.00", "W2093"},
       }) {
    auto r = Text(c.subject, c.body);
    ASSERT_TRUE(r) << c.subject << " / " << c.body;
    EXPECT_EQ(r->OrderNumber, c.number) << c.subject << " / " << c.body;
  }
}

// The rows walk through the sources of a vendor name. A generic sender name such as "Receipts"
// gives way to the subject's "from" phrase, "via Marketplace" and "Billing" are cut off, and when
// the name is empty or just "Orders" the domain supplies it: shop.acme.com gives "Acme".
TEST(ReceiptExtractTest, VendorFallbacks) {
  struct Case {
    const char* subject;
    const char* name;
    const char* from;
    const char* vendor;
    const char* domain;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Your receipt from Blue Bottle Coffee", "Receipts", "no-reply@mail.bluebottle.com", "Blue Bottle Coffee",
            "bluebottle.com"},
           {"Your receipt", "Acme Store via Marketplace", "x@market.example.co.uk", "Acme Store", "example.co.uk"},
           {"Your receipt", "Orders", "orders@shop.acme.com", "Acme", "acme.com"},
           {"Your receipt", "Acme Billing", "b@acme.com.au", "Acme", "acme.com.au"},
           {"Your receipt", "", "b@pay.acme.de", "Acme", "acme.de"},
       }) {
    auto r = Text(c.subject, "Total: $3.00", c.name, c.from);
    ASSERT_TRUE(r) << c.subject;
    EXPECT_EQ(r->Vendor, c.vendor) << c.name;
    EXPECT_EQ(r->VendorDomain, c.domain) << c.from;
  }
  // Eighty letters are cut to sixty. They are ASCII, so this row does not show whether the limit
  // counts bytes or characters.
  auto long_name = Text("Your receipt", "Total: $3.00", std::string(80, 'v'), "a@b.com");
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->Vendor, std::string(60, 'v'));
  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD. The escape ends only because
  // "o" is no hex digit; a letter from a to f in its place would be read as part of the escape.
  auto garbled = Text("Your receipt", "Total: $3.00", "", "a@sh\xffop.com");
  ASSERT_TRUE(garbled);
  EXPECT_EQ(garbled->VendorDomain, "sh\uFFFDop.com") << "stored text is always valid UTF-8";
  // "co.jp" counts as one suffix, so three labels are kept, while under "de" two are enough.
  EXPECT_EQ(RegistrableDomain("mail.shop.co.jp"), "shop.co.jp");
  EXPECT_EQ(RegistrableDomain("a.b.example.de"), "example.de");
}

// Fields missing from `want` keep their defaults, so a row also states what must not be set. C++
// requires the designators to follow the order in which Result declares its fields; reordering
// that struct breaks this table.
TEST(ReceiptStructuredTest, JSONLDOrdersInvoicesAndParcels) {
  struct Case {
    const char* what;
    const char* jsonld;
    Result want;
  };
  // Some rows turn on details. "12.345" gives 1234, so the third decimal does not round up.
  // "€12,50" is read as 1250, but a bare "12,50" drops amount and currency together. An invoice
  // without a paymentStatus counts as due. The lone parcel takes the vendor from its order's
  // seller, not from the carrier, and "shipped" replaces the order's processing state.
  for (const Case& c : std::initializer_list<Case>{
           {"an order delivered, its type in a list",
            R"({"@context":"https://schema.org","@type":["Order","Thing"],"orderNumber":"a-77","merchant":{"name":"Acme"},
                "orderStatus":"https://schema.org/OrderDelivered","price":19.99,"priceCurrency":"usd"})",
            {.Kind = "order", .Vendor = "Acme", .HasAmount = true, .AmountMinor = 1999, .Currency = "USD",
             .Status = "delivered", .OrderNumber = "A-77", .Source = "jsonld"}},
           {"an invoice due",
            R"({"@type":"Invoice","provider":{"name":"Power Co"},"paymentStatus":"https://schema.org/PaymentDue",
                "paymentDueDate":"2025-01-31T00:00:00Z","totalPaymentDue":{"price":"€12,50","priceCurrency":"EUR"},
                "confirmationNumber":"inv-9"})",
            {.Kind = "invoice", .Vendor = "Power Co", .HasAmount = true, .AmountMinor = 1250, .Currency = "EUR",
             .Status = "due", .DueAt = "2025-01-31", .OrderNumber = "INV-9", .Source = "jsonld"}},
           {"an invoice paid has no due date",
            R"({"@type":"Invoice","paymentStatus":"PaymentComplete","paymentDueDate":"2025-01-31",
                "totalPaymentDue":{"price":"12.345","priceCurrency":"EUR"}})",
            {.Kind = "invoice", .HasAmount = true, .AmountMinor = 1234, .Currency = "EUR", .Status = "paid",
             .Source = "jsonld"}},
           {"a plain price without its symbol and a comma is no amount",
            R"({"@type":"Invoice","totalPaymentDue":{"price":"12,50","priceCurrency":"EUR"}})",
            {.Kind = "invoice", .Status = "due", .Source = "jsonld"}},
           {"an invoice beside an order wins",
            R"([{"@type":"Order","orderNumber":"O-1"},{"@type":"Invoice","identifier":"I-22"}])",
            {.Kind = "invoice", .Status = "due", .OrderNumber = "I-22", .Source = "jsonld"}},
           {"a lone parcel takes its order",
            R"({"@type":"ParcelDelivery","trackingUrl":"https://track.example/p/1","expectedArrivalUntil":"2025-02-03",
                "provider":{"name":"Carrier"},
                "partOfOrder":{"@type":"Thing","orderNumber":"P-100","seller":{"name":"Shop"},"orderStatus":"OrderProcessing",
                               "priceSpecification":{"price":5,"priceCurrency":"GBP"}}})",
            {.Kind = "order", .Vendor = "Shop", .HasAmount = true, .AmountMinor = 500, .Currency = "GBP",
             .Status = "shipped", .ExpectedAt = "2025-02-03", .OrderNumber = "P-100",
             .TrackURL = "https://track.example/p/1", .Source = "jsonld"}},
           {"a parcel's delivery status replaces the order's",
            R"({"@type":"ParcelDelivery","deliveryStatus":"OutForDelivery","partOfOrder":{"orderNumber":"P-101"}})",
            {.Kind = "order", .Status = "out_for_delivery", .OrderNumber = "P-101", .Source = "jsonld"}},
       }) {
    auto v = parseJSONBounded(c.jsonld);
    ASSERT_TRUE(v) << c.what;
    // The parsed value is passed as a list of one block. For the row holding a JSON array this
    // means that fromStructured itself has to look inside the array to find the invoice beside the
    // order.
    auto got = fromStructured({*v}, "jsonld");
    ASSERT_TRUE(got) << c.what;
    // Comparing encoded forms checks the whole result at once, but a field that EncodeResult
    // leaves out would go unnoticed here.
    EXPECT_EQ(EncodeResult(*got), EncodeResult(c.want)) << c.what;
  }
  EXPECT_FALSE(fromStructured({nlohmann::json::parse(R"({"@type":"Product"})")}, "jsonld"));
}

TEST(ReceiptScanTest, TextLinksBlocksAndMicrodata) {
  HTMLScan s = scanHTML(
      "<html><head><title>Hidden</title><style>p{}</style></head><body>"
      "<p>Hello  <b>there</b>\n friend</p><table><tr><td>Item</td><td>$3.00</td></tr><tr><td>Total</td><td>$3.00</td>"
      "</tr></table><script>var x;</script><noscript>no</noscript><template>t</template>"
      "<a href=\"https://x.example/a\"> Track  it </a></body></html>");
  // Runs of white space shrink to one space, cells of a row are parted by a tab, and paragraphs
  // and rows end a line. Title, style, script, noscript and template leave nothing behind. The
  // line rules depend on this layout, since a label and its amount must stay on one line.
  EXPECT_EQ(s.text, "Hello there friend\nItem\t$3.00\nTotal\t$3.00\n Track it ");
  ASSERT_EQ(s.links.size(), 1u);
  // The link's own text is trimmed, whereas the page text above keeps the single space on each
  // side.
  EXPECT_EQ(s.links[0].text, "Track it");

  // Eight blocks parse; a broken one is dropped and does not count; a ninth
  // good one after eight is skipped like any script.
  std::string html = "<script type=\"application/ld+json\">{broken</script>";
  for (int i = 0; i < 9; ++i) html += "<script type=\"application/ld+json\">{\"n\":" + std::to_string(i) + "}</script>";
  html += "<p>after</p>";
  s = scanHTML(html);
  ASSERT_EQ(s.jsonld.size(), 8u);
  // The good blocks are numbered from 0, so the eighth is 7. A 6 would mean that the broken block
  // had used up a place, an 8 that a late block had pushed out an early one.
  EXPECT_EQ(s.jsonld.back()["n"], 7);
  EXPECT_EQ(s.text, "after\n");

  const std::string md =
      R"(<div itemscope itemtype="https://schema.org/Order"><span itemprop="orderNumber">a-123</span>)"
      R"(<div itemprop="merchant" itemscope itemtype="https://schema.org/Organization"><span itemprop="name"><b>Acme</b> <i>Co</i></span></div>)"
      R"(<meta itemprop="priceCurrency" content="USD"><meta itemprop="price" content="9.50"></div>)";
  s = scanHTML(md);
  // The merchant element is both a property and an item of its own. It must become the value of
  // the outer order, not a second top-level item, so one entry is expected.
  ASSERT_EQ(s.microdata.size(), 1u);
  auto got = fromStructured(s.microdata, "microdata");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->OrderNumber, "A-123");
  EXPECT_EQ(got->Vendor, "AcmeCo") << "pieces parted by white space only join without a space";
  EXPECT_EQ(got->AmountMinor, 950);
  EXPECT_EQ(got->Source, "microdata");
  // Without "itemscope" anywhere, itemprop alone gives nothing.
  EXPECT_TRUE(scanHTML(R"(<div itemtype="Order"><span itemprop="orderNumber">a-123</span></div>)").microdata.empty());
}

// A recursive walk over a value nested this deep could exhaust the stack, so depth has to be
// bounded before such a value is used.
TEST(ReceiptScanTest, ADeeplyNestedJSONLDBlockIsDropped) {
  const std::string deep = "<script type=\"application/ld+json\">" + std::string(65536, '[') + "</script><p>Order total $5.00</p>";
  HTMLScan s = scanHTML(deep);
  EXPECT_TRUE(s.jsonld.empty());
  // Both strings are balanced, so depth alone decides: 64 levels pass and 65 do not.
  EXPECT_FALSE(parseJSONBounded(std::string(65, '[') + std::string(65, ']')));
  EXPECT_TRUE(parseJSONBounded(std::string(64, '[') + std::string(64, ']')));
  EXPECT_TRUE(parseJSONBounded(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"))
      << "brackets inside strings do not count";
  auto r = Extract("Your receipt", "", "a@b.com", deep, "", Day(2024, 1, 1));
  ASSERT_TRUE(r);
  // The amount stands in the paragraph after the dropped block, which shows that scanning goes on
  // behind it.
  EXPECT_EQ(r->AmountMinor, 500);
}

TEST(ReceiptMoneyTest, Spellings) {
  struct Case {
    const char* text;
    int64_t minor;
    const char* currency;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"US$ 12.5", 1250, "USD"},
           {"CHF 1'234.50", 123450, "CHF"},
           {"99 zł", 9900, "PLN"},
           {"₩5000", 5000, "KRW"},
           {"€ -3,10", -310, "EUR"},
       }) {
    auto hits = findMoney(c.text);
    ASSERT_EQ(hits.size(), 1u) << c.text;
    EXPECT_EQ(hits[0].minor, c.minor) << c.text;
    EXPECT_EQ(hits[0].currency, c.currency) << c.text;
  }
  // Thirteen digits are refused although the value in cents would still fit into 64 bits, so the
  // limit is parseAmount's own and not one of overflow.
  EXPECT_FALSE(parseAmount("1234567890123", "USD"));
  // Surrounding blanks are removed before the scheme is checked, and an address with another
  // scheme yields an empty string.
  EXPECT_EQ(cleanHTTPS(" https://a.example/x "), "https://a.example/x");
  EXPECT_EQ(cleanHTTPS("http://a.example/x"), "");
  EXPECT_EQ(cleanHTTPS("javascript:alert(1)"), "");
}

}  // namespace
}  // namespace kestiva::receipts
