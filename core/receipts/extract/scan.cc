// One pass of the HTML tokenizer over a message body: its visible text with
// the line structure of rows, cells and blocks, its links, its JSON-LD
// blocks and its microdata items; and the schema.org invoices, orders and
// parcel deliveries found in the last two.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <unordered_set>
#include <variant>

#include "core/base/text.h"
#include "core/html/tokenizer.h"
#include "core/receipts/extract/internal.h"

namespace kestiva::receipts::internal {

namespace {

using nlohmann::json;

constexpr size_t kMaxLinks = 300;
constexpr size_t kMaxLinkText = 200;
constexpr size_t kMaxJSONLDBlocks = 8;
constexpr size_t kMaxJSONLDBytes = 65536;
constexpr size_t kMaxItems = 64;
constexpr size_t kMaxFrames = 256;
// An end tag is matched against this many innermost frames only; one that finds no partner there
// closes nothing.
constexpr size_t kEndTagReach = 32;
constexpr size_t kMaxValues = 16;
constexpr size_t kMaxPropText = 300;
constexpr int kMaxItemDepth = 8;
constexpr int kMaxWalkDepth = 8;
constexpr size_t kMaxListWalk = 65;
constexpr int kMaxJSONDepth = 64;

constexpr std::array<std::string_view, 27> kBlockTags = {
    "p",  "div", "br",    "tr",    "li",    "h1",      "h2",      "h3",     "h4",     "h5",     "h6",    "table",
    "tbody", "thead", "tfoot", "ul", "ol", "section", "article", "header", "footer", "hr", "center", "blockquote",
    "pre", "dt",  "dd",
};
constexpr std::array<std::string_view, 14> kVoidTags = {"meta",  "link",  "img",  "br",  "hr",    "input", "source",
                                                        "wbr",   "area",  "base", "col", "embed", "param", "track"};

bool IsBlock(std::string_view tag) {
  static const std::unordered_set<std::string_view> set(kBlockTags.begin(), kBlockTags.end());
  return set.count(tag) > 0;
}
bool IsVoid(std::string_view tag) {
  static const std::unordered_set<std::string_view> set(kVoidTags.begin(), kVoidTags.end());
  return set.count(tag) > 0;
}

struct MDItem;
using MDValue = std::variant<std::string, std::shared_ptr<MDItem>>;

// One microdata item. Frames and the enclosing item's property list share it by pointer, so it can
// be linked into its parent while still empty and filled as the scan goes on.
struct MDItem {
  std::string typ;
  std::map<std::string, std::vector<MDValue>> props;

  // An itemprop may name several properties, parted by white space, and each gets the value: "name
  // sku" adds v under both name and sku. Values past kMaxValues for one name are dropped.
  void add(std::string_view names, const MDValue& v) {
    for (size_t i = 0; i < names.size();) {
      while (i < names.size() && (names[i] == ' ' || names[i] == '\t' || names[i] == '\n' || names[i] == '\r' ||
                                  names[i] == '\f')) {
        ++i;
      }
      size_t j = i;
      while (j < names.size() && !(names[j] == ' ' || names[j] == '\t' || names[j] == '\n' || names[j] == '\r' ||
                                   names[j] == '\f')) {
        ++j;
      }
      if (j > i) {
        auto& list = props[std::string(names.substr(i, j - i))];
        if (list.size() < kMaxValues) list.push_back(v);
      }
      i = j;
    }
  }

