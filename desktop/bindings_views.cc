/*
 * Answers the page's calls on the cached views through one service pointer, and when that pointer
 * is null gives empty lists and version 0 instead of an error, so only a failed LoadMore reports
 * one.
 */
#include "core/wire/records.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"
#include "desktop/internal/views/views.h"

namespace kestiva::desktop {

// The cached message lists: the page paints from them and pages on.
void BindViewsAPI(shell::Registry& r, const BoundServices& s) {
  views::Service* v = s.views;
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "views", "API", method, fn); };
  bind("GetCachedView", [v](std::string key) -> Json {
    if (!v) return Json::array();
    return Json(OrderedJson(v->GetCachedView(key)));
  });
  bind("ViewVersion", [v](std::string key) -> uint64_t { return v ? v->Version(key) : 0; });
  bind("ViewVersions", [v](std::vector<std::string> keys) -> std::map<std::string, uint64_t> {
    std::map<std::string, uint64_t> out;
    // A repeated key is looked up again but keeps one entry: asking for "a", "a", "b" returns two.
    for (const auto& k : keys) out[k] = v ? v->Version(k) : 0;
    return out;
  });
  bind("LoadMore", [v](std::string key) -> Result<Json> {
    if (!v) return Json::array();
    auto page = v->LoadMore(key);
    if (!page) return Fail(page.error());
    return Json(OrderedJson(*page));
  });
}

}  // namespace kestiva::desktop
