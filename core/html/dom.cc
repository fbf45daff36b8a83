// The tree comes from gumbo, copied into our own nodes so that it can be
// edited and outlive the parser's arena.
//
// gumbo checks its own invariants with assert(), and Debian builds it with
// those checks on: markup that leads its tree builder into a state it was
// not written for (a CDATA section at an integration point of foreign
// content inside a table; an SVG or MathML element named select, th or
// html under an HTML select, ...) makes a check fail, and a failed check
// would end the whole process. Which markup does it depends on the
// tree builder's own state, so no rewrite of the input can rule it out
// without rebuilding the tree first. Instead a parse runs with every
// allocation in an arena of its own and with this file's __assert_fail in
// place of the C library's: a check that fails during a parse abandons that
// parse (nothing of gumbo's runs after it, and the arena is freed whole),
// and the document fails to parse like one nested too deep. A failed assert
// anywhere else goes on to the C library's handler unchanged.
#include "core/html/dom.h"

#include <dlfcn.h>
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace kestiva::html {
namespace {

// Where a failed check in gumbo goes: set only while this thread is inside
// gumbo_parse_with_options.
thread_local std::jmp_buf* t_abandon_parse = nullptr;

}  // namespace
}  // namespace kestiva::html

extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept {
  if (std::jmp_buf* abandon = kestiva::html::t_abandon_parse) {
    kestiva::html::t_abandon_parse = nullptr;
    std::longjmp(*abandon, 1);
  }
  using Handler = void (*)(const char*, const char*, unsigned int, const char*);
  static const Handler next = reinterpret_cast<Handler>(dlsym(RTLD_NEXT, "__assert_fail"));
  if (next != nullptr) next(assertion, file, line, function);
  std::abort();
}

namespace kestiva::html {
namespace {

// Every block gumbo allocates for one parse, linked so that the whole parse
// can be freed at once, finished or abandoned.
class ParseArena {
 public:
  ParseArena() = default;
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;
  ~ParseArena() {
    for (Header* h = head_.next; h != &head_;) {
      Header* next = h->next;
      std::free(h);
      h = next;
    }
  }

  static void* Allocate(void* self, size_t size) {
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (h == nullptr) return nullptr;
    Header& head = static_cast<ParseArena*>(self)->head_;
    h->prev = &head;
    h->next = head.next;
    head.next->prev = h;
    head.next = h;
    return h + 1;
  }

  static void Deallocate(void*, void* ptr) {
    if (ptr == nullptr) return;
    Header* h = static_cast<Header*>(ptr) - 1;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    std::free(h);
  }

 private:
  struct alignas(std::max_align_t) Header {
    Header* prev;
    Header* next;
  };
  Header head_{&head_, &head_};
};

// Runs gumbo over `html` with `options`; nullptr when one of gumbo's checks
// failed on the way. Kept apart so that nothing with a destructor lives in
// the frames that a failed check jumps over.
[[gnu::noinline]] GumboOutput* ParseOrAbandon(const GumboOptions* options, std::string_view html) {
  std::jmp_buf abandon;
  if (setjmp(abandon) != 0) return nullptr;
  t_abandon_parse = &abandon;
  GumboOutput* out = gumbo_parse_with_options(options, html.data(), html.size());
  t_abandon_parse = nullptr;
  return out;
}

// Elements that never stay open, or whose end is implied by the next
// sibling: the nesting estimate does not count them.
bool NeverNests(std::string_view tag) {
  static constexpr std::array<std::string_view, 32> kTags = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta",
      "param", "source", "track", "wbr", "p", "li", "dt", "dd", "tr", "td", "th", "tbody",
      "thead", "tfoot", "option", "optgroup", "colgroup", "caption", "rb", "rt", "rp",
  };
  return std::find(kTags.begin(), kTags.end(), tag) != kTags.end();
}

// Upper bound on the open-element stack walks of one document: about a
// hundred times what a large newsletter needs, and a fraction of a second
// of parser time.
constexpr uint64_t kMaxScopeWork = uint64_t{1} << 24;

// Estimates, with our tokenizer, how deep the parser's stack of open
// elements gets and how much walking of it the tree construction will do.
bool TooDeepToParse(std::string_view html) {
  std::vector<std::string> open;
  uint64_t work = 0;
  Tokenizer z(html);
  for (TokenType t; (t = z.Next()) != TokenType::kEnd;) {
    const std::string& tag = z.token().data;
    if (t == TokenType::kStartTag) {
      work += open.size();
      if (NeverNests(tag)) continue;
      open.push_back(tag);
      if (open.size() + 2 > static_cast<size_t>(kMaxParseDepth)) return true;  // + html, body
    } else if (t == TokenType::kEndTag) {
      work += open.size();
      auto it = std::find(open.rbegin(), open.rend(), tag);
      if (it != open.rend()) open.erase(std::prev(it.base()), open.end());
    }
    if (work > kMaxScopeWork) return true;
  }
  return false;
}

// gumbo lets numeric character references beyond U+10FFFF overflow into
// other characters or bytes that are not UTF-8; browsers show U+FFFD. Such
// references are rewritten to "&#xFFFD" before parsing. Returns false when
// there was nothing to rewrite.
bool ClampNumericReferences(std::string_view html, std::string* out) {
  bool changed = false;
  size_t copied = 0;
  for (size_t i = html.find("&#"); i != std::string_view::npos; i = html.find("&#", i + 2)) {
    size_t j = i + 2;
    bool hex = j < html.size() && (html[j] == 'x' || html[j] == 'X');
    if (hex) ++j;
    size_t digits = j;
    uint64_t v = 0;
    for (; j < html.size(); ++j) {
      char c = html[j];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) d = (c | 0x20) - 'a' + 10;
      else break;
      v = std::min<uint64_t>(v * (hex ? 16 : 10) + d, 0x110000);
    }
    if (j == digits || v <= 0x10FFFF) continue;
    if (!changed) out->reserve(html.size());
    changed = true;
    out->append(html.substr(copied, i - copied));
    out->append("&#xFFFD");
    copied = j;
  }
  if (changed) out->append(html.substr(copied));
  return changed;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string TagName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  if (piece.length == 0 || piece.data == nullptr) return {};
  gumbo_tag_from_original_text(&piece);
  std::string_view name(piece.data, piece.length);
  size_t end = name.find_first_of(" \t\n\f\r/>");
  return LowerASCII(name.substr(0, end));
}

