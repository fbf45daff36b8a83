// The scanner works on bytes: CSS's structural characters are all ASCII,
// so multi-byte characters pass through untouched, and nothing here needs
// a full CSS tokenizer.
#include "core/html/css_cascade.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>

#include "core/base/text.h"

namespace kestiva::html::css {
namespace {

// Interaction, pseudo-elements and the enclosing document have no meaning
// for a quoted copy; matching them inline would style it wrongly.
const RE2& RefusedSelector() {
  // Searched for anywhere in the selector, so p:not(:hover) is refused too. The closing word
  // boundary also matches before a hyphen, which takes in names such as :target-within.
  static const RE2 re(
      "(?i)::|:(hover|active|focus|focus-within|focus-visible|visited|link|any-link|target|checked|disabled|enabled|"
      "indeterminate|placeholder-shown|before|after|first-line|first-letter|selection|placeholder|root|scope|lang|dir|"
      "default|valid|invalid|in-range|out-of-range|required|optional|read-only|read-write)\\b");
  return re;
}

const RE2& AcceptedProperty() {
  // Lower case only, because ParseDeclarations folds the name first. Up to two leading hyphens
  // admit vendor prefixes and custom properties.
  static const RE2 re("^-{0,2}[a-z][a-z0-9-]*$");
  return re;
}

// Values that old engines would run as script.
const RE2& RefusedValue() {
  static const RE2 re("(?i)expression\\s*\\(|javascript:|vbscript:");
  return re;
}

}  // namespace

// Moving the entry last matters for shorthands: after margin-top:1px and margin:0, a new
// margin-top:2px must follow margin, or margin would override it. Importance is not compared, so
// the caller has to feed declarations from lowest to highest precedence.
void DeclList::Set(const Declaration& d) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Declaration& e) { return e.prop == d.prop; });
  if (it != entries_.end()) entries_.erase(it);
  entries_.push_back(d);
}

std::string DeclList::String() const {
  std::string out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += ';';
    out += entries_[i].prop;
    out += ':';
    out += entries_[i].value;
    if (entries_[i].important) out += " !important";
  }
  return out;
}

std::string StripComments(std::string_view text) {
  if (text.find("/*") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("/*", i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    size_t close = text.find("*/", open + 2);
    if (close == std::string_view::npos) break;
    out += ' ';
    i = close + 2;
  }
  return out;
}

// A quote or bracket that is never closed hides the rest of the text, and the result is then
// (size, 0). Quotes and brackets are consumed before stops is consulted, so they cannot serve as
// stop bytes themselves.
std::pair<size_t, char> ScanTopLevel(std::string_view text, size_t start, std::string_view stops) {
  int depth = 0;
  char quote = 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == '\\') {
        // Steps over the escaped byte, so \' does not end the string. A backslash as the last byte
        // just ends the loop.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        continue;
      case '(':
      case '[':
        ++depth;
        continue;
      case ')':
      case ']':
        // A stray closer is ignored; a negative depth would hide every later stop byte.
        if (depth > 0) --depth;
        continue;
      default:
        break;
    }
    if (depth == 0 && stops.find(c) != std::string_view::npos) return {i, c};
  }
  return {text.size(), 0};
}

// Needs text[open] to be a "{": the first scan finds that brace and sets the count to 1. In
// "{a{b}c}d" the count goes 1, 2, 1 and the brace at 6 is returned. Braces inside quotes or
// parentheses are not counted.
size_t MatchingBrace(std::string_view text, size_t open) {
  int count = 0;
  size_t pos = open;
  for (;;) {
    auto [at, c] = ScanTopLevel(text, pos, "{}");
    if (c == 0) return text.size();
    if (c == '{') {
      ++count;
    } else {
      if (count == 1) return at;
      --count;
    }
    pos = at + 1;
  }
}

std::vector<std::string_view> SplitTopLevel(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  const char stops[2] = {sep, 0};
  size_t pos = 0;
  for (;;) {
    auto [at, c] = ScanTopLevel(text, pos, std::string_view(stops, 1));
    // Pushed before the end test, so an empty text gives one empty piece and a trailing separator
    // gives an empty last one. The pieces point into text, which must outlive them.
    out.push_back(text.substr(pos, at - pos));
    if (c == 0) return out;
    pos = at + 1;
  }
}

