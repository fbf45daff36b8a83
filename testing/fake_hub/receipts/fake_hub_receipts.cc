// The fake hub's receipts route; see fake_hub_receipts.h.
#include "testing/fake_hub/receipts/fake_hub_receipts.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/receipts/receipts.h"
#include "core/services/receipts/wire.h"
#include "core/tz/tz.h"

namespace kestiva::testing {

namespace {

int64_t QueryInt(const FakeHub::Request& r, const char* name) {
  auto it = r.query.find(name);
  if (it == r.query.end()) return 0;
  try {
    return std::stoll(it->second);
  } catch (const std::exception&) {
    return 0;
  }
}

FakeHub::Response Answer(int status, std::string body) {
  FakeHub::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeHub::Response Plain(int status, std::string text) {
  FakeHub::Response r = Answer(status, std::move(text));
  r.content_type = "text/plain";
  return r;
}

}  // namespace

void AttachReceiptsRoutes(FakeHub& hub, std::shared_ptr<db::Database> hub_db) {
  hub.Handle("GET", "/mail/receipts", [hub_db](const FakeHub::Request& r) {
    const std::string account(TrimSpace(r.account));
    if (account.empty()) return Plain(400, "account required");
    int64_t since = std::max<int64_t>(0, QueryInt(r, "since"));
    int64_t limit = QueryInt(r, "limit");
    if (limit <= 0 || limit > 1000) limit = 1000;
    OrderedJson out = {{"receipts", OrderedJson::array()}, {"cursor", since}, {"more", false}, {"feed", ""}};
    auto found = db::GetAccountByEmail(*hub_db, account);
    if (!found || found->Email != account) return Answer(200, DumpJSON(out));
    auto rows = db::ReceiptFeedAfter(*hub_db, found->ID, since, static_cast<int>(limit));
    if (!rows) return Plain(500, "server error");
    int64_t cursor = rows->empty() ? since : rows->back().Seq;
    std::optional<db::ReceiptCoverage> coverage;
    if (auto c = db::ReceiptCoverageFor(Context(), *hub_db, {found->ID}); c && c->count(found->ID)) {
      coverage = c->at(found->ID);
    }
    bool full = static_cast<int64_t>(rows->size()) == limit;
    if (!full && coverage) cursor = std::max(cursor, coverage->Seq);
    if (auto zone = r.query.find("tz"); zone != r.query.end() && !zone->second.empty() && zone->second != "Local" &&
                                        tz::Load(zone->second)) {
      auto stored = db::GetAppSetting(*hub_db, "receipts.zone_reported");
      if (stored && stored->value.empty()) {
        Ignore(db::SetAppSetting(*hub_db, "receipts.zone_reported", zone->second, false));
      }
    }
    for (const auto& row : *rows) out["receipts"].push_back(services::receipts::ToJSON(row));
    out["cursor"] = cursor;
    out["more"] = full;
    auto feed = db::ReceiptFeedID(*hub_db);
    out["feed"] = feed ? *feed : "";
    if (coverage) out["coverage"] = services::receipts::ToJSON(*coverage);
    return Answer(200, DumpJSON(out));
  });
}

}  // namespace kestiva::testing
