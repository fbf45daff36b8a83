// Selectors are matched right to left, the way browsers do: the rightmost
// compound rejects most elements at once, and the combinators walk up or
// back from there. The walk's partial answers depend only on (compound,
// element), so one query memoises them; that keeps hostile chains such as
// "div div div div div" linear in the tree instead of exponential.
#include "core/html/css_selector.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "core/base/text.h"

namespace kestiva::html::css {

// kIs and kWhere match in the same way. They stay separate kinds because ParseFunctional adds the
// weight of the arguments for kIs and adds nothing for kWhere.
enum class Kind { kType, kUniversal, kId, kClass, kAttr, kPseudo, kNth, kNot, kIs, kWhere, kPseudoElement };
enum class AttrOp { kExists, kEquals, kIncludes, kDash, kPrefix, kSuffix, kSubstring };
enum class Pseudo {
  kFirstChild,
  kLastChild,
  kOnlyChild,
  kFirstOfType,
  kLastOfType,
  kOnlyOfType,
  kEmpty,
  kRoot,
  // Stands for states that a static tree cannot show, such as :hover. The selector still parses,
  // so "a:hover, b" keeps working for b, while MatchPseudo answers false for the first part.
  kNever,
  kLink,
  kChecked,
  kDisabled,
  kEnabled
};

// One flat record serves every kind, and kind decides which of the other fields mean anything.
// Each parse function fills only the fields its kind needs and leaves the rest at these defaults.
struct Simple {
  Kind kind = Kind::kUniversal;
  std::string name{};   // type, id, class, attribute name
  std::string value{};  // attribute value
  // ParseAttr leaves this default in place for "[href]", where the name is followed directly by
  // the closing bracket.
  AttrOp op = AttrOp::kExists;
  // Set by a trailing i inside the brackets, as in [type=text i]. A trailing s is accepted too and
  // leaves this false.
  bool ignore_case = false;
  Pseudo pseudo = Pseudo::kNever;
  // :nth-*: a and b of an+b, counted from the end, among same-type siblings.
  int64_t a = 0, b = 0;
  bool from_end = false, of_type = false;
  // For kNth an empty list means that there was no "of S" part. That is unambiguous because
  // ParseList never succeeds with an empty list.
  std::vector<std::shared_ptr<const ComplexSelector>> args;  // :not, :is, :where, nth "of S"
};

// All the simples must hold for one and the same element. ParseCompound refuses to produce an
// empty one, so MatchCompound never accepts an element for want of tests.
struct Compound {
  std::vector<Simple> simples;
};

// Compounds are kept in source order, with one combinator fewer than compounds: "a > b c" gives a,
// b, c and '>', ' '. Matching starts at the last compound and moves towards index 0. Finished
// objects are held through pointers to const, so they can be shared.
struct ComplexSelector {
  std::vector<Compound> compounds;
  std::vector<char> combinators;  // combinators[i] joins compounds[i] and compounds[i + 1]
  // Makes MatchesComplex refuse every element, since a pseudo-element such as p::before is not a
  // node of the tree.
  bool pseudo_element = false;
  // Has a descendant or sibling combinator with more compounds to its
  // left: matching may backtrack and needs the memo.
  bool backtracks = false;
  // The sum over all compounds, because ParseComplex hands this same object to each ParseCompound
  // call. "ul li.x" ends with two elements and one class.
  Specificity weight;
};

namespace {

// Per compound index: element -> does the selector up to that compound match.
using Memo = std::vector<std::unordered_map<const Node*, bool>>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// The parameter is unsigned so that bytes from 0x80 up compare correctly even where char is
// signed. Accepting all of them lets UTF-8 names through byte by byte, without decoding.
bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c >= 0x80;
}
// Digits and '-' are left out: a name may not start with a digit, and ParseIdent has its own rule
// for a leading '-'.
bool IsNameStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }

const Error kErrSyntax = Error::New("css: selector syntax");

// A recursive descent parser over borrowed text, which must outlive it. pos_ only moves forward,
// and the first error ends the whole parse, so callers drop anything half built. Arguments of
// :not, :is and the like are cut out first and given to a fresh Parser one level deeper.
class Parser {
 public:
  Parser(std::string_view s, int depth) : s_(s), depth_(depth) {}

  // selector-list := complex ("," complex)*
  Result<std::vector<std::shared_ptr<const ComplexSelector>>> ParseList(bool nested) {
    // Each turn must yield a complete selector, so empty text, a leading comma and a trailing
    // comma all fail in ParseCompound. A successful result therefore has at least one entry.
    std::vector<std::shared_ptr<const ComplexSelector>> list;
    for (;;) {
      SkipSpace();
      auto c = ParseComplex(nested);
      if (!c) return Fail(c.error());
      list.push_back(std::move(*c));
      SkipSpace();
      if (AtEnd() || (nested && Peek() == ')')) return list;
      if (Peek() != ',') return Fail(Errorf("css: unexpected %c in selector", Peek()));
      ++pos_;
    }
  }

  // Uses >= and not == because ArgumentText can step one byte past the end after a final
  // backslash.
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Returns NUL at the end so that callers can compare without a bounds check. A NUL byte in the
  // text looks the same, which is why the places that accept the end of a selector ask AtEnd
  // instead.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  size_t pos() const { return pos_; }