  // Gives the item the shape of a JSON-LD object, so that walkTypes and the readers after it serve
  // both formats. An item at depth 9 keeps only its @type.
  json toMap(int depth) const {
    json out = json::object();
    out["@type"] = typ;
    if (depth > kMaxItemDepth) return out;
    for (const auto& [name, values] : props) {
      auto one = [&](const MDValue& v) -> json {
        if (const auto* s = std::get_if<std::string>(&v)) return *s;
        return std::get<std::shared_ptr<MDItem>>(v)->toMap(depth + 1);
      };
      if (values.size() == 1) {
        out[name] = one(values.front());
      } else {
        json list = json::array();
        for (const auto& v : values) list.push_back(one(v));
        out[name] = std::move(list);
      }
    }
    return out;
  }
};

// One open element on the scan's stack. prop and owner are set together, only when the value must
// be gathered from text; a frame with neither still serves to match its end tag.
struct MDFrame {
  std::string tag;
  std::shared_ptr<MDItem> item;   // the item this element opened
  std::string prop;               // names whose value is this element's text
  std::shared_ptr<MDItem> owner;  // the item that gets that text
  std::string buf;
};

// The tokenizer's names are lower case and the first of a name wins.
const std::string* AttrOf(const std::vector<html::Attribute>& attrs, std::string_view key) {
  const html::Attribute* a = html::FindAttr(attrs, key);
  return a ? &a->value : nullptr;
}

// The value that an attribute gives for a property. With nullopt scanHTML gathers the element's
// text instead, as for a time element without datetime.
std::optional<std::string> microValue(std::string_view tag, const std::vector<html::Attribute>& attrs) {
  auto trimmed = [&](const char* key) -> std::optional<std::string> {
    const std::string* v = AttrOf(attrs, key);
    if (!v) return std::nullopt;
    return std::string(TrimSpace(*v));
  };
  if (auto c = trimmed("content")) return c;
  if (tag == "meta") return std::string();
  if (tag == "a" || tag == "area" || tag == "link") return trimmed("href");
  if (tag == "time") return trimmed("datetime");
  if (tag == "data" || tag == "meter") return trimmed("value");
  if (tag == "img" || tag == "audio" || tag == "embed" || tag == "video" || tag == "iframe" || tag == "source") {
    return trimmed("src");
  }
  return std::nullopt;
}

bool IsCollapsible(char32_t r) {
  return r == '\t' || r == '\n' || r == '\f' || r == '\r' || r == ' ' || r == 0x00A0 || r == 0x2007 || r == 0x200B ||
         r == 0x202F;
}

// The deepest nesting of arrays and objects in a JSON text, counting only
// brackets outside strings; stops counting past `limit`.
int JSONDepth(std::string_view s, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false, any = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    // ASCII bytes skip the decoder. For the rest DecodeRune sets len, and the original bytes are
    // copied, not a re-encoded character.
    char32_t r = static_cast<unsigned char>(s[i]) < 0x80 ? static_cast<char32_t>(s[i]) : DecodeRune(s, i, &len);
    if (IsCollapsible(r)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out.append(s.substr(i, len));
      in_space = false;
      any = true;
    }
    i += len;
  }
  if (!any && !out.empty()) return " ";
  return out;
}

std::string schemaType(std::string_view s) {
  std::string_view t = TrimSpace(s);
  // An itemtype may list several types; only the first counts. "a/Order/ b/Offer" is cut to
  // "a/Order/", then loses its last slash and gives "Order".
  if (size_t sp = t.find(' '); sp != std::string_view::npos && sp > 0) t = t.substr(0, sp);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (size_t slash = t.rfind('/'); slash != std::string_view::npos) t = t.substr(slash + 1);
  return std::string(t);
}

std::optional<json> parseJSONBounded(std::string_view text) {
  if (JSONDepth(text, kMaxJSONDepth) > kMaxJSONDepth) return std::nullopt;
  json v = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Two states steer the text tokens: capturing sends them to the JSON-LD buffer, and skip above
// zero drops them. Otherwise they go to the visible text, the open link and the frames that gather
// a property. Items become JSON only after the last token, when they are complete.
HTMLScan scanHTML(std::string_view html) {
  HTMLScan out;
  out.text.reserve(std::min(html.size() / 3, kMaxText));
  const bool microdata = html.find("itemscope") != std::string_view::npos;
  // True while the current line has no visible text yet. It holds back tabs, further line feeds
  // and text of white space only, so two div ends followed by a p start give one line feed.
  bool line_start = true;
  int skip = 0;
  bool capturing = false;
  std::string capture;
  size_t parsed_blocks = 0;
  std::optional<Link> link;
  std::vector<MDFrame> frames;
  std::vector<std::shared_ptr<MDItem>> top;

  auto under = [&] { return out.text.size() < kMaxText; };
  auto newline = [&] {
    if (!line_start && under()) out.text += '\n';
    line_start = true;
  };

  html::Tokenizer z(html);
  for (html::TokenType tt; (tt = z.Next()) != html::TokenType::kEnd;) {
    const html::Token& tok = z.token();
    const std::string& name = tok.data;
    if (tt == html::TokenType::kStartTag || tt == html::TokenType::kSelfClosingTag) {
      const bool start = tt == html::TokenType::kStartTag;
      const std::vector<html::Attribute>& attrs = tok.attrs;
      if (name == "a") {
        const std::string* href = AttrOf(attrs, "href");
        // The limit is tested when a link opens; as at most one is open at a time, the list cannot
        // outgrow it.
        if (href && !href->empty() && out.links.size() < kMaxLinks) {
          link = Link{*href, ""};
        }
      } else if (name == "td" || name == "th") {
        if (!line_start && under()) out.text += '\t';
      } else if (name == "style" || name == "title" || name == "noscript" || name == "template") {
        if (start) ++skip;
        continue;
      } else if (name == "script") {
        const std::string* type = AttrOf(attrs, "type");
        // Only blocks that parsed count towards the limit; once it is reached, further JSON-LD
        // scripts are skipped like any other script.
        if (type && ToLowerASCII(*type).find("ld+json") != std::string::npos && parsed_blocks < kMaxJSONLDBlocks) {
          capturing = true;
          capture.clear();
        } else if (start) {
          ++skip;
        }
        continue;
      }
      if (IsBlock(name)) newline();
      if (!microdata) continue;
      // Microdata start steps.
      const bool is_void = IsVoid(name) || !start;
      std::shared_ptr<MDItem> enclosing;
      for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->item) {
          enclosing = it->item;
          break;
        }
      }
      const std::string* itemprop = AttrOf(attrs, "itemprop");
      std::string props = itemprop ? std::string(TrimSpace(*itemprop)) : "";
      MDFrame f;
      f.tag = name;
      if (AttrOf(attrs, "itemscope")) {
        auto item = std::make_shared<MDItem>();
        const std::string* type = AttrOf(attrs, "itemtype");
        item->typ = schemaType(type ? *type : "");
        // An item with itemprop inside another item becomes a value of it; any other is top-level.
        // Past kMaxItems an item is not reported, but its frame still keeps its properties from
        // falling to an outer item.
        if (!props.empty() && enclosing) {
          enclosing->add(props, item);
        } else if (top.size() < kMaxItems) {
          top.push_back(item);
        }
        f.item = item;
      } else if (!props.empty() && enclosing) {
        // A value from an attribute is stored at once. One from text has to wait for the end tag,
        // so it needs a frame and is given up for void elements.
        if (auto v = microValue(name, attrs)) {
          enclosing->add(props, *v);
        } else if (!is_void) {
          f.prop = props;
          f.owner = enclosing;
        }
      }
      // Elements without itemprop are pushed too: a plain span inside a span with itemprop would
      // otherwise end the property at the inner end tag.
      if (!is_void && frames.size() < kMaxFrames) frames.push_back(std::move(f));
      continue;
    }
    if (tt == html::TokenType::kEndTag) {
      if (name == "a" && link) {
        link->text = std::string(TrimSpace(link->text));
        out.links.push_back(std::move(*link));
        link.reset();
      } else if (name == "style" || name == "title" || name == "noscript" || name == "template") {
        // Clamped so that a stray end tag cannot drive the counter below zero and let the text of
        // a later hidden element show through.
        skip = std::max(0, skip - 1);
        continue;
      } else if (name == "script") {
        if (capturing) {
          if (auto v = parseJSONBounded(capture)) {
            out.jsonld.push_back(std::move(*v));
            ++parsed_blocks;
          }
          capturing = false;
          capture.clear();
        } else {
          skip = std::max(0, skip - 1);
        }
        continue;
      }
      if (IsBlock(name)) newline();
      if (!microdata) continue;
      // Microdata end steps.
      size_t reach = std::min(frames.size(), kEndTagReach);
      for (size_t k = 0; k < reach; ++k) {
        size_t at = frames.size() - 1 - k;
        if (frames[at].tag != name) continue;
        // Elements left open above the match are closed with it, innermost first, and hand over
        // the text gathered so far. With div, p and b open, the end of div pops all three.
        while (frames.size() > at) {
          MDFrame& f = frames.back();
          if (f.owner) {
            std::string v(TrimSpace(f.buf));
            if (!v.empty()) f.owner->add(f.prop, v);
          }
          frames.pop_back();
        }
        break;
      }
      continue;
    }
    if (tt != html::TokenType::kText) continue;  // comments and the doctype
    if (capturing) {
      if (capture.size() < kMaxJSONLDBytes) capture += tok.data;
      continue;
    }
    if (skip > 0) continue;
    std::string t = collapseSpace(tok.data);
    if (t.empty()) continue;
    if (t == " ") {
      if (!line_start && under()) out.text += ' ';
      continue;
    }
    if (under()) out.text += t;
    if (link && link->text.size() < kMaxLinkText) link->text += t;
    // Outer gathering frames get the text as well as the innermost, so a property holding "Acme "
    // and a nested b with "Ltd" ends as "Acme Ltd".
    for (MDFrame& f : frames) {
      if (f.owner && f.buf.size() < kMaxPropText) f.buf += t;
    }
    line_start = false;
  }
  for (const auto& item : top) out.microdata.push_back(item->toMap(0));
  return out;
}

