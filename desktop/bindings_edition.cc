// The feed edition and the receipts views, bound as methods of the mail
// service.
#include <algorithm>

#include "core/services/edition/service.h"
#include "core/services/receipts/receipts.h"
#include "core/services/receipts/wire.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

namespace {

namespace ed = services::edition;
namespace rc = services::receipts;

// Bounds three of the edition calls: reading the edition, marking it read and fetching a lead
// body. RefreshFeedEditionAI is started on the bare background context, so this limit does not
// apply to it.
constexpr Duration kEditionLimit = std::chrono::seconds(15);

using Ids = std::optional<std::vector<int64_t>>;

// The handlers keep a copy of the pointer s and run later, so the service has to outlive them. A
// null s doesn't stop the binding: the methods still exist, and all but RecordEditionOpen then
// answer with the not-running error.
void BindEdition(shell::Registry& r, ed::EditionService* s) {
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "EmailService", method, fn); };
  bind("GetFeedEdition", [s](int64_t group, std::optional<int64_t> account, Ids excluded, std::string day,
                             std::string zone) -> Result<Json> {
    if (!s) return Fail(NotRunning("the feed edition"));
    auto [ctx, cancel] = WithTimeout(Context::Background(), kEditionLimit);
    // An absent account becomes 0 and an absent exclusion list becomes an empty one, so a page
    // sending null for both gets the same call as one sending 0 and [].
    auto e = s->GetFeedEdition(ctx, group, account.value_or(0), excluded.value_or(std::vector<int64_t>{}), day, zone);
    // Cancelled before e is checked, so the timeout is released on the failing return as well as
    // the good one.
    cancel();
    if (!e) return Fail(e.error());
    return Json(ed::ToJSON(*e));
  });
  bind("MarkFeedEditionRead", [s](int64_t group, std::optional<int64_t> account, Ids excluded, std::string day,
                                  std::string zone) -> Result<std::vector<std::string>> {
    if (!s) return Fail(NotRunning("the feed edition"));
    auto [ctx, cancel] = WithTimeout(Context::Background(), kEditionLimit);
    auto ids =
        s->MarkFeedEditionRead(ctx, group, account.value_or(0), excluded.value_or(std::vector<int64_t>{}), day, zone);
    cancel();
    // Handed back whole: the result already has the handler's return type, so a failure travels
    // with it and needs no unpacking.
    return ids;
  });
  bind("RefreshFeedEditionAI", [s](int64_t group, std::optional<int64_t> account, Ids excluded, std::string day,
                                   std::string zone) -> Result<Json> {
    if (!s) return Fail(NotRunning("the feed edition"));
    auto r = s->RefreshFeedEditionAI(Context::Background(), group, account.value_or(0),
                                     excluded.value_or(std::vector<int64_t>{}), day, zone);
    if (!r) return Fail(r.error());
    return Json(ed::ToJSON(*r));
  });
  // Bound under EmailAskService, so the local bind helper, which fixes the name EmailService,
  // can't be used. Without a service the event is dropped and the page still gets an empty Error,
  // meaning success.
  shell::Bind(r, "services", "EmailAskService", "RecordEditionOpen",
              [s](int64_t group, std::string email_id, std::string sender, std::string kind, std::string topic,
                  std::string day) -> Error {
                if (s) s->RecordEditionOpen(group, email_id, sender, kind, topic, day);
                return Error();
              });
  bind("GetEditionLeadBody", [s](std::string email_id, int64_t chars) -> Result<Json> {
    if (!s) return Fail(NotRunning("the feed edition"));
    auto [ctx, cancel] = WithTimeout(Context::Background(), kEditionLimit);
    // The clamp runs on the 64-bit value before it is narrowed to int. 5000000000 becomes 100000
    // and -7 becomes -1; narrowing first could wrap a huge number into a small, plausible one.
    auto b = s->GetEditionLeadBody(ctx, email_id, static_cast<int>(std::clamp<int64_t>(chars, -1, 100000)));
    cancel();
    if (!b) return Fail(b.error());
    return Json(ed::ToJSON(*b));
  });
}

void BindReceipts(shell::Registry& r, rc::ReceiptsService* s) {
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "EmailService", method, fn); };
  // An empty Error tests false, so handlers go on past the check when s is set. Each handler
  // copies need, because this local is gone by the time they run.
  auto need = [s]() -> Error { return s ? Error() : NotRunning("the receipts"); };
  bind("ListReceiptsForMonth", [s, need](int64_t group, std::optional<int64_t> account, Ids excluded,
                                         std::string month, std::string kind) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = s->ListReceiptsForMonth(group, account.value_or(0), excluded.value_or(std::vector<int64_t>{}), month,
                                       kind);
    if (!got) return Fail(got.error());
    return Json(rc::ItemsJSON(*got));
  });
  bind("ReceiptMonthSummary", [s, need](int64_t group, std::optional<int64_t> account, Ids excluded,
                                        std::string month) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = s->ReceiptMonthSummary(group, account.value_or(0), excluded.value_or(std::vector<int64_t>{}), month);
    if (!got) return Fail(got.error());
    return Json(rc::ToJSON(*got));
  });
  // The account is a plain number here, not an optional one, so there is no fallback to 0 as in
  // the month queries.
  bind("OpenReceiptEmail", [s, need](int64_t account, std::string message_id) -> Result<std::string> {
    if (Error e = need()) return Fail(e);
    return s->OpenReceiptEmail(account, message_id);
  });
  bind("ExportReceiptsCSV", [s, need](int64_t group, std::optional<int64_t> account, Ids excluded,
                                      std::string month, std::string kind) -> Result<std::string> {
    if (Error e = need()) return Fail(e);
    return s->ExportReceiptsCSV(group, account.value_or(0), excluded.value_or(std::vector<int64_t>{}), month, kind);
  });
  bind("SaveReceiptsCSV", [s, need](int64_t group, std::optional<int64_t> account, Ids excluded, std::string month,
                                    std::string kind) -> Result<std::string> {
    if (Error e = need()) return Fail(e);
    return s->SaveReceiptsCSV(group, account.value_or(0), excluded.value_or(std::vector<int64_t>{}), month, kind);
  });
}

}  // namespace

// Either pointer may be null, independently of the other: the receipts keep working when the
// edition is not running.
void BindEditionServices(shell::Registry& r, const BoundServices& s) {
  BindEdition(r, s.edition);
  BindReceipts(r, s.receipts);
}

}  // namespace kestiva::desktop