 private:
  void SkipSpace() {
    while (!AtEnd() && IsSpace(s_[pos_])) ++pos_;
  }

  Result<std::shared_ptr<const ComplexSelector>> ParseComplex(bool nested) {
    auto out = std::make_shared<ComplexSelector>();
    for (;;) {
      Compound comp;
      bool pseudo_element = false;
      Error err = ParseCompound(&comp, &pseudo_element, out->weight, nested);
      if (err) return Fail(err);
      out->compounds.push_back(std::move(comp));
      // Remembers whether white space follows the compound. In "a b" the skip moves pos_, so the
      // blank is the descendant combinator; in "a > b" the '>' replaces it; in "a!" nothing moved
      // and the byte is an error.
      size_t before = pos_;
      SkipSpace();
      char comb = ' ';
      if (AtEnd() || Peek() == ',' || (nested && Peek() == ')')) {
        out->pseudo_element = pseudo_element;
        // With two compounds the walk tries each ancestor or sibling once
        // and never recurses further: nothing to remember.
        if (out->compounds.size() < 3) out->backtracks = false;
        return std::shared_ptr<const ComplexSelector>(std::move(out));
      }
      if (pseudo_element) return Fail(Error::New("css: a pseudo-element must end the selector"));
      if (Peek() == '>' || Peek() == '+' || Peek() == '~') {
        comb = Peek();
        ++pos_;
        SkipSpace();
      } else if (pos_ == before) {
        return Fail(Errorf("css: unexpected %c in selector", Peek()));
      }
      // A combinator promises another compound. With "a >" the next turn of the loop finds nothing
      // to read and ParseCompound reports the empty compound.
      out->combinators.push_back(comb);
      // '>' and '+' lead to exactly one candidate element, so "a > b > c" never sets the flag. ' '
      // and '~' can offer several candidates, each of which may fail further left.
      if (comb == ' ' || comb == '~') out->backtracks = true;
    }
  }

  // Reads the hex digits of an escape (the backslash already read) and
  // the one white-space byte that may end it.
  void ReadHexEscape(std::string& out) {
    // Six hex digits give at most 0xFFFFFF, so v cannot overflow. For "\31 23" the loop reads 31
    // and stops at the blank, which is consumed; the caller then reads on, and the name becomes
    // "123".
    uint32_t v = 0;
    int n = 0;
    while (!AtEnd() && n < 6 && HexDigitValue(s_[pos_]) >= 0) v = v * 16 + HexDigitValue(s_[pos_++]), ++n;
    if (!AtEnd() && IsSpace(s_[pos_])) ++pos_;
    // Zero, surrogates and values above the Unicode range become U+FFFD, so AppendRune only
    // receives valid code points.
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
    AppendRune(out, v);
  }

