#include "core/db/accounts/accounts.h"
#include "core/db/messages/bodies.h"
#include "core/services/detached/detached.h"
#include "core/services/email/email_service.h"
#include "core/services/search/search.h"
#include "core/services/search/wire.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

// Search: local, other groups' counts and the server search, part of the
// mail service's face.
void BindSearchService(shell::Registry& r, const BoundServices& s) {
  namespace search = services::search;
  search::SearchService* q = s.search;
  auto need = [q]() -> Error { return q ? Error() : NotRunning("search"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "EmailService", method, fn); };
  auto json = [](const OrderedJson& j) { return Json(j); };
  // Searches run under the program's background context, so that its stop
  // ends them wherever their queries are; the page cancels a search of the
  // box that a newer one replaced by the name it gave it.
  bind("Search", [q, need, json](Json req) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto parsed = search::ReadSearchRequest(req);
    if (!parsed) return Fail(parsed.error());
    auto got = q->Search(services::BackgroundContext(), *parsed ? &**parsed : nullptr);
    if (!got) return Fail(got.error());
    return json(search::SearchResponseJSON(*got));
  });
  bind("CancelSearch", [q](std::string search_id) {
    if (q) q->CancelSearch(search_id);
  });
  bind("SearchOtherGroups", [q, need, json](std::string query, int64_t current_group) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = q->SearchOtherGroups(services::BackgroundContext(), query, current_group);
    if (!got) return Fail(got.error());
    return json(search::GroupSearchCountsJSON(*got));
  });
  bind("SearchServer", [q, need, json](Json req) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto parsed = search::ReadServerSearchRequest(req);
    if (!parsed) return Fail(parsed.error());
    auto got = q->SearchServer(services::BackgroundContext(), *parsed ? &**parsed : nullptr);
    if (!got) return Fail(got.error());
    return json(search::ServerSearchResponseJSON(*got));
  });
  bind("CancelServerSearch", [q]() {
    if (q) q->CancelServerSearch();
  });
  // Whether the group still has mail whose body is not stored: the results
  // say that such mail matched on its subject, sender and preview only.
  services::email::EmailService* e = s.email;
  bind("SearchBodiesPending", [e](std::optional<int64_t> group) -> Result<bool> {
    if (!e || !e->DB) return Fail(NotRunning("the mail service"));
    std::vector<int64_t> accounts;
    if (group && *group > 0) {
      auto ids = db::ListShownAccountIDsByGroup(*e->DB, *group);
      if (!ids) return Fail(ids.error());
      if (ids->empty()) return false;
      accounts = std::move(*ids);
    }
    return db::AnyEmailWithoutBody(*e->DB, accounts);
  });
}

}  // namespace kestiva::desktop