// ---- Structured data.

namespace {

// The first of several keys whose value is present and not null; a list
// counts when it is not empty and stands for its first element.
const json* firstOf(const json& obj, std::initializer_list<const char*> keys) {
  // The result points into obj and lives only as long as it does. A key with an empty string
  // counts as present and hides the keys after it.
  if (!obj.is_object()) return nullptr;
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end() || it->is_null()) continue;
    if (it->is_array()) {
      if (it->empty()) continue;
      return &(*it)[0];
    }
    return &*it;
  }
  return nullptr;
}

// Prices must read as plain decimals, so floating values are written in fixed notation with the
// fewest digits that give the same value back: 1e3 becomes "1000" and 12.5 stays "12.5". The
// buffer has room for the 309 digits of the largest double.
std::string NumberText(const json& v) {
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  double d = v.get<double>();
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return "";
  return std::string(buf, r.ptr);
}

std::string str(const json* v) {
  if (!v) return "";
  if (v->is_number()) return NumberText(*v);
  if (v->is_object()) {
    auto it = v->find("@id");
    return it != v->end() && it->is_string() ? it->get<std::string>() : "";
  }
  if (v->is_array()) return v->empty() ? "" : str(&(*v)[0]);
  if (v->is_string()) return std::string(TrimSpace(v->get_ref<const std::string&>()));
  return "";
}