  Result<std::string> ParseIdent() {
    std::string out;
    // Marks the first byte, which has stricter rules than the rest. An escape moves pos_ past it,
    // so a name may begin with an escaped digit and go on with plain ones.
    size_t start = pos_;
    while (!AtEnd()) {
      unsigned char c = s_[pos_];
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Fail(kErrSyntax);
        if (HexDigitValue(s_[pos_]) >= 0) {
          ReadHexEscape(out);
        } else {
          out += s_[pos_++];
        }
        continue;
      }
      bool ok = pos_ == start ? (IsNameStart(c) || c == '-') : IsNameChar(c);
      if (!ok) break;
      out += static_cast<char>(c);
      ++pos_;
    }
    // An empty result means that the first byte could not start a name. A lone "-" and a "-"
    // followed by a digit are refused as well, while "--x" passes.
    if (out.empty() || out == "-" || (out[0] == '-' && out.size() > 1 && out[1] >= '0' && out[1] <= '9')) {
      return Fail(Error::New("css: expected a name"));
    }
    return out;
  }

  Result<std::string> ParseString() {
    // Expects pos_ on the opening quote and remembers which one it is, so the other kind of quote
    // is ordinary text inside the string.
    char q = s_[pos_++];
    std::string out;
    while (!AtEnd() && s_[pos_] != q) {
      if (s_[pos_] == '\\') {
        ++pos_;
        if (AtEnd()) break;
        // A backslash before a line break continues the string on the next line, and neither byte
        // is kept. A bare line break is an error further down.
        if (s_[pos_] == '\n') {
          ++pos_;
          continue;
        }
        if (HexDigitValue(s_[pos_]) >= 0) {
          ReadHexEscape(out);
          continue;
        }
      }
      if (s_[pos_] == '\n') return Fail(Error::New("css: line break in a string"));
      out += s_[pos_++];
    }
    if (AtEnd()) return Fail(Error::New("css: unterminated string"));
    ++pos_;
    return out;
  }

  // Reads an optional type or '*', then any run of #id, .class, [attr] and :pseudo parts, stopping
  // at the first byte that starts none of them. ParseComplex decides whether that byte is legal.
  // Weight is added to what earlier compounds left there.
  Error ParseCompound(Compound* comp, bool* pseudo_element, Specificity& weight, bool nested) {
    if (Peek() == '*') {
      ++pos_;
      comp->simples.push_back({.kind = Kind::kUniversal});
    } else if (IsNameStart(Peek()) || Peek() == '\\' || Peek() == '-') {
      auto name = ParseIdent();
      if (!name) return name.error();
      // MatchSimple compares type names exactly, so "DIV" depends on this folding to match an
      // element stored as "div". Ids and classes keep their case.
      comp->simples.push_back({.kind = Kind::kType, .name = ToLowerASCII(*name)});
      ++weight.elements;
    }
    if (Peek() == '|') return Error::New("css: namespaces are not supported");
    for (;;) {
      char c = Peek();
      // Catches a part glued to a pseudo-element, as in "p::before.x" or "p::before>a". With a
      // space in between, as in "p::before a", ParseComplex reports it. A further ':' is let
      // through.
      if (*pseudo_element && c != '\0' && c != ':' && !IsSpace(c) && c != ',' && c != ')') {
        return Error::New("css: a pseudo-element must end the selector");
      }
      if (c == '#') {
        ++pos_;
        std::string id;
        // An id is read with IsNameChar from its first byte, so "#1a" is accepted, unlike ".1a",
        // which goes through ParseIdent. On a backslash ParseIdent takes over the rest of the
        // name, hence the break.
        while (!AtEnd() && (IsNameChar(s_[pos_]) || s_[pos_] == '\\')) {
          if (s_[pos_] == '\\') {
            auto rest = ParseIdent();  // an escape inside the id
            if (!rest) return rest.error();
            id += *rest;
            break;
          }
          id += s_[pos_++];
        }
        if (id.empty()) return Error::New("css: empty id selector");
        comp->simples.push_back({.kind = Kind::kId, .name = std::move(id)});
        ++weight.ids;
      } else if (c == '.') {
        ++pos_;
        auto name = ParseIdent();
        if (!name) return name.error();
        comp->simples.push_back({.kind = Kind::kClass, .name = std::move(*name)});
        ++weight.classes;
      } else if (c == '[') {
        ++pos_;
        Error err = ParseAttr(comp);
        if (err) return err;
        ++weight.classes;
      } else if (c == ':') {
        ++pos_;
        Error err = ParsePseudo(comp, pseudo_element, weight, nested);
        if (err) return err;
      } else {
        break;
      }
    }
    if (comp->simples.empty()) return Error::New("css: empty compound selector");
    return {};
  }

  Error ParseAttr(Compound* comp) {
    SkipSpace();
    auto name = ParseIdent();
    if (!name) return name.error();
    Simple s{.kind = Kind::kAttr, .name = ToLowerASCII(*name)};
    SkipSpace();
    char c = Peek();
    if (c == ']') {
      ++pos_;
      comp->simples.push_back(std::move(s));
      return {};
    }
    if (c == '=') {
      s.op = AttrOp::kEquals;
      ++pos_;
    } else {
      static constexpr std::array<std::pair<char, AttrOp>, 5> kOps = {{{'~', AttrOp::kIncludes},
                                                                       {'|', AttrOp::kDash},
                                                                       {'^', AttrOp::kPrefix},
                                                                       {'$', AttrOp::kSuffix},
                                                                       {'*', AttrOp::kSubstring}}};
      auto it = std::find_if(kOps.begin(), kOps.end(), [&](auto& p) { return p.first == c; });
      // The operator must be followed directly by '='. This is also where "[ns|attr]" fails,
      // because '|' is followed by a letter. The length test comes first to keep the read of the
      // next byte in range.
      if (it == kOps.end() || pos_ + 1 >= s_.size() || s_[pos_ + 1] != '=') {
        return Error::New("css: bad attribute operator");
      }
      s.op = it->second;
      pos_ += 2;
    }
    SkipSpace();
    if (Peek() == '"' || Peek() == '\'') {
      auto v = ParseString();
      if (!v) return v.error();
      s.value = std::move(*v);
    } else {
      auto v = ParseIdent();
      if (!v) return v.error();
      s.value = std::move(*v);
    }
    SkipSpace();
    if (Peek() == 'i' || Peek() == 'I' || Peek() == 's' || Peek() == 'S') {
      s.ignore_case = (Peek() | 0x20) == 'i';
      ++pos_;
      SkipSpace();
    }
    if (Peek() != ']') return Error::New("css: unterminated attribute selector");
    ++pos_;
    comp->simples.push_back(std::move(s));
    return {};
  }

  // The text up to the ")" that closes the argument list opened just
  // before pos_, with strings and nested parentheses skipped.
  Result<std::string_view> ArgumentText() {
    size_t start = pos_;
    int depth = 1;
    while (!AtEnd()) {
      char c = s_[pos_];
      if (c == '"' || c == '\'') {
        auto str = ParseString();
        if (!str) return Fail(str.error());
        continue;
      }
      // An escaped quote or parenthesis must not count, so the pair is stepped over together. If
      // the backslash is the last byte, pos_ ends one past the text, the loop stops and the list
      // is reported as unterminated.
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (c == '(') ++depth;
      // In ":not(:is(a, b))" the depth goes from 1 to 2 at the inner "(", back to 1, and reaches 0
      // at the last ")", giving ":is(a, b)". The result is a view into s_, not a copy.
      if (c == ')' && --depth == 0) {
        std::string_view arg = s_.substr(start, pos_ - start);
        ++pos_;
        return arg;
      }
      ++pos_;
    }
    return Fail(Error::New("css: unterminated argument list"));
  }

  Result<std::vector<std::shared_ptr<const ComplexSelector>>> ParseNestedList(std::string_view text) {
    // Each level of nesting costs recursion here and again in MatchesAny when matching, so this
    // limit bounds the stack use of both.
    if (depth_ + 1 > kMaxSelectorNesting) return Fail(Error::New("css: selector nests too deep"));
    Parser inner(text, depth_ + 1);
    // ArgumentText has already removed the closing parenthesis, so the inner list runs to the end
    // of its text. The inner parser accepts pseudo-elements for that reason, and the loop below
    // turns them down.
    auto list = inner.ParseList(false);
    if (!list) return list;
    for (auto& c : *list) {
      if (c->pseudo_element) return Fail(Error::New("css: pseudo-element inside a pseudo-class"));
    }
    return list;
  }

  Error ParsePseudo(Compound* comp, bool* pseudo_element, Specificity& weight, bool nested) {
    bool double_colon = Peek() == ':';
    if (double_colon) ++pos_;
    auto ident = ParseIdent();
    if (!ident) return ident.error();
    std::string name = ToLowerASCII(*ident);
    // These four count as pseudo-elements even with a single colon. After a double colon any name
    // is accepted, and its arguments, if it has any, are read and dropped.
    static constexpr std::array<std::string_view, 4> kLegacyElements = {"before", "after", "first-line",
                                                                        "first-letter"};
    if (double_colon || std::find(kLegacyElements.begin(), kLegacyElements.end(), name) != kLegacyElements.end()) {
      if (nested) return Error::New("css: pseudo-element inside a pseudo-class");
      if (Peek() == '(') {
        ++pos_;
        auto arg = ArgumentText();
        if (!arg) return arg.error();
      }
      comp->simples.push_back({.kind = Kind::kPseudoElement, .name = std::move(name)});
      ++weight.elements;
      *pseudo_element = true;
      return {};
    }
    if (Peek() == '(') {
      ++pos_;
      auto arg = ArgumentText();
      if (!arg) return arg.error();
      return ParseFunctional(comp, name, *arg, weight);
    }
    struct Named {
      std::string_view name;
      Pseudo pseudo;
    };
    static constexpr std::array<Named, 26> kNamed = {{
        {"first-child", Pseudo::kFirstChild},
        {"last-child", Pseudo::kLastChild},
        {"only-child", Pseudo::kOnlyChild},
        {"first-of-type", Pseudo::kFirstOfType},
        {"last-of-type", Pseudo::kLastOfType},
        {"only-of-type", Pseudo::kOnlyOfType},
        {"empty", Pseudo::kEmpty},
        {"root", Pseudo::kRoot},
        {"link", Pseudo::kLink},
        {"any-link", Pseudo::kLink},
        {"checked", Pseudo::kChecked},
        {"disabled", Pseudo::kDisabled},
        {"enabled", Pseudo::kEnabled},
        {"hover", Pseudo::kNever},
        {"active", Pseudo::kNever},
        {"focus", Pseudo::kNever},
        {"focus-within", Pseudo::kNever},
        {"focus-visible", Pseudo::kNever},
        {"visited", Pseudo::kNever},
        {"target", Pseudo::kNever},
        {"scope", Pseudo::kRoot},
        {"indeterminate", Pseudo::kNever},
        {"placeholder-shown", Pseudo::kNever},
        {"default", Pseudo::kNever},
        {"valid", Pseudo::kNever},
        {"invalid", Pseudo::kNever},
    }};
    auto it = std::find_if(kNamed.begin(), kNamed.end(), [&](const Named& n) { return n.name == name; });
    // An unknown name fails the whole selector list, not just its own branch. To have a
    // pseudo-class tolerated but never matched, it must be listed above with kNever.
    if (it == kNamed.end()) return Errorf("css: unknown pseudo-class :%s", name.c_str());
    comp->simples.push_back({.kind = Kind::kPseudo, .pseudo = it->pseudo});
    ++weight.classes;
    return {};
  }

  Error ParseFunctional(Compound* comp, const std::string& name, std::string_view arg, Specificity& weight) {
    if (name == "not" || name == "is" || name == "matches" || name == "where" || name == "any") {
      auto list = ParseNestedList(arg);
      if (!list) return list.error();
      // Only the heaviest argument counts, whichever one later matches: ":is(.a, .b.c)" adds two
      // classes. The pseudo-class adds nothing for itself, unlike the :nth forms below.
      Specificity most;
      for (auto& c : *list) most = std::max(most, c->weight);
      Kind kind = name == "not" ? Kind::kNot : name == "where" ? Kind::kWhere : Kind::kIs;
      if (kind != Kind::kWhere) {
        weight.ids += most.ids;
        weight.classes += most.classes;
        weight.elements += most.elements;
      }
      comp->simples.push_back({.kind = kind, .args = std::move(*list)});
      return {};
    }
    Simple s{.kind = Kind::kNth};
    if (name == "nth-child") {
    } else if (name == "nth-last-child") {
      s.from_end = true;
    } else if (name == "nth-of-type") {
      s.of_type = true;
    } else if (name == "nth-last-of-type") {
      s.of_type = s.from_end = true;
    } else {
      return Errorf("css: unknown pseudo-class :%s()", name.c_str());
    }
    std::string_view nth = arg;
    // "An+B of S" filters the counted siblings (child forms only).
    if (!s.of_type) {
      std::string lower = ToLowerASCII(arg);
      // Offsets found in the lowered copy are valid in arg because ASCII folding keeps the length.
      // The selector is cut from arg itself, so class names and ids in S keep their case.
      size_t of = lower.find(" of ");
      if (of != std::string::npos) {
        auto list = ParseNestedList(arg.substr(of + 4));
        if (!list) return list.error();
        Specificity most;
        for (auto& c : *list) most = std::max(most, c->weight);
        // The weight of S comes on top of the one class counted for the pseudo-class at the end:
        // ":nth-child(2 of .x.y)" adds three classes in all.
        weight.ids += most.ids;
        weight.classes += most.classes;
        weight.elements += most.elements;
        s.args = std::move(*list);
        nth = arg.substr(0, of);
      }
    }
    if (!ParseNth(nth, &s.a, &s.b)) return Error::New("css: bad an+b argument");
    comp->simples.push_back(std::move(s));
    ++weight.classes;
    return {};
  }

  static bool ParseInt(std::string_view s, int64_t* out) {
    // Nine digits at most keep the value below one billion, so the sign changes here and the
    // subtraction in NthMatches stay far inside int64_t. The empty check makes a lone sign fail.
    if (s.empty() || s.size() > 9) return false;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  }

 public:
  // Reads "odd", "even", "B", "An", "An+B" (spaces allowed around the sign).
  static bool ParseNth(std::string_view text, int64_t* a, int64_t* b) {
    // For "2n + 1" the head before the n is "2" and the tail is "+ 1", giving a = 2 and b = 1. For
    // "-n+3" the head is "-", giving a = -1 and b = 3, which selects the first three positions.
    std::string t = ToLowerASCII(TrimSpace(text));
    if (t == "odd") return *a = 2, *b = 1, true;
    // Must be tested before the search for 'n' below, which would otherwise split "even" at its
    // last letter and fail.
    if (t == "even") return *a = 2, *b = 0, true;
    size_t n = t.find('n');
    if (n == std::string::npos) {
      std::string_view v = t;
      int sign = 1;
      if (!v.empty() && (v[0] == '+' || v[0] == '-')) sign = v[0] == '-' ? -1 : 1, v.remove_prefix(1);
      *a = 0;
      if (!ParseInt(v, b)) return false;
      *b *= sign;
      return true;
    }
    std::string_view head = std::string_view(t).substr(0, n);
    // White space is allowed around the sign of B but not within An, so "2 n" and "+ 2n" are
    // refused.
    if (head.find_first_of(" \t\n\r\f") != std::string_view::npos) return false;
    if (head.empty() || head == "+") {
      *a = 1;
    } else if (head == "-") {
      *a = -1;
    } else {
      int sign = 1;
      if (head[0] == '+' || head[0] == '-') sign = head[0] == '-' ? -1 : 1, head.remove_prefix(1);
      if (!ParseInt(head, a)) return false;
      *a *= sign;
    }
    std::string_view tail = TrimSpace(std::string_view(t).substr(n + 1));
    if (tail.empty()) return *b = 0, true;
    // B needs an explicit sign after the n, so "2n1" is an error while "2n+1" and "2n-1" are not.
    if (tail[0] != '+' && tail[0] != '-') return false;
    int sign = tail[0] == '-' ? -1 : 1;
    tail = TrimSpace(tail.substr(1));
    if (!ParseInt(tail, b)) return false;
    *b *= sign;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  int depth_;
};

