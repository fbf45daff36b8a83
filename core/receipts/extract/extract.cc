// The text rules of the receipt extractor: the subject gate, status and
// kind, order numbers, tracking links, money and amounts, dates and the
// vendor. Every pattern is compiled once; cheap substring tests run before
// the patterns they guard.
#include "core/receipts/extract/extract.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "core/base/text.h"
#include "core/receipts/extract/internal.h"

namespace kestiva::receipts {

namespace internal {
namespace {

constexpr size_t kMaxSubject = 400;
// Status, kind and the paid wording are sought in this much of the body. Numbers, amounts and
// dates go by the line limits below instead.
constexpr size_t kBodyHead = 4000;
// The line limits count lines with text, because splitLines drops blank ones. In the search for an
// expected date the subject takes the first place, which leaves 600 body lines of the 601.
constexpr size_t kAmountLines = 1501;
constexpr size_t kDateLines = 601;
constexpr size_t kNumberLines = 401;
// A line longer than this is cut and its start is still searched for a date. A line over
// kAmountLineBytes is skipped whole.
constexpr size_t kDateLineBytes = 600;
constexpr size_t kAmountLineBytes = 400;
// Counts matches tried, including those then rejected. The prefix and suffix patterns each get
// their own eight, so findMoney returns at most sixteen hits.
constexpr int kMoneyMatches = 8;
constexpr int kNumberMatches = 4;

// Parcel carriers and shipment-tracking services, matched by exact host or
// as a parent domain of the link's host.
constexpr std::array<std::string_view, 31> kTrackingHosts = {
    "ups.com",             // UPS
    "fedex.com",           // FedEx
    "dhl.com",             // DHL Express
    "dhl.de",              // DHL Paket (Germany)
    "tnt.com",             // TNT
    "usps.com",            // US Postal Service
    "canadapost-postescanada.ca",  // Canada Post
    "canadapost.ca",       // Canada Post, older host
    "royalmail.com",       // Royal Mail
    "parcelforce.com",     // Parcelforce
    "evri.com",            // Evri (formerly Hermes UK)
    "dpd.com",             // DPD
    "dpd.co.uk",           // DPD UK
    "gls-group.eu",        // GLS
    "laposte.fr",          // La Poste / Colissimo
    "postnl.nl",           // PostNL
    "bpost.be",            // bpost
    "posten.se",           // PostNord Sweden
    "postnord.com",        // PostNord
    "auspost.com.au",      // Australia Post
    "japanpost.jp",        // Japan Post
    "ontrac.com",          // OnTrac
    "purolator.com",       // Purolator
    "lasership.com",       // LaserShip
    "aftership.com",       // AfterShip tracking pages
    "17track.net",         // 17TRACK aggregator
    "parcelsapp.com",      // Parcels aggregator
    "narvar.com",          // Narvar post-purchase tracking
    "route.com",           // Route package tracking
    "shipup.co",           // Shipup tracking pages
    "ebay.com",            // the marketplace's own shipment tracking
};
// The online retailer whose own tracking pages count only with the path
// fragment below.
constexpr std::string_view kRetailerHost = "amazon.com";
constexpr std::string_view kRetailerTrackingPath = "progress-tracker";

// Substrings that Precheck looks for before it runs purchaseWord. A word added to that pattern
// needs a substring here too, or subjects with just that word are turned away before the pattern
// runs.
constexpr std::array<std::string_view, 19> kGateWords = {
    "receipt", "invoice", "order",     "purchase",   "payment",  "paid",     "bill",
    "ship",    "dispatch", "deliver",  "on its way", "on the way", "in transit", "tracking",
    "refund",  "cancel",  "charged",   "subscription", "renewal",
};
// Does the same for expectedDate in findDated: a line with none of these is not tried against the
// pattern. "arriv" stands for both "arriving" and "arrives".
constexpr std::array<std::string_view, 6> kExpectedWords = {"arriv",    "expected",  "estimated",
                                                            "delivery", "get it by", "delivered"};

// Holds no capturing group. The patterns built from it are read by group number, so a plain "("
// here would shift the day and the year.
const std::string kMonths =
    "jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sep(?:t(?:ember)?)?|oct(?:ober)?|"
    "nov(?:ember)?|dec(?:ember)?";
const std::string kWeekday = R"((?:(?:mon|tue|tues|wed|thu|thur|thurs|fri|sat|sun)[a-z]*\.?,?\s+)?)";
// Captures the whole date as one group: "March 5, 2024", "5th March", "2024-03-05" or "3/5/24". It
// must stay the last group of the patterns it ends, since findDated reads the last one.
const std::string kDateGroup = "((?:" + kMonths + R"()\.?\s+\d{1,2}(?:st|nd|rd|th)?(?:,?\s+\d{4})?|\d{1,2}(?:st|nd|rd|th)?\s+(?:)" +
                               kMonths + R"()\.?(?:,?\s+\d{4})?|\d{4}-\d{2}-\d{2}|\d{1,2}/\d{1,2}/\d{2,4}))";

// The compiled patterns and the currency table, shared read-only by all the rules. RE2 objects
// can't be copied, hence the pointers.
struct Tables {
  std::map<std::string, std::string, std::less<>> currencies;
  std::unique_ptr<RE2> dueDate, expectedDate, isoDate, slashDate, monthDay, dayMonth;
  std::unique_ptr<RE2> prefixMoney, suffixMoney, moneyOnly;
  std::array<std::unique_ptr<RE2>, 5> labels;  // rank 1 to 5; rank 3 is the due row
  std::unique_ptr<RE2> excludedTotal;
  std::unique_ptr<RE2> purchaseWord, promotion, refund, cancel, futureDelivery, delivered, shipped, orderConfirmation,
      invoiceWord, receiptPhrase, orderWord, paid;
  std::unique_ptr<RE2> orderNumber, longDigits, invoiceNumber, bareInvoiceNumber, receiptNumber, hashNumber,
      trackingText;
  std::unique_ptr<RE2> vendorSubject, genericName, departmentSuffix, currencyCode;
};

// With logging off, a pattern that does not compile prints nothing and gives an object that
// matches nothing.
std::unique_ptr<RE2> Compile(const std::string& pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, o);
  // The patterns are fixed text: a pattern that does not compile is a
  // programming fault, caught by the tests.
  return re;
}

// Builds the tables on the first call. The language makes that initialisation thread-safe, and the
// object is never deleted, so references to it stay valid until the process ends.
const Tables& T() {
  static const Tables* t = [] {
    auto* x = new Tables();
    // Keys are lower case because findMoney lowers the matched sign before the lookup. A sign that
    // a money pattern accepts but this table lacks is skipped there, so the two must be extended
    // together. A bare "$" counts as USD.
    for (auto [sym, code] : std::initializer_list<std::pair<const char*, const char*>>{
             {"$", "USD"},   {"us$", "USD"}, {"usd", "USD"}, {"ca$", "CAD"}, {"c$", "CAD"},  {"cad", "CAD"},
             {"au$", "AUD"}, {"a$", "AUD"},  {"aud", "AUD"}, {"nz$", "NZD"}, {"nzd", "NZD"}, {"hk$", "HKD"},
             {"hkd", "HKD"}, {"s$", "SGD"},  {"sgd", "SGD"}, {"r$", "BRL"},  {"brl", "BRL"}, {"mx$", "MXN"},
             {"mxn", "MXN"}, {"€", "EUR"},   {"eur", "EUR"}, {"£", "GBP"},   {"gbp", "GBP"}, {"¥", "JPY"},
             {"￥", "JPY"},  {"jpy", "JPY"}, {"₹", "INR"},   {"inr", "INR"}, {"rs", "INR"},  {"rs.", "INR"},
             {"chf", "CHF"}, {"sek", "SEK"}, {"nok", "NOK"}, {"dkk", "DKK"}, {"pln", "PLN"}, {"zł", "PLN"},
             {"krw", "KRW"}, {"₩", "KRW"}}) {
      x->currencies.emplace(sym, code);
    }
    // In "Payment due: Mon, March 5, 2024" the label, colon and weekday are consumed and the group
    // holds "March 5, 2024".
    x->dueDate = Compile(R"((?i)\b(?:due\s+(?:date|on|by)|payment\s+due(?:\s+(?:date|on|by))?|due)\s*[:\-]?\s*)" +
                         kWeekday + kDateGroup);
    x->expectedDate = Compile(
        R"((?i)\b(?:arriving|arrives|expected\s+(?:delivery(?:\s+date)?|by|on)|estimated\s+delivery(?:\s+date)?|delivery\s+(?:date|estimate|by)|get\s+it\s+by|will\s+be\s+delivered(?:\s+(?:on|by))?)\s*[:\-]?\s*(?:on\s+|by\s+)?)" +
        kWeekday + kDateGroup);
    x->isoDate = Compile(R"(^(\d{4})-(\d{2})-(\d{2})$)");
    x->slashDate = Compile(R"(^(\d{1,2})/(\d{1,2})/(\d{2,4})$)");
    // Groups are month, day and optional year. dayMonth has day first, then month, and parseDate
    // reads each in its own order.
    x->monthDay = Compile("(?i)^((?:" + kMonths + R"())\.?\s+(\d{1,2})(?:st|nd|rd|th)?(?:,?\s+(\d{4}))?$)");
    x->dayMonth = Compile(R"((?i)^(\d{1,2})(?:st|nd|rd|th)?\s+((?:)" + kMonths + R"())\.?(?:,?\s+(\d{4}))?$)");
    // Groups are sign, minus and number. The grouped form of the number stands before the plain
    // one: tried the other way round, "1,234.56" would match as "1,23".
    x->prefixMoney = Compile(
        R"((?i)(US\$|CA\$|AU\$|NZ\$|HK\$|MX\$|R\$|S\$|C\$|A\$|\$|€|£|¥|￥|₹|₩|\bUSD|\bCAD|\bAUD|\bNZD|\bHKD|\bSGD|\bBRL|\bMXN|\bEUR|\bGBP|\bJPY|\bINR|\bRs\.?|\bCHF|\bSEK|\bNOK|\bDKK|\bPLN|\bKRW)\s?(-)?\s?(\d{1,3}(?:[,.']\d{3})+(?:[.,]\d{1,2})?|\d+(?:[.,]\d{1,2})?))");
    // The group order differs from prefixMoney: minus, number, sign. The word boundary after a
    // code keeps it from matching the start of a longer word.
    x->suffixMoney = Compile(
        R"((?i)(-)?(\d{1,3}(?:[,.']\d{3})+(?:[.,]\d{1,2})?|\d+(?:[.,]\d{1,2})?)\s?(€|£|zł|USD\b|CAD\b|AUD\b|EUR\b|GBP\b|CHF\b|SEK\b|NOK\b|DKK\b|PLN\b|JPY\b|INR\b))");
    // Tests the shape of a line and not its meaning: "2024" or a row of dots passes too, so
    // onlyMoney also asks findMoney for a real hit.
    x->moneyOnly = Compile(
        R"((?i)^[\s\-–:]*(?:US\$|CA\$|AU\$|\$|€|£|¥|₹|USD|EUR|GBP|CAD|AUD|JPY|INR|CHF)?\s?-?\s?[\d.,' ]+\s?(?:€|£|USD|EUR|GBP|CAD|AUD|CHF|JPY)?\s*$)");
    // The label patterns run from strongest to weakest wording, and findAmount turns the index
    // into a rank. Reordering them changes which amount wins and which row counts as the due row.
    x->labels[0] = Compile(
        R"((?i)\b(?:amount|total)\s+(?:paid|charged)\b|\byou\s+paid\b|\bpayment\s+(?:amount|total)\b|\btotal\s+charged\b|\bcharged\s+to\b)");
    x->labels[1] = Compile(
        R"((?i)\b(?:order|grand|invoice|purchase|refund)\s+total\b|\btotal\s+amount\b|\brefund(?:ed)?\s+amount\b|\btotal\s+(?:for this order|charge)\b)");
    x->labels[2] = Compile(R"((?i)\b(?:amount|balance|total)\s+due\b|\bpayment\s+due\b|\bdue\s+amount\b)");
    x->labels[3] = Compile(R"((?i)\bestimated\s+total\b|\btotal\s*\((?:incl|including|inc)\b)");
    // The weakest label. A bare "total" has to open the line or be followed by a colon or a tab,
    // so the word inside a sentence does not count.
    x->labels[4] = Compile(R"((?i)^\W*total\b|\btotal\s*:|\btotal\s*\t)");
    // Totals that are not the amount paid or owed, such as subtotals, tax and savings. findAmount
    // tests it against the text around the label it found.
    x->excludedTotal = Compile(
        R"((?i)sub-?\s?total|total\s+(?:tax|vat|gst|hst|savings|saved|discount|items?|before|excl|shipping|points|rewards|tip)|before\s+tax|excl(?:uding|\.)?\s+(?:tax|vat)|\btax\s+total|\bitems?\s+total|shipping\s+total|\bsavings\b|you\s+saved|\btotal\s+(?:orders|spent this|of \d+ items))");
    x->purchaseWord = Compile(
        R"((?i)(receipt|invoice|\border\b|\borders\b|purchase|payment|\bpaid\b|\bbill\b|shipped|shipping|shipment|dispatched|deliver|on (?:its|the) way|in transit|tracking|refund|cancel|charged|subscription|renewal confirmation))");
    x->promotion = Compile(
        R"((?i)(\d+\s?% off|\bsale\b|\bdeals?\b|coupon|promo\b|promotion|newsletter|webinar|shop now|order now|buy now|abandon|in your cart|left something|wish ?list|back in stock|recommended for you|you might like|survey|feedback|review your (?:purchase|order|item)|rate your|how did we do|tell us about|free shipping on|last chance|ends tonight|don't miss))");
    // From here down to paid the patterns carry no (?i), so the text given to them must already be
    // lower case. Extract lowers the subject and the body head for that reason.
    x->refund = Compile(R"(\brefund(?:ed)?\b|\breturn (?:processed|received|complete))");
    x->cancel = Compile(R"(\bcancell?ed\b|\bcancellation\b)");
    // Keeps "will be delivered" from counting as delivered. statusOf also takes a match as a sign
    // that the parcel is on its way.
    x->futureDelivery = Compile(R"((?:will be|to be|being) delivered|arriving|expected (?:delivery|by|on)|estimated delivery)");
    x->delivered = Compile(R"(\bdelivered\b)");
    x->shipped = Compile(
        R"(\bshipped\b|\bhas shipped\b|on (?:its|the) way|in transit|\bshipment\b|\bdispatched\b|\bshipping (?:confirmation|update|notification)\b)");
    x->orderConfirmation = Compile(
        R"(order (?:confirm|confirmation|received|placed|is confirmed)|thank(?:s| you) for (?:your )?(?:order|purchase)|we(?:'ve| have) received your order|\byour order\b|\border #|\border number)");
    x->invoiceWord = Compile(R"(\binvoice\b)");
    x->receiptPhrase = Compile(
        R"(\breceipt\b|payment (?:received|confirmation|confirmed|successful)|thanks for your payment|thank you for your payment|you(?:'ve| have) paid|purchase confirmation|your purchase|you(?:'ve| have) been charged|\bcharged\b|subscription (?:confirmation|renewed)|renewal confirmation)");
    x->orderWord = Compile(R"(\border\b)");
    x->paid = Compile(
        R"((?:has been|was) paid|\bpaid in full\b|payment (?:received|successful|confirmed|complete)|thank(?:s| you) for your payment|\bamount paid\b|\bstatus:?\s*paid\b|\binvoice paid\b|\bpaid\b on)");
    // A marker such as "number", "no", "#" or ":" has to follow "order". The match can still be a
    // false one: "Order notes" gives "tes", which cleanNumber drops for want of a digit.
    x->orderNumber = Compile(R"((?i)\border\s*(?:number|no\.?|num\.?|id|#|:)\s*[:#]?\s*#?\s*([A-Z0-9][A-Z0-9\-]{2,40}))");
    // A shape distinctive enough to count without a label. numberIn tries it before the labelled
    // patterns.
    x->longDigits = Compile(R"(\b(\d{3}-\d{7}-\d{7})\b)");
    x->invoiceNumber = Compile(R"((?i)\binvoice\s*(?:number|no\.?|num\.?|id|#|:)\s*[:#]?\s*#?\s*([A-Z0-9][A-Z0-9\-]{2,40}))");
    // Has no marker to rely on, so the number itself must contain a digit: "Invoice INV-0042"
    // matches, "invoice attached" does not.
    x->bareInvoiceNumber = Compile(R"((?i)\binvoice\s+#?([A-Z]{0,6}-?\d[A-Z0-9\-]{2,30})\b)");
    x->receiptNumber = Compile(R"((?i)\breceipt\s*(?:number|no\.?|num\.?|id|#|:)\s*[:#]?\s*#?\s*([A-Z0-9][A-Z0-9\-]{2,40}))");
    x->hashNumber = Compile(R"(#\s?([A-Z0-9][A-Z0-9\-]{3,30}))");
    x->trackingText = Compile(
        R"((?i)\btrack(?:ing)?\b.{0,20}\b(?:package|order|shipment|parcel|delivery|number|details|info)\b|^\s*track\s*$|^\s*track (?:it|now)\s*$|\btrack your\b)");
    x->vendorSubject = Compile(R"((?i)\b(?:receipt|invoice|order|payment|purchase)s?\s+(?:from|to|with|at)\s+([^#|\-–—:(\[]{2,60}))");
    // Matches the whole name, so "Support" is generic while a longer name that contains the word
    // is kept.
    x->genericName = Compile(
        R"((?i)^(?:no[\s\-_.]?reply|do[\s\-_.]?not[\s\-_.]?reply|receipts?|billing|invoices?|orders?|order updates?|notifications?|notify|info|support|payments?|accounts?|auto[\s\-]?confirm|shipment[\s\-]tracking|shipping|customer service|customer care|service|team|hello|help|mailer|admin|sales|store|shop|news)$)");
    // Needs white space before the word, so a name that consists of the word alone is not emptied
    // here and is left to genericName.
    x->departmentSuffix = Compile(
        R"((?i)\s+(?:receipts?|billing|invoices?|orders?|order updates?|notifications?|payments?|support|team|customer service|shipping|store)$)");
    x->currencyCode = Compile(R"(^[A-Z]{3}$)");
    return x;
  }();
  return *t;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool Search(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

// The first match of `re` in `s` at or after `from`, with up to `n`
// groups; false when none.
bool MatchAt(const RE2& re, std::string_view s, size_t from, re2::StringPiece* groups, int n) {
  // The groups point into `s`, so `s` has to outlive them. The callers get offsets by subtracting
  // its data pointer.
  if (from > s.size()) return false;
  return re.Match(s, from, s.size(), RE2::UNANCHORED, groups, n);
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string Cut(std::string_view s, size_t n) { return std::string(CutUTF8(s, n)); }

// Changes the bytes a to z and nothing else, so multi-byte UTF-8 characters pass through whole.
std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    i += len;
  }
  return n;
}

}  // namespace

// ---- Money.

bool zeroDecimal(std::string_view code) { return code == "JPY" || code == "KRW"; }

// Checks the shape, three capital letters, and not whether such a currency exists. Lower case
// fails.
bool isCurrencyCode(std::string_view s) { return RE2::FullMatch(s, *T().currencyCode); }

// Returns minor units, or nothing when the text is not a plain number. The last '.' or ',' is a
// decimal mark if one or two characters follow it, else a grouping mark: "1,234" gives 123400 and
// "1.234,5" gives 123450.
std::optional<int64_t> parseAmount(std::string_view number, std::string_view currency) {
  std::string_view t = TrimSpace(number);
  if (t.empty()) return std::nullopt;
  size_t mark = t.find_last_of(".,");
  std::string_view integer = t, fraction;
  if (mark != std::string_view::npos && (t.size() - mark - 1 == 1 || t.size() - mark - 1 == 2)) {
    integer = t.substr(0, mark);
    fraction = t.substr(mark + 1);
  }
  std::string digits;
  for (char c : integer) {
    if (c == '.' || c == ',' || c == ' ' || c == '\'') continue;
    if (c < '0' || c > '9') return std::nullopt;
    digits += c;
  }
  // Twelve digits at most keep std::stoll from overflowing and leave room for the multiplication
  // by 100 below.
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t whole = std::stoll(digits);
  // Currencies without minor units return the whole part and drop a fraction: "12.50" in JPY gives
  // 12.
  if (zeroDecimal(UpperASCII(currency))) return whole;
  int64_t frac = 0;
  // A single digit is tenths, so "4.5" is 450 and not 405.
  if (fraction.size() == 1) frac = (fraction[0] - '0') * 10;
  if (fraction.size() == 2) frac = (fraction[0] - '0') * 10 + (fraction[1] - '0');
  return whole * 100 + frac;
}

// Finds amounts in two passes, sign before the number and then sign after it, and returns them in
// text order with offsets into `text`. A minus between sign and number, or in front of a number
// whose sign follows, makes the amount negative.
std::vector<MoneyHit> findMoney(std::string_view text) {
  std::vector<MoneyHit> hits;
  const Tables& t = T();
  re2::StringPiece g[4];
  size_t from = 0;
  for (int n = 0; n < kMoneyMatches && MatchAt(*t.prefixMoney, text, from, g, 4); ++n) {
    size_t pos = static_cast<size_t>(g[0].data() - text.data());
    size_t end = pos + g[0].size();
    // Continues after the match. The other branch moves one byte on, so that an empty match could
    // not loop on the spot. This runs before the `continue`s, which would otherwise see the same
    // match again.
    from = end > pos ? end : pos + 1;
    auto cur = t.currencies.find(ToLowerASCII(std::string_view(g[1].data(), g[1].size())));
    if (cur == t.currencies.end()) continue;
    auto amount = parseAmount(std::string_view(g[3].data(), g[3].size()), cur->second);
    if (!amount) continue;
    hits.push_back({g[2].empty() ? *amount : -*amount, cur->second, pos, end});
  }
  const size_t prefix_hits = hits.size();
  from = 0;
  for (int n = 0; n < kMoneyMatches && MatchAt(*t.suffixMoney, text, from, g, 4); ++n) {
    size_t pos = static_cast<size_t>(g[0].data() - text.data());
    size_t end = pos + g[0].size();
    from = end > pos ? end : pos + 1;
    auto cur = t.currencies.find(ToLowerASCII(TrimSpace(std::string_view(g[3].data(), g[3].size()))));
    if (cur == t.currencies.end()) continue;
    bool overlaps = false;
    // Ranges are half-open. In "$20 USD" the first pass took "$20" at 0 to 3, and "20 USD" at 1 to
    // 7 overlaps it, so the sum is not counted twice.
    for (size_t i = 0; i < hits.size() && !overlaps; ++i) overlaps = pos < hits[i].end && hits[i].pos < end;
    if (overlaps) continue;
    auto amount = parseAmount(std::string_view(g[2].data(), g[2].size()), cur->second);
    if (!amount) continue;
    hits.push_back({g[1].empty() ? *amount : -*amount, cur->second, pos, end});
  }
  // Suffix hits were appended after all the prefix hits. Callers take the front hit as the first
  // in the text, so in "10 € or $5" the euro amount has to move ahead. Without suffix hits the
  // order is already right.
  if (hits.size() > prefix_hits) {
    std::stable_sort(hits.begin(), hits.end(), [](const MoneyHit& a, const MoneyHit& b) { return a.pos < b.pos; });
  }
  return hits;
}

// ---- Numbers, links and dates.

std::string cleanNumber(std::string_view s) {
  // Strips punctuation left at either end by the patterns, raises the case and returns "" for what
  // can't be a number.
  std::string_view t = TrimSpace(s);
  auto strip = [](char c) { return c == '-' || c == '#' || c == ':' || c == '.'; };
  while (!t.empty() && strip(t.front())) t.remove_prefix(1);
  while (!t.empty() && strip(t.back())) t.remove_suffix(1);
  std::string out = UpperASCII(t);
  // Demands three characters and a digit. This is what turns away ordinary words caught after a
  // label, such as "PENDING" in "Order number: pending".
  if (out.size() < 3 || out.find_first_of("0123456789") == std::string::npos) return "";
  return out;
}

namespace {

// The host (lower case, without the port) of a link whose scheme is https
// in any case and which has a host; nullopt for any other text. Only a
// text that starts with "https:" is parsed at all.
std::optional<std::string> httpsHost(std::string_view t) {
  if (t.size() < 6 || !EqualFoldASCII(t.substr(0, 6), "https:")) return std::nullopt;
  auto u = boost::urls::parse_uri(boost::core::string_view(t.data(), t.size()));
  // A text such as "https:path" parses as a URI but has no authority, and so no host to compare.
  if (!u || !u->has_authority()) return std::nullopt;
  std::string host = u->host();
  if (host.empty()) return std::nullopt;
  return ToLowerASCII(host);
}

}  // namespace

// Returns the link trimmed but otherwise as written, not normalised, or "" when it is empty, over
// 2048 bytes or not https with a host.
std::string cleanHTTPS(std::string_view href) {
  std::string_view t = TrimSpace(href);
  if (t.empty() || t.size() > 2048 || !httpsHost(t)) return "";
  return std::string(t);
}

namespace {

bool DomainMatch(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

bool ValidDate(int y, int m, int d) {
  using namespace std::chrono;
  // Checks the day against the month and leap years: 2024-02-29 passes, 2023-02-29 does not.
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  return ymd.ok();
}

std::string DateText(int y, int m, int d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

// Compares the first three letters, so "Sept" and "September" both give 9. It relies on the date
// patterns to admit real month names; an unknown name gives 0, which parseDate refuses.
int monthNum(std::string_view name) {
  std::string n = ToLowerASCII(name);
  if (n.size() < 3) return 0;
  static constexpr std::array<std::string_view, 12> kNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (std::string_view(n).substr(0, 3) == kNames[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Expects digits only, as the \d groups supply. The limit of six keeps the sum within an int, and
// -1 marks an empty or overlong text.
int Number(const std::string& s) {
  if (s.empty() || s.size() > 6) return -1;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

// Reads the first ten characters and ignores the rest: "2024-03-05T23:00:00Z" gives "2024-03-05",
// with no shift between time zones.
std::string normalizeISODate(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (t.size() < 10) return "";
  std::string y, m, d;
  if (!RE2::FullMatch(t.substr(0, 10), *T().isoDate, &y, &m, &d)) return "";
  if (!ValidDate(Number(y), Number(m), Number(d))) return "";
  return std::string(t.substr(0, 10));
}

// Returns the date as YYYY-MM-DD, or nothing when the text as a whole is not a date. `ref` serves
// just to choose a year that the text leaves out.
std::optional<std::string> parseDate(std::string_view s, TimePoint ref) {
  const Tables& t = T();
  std::string_view text = TrimSpace(s);
  // A default-constructed time means that no sending time is known, so the current time takes its
  // place.
  if (ref == TimePoint{}) ref = std::chrono::system_clock::now();
  int y = -1, m = 0, d = 0;
  std::string a, b, c;
  if (RE2::FullMatch(text, *t.isoDate, &a, &b, &c)) {
    y = Number(a), m = Number(b), d = Number(c);
  } else if (RE2::FullMatch(text, *t.slashDate, &a, &b, &c)) {
    // Slash dates are read month first: "03/04/24" is 4 March 2024. A two-digit year counts from
    // 2000.
    m = Number(a), d = Number(b), y = Number(c);
    if (y < 100) y += 2000;
  } else if (RE2::FullMatch(text, *t.monthDay, &a, &b, &c)) {
    m = monthNum(a), d = Number(b), y = c.empty() ? -1 : Number(c);
  } else if (RE2::FullMatch(text, *t.dayMonth, &a, &b, &c)) {
    d = Number(a), m = monthNum(b), y = c.empty() ? -1 : Number(c);
  } else {
    return std::nullopt;
  }
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  using namespace std::chrono;
  // Without a year, the date goes in the year of `ref`, or the next one if that is more than 60
  // days before `ref`. With a `ref` of 20 December 2024, "Jan 5" becomes 2025-01-05; with 1 March
  // 2024, "Feb 20" stays in 2024.
  if (y < 0) {
    const year_month_day r{floor<days>(ref)};
    y = static_cast<int>(r.year());
    year_month_day cand{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    if (cand.ok() && sys_days(cand) < ref - days(60)) ++y;
  }
  // A "Feb 29" placed in a common year skips the shift above and is refused here, as are years
  // outside 2000 to 2100.
  if (y < 2000 || y > 2100 || !ValidDate(y, m, d)) return std::nullopt;
  return DateText(y, m, d);
}

namespace {

// ---- Status and kind.

std::string statusOf(std::string_view s) {
  // Expects lower-case text. The order of the tests decides when several fit: a refund or
  // cancellation outranks delivery wording, and "ordered" comes last because mails about later
  // stages often mention the order too.
  const Tables& t = T();
  if (s.empty()) return "";
  if ((Contains(s, "refund") || Contains(s, "return ")) && Search(*t.refund, s)) return "refunded";
  if (Contains(s, "cancel") && Search(*t.cancel, s)) return "cancelled";
  if (Contains(s, "out for delivery")) return "out_for_delivery";
  // "Will be delivered Friday" contains "delivered" but matches futureDelivery, so it falls
  // through to the loop below and ends as "shipped".
  if (Contains(s, "delivered") && Search(*t.delivered, s) && !Search(*t.futureDelivery, s)) return "delivered";
  for (std::string_view w : {"ship", "on its way", "on the way", "in transit", "dispatched", "delivered", "arriving",
                             "expected", "estimated delivery"}) {
    if (!Contains(s, w)) continue;
    if (Search(*t.shipped, s) || Search(*t.futureDelivery, s)) return "shipped";
    // The words are just a gate for the two patterns, which test the whole text. Once they have
    // failed, another word could not change the result.
    break;
  }
  if ((Contains(s, "order") || Contains(s, "purchase")) && Search(*t.orderConfirmation, s)) return "ordered";
  return "";
}

// The subject decides if it says anything. A subject "Order shipped" is thus not overruled by a
// refund note in the body.
std::string detectStatus(std::string_view subject, std::string_view head) {
  std::string s = statusOf(subject);
  return s.empty() ? statusOf(head) : s;
}

// Expects lower-case text. The subject's wording comes first, then the status, and the body is
// read just for refunds and cancellations. An empty result makes Extract give up on the mail.
std::string detectKind(std::string_view subject, std::string_view head, std::string_view status) {
  const Tables& t = T();
  // An invoice whose subject also has receipt wording, such as "Invoice: payment received", counts
  // as a receipt by the next test.
  if (Search(*t.invoiceWord, subject) && !Search(*t.receiptPhrase, subject)) return "invoice";
  if (Search(*t.receiptPhrase, subject)) return "receipt";
  if (status == "shipped" || status == "out_for_delivery" || status == "delivered" || status == "ordered" ||
      Search(*t.orderWord, subject)) {
    return "order";
  }
  // A refund or cancellation does not tell what it was for, so the body head is asked for an order
  // before receipt wording is considered.
  if (status == "refunded" || status == "cancelled") {
    if (Search(*t.orderWord, head)) return "order";
    if (Search(*t.receiptPhrase, head) || Contains(subject, "refund")) return "receipt";
  }
  return "";
}

// Returns trimmed lines and drops blank ones, so the entry after a label is the next line with
// text, which findAmount relies on for values set below their labels.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = TrimSpace(text.substr(start, end - start));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// ---- Numbers.

std::string numberIn(std::string_view text, const std::vector<const RE2*>& patterns) {
  // The long digit form wins over every labelled pattern, whatever their order, and needs no
  // cleaning because its shape is fixed.
  re2::StringPiece g[2];
  if (MatchAt(*T().longDigits, text, 0, g, 2)) return std::string(g[1].data(), g[1].size());
  for (const RE2* re : patterns) {
    size_t from = 0;
    // A rejected match does not end the search. In "Order number: pending, order #A1234" the first
    // match gives "PENDING", which has no digit, and the second gives "A1234".
    for (int n = 0; n < kNumberMatches && MatchAt(*re, text, from, g, 2); ++n) {
      size_t pos = static_cast<size_t>(g[0].data() - text.data());
      from = pos + std::max<size_t>(g[0].size(), 1);
      std::string got = cleanNumber(std::string_view(g[1].data(), g[1].size()));
      if (!got.empty()) return got;
    }
  }
  return "";
}

bool numberGate(std::string_view line) {
  std::string lower = ToLowerASCII(line);
  if (Contains(lower, "order") || Contains(lower, "invoice") || Contains(lower, "receipt")) return true;
  // A line without a label word can still hold the long digit form, which has two hyphens, hence
  // more than one.
  return std::count(line.begin(), line.end(), '-') > 1;
}

std::string findNumber(std::string_view subject, const std::vector<std::string>& lines, std::string_view kind) {
  const Tables& t = T();
  // The order sets which number wins when a text has several: an invoice prefers its invoice
  // number, other kinds the order number.
  std::vector<const RE2*> patterns =
      kind == "invoice"
          ? std::vector<const RE2*>{t.invoiceNumber.get(), t.bareInvoiceNumber.get(), t.orderNumber.get(),
                                    t.receiptNumber.get()}
          : std::vector<const RE2*>{t.orderNumber.get(), t.invoiceNumber.get(), t.receiptNumber.get()};
  if (std::string n = numberIn(subject, patterns); !n.empty()) return n;
  re2::StringPiece g[2];
  // A bare "#A1234" counts in the subject alone, and only after the labelled patterns found
  // nothing there. It still goes before any number in the body.
  if (MatchAt(*t.hashNumber, subject, 0, g, 2)) {
    if (std::string n = cleanNumber(std::string_view(g[1].data(), g[1].size())); !n.empty()) return n;
  }
  for (size_t i = 0; i < lines.size() && i < kNumberLines; ++i) {
    if (!numberGate(lines[i])) continue;
    if (std::string n = numberIn(lines[i], patterns); !n.empty()) return n;
  }
  return "";
}

// Returns the first link to a listed carrier or to the retailer's tracking page. Without one, it
// falls back to the first https link whose text speaks of tracking.
std::string findTrackURL(const std::vector<Link>& links) {
  std::string remembered;
  for (const Link& l : links) {
    std::string_view url = TrimSpace(l.href);
    if (url.empty() || url.size() > 2048) continue;
    std::optional<std::string> host = httpsHost(url);
    if (!host) continue;
    for (std::string_view d : kTrackingHosts) {
      if (DomainMatch(*host, d)) return std::string(url);
    }
    if (host->ends_with(kRetailerHost) && Contains(url, kRetailerTrackingPath)) return std::string(url);
    // Remembered and not returned, because a link to a known host may still follow.
    if (remembered.empty() && Search(*T().trackingText, l.text)) remembered = url;
  }
  return remembered;
}

// ---- Amounts.

bool onlyMoney(std::string_view line) {
  return line.size() <= 40 && RE2::PartialMatch(line, *T().moneyOnly) && !findMoney(line).empty();
}

// Every label pattern contains at least one of these words, so a line without them can be skipped
// before five patterns and the money search run. A new label has to keep to that.
bool amountWordGate(std::string_view line) {
  std::string lower = ToLowerASCII(line);
  for (std::string_view w : {"total", "paid", "due", "charged", "amount"}) {
    if (Contains(lower, w)) return true;
  }
  return false;
}

struct Amount {
  int64_t minor = 0;
  std::string currency;
};

// Collects at most one candidate from each line, keeps those of the best rank and returns an
// amount only if they agree. `due_first` puts the due row ahead of all others, for an invoice
// still to be paid.
std::optional<Amount> findAmount(const std::vector<std::string>& lines, bool due_first) {
  const Tables& t = T();
  struct Cand {
    int rank;
    int64_t minor;
    std::string currency;
  };
  std::vector<Cand> cands;
  for (size_t i = 0; i < lines.size() && i < kAmountLines; ++i) {
    const std::string& line = lines[i];
    if (line.size() > kAmountLineBytes || !amountWordGate(line)) continue;
    for (size_t li = 0; li < t.labels.size(); ++li) {
      re2::StringPiece m;
      if (!MatchAt(*t.labels[li], line, 0, &m, 1)) continue;
      const size_t label_at = static_cast<size_t>(m.data() - line.data());
      const size_t label_end = label_at + m.size();
      // The money search starts at the label, so in "$5 off, total: $20" the discount is not seen
      // and 20 dollars is found.
      std::string_view rest = std::string_view(line).substr(label_at);
      std::vector<MoneyHit> hits = findMoney(rest);
      // Tables often turn into a label line followed by a value line. The next line is taken only
      // if it holds nothing but money.
      if (hits.empty() && i + 1 < lines.size() && onlyMoney(lines[i + 1])) hits = findMoney(lines[i + 1]);
      if (!hits.empty()) {
        // The offset is the hit's in the text it was found in.
        size_t cut = std::min(hits.front().end + 1, rest.size());
        // Two stretches are tested. "Total savings: $5" is caught between the label and the
        // amount; "Sub-total: $20" is caught in the text up to the label's end, because the label
        // match begins after "Sub-".
        if (!Search(*t.excludedTotal, rest.substr(0, cut)) &&
            !Search(*t.excludedTotal, std::string_view(line).substr(0, label_end))) {
          int rank = static_cast<int>(li) + 1;
          if (due_first && li == 2) rank = 0;
          // Stored without its sign, so a refund printed as a negative total gives a positive
          // amount.
          cands.push_back({rank, hits.front().minor < 0 ? -hits.front().minor : hits.front().minor,
                           hits.front().currency});
        }
      }
      break;  // the first label that matches decides for the line
    }
  }
  if (cands.empty()) return std::nullopt;
  int best = cands.front().rank;
  for (const Cand& c : cands) best = std::min(best, c.rank);
  // Among the best-ranked candidates a zero gives way to a real amount: 0.00 and 20.00 give 20.00.
  // If all are zero, zero is the answer.
  bool nonzero = false;
  for (const Cand& c : cands) nonzero = nonzero || (c.rank == best && c.minor != 0);
  std::optional<Amount> out;
  for (const Cand& c : cands) {
    if (c.rank != best || (nonzero && c.minor == 0)) continue;
    if (!out) {
      out = Amount{c.minor, c.currency};
    } else if (out->minor != c.minor || out->currency != c.currency) {
      // Two different amounts of the same rank leave no ground to choose, so the result is none,
      // and weaker ranks are not consulted. The same amount repeated is no conflict.
      return std::nullopt;
    }
  }
  return out;
}

// ---- Dates.

std::string findDated(const RE2& pattern, bool due, const std::vector<std::string>& lines, TimePoint sent) {
  // `due` chooses just the cheap word test for a line; `pattern` does the matching, so the two
  // arguments have to go together.
  for (size_t i = 0; i < lines.size() && i < kDateLines; ++i) {
    std::string lower = ToLowerASCII(lines[i]);
    bool keyword = false;
    if (due) {
      keyword = Contains(lower, "due");
    } else {
      for (std::string_view w : kExpectedWords) keyword = keyword || Contains(lower, w);
    }
    if (!keyword) continue;
    std::string_view head = CutUTF8(lines[i], kDateLineBytes);
    const int n = pattern.NumberOfCapturingGroups();
    // One more than the groups, since index 0 is the whole match. The last holds the date, because
    // kDateGroup ends both patterns.
    std::vector<re2::StringPiece> g(static_cast<size_t>(n) + 1);
    if (!pattern.Match(head, 0, head.size(), RE2::UNANCHORED, g.data(), n + 1)) continue;
    const re2::StringPiece& last = g[static_cast<size_t>(n)];
    // A text may look like a date and not be one: "Due 02/30/2024" matches but fails in parseDate,
    // and the search goes on to the next line.
    if (auto d = parseDate(std::string_view(last.data(), last.size()), sent)) return *d;
  }
  return "";
}

// ---- Vendor.

std::string domainOf(std::string_view address) {
  // Takes what follows the first '@', in lower case, and strips the closing bracket of an address
  // written in angle brackets. Without an '@' the result is empty.
  std::string a = ToLowerASCII(TrimSpace(address));
  size_t at = a.find('@');
  if (at == std::string::npos) return "";
  std::string_view d = std::string_view(a).substr(at + 1);
  while (!d.empty() && (d.front() == '>' || d.front() == ' ')) d.remove_prefix(1);
  while (!d.empty() && (d.back() == '>' || d.back() == ' ')) d.remove_suffix(1);
  return std::string(d);
}

// Takes the words after "receipt from", "order at" and the like, up to a '#', a dash, a colon or a
// bracket, and returns "" when that is missing or generic.
std::string vendorFromSubject(std::string_view subject) {
  const Tables& t = T();
  std::string got;
  if (!RE2::PartialMatch(subject, *t.vendorSubject, &got)) return "";
  std::string_view v = TrimSpace(got);
  while (!v.empty() && (v.back() == ' ' || v.back() == '.' || v.back() == ',' || v.back() == '!')) v.remove_suffix(1);
  std::vector<std::string_view> words;
  for (size_t i = 0; i < v.size();) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r' || v[i] == '\f')) ++i;
    size_t j = i;
    while (j < v.size() && !(v[j] == ' ' || v[j] == '\t' || v[j] == '\n' || v[j] == '\r' || v[j] == '\f')) ++j;
    if (j > i) words.push_back(v.substr(i, j - i));
    i = j;
  }
  std::string out(v);
  // A last word with a digit is taken for a number and dropped: "Your order from Acme Store 12345"
  // gives "Acme Store". A name of one word is kept even if it has a digit.
  if (words.size() > 1 && words.back().find_first_of("0123456789") != std::string_view::npos) {
    out.clear();
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (i) out += ' ';
      out.append(words[i]);
    }
  }
  if (out.empty() || RE2::FullMatch(out, *t.genericName)) return "";
  return out;
}

// Makes a name from the first label, "acme.co.uk" becoming "Acme". It expects a registrable
// domain, as "mail.acme.com" would give "Mail". Decoding the first character lets a non-ASCII
// letter be raised too.
std::string vendorFromDomain(std::string_view domain) {
  if (domain.empty()) return "";
  std::string first(domain.substr(0, domain.find('.')));
  if (first.empty() || !IsValidUTF8(first)) return first;
  size_t len = 1;
  char32_t r = DecodeRune(first, 0, &len);
  std::string out;
  AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))));
  return out + first.substr(len);
}

std::string vendorFromSender(std::string_view name, std::string_view domain) {
  const Tables& t = T();
  std::string_view n = TrimSpace(name);
  while (!n.empty() && (n.front() == '"' || n.front() == '\'')) n.remove_prefix(1);
  while (!n.empty() && (n.back() == '"' || n.back() == '\'')) n.remove_suffix(1);
  // The department word goes before the cut at " via ", so that "Acme
  // Store via Marketplace" keeps the name the shop goes by.
  std::string v(n);
  RE2::Replace(&v, *t.departmentSuffix, "");
  std::string lower = ToLowerASCII(v);
  // The search starts at 1, so a match can't cut the name at its very beginning.
  if (size_t via = lower.find(" via ", 1); via != std::string::npos) v.resize(via);
  v = Trimmed(v);
  // A generic name, or an address used as the name, says nothing of the shop, so the domain
  // supplies the name instead.
  if (!v.empty() && !RE2::FullMatch(v, *t.genericName) && v.find('@') == std::string::npos) return v;
  return vendorFromDomain(domain);
}

// Cuts after `n` decoded characters, so a multi-byte one is not split as it could be by a byte
// limit.
std::string CutRunes(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    i += len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace
}  // namespace internal

using namespace internal;

// A quick test of the subject alone. It needs a purchase word and no promotional wording: "20% off
// your next order" has the word "order" but is refused. Structured data in the mail can't be seen
// here.
bool Precheck(std::string_view subject) {
  const Tables& t = T();
  std::string s = ToLowerASCII(CutUTF8(subject, kMaxSubject));
  if (!IsValidUTF8(s)) s = ToValidUTF8(s);
  bool word = false;
  for (std::string_view w : kGateWords) word = word || Contains(s, w);
  return word && Search(*t.purchaseWord, s) && !Search(*t.promotion, s);
}

// Estimates the registrable domain without a suffix list: the last two labels, or three when a
// two-letter ending follows a common second level. "news.shop.com" gives "shop.com" and
// "mail.shop.co.uk" gives "shop.co.uk".
std::string RegistrableDomain(std::string_view host) {
  std::string h = ToLowerASCII(host);
  std::string_view v = h;
  while (!v.empty() && (v.front() == '.' || v.front() == ' ')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.remove_suffix(1);
  std::vector<std::string_view> labels;
  for (size_t i = 0;;) {
    size_t dot = v.find('.', i);
    labels.push_back(v.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  // Names of one or two labels, the empty one included, come back as they are. The subtraction
  // below therefore has at least three labels and can't go under zero.
  if (labels.size() < 3) return std::string(v);
  size_t keep = 2;
  std::string_view before = labels[labels.size() - 2];
  if (labels.back().size() == 2) {
    for (std::string_view sld : {"ac", "co", "ne", "or", "com", "edu", "gov", "net", "org"}) {
      if (before == sld) keep = 3;
    }
  }
  std::string out;
  for (size_t i = labels.size() - keep; i < labels.size(); ++i) {
    if (!out.empty()) out += '.';
    out.append(labels[i]);
  }
  return out;
}

// Returns the purchase the mail describes, or nothing. Structured data is taken first and the text
// rules fill what it left empty; without structured data the text must yield a kind and at least
// one concrete detail.
std::optional<Result> Extract(std::string_view subject_in, std::string_view sender_name, std::string_view sender_address,
                              std::string_view html_in, std::string_view text_in, TimePoint sent) {
  const Tables& t = T();
  HTMLScan scan;
  std::string_view html = CutUTF8(html_in, kMaxHTML);
  // What the scan keeps (text, links, structured values) is valid UTF-8
  // when its input is.
  std::string repaired;
  if (!IsValidUTF8(html)) {
    repaired = ToValidUTF8(html);
    // `html` now points into `repaired`, which is why that string is declared outside this block
    // and has to live through the scan.
    html = repaired;
  }
  if (!TrimSpace(html).empty()) scan = scanHTML(html);
  // The plain part is used only when the HTML gave no text; the two are not merged. Just the text
  // is moved out of `scan`, whose links and structured data are still read below.
  std::string body = TrimSpace(scan.text).empty() ? std::string(text_in) : std::move(scan.text);
  body = Cut(body, kMaxText);
  if (!IsValidUTF8(body)) body = ToValidUTF8(body);
  std::string subject = Cut(TrimSpace(subject_in), kMaxSubject);
  if (!IsValidUTF8(subject)) subject = ToValidUTF8(subject);

  Result r;
  bool structured = false;
  // JSON-LD goes before microdata, and the first that yields a result is taken alone.
  if (auto got = fromStructured(scan.jsonld, "jsonld")) {
    r = std::move(*got);
    structured = true;
  } else if (auto md = fromStructured(scan.microdata, "microdata")) {
    r = std::move(*md);
    structured = true;
  }
  // Promotional wording rejects a mail judged by its text. Structured data outweighs it, so a
  // receipt that also advertises is kept.
  if (!structured && Search(*t.promotion, subject)) return std::nullopt;

  const std::vector<std::string> lines = splitLines(body);
  const std::string lower_subject = ToLowerASCII(subject);
  const std::string head = ToLowerASCII(CutUTF8(body, kBodyHead));
  if (!structured) {
    r.Source = "text";
    r.Status = detectStatus(lower_subject, head);
    r.Kind = detectKind(lower_subject, head, r.Status);
    if (r.Kind.empty()) return std::nullopt;
    if (r.Kind == "order") {
      if (r.Status.empty()) r.Status = "ordered";
    } else if (r.Kind == "invoice") {
      // An invoice ends as paid or due whatever shipping status was found, since detectStatus may
      // have read "shipped" in the same mail. Refunds and cancellations stay.
      if (r.Status != "refunded" && r.Status != "cancelled") {
        r.Status = Search(*t.paid, lower_subject) || Search(*t.paid, head) ? "paid" : "due";
      }
    } else if (r.Kind == "receipt") {
      if (r.Status != "refunded" && r.Status != "cancelled") r.Status = "paid";
    }
  }
  // From here on, each search runs only for a field that is still empty, so values from structured
  // data are not overwritten.
  if (r.OrderNumber.empty()) r.OrderNumber = findNumber(subject, lines, r.Kind);
  if (r.TrackURL.empty() && r.Kind == "order") r.TrackURL = findTrackURL(scan.links);
  // The flag is tested and not the amount, because zero is a valid sum.
  if (!r.HasAmount) {
    if (auto a = findAmount(lines, r.Kind == "invoice" && r.Status == "due")) {
      r.AmountMinor = a->minor;
      r.Currency = a->currency;
      r.HasAmount = true;
    }
  }
  // Runs after the status is settled, as a paid invoice gets no due date from its text. The
  // sending time supplies a missing year.
  if (r.Kind == "invoice" && r.Status == "due" && r.DueAt.empty()) r.DueAt = findDated(*t.dueDate, true, lines, sent);
  if (r.Kind == "order" && (r.Status == "ordered" || r.Status == "shipped" || r.Status == "out_for_delivery") &&
      r.ExpectedAt.empty()) {
    std::vector<std::string> with_subject;
    with_subject.reserve(lines.size() + 1);
    // The subject goes first, so a date after "Arriving" there wins over those in the body.
    with_subject.push_back(subject);
    with_subject.insert(with_subject.end(), lines.begin(), lines.end());
    r.ExpectedAt = findDated(*t.expectedDate, false, with_subject, sent);
  }
  // Purchase wording alone is not enough: without an amount, a number or a tracking link there is
  // nothing to record.
  if (!structured && !r.HasAmount && r.OrderNumber.empty() && r.TrackURL.empty()) return std::nullopt;

  // Every stored text is valid UTF-8, the sender's domain included.
  r.VendorDomain = RegistrableDomain(domainOf(IsValidUTF8(sender_address) ? std::string(sender_address)
                                                                          : ToValidUTF8(sender_address)));
  // The vendor comes from structured data, then the subject, the sender's name and at last the
  // domain. VendorDomain is set before this because the last step needs it.
  if (r.Vendor.empty()) r.Vendor = vendorFromSubject(subject);
  if (r.Vendor.empty()) {
    std::string name(sender_name);
    if (!IsValidUTF8(name)) name = ToValidUTF8(name);
    r.Vendor = vendorFromSender(name, r.VendorDomain);
  }
  if (!IsValidUTF8(r.Vendor)) r.Vendor = ToValidUTF8(r.Vendor);
  r.Vendor = Trimmed(r.Vendor);
  // Counts characters and not bytes. The second trim is needed because the cut may fall just after
  // a space.
  if (RuneCount(r.Vendor) > 60) r.Vendor = Trimmed(CutRunes(r.Vendor, 60));
  // Structured data may bring a currency without an amount. It is cleared so that a currency does
  // not stand alone.
  if (!r.HasAmount) {
    r.AmountMinor = 0;
    r.Currency.clear();
  }
  return r;
}

}  // namespace kestiva::receipts