const json* objectOf(const json* v) {
  if (!v) return nullptr;
  if (v->is_object()) return v;
  if (v->is_array() && !v->empty() && (*v)[0].is_object()) return &(*v)[0];
  return nullptr;
}

std::string nameOf(const json* v) {
  if (const json* o = objectOf(v)) return str(firstOf(*o, {"name", "legalName"}));
  return str(v);
}

std::vector<std::string> typesOf(const json* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) out.push_back(schemaType(v->get_ref<const std::string&>()));
  if (v->is_array()) {
    for (const json& e : *v) {
      if (e.is_string()) out.push_back(schemaType(e.get_ref<const std::string&>()));
    }
  }
  return out;
}

// Pointers into the values given to fromStructured, which must outlive them; null means that no
// such object was met.
struct Found {
  const json* order = nullptr;
  const json* invoice = nullptr;
  const json* parcel = nullptr;
};

// Records an object before visiting its members, so an outer match wins over one of the same type
// nested in it. Members come in sorted key order, as json stores them, not in the order of the
// message. Arrays use up a depth level too.
void walkTypes(const json& v, int depth, Found& f) {
  if (depth > kMaxWalkDepth || v.is_null()) return;
  if (v.is_object()) {
    auto t = v.find("@type");
    for (const std::string& name : typesOf(t == v.end() ? nullptr : &*t)) {
      if (name == "Order" && !f.order) f.order = &v;
      if (name == "Invoice" && !f.invoice) f.invoice = &v;
      if (name == "ParcelDelivery" && !f.parcel) f.parcel = &v;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "@type" || it.key() == "@context") continue;
      if (it->is_object() || it->is_array()) walkTypes(*it, depth + 1, f);
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size() && i < kMaxListWalk; ++i) walkTypes(v[i], depth + 1, f);
  }
}

