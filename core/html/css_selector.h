// CSS selectors over the document tree of dom.h.
//
// Parses a selector list (type, universal, id, class and attribute
// selectors, the four combinators, the structural pseudo-classes, :not,
// :is/:matches and :where, pseudo-elements) and matches it against
// elements. Specificity follows Selectors Level 4: :is and :not count as
// their most specific argument, :where counts nothing. A selector that ends
// in a pseudo-element parses (its specificity counts the pseudo-element)
// but matches no element, since no element is a pseudo-element. Dynamic
// pseudo-classes (:hover, :focus, ...) parse and never match: a copy of a
// page has no pointer or focus.
#pragma once

#include <compare>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/html/dom.h"

namespace kestiva::html::css {

struct Specificity {
  int ids = 0;       // id selectors
  int classes = 0;   // class, attribute and pseudo-class selectors
  int elements = 0;  // type selectors and pseudo-elements
  auto operator<=>(const Specificity&) const = default;
};

struct ComplexSelector;  // internal

// Longest selector text and deepest :not/:is nesting accepted; beyond them
// the parse fails rather than spending time or stack on hostile style text.
inline constexpr size_t kMaxSelectorBytes = 4096;
inline constexpr int kMaxSelectorNesting = 16;

// Remembers element positions among siblings across the matches of one
// pass over a tree, so structural pseudo-classes cost one walk of each
// parent's children instead of one per test. Valid only while the tree is
// not edited.
class MatchCache {
 public:
  MatchCache();
  ~MatchCache();
  MatchCache(const MatchCache&) = delete;
  MatchCache& operator=(const MatchCache&) = delete;
  struct Impl;

 private:
  friend class Selector;
  std::unique_ptr<Impl> impl_;
};

class Selector {
 public:
  // Parses a comma-separated selector list. Fails on anything it does not
  // understand, including unknown pseudo-classes and empty list entries.
  static Result<Selector> Parse(std::string_view text);

  Selector();
  Selector(const Selector&);
  Selector& operator=(const Selector&);
  Selector(Selector&&) noexcept;
  Selector& operator=(Selector&&) noexcept;
  ~Selector();

  // The highest specificity among the list's selectors (one selector for
  // the usual single-selector parse).
  Specificity specificity() const;
  // True when some selector of the list ends in a pseudo-element.
  bool HasPseudoElement() const;

  // True when the element matches some selector of the list.
  bool Matches(const Node& element) const;
  bool Matches(const Node& element, MatchCache& cache) const;

  // Every element below `root` (not `root` itself) that matches, in
  // document order.
  std::vector<Node*> QueryAll(Node& root) const;

  // Something every element the selector matches must have, taken from
  // the rightmost compound: an id, else a class, else a type; kNone when
  // the selector is a list or its rightmost compound names none of them.
  // Lets a caller with many selectors test each element against only the
  // few that could match it.
  struct Key {
    enum Kind { kNone, kId, kClass, kType } kind = kNone;
    std::string name;
  };
  Key RightmostKey() const;

 private:
  std::vector<std::shared_ptr<const ComplexSelector>> list_;
};

}  // namespace kestiva::html::css