bool MatchesComplex(const ComplexSelector& c, const Node& el, Memo* memo);

// Returns null when the parent is the document, which is what ends the upward walk in MatchFrom at
// the root element.
const Node* ParentElement(const Node& n) {
  const Node* p = n.parent;
  return p && p->type == NodeType::kElement ? p : nullptr;
}

// True when `word` is one of the white-space separated words of `list`.
bool ContainsWord(std::string_view list, std::string_view word) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && IsSpace(list[i])) ++i;
    size_t j = i;
    while (j < list.size() && !IsSpace(list[j])) ++j;
    // The j > i test matters for trailing white space, which leaves an empty last piece. Without
    // it an empty word would be found in "a ".
    if (j > i && list.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

bool HasClass(const Node& el, std::string_view cls) {
  const Attribute* a = el.Attr("class");
  return a && ContainsWord(a->value, cls);
}

bool MatchAttr(const Simple& s, const Node& el) {
  const Attribute* a = el.Attr(s.name);
  if (!a) return false;
  std::string_view v = a->value, want = s.value;
  // These own the lowered text that v and want point to, so they must live until the switch has
  // finished and cannot move into the if block.
  std::string lv, lw;
  if (s.ignore_case) {
    lv = ToLowerASCII(v), lw = ToLowerASCII(want);
    v = lv, want = lw;
  }
  switch (s.op) {
    case AttrOp::kExists:
      return true;
    case AttrOp::kEquals:
      return v == want;
    case AttrOp::kIncludes:
      return !want.empty() && want.find_first_of(" \t\n\r\f") == std::string_view::npos && ContainsWord(v, want);
    case AttrOp::kDash:
      // "en" matches "en" and "en-US" but not "english". The size test guards the read of the byte
      // after the prefix.
      return v == want || (v.size() > want.size() && v.substr(0, want.size()) == want && v[want.size()] == '-');
    case AttrOp::kPrefix:
      // An empty value would be a prefix of every string, so it is ruled out here, and likewise
      // for the suffix and substring forms.
      return !want.empty() && v.starts_with(want);
    case AttrOp::kSuffix:
      return !want.empty() && v.ends_with(want);
    case AttrOp::kSubstring:
      return !want.empty() && v.find(want) != std::string_view::npos;
  }
  return false;
}

}  // namespace