// Reads order and delivery states alike, as bare names or full schema.org addresses. Unknown ones
// give an empty string, which lets fromStructured tell "nothing stated" from "ordered".
std::string orderStatus(std::string_view s) {
  std::string t = schemaType(s);
  if (t == "Delivered" || t == "OrderDelivered") return "delivered";
  if (t == "InTransit" || t == "OrderInTransit" || t == "OrderPickupAvailable") return "shipped";
  if (t == "OutForDelivery") return "out_for_delivery";
  if (t == "OrderCancelled") return "cancelled";
  if (t == "OrderReturned") return "refunded";
  if (t == "OrderProblem" || t == "OrderPaymentDue" || t == "OrderProcessing") return "ordered";
  return "";
}

struct Money {
  int64_t minor = 0;
  std::string currency;
};

// Reads an unsigned decimal into minor units: "12.5" gives 12 * 100 + 50 = 1250. Digits after the
// second are checked but dropped, so "12.345" gives 1234. An empty whole part counts as 0.
std::optional<int64_t> parsePlainDecimal(std::string_view s, std::string_view code) {
  size_t dot = s.find('.');
  std::string_view integer = s.substr(0, dot), fraction = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  if (integer.empty()) integer = "0";
  // Twelve digits keep whole * 100 + 99 well inside int64_t and stoll from throwing.
  if (integer.size() > 12) return std::nullopt;
  for (char c : integer) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t whole = std::stoll(std::string(integer));
  // A currency without minor units takes the whole part as it is: "1500.00" gives 1500, not
  // 150000.
  if (zeroDecimal(code)) return whole;
  int64_t frac = 0;
  if (!fraction.empty()) frac += (fraction[0] - '0') * 10;
  if (fraction.size() > 1) frac += fraction[1] - '0';
  return whole * 100 + frac;
}