std::vector<Declaration> ParseDeclarations(std::string_view text) {
  std::vector<Declaration> out;
  // Kept in a named local because every piece below is a view into it.
  std::string stripped = StripComments(text);
  for (std::string_view piece : SplitTopLevel(stripped, ';')) {
    // The first colon separates name from value, so later colons, as in a URL, stay in the value.
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string prop = ToLowerASCII(TrimSpace(piece.substr(0, colon)));
    std::string_view value = TrimSpace(piece.substr(colon + 1));
    if (!RE2::FullMatch(prop, AcceptedProperty()) || value.empty()) continue;
    bool important = false;
    // Only the text after the last "!" can be the marker, and blanks or capitals in it do not
    // matter: "red ! IMPORTANT" gives "red". Any other "!" stays part of the value.
    if (size_t bang = value.rfind('!'); bang != std::string_view::npos) {
      if (EqualFoldASCII(TrimSpace(value.substr(bang + 1)), "important")) {
        important = true;
        value = TrimSpace(value.substr(0, bang));
      }
    }
    // Emptiness is tested again because "color: !important" has lost its whole value by now.
    if (value.empty() || value.find_first_of("{}<>") != std::string_view::npos) continue;
    if (prop == "behavior" || prop == "-moz-binding") continue;
    std::string valid = ToValidUTF8(value);
    if (RE2::PartialMatch(valid, RefusedValue())) continue;
    out.push_back({std::move(prop), std::string(value), important});
  }
  return out;
}

std::vector<Rule> ParseInlinableRules(std::string_view style_text) {
  std::vector<Rule> rules;
  std::string text = StripComments(style_text);
  // Has to finish before t is taken, since replacing would invalidate a view of the text. Each
  // marker shrinks to one space, and the search resumes behind it.
  for (std::string_view marker : {std::string_view("<!--"), std::string_view("-->")}) {
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      text.replace(at, marker.size(), " ");
    }
  }
  std::string_view t = text;
  size_t pos = 0;
  // The limit is checked between blocks, so the selector list of a block once begun is kept whole
  // and the result can exceed kMaxRules.
  while (pos < t.size() && rules.size() < kMaxRules) {
    auto [at, c] = ScanTopLevel(t, pos, "{;");
    if (c == 0) break;
    std::string_view prelude = TrimSpace(t.substr(pos, at - pos));
    // A semicolon before any "{" ends a statement without a block, such as @import or a stray
    // declaration; only that part is skipped.
    if (c == ';') {
      pos = at + 1;
      continue;
    }
    size_t close = MatchingBrace(t, at);
    // An unterminated block has close equal to the text's size, and everything after the "{" is
    // its content. The next position then lies past the end and the loop stops.
    std::string_view block = t.substr(at + 1, close - std::min(close, at + 1));
    pos = close + 1;
    // MatchingBrace has already passed over nested blocks, so the rules inside an @media block go
    // with it.
    if (prelude.empty() || prelude[0] == '@') continue;
    auto decls = std::make_shared<const std::vector<Declaration>>(ParseDeclarations(block));
    if (decls->empty()) continue;
    for (std::string_view raw : SplitTopLevel(prelude, ',')) {
      std::string_view sel_text = TrimSpace(raw);
      if (sel_text.empty()) continue;
      std::string valid = ToValidUTF8(sel_text);
      // Drops this one selector; the others of the list still become rules with the same
      // declarations.
      if (RE2::PartialMatch(valid, RefusedSelector())) continue;
      auto sel = Selector::Parse(valid);
      if (!sel || sel->HasPseudoElement()) continue;
      // Read before sel is moved into the rule.
      Specificity weight = sel->specificity();
      rules.push_back({std::move(*sel), weight, static_cast<int>(rules.size()), decls});
    }
  }
  return rules;
}

namespace {

// Rules bucketed by the id, class or type their rightmost compound needs,
// so each element is tested against the few rules that could match it
// rather than every rule of the sheet.
class RuleIndex {
 public:
  // Stores positions in rules, not copies, so the vector must stay unchanged while the index is
  // used. Each rule lands in exactly one bucket.
  explicit RuleIndex(const std::vector<Rule>& rules) {
    for (size_t i = 0; i < rules.size(); ++i) {
      Selector::Key key = rules[i].sel.RightmostKey();
      switch (key.kind) {
        case Selector::Key::kId:
          by_id_[key.name].push_back(i);
          break;
        case Selector::Key::kClass:
          by_class_[key.name].push_back(i);
          break;
        case Selector::Key::kType:
          by_type_[key.name].push_back(i);
          break;
        case Selector::Key::kNone:
          any_.push_back(i);
          break;
      }
    }
  }

