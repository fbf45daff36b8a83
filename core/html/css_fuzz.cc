// libFuzzer target for the CSS side: selector parsing and matching, the
// declaration and rule parsers, and the cascade over a small document.
// Build with clang -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/html/css_cascade.h"
#include "core/html/css_selector.h"
#include "core/html/dom.h"
#include "core/html/serialize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestiva::html;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static auto doc =
      ParseDocument("<div id=a class='x y'><p lang=en>one<span>two</span></p><ul><li>a<li class=x>b</ul><br></div>");
  if (!doc) abort();
  if (auto sel = css::Selector::Parse(in.substr(0, 1024))) {
    (void)sel->specificity();
    (void)sel->QueryAll(**doc);
  }
  (void)css::ParseDeclarations(in);
  auto rules = css::ParseInlinableRules(in.substr(0, css::kMaxStyleBytes));
  auto copy = ParseDocument(RenderNode(**doc));
  if (!copy) abort();
  css::ApplyRules(**copy, rules);
  (void)RenderNode(**copy);
  return 0;
}
