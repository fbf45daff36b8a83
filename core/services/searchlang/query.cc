/*
 * Parses search and rule text into a tree of nodes and evaluates that tree against one email row.
 * The text is trimmed, cut into tokens by Lex and handed to Parser, whose methods build the nodes
 * that a Query then owns. Match walks the tree for a row and its labels. One flag separates the
 * two modes: with dash negation a leading "-" means NOT, and without it the text is a rule, where
 * cc: also looks at the To recipients. Search text that fails to parse can still be used through
 * freeTextQuery, which treats it as plain words.
 */
#include "core/services/searchlang/query.h"

#include <algorithm>
#include <chrono>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/services/searchlang/ast.h"

namespace kestiva::services::searchlang {

namespace {

std::string Lower(std::string_view s) { return ToLowerASCII(s); }
// An empty needle is found in every string, so subject:"" is true for each row.
bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// ---- Tree.

FieldMatchNode::FieldMatchNode(std::string field, std::string value, bool quoted, bool rule_recipients)
    : field_(std::move(field)),
      value_(std::move(value)),
      lower_(Lower(value_)),
      quoted_(quoted),
      rule_recipients_(rule_recipients) {}

bool FieldMatchNode::eval(const EvalContext& c) const {
  const db::EmailDB& e = c.email;
  if (field_ == "text") {
    return Contains(Lower(e.Subject), lower_) || Contains(Lower(e.Preview), lower_) ||
           (!e.Content.empty() && Contains(Lower(e.Content), lower_)) || Contains(Lower(e.SenderName), lower_) ||
           Contains(Lower(e.SenderEmail), lower_);
  }
  if (field_ == "from") return Contains(Lower(e.SenderEmail), lower_);
  // bcc: is answered from the To recipients, the same column the compiled SQL uses for it.
  if (field_ == "to" || field_ == "bcc") return jsonArrayContains(e.ToAddrs, lower_);
  if (field_ == "cc") {
    return jsonArrayContains(e.CcAddrs, lower_) || (rule_recipients_ && jsonArrayContains(e.ToAddrs, lower_));
  }
  if (field_ == "subject") return Contains(Lower(e.Subject), lower_);
  // The preview stands in only when there is no content, whereas a plain text term looks at both.
  if (field_ == "body") return Contains(Lower(e.Content.empty() ? e.Preview : e.Content), lower_);
  if (field_ == "domain") {
    std::string addr = Lower(e.SenderEmail);
    // The last "@" is taken, since a quoted local part may contain one too.
    size_t at = addr.rfind('@');
    if (at == std::string::npos) return false;
    std::string_view dom = std::string_view(addr).substr(at + 1);
    if (dom == lower_) return true;
    // Accepts subdomains, but only at a dot. For acme.com (8 characters), sub.acme.com has 12, and
    // index 12-8-1=3 is the dot; notacme.com has a "t" at index 2 and fails. The size test comes
    // first so that the unsigned subtraction cannot wrap.
    return dom.size() > lower_.size() && dom.ends_with(lower_) && dom[dom.size() - lower_.size() - 1] == '.';
  }
  if (field_ == "label") {
    // A label must be equal as a whole, apart from case: label:work does not match "Workshop".
    for (const std::string& l : c.labels) {
      if (EqualFoldASCII(l, value_)) return true;
    }
    return false;
  }
  if (field_ == "in") return EqualFoldASCII(e.FolderName, value_);
  return false;  // tag and anything else: not part of the row
}

bool BoolNode::eval(const EvalContext& c) const {
  const db::EmailDB& e = c.email;
  if (kind_ == "is_read") return e.IsRead == want_;
  if (kind_ == "is_important") return e.IsImportant == want_;
  if (kind_ == "has_attachment") return e.HasAttachment == want_;
  if (kind_ == "is_list") {
    // A header that is present but blank does not make the message a list; the precedence is then
    // consulted.
    bool list = (e.ListUnsubscribe && !TrimUnicodeSpace(*e.ListUnsubscribe).empty());
    if (!list && e.Precedence) {
      std::string p = Lower(TrimUnicodeSpace(*e.Precedence));
      list = p == "bulk" || p == "list";
    }
    return list == want_;
  }
  // An unknown kind counts as a property the row lacks, so it matches just when false was wanted.
  return !want_;
}

bool DateNode::eval(const EvalContext& c) const {
  auto ts = parseEmailTimestamp(c.email.Timestamp);
  // A row whose timestamp cannot be read matches neither after: nor before:.
  if (!ts) return false;
  // Both comparisons are strict. A bare date means midnight UTC, so after:2024-02-15 includes mail
  // from 09:00 that day, and before:2024-02-15 excludes the whole day.
  return after_ ? *ts > t_ : *ts < t_;
}

namespace {

// ---- Lexer.

enum class Kind { kText, kField, kAnd, kOr, kNot, kOpen, kClose };

// For a field the text is the lower-cased name without its colon, and for a quoted string the
// content without its quotes. pos is a zero-based byte offset into the trimmed query.
struct Token {
  Kind kind;
  std::string text;
  int pos;
  bool quoted = false;
};

// The readable message counts columns from one, while the payload keeps the zero-based offset and
// the bare message. The text has to be built first, because msg is moved away in the return.
Error ParseFail(int pos, std::string msg) {
  std::string text = "query: " + msg + " (at col " + std::to_string(pos + 1) + ")";
  return Error::WithPayload(std::move(text), ParseError{pos, std::move(msg)});
}

bool IsSep(char c) { return c == ' ' || c == '\t' || c == '\n'; }
// A colon does not end a word, so LexWord receives from:bob in one piece. A quote does, which is
// how subject:"a b" becomes a field followed by a quoted text.
bool EndsWord(char c) { return IsSep(c) || c == '"' || c == '(' || c == ')'; }

// A word (no separators, quotes or parentheses inside) at `pos`.
void LexWord(std::string_view word, int pos, std::vector<Token>& out) {
  // The first colon splits, so in:folder:Archive gives the field "in" and the text
  // "folder:Archive". A word that starts with a colon has no field name and stays text.
  size_t colon = word.find(':');
  if (colon != std::string_view::npos && colon >= 1) {
    out.push_back({Kind::kField, Lower(word.substr(0, colon)), pos});
    // Nothing is pushed for a missing value; the parser takes the next text token, so from: bob
    // means the same as from:bob. A value attached to the colon skips the operator check below,
    // which lets subject:or search for the word.
    if (colon + 1 < word.size()) {
      out.push_back({Kind::kText, std::string(word.substr(colon + 1)), pos + static_cast<int>(colon) + 1});
    }
    return;
  }
  // The upper-cased copy serves the comparison alone, so operators work in any case while other
  // words keep their spelling.
  std::string upper(word);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (upper == "OR") {
    out.push_back({Kind::kOr, "OR", pos});
  } else if (upper == "AND") {
    out.push_back({Kind::kAnd, "AND", pos});
  } else if (upper == "NOT") {
    out.push_back({Kind::kNot, "NOT", pos});
  } else {
    out.push_back({Kind::kText, std::string(word), pos});
  }
}

Result<std::vector<Token>> Lex(std::string_view s, bool dash_negation) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (IsSep(c)) {
      ++i;
      continue;
    }
    int pos = static_cast<int>(i);
    if (c == '"') {
      // There is no escape inside a string: the next quote closes it, whatever precedes it.
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) return Fail(ParseFail(pos, "unterminated string"));
      out.push_back({Kind::kText, std::string(s.substr(i + 1, end - i - 1)), pos, true});
      i = end + 1;
      continue;
    }
    if (c == '(' || c == ')') {
      out.push_back({c == '(' ? Kind::kOpen : Kind::kClose, std::string(1, c), pos});
      ++i;
      continue;
    }
    // The word has at least one character, because separators, quotes and parentheses were handled
    // above, so the loop always advances.
    size_t end = i;
    while (end < s.size() && !EndsWord(s[end])) ++end;
    std::string_view word = s.substr(i, end - i);
    if (dash_negation && word.size() >= 1 && word[0] == '-') {
      // A dash directly before a quote or parenthesis negates what follows. Moving i to that
      // character leaves it for the next round. A dash standing alone before a space is ordinary
      // text.
      if (word.size() == 1 && end < s.size() && (s[end] == '"' || s[end] == '(')) {
        out.push_back({Kind::kNot, "-", pos});
        i = end;
        continue;
      }
      // Words that start with two dashes stay text. The rest of a negated word goes through
      // LexWord, so -from:x negates a field term.
      if (word.size() > 1 && word[1] != '-') {
        out.push_back({Kind::kNot, "-", pos});
        LexWord(word.substr(1), pos + 1, out);
        i = end;
        continue;
      }
    }
    LexWord(word, pos, out);
    i = end;
  }
  return out;
}

