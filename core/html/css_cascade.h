// Applying a document's style sheet to its elements as inline styles.
//
// Mail that is quoted into another message loses its <style> elements (the
// quote sits inside someone else's document, and mail clients drop or
// scope style sheets anyway), so the rules are first written into each
// element's style attribute. This is a deliberately small cascade: plain
// rules only (at-rules such as @media and @font-face contribute nothing),
// selectors that depend on interaction, on pseudo-elements or on the
// enclosing document are refused, and declarations that could run script
// (expression(), javascript:, behavior, -moz-binding) are dropped from the
// rules and from the inline styles of every element a rule touches.
//
// Order of precedence on one element, lowest first: rules by specificity
// then source order; the element's own declarations; !important rules;
// the element's own !important declarations.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/html/css_selector.h"
#include "core/html/dom.h"

namespace kestiva::html::css {

// Bounds on hostile style text: only the first kMaxStyleBytes of a
// document's style text are read, and at most kMaxRules rules are kept.
inline constexpr size_t kMaxStyleBytes = 262144;
inline constexpr size_t kMaxRules = 2000;

struct Declaration {
  std::string prop;   // trimmed, lower case
  std::string value;  // trimmed, without the !important marker
  bool important = false;
  bool operator==(const Declaration&) const = default;
};

struct Rule {
  Selector sel;
  Specificity weight;
  int order = 0;  // position among all rules of the style text, from 0
  // Shared by every selector of one block.
  std::shared_ptr<const std::vector<Declaration>> decls;
};

// The declarations of one element, at most one per property, in output
// order: Set replaces an entry of the same property and moves it last.
class DeclList {
 public:
  void Set(const Declaration& d);
  // "prop:value" entries (with " !important" where set) joined by ";".
  std::string String() const;
  const std::vector<Declaration>& entries() const { return entries_; }

 private:
  std::vector<Declaration> entries_;
};

// Comments "/* ... */" become one space; an unterminated one removes the
// rest of the text. Quotes are not considered.
std::string StripComments(std::string_view text);

// The position of the first byte of `stops` at or after `start` that is
// outside quotes, parentheses and brackets, and that byte; (text size, 0)
// when there is none.
std::pair<size_t, char> ScanTopLevel(std::string_view text, size_t start, std::string_view stops);

// The position of the "}" closing the "{" at `open`; the text's size when
// the block runs to the end.
size_t MatchingBrace(std::string_view text, size_t open);

// The pieces between top-level `sep` bytes; always at least one piece.
std::vector<std::string_view> SplitTopLevel(std::string_view text, char sep);

// The accepted declarations of a declaration block or style attribute, in
// order. Refused: pieces without a property or value, property names that
// are not CSS identifiers, values that could run script or break out of
// the attribute ("{", "}", "<", ">").
std::vector<Declaration> ParseDeclarations(std::string_view text);

// The rules of style text that can be inlined, in source order, each
// selector of a list as its own rule.
std::vector<Rule> ParseInlinableRules(std::string_view style_text);

// Writes the cascade of `rules` into the style attributes of the elements
// below `root`. Elements that no rule matches are left untouched.
void ApplyRules(Node& root, const std::vector<Rule>& rules);

}  // namespace kestiva::html::css