// Positions are worked out for a whole family of siblings on the first question about any of them,
// and then looked up. Entries are keyed by address and never refreshed, so the tree must not
// change while the cache is in use.
struct MatchCache::Impl {
  struct Entry {
    int64_t any_pos = 0, any_count = 0, type_pos = 0, type_count = 0;
  };
  std::unordered_map<const Node*, Entry> entries;  // by child
  std::unordered_map<const Node*, bool> parents_done;

  const Entry& For(const Node& el) {
    const Node* p = el.parent;
    // emplace reports false when this parent was handled before, so the entry already exists. The
    // caller must make sure that el has a parent.
    if (!parents_done.emplace(p, true).second) return entries[&el];
    std::unordered_map<std::string_view, int64_t> per_type;
    int64_t n = 0;
    for (const auto& c : p->children) {
      if (c->type != NodeType::kElement) continue;
      Entry& e = entries[c.get()];
      e.any_pos = ++n;
      e.type_pos = ++per_type[c->data];
    }
    // A second pass is needed because the totals are known only after the first. For children p,
    // span, p the last p gets position 3 of 3 overall and 2 of 2 for its type.
    for (const auto& c : p->children) {
      if (c->type != NodeType::kElement) continue;
      Entry& e = entries[c.get()];
      e.any_count = n;
      e.type_count = per_type[c->data];
    }
    return entries[&el];
  }
};