  // The indexes of the rules that could match `el`, ascending, each once.
  void Candidates(const Node& el, std::vector<size_t>* out) const {
    out->clear();
    auto add = [&](const auto& map, const std::string& name) {
      auto it = map.find(name);
      if (it != map.end()) out->insert(out->end(), it->second.begin(), it->second.end());
    };
    // Rules without a usable key have to be tried on every element.
    out->insert(out->end(), any_.begin(), any_.end());
    add(by_type_, el.data);
    if (const Attribute* id = el.Attr("id")) add(by_id_, id->value);
    if (const Attribute* cls = el.Attr("class")) {
      std::string_view v = cls->value;
      size_t i = 0;
      while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r' || v[i] == '\f')) ++i;
        size_t j = i;
        while (j < v.size() && !(v[j] == ' ' || v[j] == '\t' || v[j] == '\n' || v[j] == '\r' || v[j] == '\f')) ++j;
        if (j > i) add(by_class_, std::string(v.substr(i, j - i)));
        i = j;
      }
    }
    // Restores source order across the buckets. Duplicates arise when a class is repeated, as in
    // class="c c", which adds its bucket twice.
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
  }

 private:
  std::unordered_map<std::string, std::vector<size_t>> by_id_, by_class_, by_type_;
  std::vector<size_t> any_;
};

}  // namespace

// Works in two phases: all elements are matched first, then the attributes are written. Writing
// during matching would let a selector such as [style] see styles that an earlier element had just
// received.
void ApplyRules(Node& root, const std::vector<Rule>& rules) {
  if (rules.empty()) return;
  RuleIndex index(rules);
  MatchCache positions;
  std::vector<Node*> order;
  std::unordered_map<Node*, std::vector<const Rule*>> matched;
  std::vector<size_t> candidates;
  std::vector<Node*> stack;
  // Pushed in reverse so that elements are popped in document order. The root itself is never
  // matched.
  for (auto it = root.children.rbegin(); it != root.children.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    Node* el = stack.back();
    stack.pop_back();
    if (el->type != NodeType::kElement) continue;
    for (auto it = el->children.rbegin(); it != el->children.rend(); ++it) stack.push_back(it->get());
    index.Candidates(*el, &candidates);
    std::vector<const Rule*> hits;
    for (size_t i : candidates) {
      // The index only narrows the choice by the rightmost compound; the full selector decides
      // here.
      if (rules[i].sel.Matches(*el, positions)) hits.push_back(&rules[i]);
    }
    if (hits.empty()) continue;
    order.push_back(el);
    matched.emplace(el, std::move(hits));
  }
  for (Node* el : order) {
    std::vector<const Rule*>& list = matched[el];
    std::stable_sort(list.begin(), list.end(), [](const Rule* a, const Rule* b) {
      if (a->weight != b->weight) return a->weight < b->weight;
      return a->order < b->order;
    });
    Attribute* style = nullptr;
    for (Attribute& a : el->attrs) {
      if (EqualFoldASCII(a.key, "style")) {
        style = &a;
        break;
      }
    }
    std::vector<Declaration> own = style ? ParseDeclarations(style->value) : std::vector<Declaration>{};
    DeclList decls;
    // Set lets the last writer win, so the order of these loops is the precedence. With
    // p{color:red !important} and an inline color:blue, the first pass sets blue and the second
    // replaces it with red.
    for (bool important : {false, true}) {
      for (const Rule* r : list) {
        for (const Declaration& d : *r->decls) {
          if (d.important == important) decls.Set(d);
        }
      }
      for (const Declaration& d : own) {
        if (d.important == important) decls.Set(d);
      }
    }
    std::string css = decls.String();
    // An existing attribute is overwritten outright, so inline text that did not parse as a
    // declaration disappears.
    if (style) {
      style->value = std::move(css);
    } else if (!css.empty()) {
      el->attrs.push_back({"style", std::move(css)});
    }
  }
}

}  // namespace kestiva::html::css