// ---- Dates.

// YYYY-MM-DD at the start of s; the rest after it in *rest.
bool ReadDate(std::string_view s, std::chrono::year_month_day* ymd, std::string_view* rest) {
  auto digits = [&](size_t at, size_t n, int* v) {
    if (at + n > s.size()) return false;
    int x = 0;
    for (size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      x = x * 10 + (s[k] - '0');
    }
    *v = x;
    return true;
  };
  int y, m, d;
  // The length test must come before s[4] and s[7] are read; the digits helper checks its own
  // bounds.
  if (!digits(0, 4, &y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, &m) || s[7] != '-' || !digits(8, 2, &d)) {
    return false;
  }
  *ymd =
      std::chrono::year{y} / std::chrono::month{static_cast<unsigned>(m)} / std::chrono::day{static_cast<unsigned>(d)};
  // Rejects dates that are well formed but do not exist, such as 2024-02-30.
  if (!ymd->ok()) return false;
  *rest = s.substr(10);
  return true;
}

// "HH:MM:SS" with an optional fraction; whole text consumed.
bool ReadClock(std::string_view s, std::chrono::nanoseconds* tod) {
  if (s.size() < 8 || s[2] != ':' || s[5] != ':') return false;
  auto two = [&](size_t at, int* v) {
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    *v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
  };
  int h, mi, se;
  // Second 60 is accepted for leap seconds. The sum below carries it over, so 23:59:60 becomes
  // midnight of the next day.
  if (!two(0, &h) || !two(3, &mi) || !two(6, &se) || h > 23 || mi > 59 || se > 60) return false;
  int64_t frac = 0;
  size_t i = 8;
  if (i < s.size()) {
    if (s[i] != '.' || i + 1 >= s.size()) return false;
    // The first decimal is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
    // nine digits the scale is zero: further ones must still be digits but add nothing.
    int64_t scale = 100000000;
    for (++i; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      frac += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  *tod = std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se) + std::chrono::nanoseconds(frac);
  return true;
}

std::optional<TimePoint> DateTimeNoZone(std::string_view s, char sep) {
  std::chrono::year_month_day ymd;
  std::string_view rest;
  if (!ReadDate(s, &ymd, &rest) || rest.empty() || rest[0] != sep) return std::nullopt;
  std::chrono::nanoseconds tod;
  if (!ReadClock(rest.substr(1), &tod)) return std::nullopt;
  // A time without a zone is read as UTC, since sys_days counts from the UTC epoch.
  return std::chrono::time_point_cast<Duration>(std::chrono::sys_days(ymd)) + tod;
}

std::optional<TimePoint> DateOnly(std::string_view s) {
  std::chrono::year_month_day ymd;
  std::string_view rest;
  if (!ReadDate(s, &ymd, &rest) || !rest.empty()) return std::nullopt;
  return std::chrono::time_point_cast<Duration>(std::chrono::sys_days(ymd));
}

// Calendar arithmetic that carries an overflowing day into the next month
// (31 March minus one month is 3 March), like the dates the user expects
// from "1mo".
TimePoint MoveBack(TimePoint now, int64_t n, char unit) {
  using namespace std::chrono;
  // Far beyond any mail date, and small enough that no arithmetic below
  // can overflow, whatever number was typed.
  n = std::clamp<int64_t>(n, -1000000, 1000000);
  // Months and years have a tighter limit because std::chrono::year ends at 32767 either way; 2024
  // minus 20000 still fits.
  if (unit == 'y' || unit == 'M') n = std::clamp<int64_t>(n, -20000, 20000);
  // A negative count moves forward, so -3d is three days from now.
  if (unit == 'd') return now - days(n);
  if (unit == 'w') return now - days(7 * n);
  // floor rounds towards the past, which keeps the time of day from being negative before 1970.
  sys_days day = floor<days>(now);
  Duration tod = now - day;
  year_month_day ymd{day};
  year_month ym{ymd.year(), ymd.month()};
  ym = unit == 'y' ? ym - years(n) : ym - months(n);
  // Counting from the first of the month is what carries the excess. For 31 March 2024 and "1mo",
  // 1 February plus 30 days is 2 March, as that February has 29 days.
  sys_days moved = sys_days(ym / 1) + days(static_cast<unsigned>(ymd.day()) - 1);
  return moved + tod;
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseSignedInt(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Refuses an empty string or a lone sign, which also makes the s[0] below valid. Eighteen digits
  // always fit in int64_t, so the loop cannot overflow.
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  int64_t v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  return s[0] == '-' ? -v : v;
}

Result<TimePoint> ParseDateValue(std::string_view raw, TimePoint now) {
  std::string_view v = TrimUnicodeSpace(raw);
  if (v.empty()) return Fail(Error::New("empty"));
  if (v.size() >= 2) {
    // Months are "mo"; a lone "m" (minutes) is no unit here.
    bool months = v.ends_with("mo");
    std::string_view num = v.substr(0, v.size() - (months ? 2 : 1));
    // Months are "M" internally to stay apart from the other one-letter units, so a typed 3M means
    // the same as 3mo.
    char unit = months ? 'M' : v.back();
    if (unit == 'd' || unit == 'w' || unit == 'y' || unit == 'M') {
      // A number that does not parse is no error yet; the text may still be a date in one of the
      // forms below.
      if (auto n = ParseSignedInt(num)) return MoveBack(now, *n, unit);
    }
  }
  if (auto t = ParseRFC3339(v)) return *t;
  if (auto t = DateTimeNoZone(v, 'T')) return *t;
  if (auto t = DateOnly(v)) return *t;
  return Fail(Errorf("unrecognized date %s", Quote(v).c_str()));
}

// ---- Parser.

class Parser {
 public:
  // Each level calls the next tighter one: ParseOr, ParseAnd, ParseNot, ParseTerm. So "a OR b c"
  // groups as a OR (b AND c). i_ moves forward and is not reset, so a Parser is good for one Run.
  Parser(std::vector<Token> toks, TimePoint now, bool rule_mode)
      : toks_(std::move(toks)), now_(now), rule_mode_(rule_mode) {}

  Result<NodePtr> Run() {
    auto n = ParseOr();
    if (!n) return n;
    // ParseOr stops at a closing parenthesis it did not open, so "a))" is caught here.
    if (i_ < toks_.size()) return Fail(ParseFail(toks_[i_].pos, "unexpected token: " + toks_[i_].text));
    return n;
  }

 private:
  // The pointer stays valid after i_ moves on, because toks_ is not changed once parsing starts;
  // ParseTerm relies on that.
  const Token* Peek() const { return i_ < toks_.size() ? &toks_[i_] : nullptr; }

  Result<NodePtr> ParseOr() {
    auto left = ParseAnd();
    if (!left) return left;
    NodePtr n = *left;
    while (Peek() && Peek()->kind == Kind::kOr) {
      ++i_;
      auto right = ParseAnd();
      if (!right) return right;
      n = std::make_shared<OrNode>(n, *right);
    }
    return n;
  }

  Result<NodePtr> ParseAnd() {
    auto left = ParseNot();
    if (!left) return left;
    NodePtr n = *left;
    for (;;) {
      const Token* t = Peek();
      if (!t || t->kind == Kind::kOr || t->kind == Kind::kClose) break;
      // The AND is optional: two terms side by side mean the same. One operator is consumed per
      // term, so in "a AND AND b" the second reaches ParseTerm and is refused.
      if (t->kind == Kind::kAnd) ++i_;
      auto right = ParseNot();
      if (!right) return right;
      n = std::make_shared<AndNode>(n, *right);
    }
    return n;
  }

  Result<NodePtr> ParseNot() {
    // Iterative, so that a long run of NOTs cannot exhaust the stack.
    int nots = 0;
    while (Peek() && Peek()->kind == Kind::kNot) {
      ++i_;
      ++nots;
    }
    auto term = ParseTerm();
    if (!term) return term;
    NodePtr n = *term;
    for (int k = 0; k < nots; ++k) n = std::make_shared<NotNode>(n);
    return n;
  }

  Result<NodePtr> ParseTerm() {
    const Token* t = Peek();
    // There is no token left to point at, so the error is placed at the start of the query.
    if (!t) return Fail(ParseFail(0, "unexpected end of query"));
    switch (t->kind) {
      case Kind::kText:
        ++i_;
        return NodePtr(std::make_shared<FieldMatchNode>("text", t->text, t->quoted));
      case Kind::kField: {
        ++i_;
        const Token* v = Peek();
        // The value must be a single text, so body:(x) fails, with the error placed on the field
        // name.
        if (!v || v->kind != Kind::kText) return Fail(ParseFail(t->pos, "expected value after " + t->text + ":"));
        ++i_;
        return BuildFieldMatch(t->text, *v, t->pos);
      }
      case Kind::kOpen: {
        // Nesting is bounded so that hostile input cannot exhaust the stack.
        if (++depth_ > kMaxDepth) return Fail(ParseFail(t->pos, "query nested too deeply"));
        ++i_;
        auto inner = ParseOr();
        // Lowered before the result is checked, so depth_ counts open parentheses and not all
        // those seen: "(a) (b)" never goes beyond one.
        --depth_;
        if (!inner) return inner;
        if (!Peek() || Peek()->kind != Kind::kClose) return Fail(ParseFail(t->pos, "missing closing paren"));
        ++i_;
        return inner;
      }
      // Reached by an operator or closing parenthesis where a term should start, as in "OR a" or
      // "()".
      default:
        return Fail(ParseFail(t->pos, "unexpected token: " + t->text));
    }
  }

  Result<NodePtr> BuildFieldMatch(const std::string& field, const Token& val, int pos) {
    const std::string& value = val.text;
    static const char* const kTextFields[] = {"from", "to", "cc", "bcc", "subject", "body", "label", "domain", "tag"};
    for (const char* f : kTextFields) {
      if (field == f) return NodePtr(std::make_shared<FieldMatchNode>(field, value, val.quoted, rule_mode_));
    }
    if (field == "in") {
      std::string v = value;
      std::string low = Lower(v);
      // The prefix has seven characters and is dropped only if something follows it; in:folder:
      // alone looks for a folder named "folder:". The lower-cased copy is for the test, and the
      // name keeps its case.
      if (v.size() > 7 && (low.starts_with("folder:") || low.starts_with("folder="))) v = v.substr(7);
      return NodePtr(std::make_shared<FieldMatchNode>("in", v, val.quoted));
    }
    if (field == "is") {
      std::string low = Lower(value);
      if (low == "bulk" || low == "list") return NodePtr(std::make_shared<BoolNode>("is_list", true));
      if (low == "read") return NodePtr(std::make_shared<BoolNode>("is_read", true));
      if (low == "unread") return NodePtr(std::make_shared<BoolNode>("is_read", false));
      if (low == "flagged" || low == "starred" || low == "important") {
        return NodePtr(std::make_shared<BoolNode>("is_important", true));
      }
      return Fail(ParseFail(pos, "unknown is: value " + value));
    }
    if (field == "has") {
      std::string low = Lower(value);
      if (low == "attachment" || low == "attachments")
        return NodePtr(std::make_shared<BoolNode>("has_attachment", true));
      return Fail(ParseFail(pos, "unknown has: value " + value));
    }
    if (field == "after" || field == "before") {
      // A relative date becomes a fixed instant here, so a Query that is kept does not move with
      // the clock.
      auto t = ParseDateValue(value, now_);
      if (!t) return Fail(ParseFail(pos, "invalid date: " + t.error().Message()));
      return NodePtr(std::make_shared<DateNode>(field == "after", *t));
    }
    // Any other word before a colon is an error, which includes pasted text such as rank:1. The
    // lenient entry point then searches for it as words.
    return Fail(ParseFail(pos, "unknown field: " + field));
  }

  static constexpr int kMaxDepth = 200;
  std::vector<Token> toks_;
  size_t i_ = 0;
  int depth_ = 0;
  TimePoint now_;
  bool rule_mode_;
};

}  // namespace

Query::Query(std::string raw, std::shared_ptr<const Node> tree) : raw_(std::move(raw)), tree_(std::move(tree)) {}

// Labels come separately because label: compares with this list and not with a column of the row.
// Without a tree nothing matches.
bool Query::Match(const std::vector<std::string>& labels, const db::EmailDB& row) const {
  if (!tree_) return false;
  return tree_->eval(EvalContext{row, labels});
}

bool Query::UsesTags() const { return tree_ && tree_->usesTags(); }

Result<QueryPtr> parseQuery(std::string_view text, bool dash_negation, std::optional<TimePoint> now) {
  std::string_view s = TrimUnicodeSpace(text);
  auto toks = Lex(s, dash_negation);
  if (!toks) return Fail(toks.error());
  // Blank text is an error and not a query that matches everything. A pair of quotes does count as
  // a token, with empty text.
  if (toks->empty()) return Fail(ParseFail(0, "empty query"));
  // Rule mode is simply the opposite of dash negation, so the two cannot be chosen independently.
  Parser p(std::move(*toks), now.value_or(RealClock().Now()), !dash_negation);
  auto tree = p.Run();
  if (!tree) return Fail(tree.error());
  return QueryPtr(std::make_shared<const Query>(std::string(s), *tree));
}

Result<QueryPtr> ParseQuery(std::string_view text) { return parseQuery(text, false); }
Result<QueryPtr> ParseSearchQuery(std::string_view text) { return parseQuery(text, true); }

// Joins all words with AND as plain text terms, so operators and field names lose their meaning:
// "from:(x" searches for "from:" and "x". The result is null if no word remains. The Query keeps
// the text as typed, apart from trimming, because a raw-query provider is sent that and not the
// cleaned copy.
QueryPtr freeTextQuery(std::string_view text) {
  std::string s(TrimUnicodeSpace(text));
  std::string cleaned = s;
  for (char& c : cleaned) {
    if (c == '"' || c == '(' || c == ')') c = ' ';
  }
  NodePtr tree;
  size_t i = 0;
  while (i < cleaned.size()) {
    // Carriage returns, vertical tabs and form feeds separate words here, while the lexer leaves
    // them inside a word.
    while (i < cleaned.size() && (IsSep(cleaned[i]) || cleaned[i] == '\r' || cleaned[i] == '\v' || cleaned[i] == '\f'))
      ++i;
    size_t start = i;
    while (i < cleaned.size() && !(IsSep(cleaned[i]) || cleaned[i] == '\r' || cleaned[i] == '\v' || cleaned[i] == '\f'))
      ++i;
    // True when the text ends in separators, which would otherwise add an empty term.
    if (i == start) continue;
    NodePtr w = std::make_shared<FieldMatchNode>("text", cleaned.substr(start, i - start), false);
    tree = tree ? std::make_shared<AndNode>(tree, w) : w;
  }
  if (!tree) return nullptr;
  return std::make_shared<const Query>(s, tree);
}

LenientQuery ParseSearchQueryLenient(std::string_view text) {
  auto q = ParseSearchQuery(text);
  if (q) return {*q, {}};
  // The parse error is returned along with the fallback, so a caller can search and still report
  // it. The query may be null here.
  return {freeTextQuery(text), q.error()};
}

std::optional<TimePoint> parseEmailTimestamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto t = ParseRFC3339(text)) return *t;
  // Unlike a date typed in a query, a stored timestamp may also have a space between date and
  // time. A bare date counts as midnight UTC.
  if (auto t = DateTimeNoZone(text, 'T')) return t;
  if (auto t = DateTimeNoZone(text, ' ')) return t;
  return DateOnly(text);
}

// The needle must already be lower case, as just the array elements are folded. Missing, malformed
// or non-array JSON counts as no match.
bool jsonArrayContains(const std::optional<std::string>& json_text, std::string_view needle) {
  if (!json_text || json_text->empty()) return false;
  auto j = ParseJSON(*json_text);
  if (!j || !j->is_array()) return false;
  for (const auto& v : *j) {
    // Testing each element on its own keeps a needle from matching the JSON punctuation or running
    // across two addresses.
    if (v.is_string() && Contains(Lower(v.get<std::string>()), needle)) return true;
  }
  return false;
}

}  // namespace kestiva::services::searchlang