MatchCache::MatchCache() : impl_(std::make_unique<Impl>()) {}
MatchCache::~MatchCache() = default;

namespace {

// The cache of the match running on this thread, if its caller gave one.
thread_local MatchCache::Impl* tl_positions = nullptr;

// Lends a cache to all matching done on this thread while the object lives, which saves passing it
// through every match function. The old pointer is put back on exit, so scopes can nest. The cache
// is borrowed and must outlive the scope.
class PositionsScope {
 public:
  explicit PositionsScope(MatchCache::Impl* c) : saved_(tl_positions) { tl_positions = c; }
  ~PositionsScope() { tl_positions = saved_; }

 private:
  MatchCache::Impl* saved_;
};

// 1-based position of `el` among its element siblings, or among those of
// its type, from the start or the end.
int64_t SiblingPosition(const Node& el, bool from_end, bool of_type);

// 1-based position of `el` among its element siblings that pass `counts`,
// from the start or the end.
template <class Pred>
int64_t Position(const Node& el, bool from_end, Pred counts) {
  const Node* p = el.parent;
  // An element without a parent counts as the first and only sibling.
  if (!p) return 1;
  int64_t pos = 0;
  // Counts before testing for el, so el itself is included when it passes the predicate, which
  // makes the result 1-based.
  auto visit = [&](const Node* c) {
    if (c->type == NodeType::kElement && counts(*c)) ++pos;
    return c == &el;
  };
  if (from_end) {
    for (auto it = p->children.rbegin(); it != p->children.rend(); ++it) {
      if (visit(it->get())) break;
    }
  } else {
    for (auto& c : p->children) {
      if (visit(c.get())) break;
    }
  }
  return pos;
}

int64_t SiblingPosition(const Node& el, bool from_end, bool of_type) {
  if (tl_positions && el.parent) {
    const auto& e = tl_positions->For(el);
    // Turns a position from the start into one from the end: the second of five siblings is 5 - 2
    // + 1 = 4th from the end.
    if (of_type) return from_end ? e.type_count - e.type_pos + 1 : e.type_pos;
    return from_end ? e.any_count - e.any_pos + 1 : e.any_pos;
  }
  if (of_type) return Position(el, from_end, [&](const Node& c) { return c.data == el.data; });
  return Position(el, from_end, [](const Node&) { return true; });
}

// Asks whether pos = a*n + b for some n >= 0. With 2n+1 and position 3, d is 2, so n is 1 and it
// matches. With -n+3 and position 4, d is 1 and d / a is -1, so it does not. The a == 0 case must
// come first to avoid dividing by zero.
bool NthMatches(int64_t a, int64_t b, int64_t pos) {
  if (a == 0) return pos == b;
  int64_t d = pos - b;
  return d / a >= 0 && d % a == 0;
}

bool MatchPseudo(Pseudo p, const Node& el) {
  switch (p) {
    case Pseudo::kFirstChild:
      return SiblingPosition(el, false, false) == 1;
    case Pseudo::kLastChild:
      return SiblingPosition(el, true, false) == 1;
    case Pseudo::kOnlyChild:
      return SiblingPosition(el, false, false) == 1 && SiblingPosition(el, true, false) == 1;
    case Pseudo::kFirstOfType:
      return SiblingPosition(el, false, true) == 1;
    case Pseudo::kLastOfType:
      return SiblingPosition(el, true, true) == 1;
    case Pseudo::kOnlyOfType:
      return SiblingPosition(el, false, true) == 1 && SiblingPosition(el, true, true) == 1;
    case Pseudo::kEmpty:
      // Comments do not stop an element from being empty, but any text does, even a single space.
      return std::none_of(el.children.begin(), el.children.end(), [](const auto& c) {
        return c->type == NodeType::kElement || (c->type == NodeType::kText && !c->data.empty());
      });
    case Pseudo::kRoot:
      return el.parent && el.parent->type == NodeType::kDocument;
    case Pseudo::kNever:
      return false;
    case Pseudo::kLink:
      return (el.data == "a" || el.data == "area" || el.data == "link") && el.Attr("href");
    case Pseudo::kChecked:
      return (el.data == "input" && el.Attr("checked")) || (el.data == "option" && el.Attr("selected"));
    case Pseudo::kDisabled:
    case Pseudo::kEnabled: {
      static constexpr std::array<std::string_view, 6> kForm = {"button",   "input",    "select",
                                                                "textarea", "optgroup", "option"};
      if (std::find(kForm.begin(), kForm.end(), el.data) == kForm.end()) return false;
      // Both sides are booleans, so one comparison serves both names: a form element with the
      // attribute is :disabled and one without it is :enabled.
      return (el.Attr("disabled") != nullptr) == (p == Pseudo::kDisabled);
    }
  }
  return false;
}

// Nested selectors get no memo from the outer query, since its entries belong to another selector.
// MatchesComplex makes a local one where it is needed.
bool MatchesAny(const std::vector<std::shared_ptr<const ComplexSelector>>& list, const Node& el) {
  return std::any_of(list.begin(), list.end(), [&](const auto& c) { return MatchesComplex(*c, el, nullptr); });
}

bool MatchSimple(const Simple& s, const Node& el) {
  switch (s.kind) {
    case Kind::kUniversal:
      return true;
    case Kind::kType:
      return el.data == s.name;
    case Kind::kId: {
      const Attribute* a = el.Attr("id");
      return a && a->value == s.name;
    }
    case Kind::kClass:
      return HasClass(el, s.name);
    case Kind::kAttr:
      return MatchAttr(s, el);
    case Kind::kPseudo:
      return MatchPseudo(s.pseudo, el);
    case Kind::kNth: {
      int64_t pos = 0;
      if (s.args.empty()) {
        pos = SiblingPosition(el, s.from_end, s.of_type);
      } else if (MatchesAny(s.args, el)) {
        pos = Position(el, s.from_end, [&](const Node& c) { return MatchesAny(s.args, c); });
      }
      return pos > 0 && NthMatches(s.a, s.b, pos);
    }
    case Kind::kNot:
      return !MatchesAny(s.args, el);
    case Kind::kIs:
    case Kind::kWhere:
      return MatchesAny(s.args, el);
    case Kind::kPseudoElement:
      return false;
  }
  return false;
}

bool MatchCompound(const Compound& c, const Node& el) {
  for (const Simple& s : c.simples) {
    if (!MatchSimple(s, el)) return false;
  }
  return true;
}

// Text and comments between elements are skipped, so '+' sees "b" right after "a" in "<a></a> text
// <b></b>". It scans from the first child, and the cost grows with the number of siblings before
// n.
const Node* PreviousElement(const Node& n) {
  const Node* p = n.parent;
  if (!p) return nullptr;
  const Node* prev = nullptr;
  for (const auto& c : p->children) {
    if (c.get() == &n) return prev;
    if (c->type == NodeType::kElement) prev = c.get();
  }
  return nullptr;
}

// Does compounds[0..idx] match with compounds[idx] on `el`?
bool MatchFrom(const ComplexSelector& c, size_t idx, const Node& el, Memo* memo) {
  // Checked before the memo, so only elements that pass their own compound get an entry, and the
  // entry records how the rest to the left turned out. Index 0 has nothing to its left and is
  // never stored.
  if (!MatchCompound(c.compounds[idx], el)) return false;
  if (idx == 0) return true;
  if (memo) {
    auto& seen = (*memo)[idx];
    if (auto it = seen.find(&el); it != seen.end()) return it->second;
  }
  bool ok = false;
  switch (c.combinators[idx - 1]) {
    case '>': {
      const Node* p = ParentElement(el);
      ok = p && MatchFrom(c, idx - 1, *p, memo);
      break;
    }
    case ' ':
      // For "ul > li a" on an a inside ul, li, b, the walk tries b, which is not an li, then li,
      // whose parent ul satisfies '>' and ends the search.
      for (const Node* p = ParentElement(el); p && !ok; p = ParentElement(*p)) ok = MatchFrom(c, idx - 1, *p, memo);
      break;
    case '+': {
      const Node* p = PreviousElement(el);
      ok = p && MatchFrom(c, idx - 1, *p, memo);
      break;
    }
    case '~':
      if (const Node* parent = el.parent) {
        // Goes forward from the first child and stops at el, so only earlier siblings are tried.
        // Their order does not matter, since one match is enough.
        for (const auto& sib : parent->children) {
          if (sib.get() == &el) break;
          if (sib->type == NodeType::kElement && MatchFrom(c, idx - 1, *sib, memo)) {
            ok = true;
            break;
          }
        }
      }
      break;
  }
  if (memo) (*memo)[idx].emplace(&el, ok);
  return ok;
}

bool MatchesComplex(const ComplexSelector& c, const Node& el, Memo* memo) {
  if (c.pseudo_element || el.type != NodeType::kElement) return false;
  // Cannot wrap around, because ParseComplex stores a compound before it can return.
  size_t last = c.compounds.size() - 1;
  if (!c.backtracks) return MatchFrom(c, last, el, nullptr);  // at most one way to match
  // The rightmost compound rejects most elements before any memo is made.
  if (!MatchCompound(c.compounds[last], el)) return false;
  // Used when the caller passes no memo, and then lasts for this call only. A memo passed in must
  // belong to this one selector, as its keys are just a compound index and an element.
  Memo local;
  if (!memo) memo = &local;
  if (memo->size() < c.compounds.size()) memo->resize(c.compounds.size());
  return MatchFrom(c, last, el, memo);
}

}  // namespace