std::unique_ptr<Node> Convert(const GumboNode* root, bool* too_deep) {
  struct Frame {
    const GumboNode* src;
    Node* dst;
    int depth;
  };
  auto doc = std::make_unique<Node>();
  doc->type = NodeType::kDocument;
  const GumboDocument& d = root->v.document;
  if (d.has_doctype) {
    auto dt = std::make_unique<Node>();
    dt->type = NodeType::kDoctype;
    dt->data = d.name ? d.name : "";
    doc->AppendChild(std::move(dt));
  }
  std::vector<Frame> stack{{root, doc.get(), 0}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const GumboVector* kids = f.src->type == GUMBO_NODE_DOCUMENT ? &f.src->v.document.children
                                                                 : &f.src->v.element.children;
    // Children are copied in order; element children are expanded later,
    // which keeps the walk iterative whatever the depth.
    size_t first_pushed = stack.size();
    for (unsigned i = 0; i < kids->length; ++i) {
      const auto* c = static_cast<const GumboNode*>(kids->data[i]);
      auto n = std::make_unique<Node>();
      switch (c->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          n->type = NodeType::kElement;
          n->data = TagName(c->v.element);
          const GumboVector& attrs = c->v.element.attributes;
          n->attrs.reserve(attrs.length);
          for (unsigned k = 0; k < attrs.length; ++k) {
            const auto* a = static_cast<const GumboAttribute*>(attrs.data[k]);
            n->attrs.push_back({LowerASCII(a->name), a->value});
          }
          if (f.depth + 1 > kMaxParseDepth) {
            *too_deep = true;
            return nullptr;
          }
          Node* dst = f.dst->AppendChild(std::move(n));
          if (c->v.element.children.length > 0) stack.push_back({c, dst, f.depth + 1});
          continue;
        }
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          n->type = NodeType::kText;
          n->data = c->v.text.text;
          break;
        case GUMBO_NODE_COMMENT:
          n->type = NodeType::kComment;
          n->data = c->v.text.text;
          break;
        case GUMBO_NODE_DOCUMENT:
          continue;
      }
      f.dst->AppendChild(std::move(n));
    }
    std::reverse(stack.begin() + first_pushed, stack.end());
  }
  return doc;
}

}  // namespace

const Error kErrTooDeep = Error::New("html: open stack of elements exceeds 512 nodes");
const Error kErrParserFault = Error::New("html: the parser failed one of its own checks on this document");

Node* Node::AppendChild(std::unique_ptr<Node> child) {
  child->parent = this;
  children.push_back(std::move(child));
  return children.back().get();
}

std::unique_ptr<Node> Node::RemoveChild(Node* child) {
  for (auto it = children.begin(); it != children.end(); ++it) {
    if (it->get() != child) continue;
    std::unique_ptr<Node> out = std::move(*it);
    children.erase(it);
    out->parent = nullptr;
    return out;
  }
  return nullptr;
}

std::unique_ptr<Node> NewElement(std::string tag, std::vector<Attribute> attrs) {
  auto n = std::make_unique<Node>();
  n->type = NodeType::kElement;
  n->data = std::move(tag);
  n->attrs = std::move(attrs);
  return n;
}

std::unique_ptr<Node> NewText(std::string text) {
  auto n = std::make_unique<Node>();
  n->type = NodeType::kText;
  n->data = std::move(text);
  return n;
}

Result<std::unique_ptr<Node>> ParseDocument(std::string_view html) {
  if (TooDeepToParse(html)) return Fail(kErrTooDeep);
  std::string clamped;
  if (ClampNumericReferences(html, &clamped)) html = clamped;
  ParseArena arena;  // frees the parser's output too
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParseArena::Allocate;
  options.deallocator = &ParseArena::Deallocate;
  options.userdata = &arena;
  options.max_errors = 0;  // parse errors are recovered from; recording them only costs time
  GumboOutput* out = ParseOrAbandon(&options, html);
  if (out == nullptr) return Fail(kErrParserFault);
  if (out->document == nullptr) return Fail(Error::New("html: parser produced no document"));
  bool too_deep = false;
  std::unique_ptr<Node> doc = Convert(out->document, &too_deep);
  if (too_deep) return Fail(kErrTooDeep);
  return doc;
}

std::string TextContent(const Node& n) {
  std::string out;
  std::vector<const Node*> stack{&n};
  while (!stack.empty()) {
    const Node* cur = stack.back();
    stack.pop_back();
    if (cur->type == NodeType::kText) out += cur->data;
    for (auto it = cur->children.rbegin(); it != cur->children.rend(); ++it) stack.push_back(it->get());
  }
  return out;
}

}  // namespace kestiva::html