std::optional<Money> priceWith(const json* v, std::string_view currency) {
  std::string code(TrimSpace(currency));
  for (char& c : code) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (!v) return std::nullopt;
  std::string text;
  if (v->is_number()) {
    text = NumberText(*v);
  } else if (v->is_string()) {
    text = std::string(TrimSpace(v->get_ref<const std::string&>()));
  } else {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  const bool coded = isCurrencyCode(code);
  std::vector<MoneyHit> hits = findMoney(text);
  // One match settles the amount, and a valid stated code takes precedence over the match's own
  // currency. With none or several, only a plain number with a stated code is left to try. Both
  // ways drop a minus sign.
  if (hits.size() == 1) {
    int64_t m = hits[0].minor < 0 ? -hits[0].minor : hits[0].minor;
    return Money{m, coded ? code : hits[0].currency};
  }
  if (!coded) return std::nullopt;
  std::string_view plain = text;
  if (!plain.empty() && plain.front() == '-') plain.remove_prefix(1);
  if (auto m = parsePlainDecimal(plain, code)) return Money{*m, code};
  return std::nullopt;
}

std::optional<Money> moneyOf(const json* v) {
  if (!v) return std::nullopt;
  // An object states its currency in a field of its own. Anything else must carry it in the text
  // and hold exactly one amount, or the choice would be a guess.
  if (const json* o = objectOf(v)) {
    const json* amount = firstOf(*o, {"price", "value", "amount"});
    if (!amount) return std::nullopt;
    return priceWith(amount, str(firstOf(*o, {"priceCurrency", "currency"})));
  }
  std::vector<MoneyHit> hits = findMoney(str(v));
  if (hits.size() != 1) return std::nullopt;
  return Money{hits[0].minor < 0 ? -hits[0].minor : hits[0].minor, hits[0].currency};
}

const json* member(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<Money> orderMoney(const json& order) {
  // A price that cannot be read does not end the search: the total due and then the price
  // specification are tried.
  if (const json* price = member(order, "price"); price && !price->is_null()) {
    if (auto m = priceWith(price, str(member(order, "priceCurrency")))) return m;
  }
  if (auto m = moneyOf(member(order, "totalPaymentDue"))) return m;
  return moneyOf(member(order, "priceSpecification"));
}

void SetMoney(Result& r, const std::optional<Money>& m) {
  // Leaves all three fields as they were, so a result without an amount has no currency either.
  if (!m) return;
  r.HasAmount = true;
  r.AmountMinor = m->minor;
  r.Currency = m->currency;
}

}  // namespace

// An invoice takes precedence over an order or parcel, wherever they stand in the values. An order
// and a parcel are merged into one result.
std::optional<Result> fromStructured(const std::vector<json>& values, const std::string& source) {
  if (values.empty()) return std::nullopt;
  Found f;
  for (const json& v : values) walkTypes(v, 0, f);
  Result r;
  if (f.invoice) {
    const json& inv = *f.invoice;
    r.Kind = "invoice";
    r.Vendor = nameOf(firstOf(inv, {"provider", "seller", "broker", "merchant"}));
    SetMoney(r, moneyOf(member(inv, "totalPaymentDue")));
    std::string pay = schemaType(str(member(inv, "paymentStatus")));
    // Only these two states count as paid. A missing or unknown one counts as due, and only then
    // is a due date read.
    r.Status = pay == "PaymentComplete" || pay == "PaymentAutomaticallyApplied" ? "paid" : "due";
    if (r.Status == "due") {
      r.DueAt = normalizeISODate(str(member(inv, "paymentDueDate")));
      if (r.DueAt.empty()) r.DueAt = normalizeISODate(str(member(inv, "paymentDue")));
    }
    r.OrderNumber = cleanNumber(str(firstOf(inv, {"confirmationNumber", "identifier", "invoiceNumber"})));
    if (r.OrderNumber.empty()) {
      if (const json* ref = objectOf(member(inv, "referencesOrder"))) {
        r.OrderNumber = cleanNumber(str(member(*ref, "orderNumber")));
      }
    }
  } else if (f.order || f.parcel) {
    r.Kind = "order";
    const json* order = f.order;
    // The order inside a parcel may lack an @type, in which case walkTypes did not record it.
    if (!order && f.parcel) order = objectOf(member(*f.parcel, "partOfOrder"));
    if (order) {
      r.Vendor = nameOf(firstOf(*order, {"merchant", "seller", "provider", "broker"}));
      r.OrderNumber = cleanNumber(str(firstOf(*order, {"orderNumber", "confirmationNumber"})));
      SetMoney(r, orderMoney(*order));
      r.Status = orderStatus(str(member(*order, "orderStatus")));
    }
    if (f.parcel) {
      const json& p = *f.parcel;
      // A parcel implies shipment, so it lifts "ordered" or no status to "shipped" but leaves
      // "cancelled" alone. A delivery status known to orderStatus then replaces either:
      // OrderProcessing with OutForDelivery goes from "ordered" through "shipped" to
      // "out_for_delivery".
      if (r.Status.empty() || r.Status == "ordered") r.Status = "shipped";
      if (std::string s = orderStatus(str(member(p, "deliveryStatus"))); !s.empty()) r.Status = s;
      r.TrackURL = cleanHTTPS(str(firstOf(p, {"trackingUrl", "trackingURL"})));
      r.ExpectedAt = normalizeISODate(str(firstOf(p, {"expectedArrivalUntil", "expectedArrivalFrom"})));
      if (r.Vendor.empty()) r.Vendor = nameOf(member(p, "provider"));
    }
    if (r.Status.empty()) r.Status = "ordered";
  } else {
    return std::nullopt;
  }
  r.Source = source;
  return r;
}

}  // namespace kestiva::receipts::internal