Result<Selector> Selector::Parse(std::string_view text) {
  if (text.size() > kMaxSelectorBytes) return Fail(Error::New("css: selector too long"));
  Parser p(text, 0);
  auto list = p.ParseList(false);
  if (!list) return Fail(list.error());
  Selector s;
  s.list_ = std::move(*list);
  return s;
}

Selector::Selector() = default;
// Copies share the parsed selectors, which are const, so copying a Selector does not parse
// anything again.
Selector::Selector(const Selector&) = default;
Selector& Selector::operator=(const Selector&) = default;
Selector::Selector(Selector&&) noexcept = default;
Selector& Selector::operator=(Selector&&) noexcept = default;
Selector::~Selector() = default;

// This is the heaviest branch of the list, not the branch that matched a given element.
Specificity Selector::specificity() const {
  Specificity most;
  for (const auto& c : list_) most = std::max(most, c->weight);
  return most;
}

bool Selector::HasPseudoElement() const {
  return std::any_of(list_.begin(), list_.end(), [](const auto& c) { return c->pseudo_element; });
}

// The overload called here takes no cache. It finds this one through tl_positions, which scope has
// just set.
bool Selector::Matches(const Node& element, MatchCache& cache) const {
  PositionsScope scope(cache.impl_.get());
  return Matches(element);
}

bool Selector::Matches(const Node& element) const {
  return std::any_of(list_.begin(), list_.end(), [&](const auto& c) { return MatchesComplex(*c, element, nullptr); });
}

// Names one id, class or type that any matching element must have, so a caller can index selectors
// by it. An id wins over a class and a class over a type: "p.note.big" gives the class note. A
// list gets no key, because an element may match through any branch.
Selector::Key Selector::RightmostKey() const {
  Key key;
  if (list_.size() != 1 || list_[0]->pseudo_element) return key;
  for (const Simple& s : list_[0]->compounds.back().simples) {
    if (s.kind == Kind::kId) return {Key::kId, s.name};
    if (s.kind == Kind::kClass && key.kind != Key::kClass) key = {Key::kClass, s.name};
    if (s.kind == Kind::kType && key.kind == Key::kNone) key = {Key::kType, s.name};
  }
  return key;
}

// Tests the descendants of root in document order, but not root itself. An explicit stack replaces
// recursion, so deep trees do not use up the call stack. The returned pointers still belong to the
// tree.
std::vector<Node*> Selector::QueryAll(Node& root) const {
  MatchCache positions;
  PositionsScope scope(positions.impl_.get());
  std::vector<Node*> out;
  // One memo per selector in the list, kept for the whole walk, so that answers about shared
  // ancestors are reused from one element to the next.
  std::vector<Memo> memos(list_.size());
  std::vector<Node*> stack;
  for (auto it = root.children.rbegin(); it != root.children.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n->type != NodeType::kElement) continue;
    for (size_t i = 0; i < list_.size(); ++i) {
      if (MatchesComplex(*list_[i], *n, &memos[i])) {
        out.push_back(n);
        // Stops at the first branch that matches, so an element that fits several branches of "p,
        // .x" is listed once.
        break;
      }
    }
    // Children are pushed last to first so that the first is popped next, and its whole subtree is
    // visited before its next sibling.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(it->get());
  }
  return out;
}

}  // namespace kestiva::html::css
