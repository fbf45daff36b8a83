/*
 * Answers two commands from the phone, a month's receipts as a list with its summary or as a CSV
 * file, out of the user's database. The command's text is first read into typed keys, and that
 * same reading decides whether it is claimed. The mailbox, time zone and month are then settled in
 * that order before receipts are read. Failures come back as short texts for the answer, and the
 * installed stage supplies the time from the Lumbet's clock.
 */
#include "server/internal/cloudsync/lumbet/lumbet_receipts.h"

#include <chrono>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/services/receipts/wire.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"

namespace kestiva::server::cloudsync {

namespace {

// One bound for the whole command: the list and the summary share it, so a slow list leaves less
// time for the summary.
constexpr auto kReceiptsReadBound = std::chrono::seconds(5);

const char* const kUnavailable = "This is not available on your sync server.";
const char* const kCannotShow = "Kestiva cannot show these receipts.";

// The command as the phone sent it; nullopt when it is not one of the two
// receipt kinds or a key has the wrong type.
struct ReceiptsCommand {
  std::string Type;
  int64_t GroupID = 0;
  std::string Month, Kind, TimeZone;
};

std::optional<ReceiptsCommand> ReadCommand(std::string_view plain) {
  nlohmann::json j = nlohmann::json::parse(plain, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ReceiptsCommand c;
  // A missing or null key keeps its empty default and passes; a key of another type gives up the
  // whole command.
  auto text = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  if (!text("type", &c.Type) || (c.Type != "receipts_month" && c.Type != "receipts_csv")) return std::nullopt;
  if (!text("month", &c.Month) || !text("kind", &c.Kind) || !text("timeZone", &c.TimeZone)) return std::nullopt;
  if (auto it = j.find("groupId"); it != j.end() && !it->is_null()) {
    // Only whole numbers pass: 3 is taken, 3.0 and "3" are not. A missing group stays 0, which is
    // refused later as an unknown mailbox.
    if (!it->is_number_integer()) return std::nullopt;
    c.GroupID = it->get<int64_t>();
  }
  return c;
}

std::vector<int64_t> NoAccounts() { return {}; }

// No database or no valid group gives an empty list, not an error, so a caller that needs to
// refuse must check first, as runReceiptsCommand does.
Result<std::vector<int64_t>> GroupAccounts(db::Database* db, int64_t group_id) {
  if (db == nullptr || group_id <= 0) return NoAccounts();
  return db::ListActiveAccountIDsByGroup(*db, group_id);
}

}  // namespace

// Stores the first zone a phone reports and returns true only when it did so. Later reports change
// nothing, and "Local" is turned away because it names whatever zone the machine runs in.
bool NoteReceiptZone(db::Database* db, const std::string& zone) {
  const std::string name(TrimSpace(zone));
  if (db == nullptr || name.empty() || name == "Local" || !tz::Load(name)) return false;
  auto stored = db::GetAppSetting(*db, std::string(kReceiptZoneReported));
  // A failed read is not an empty setting: never overwrite what may be
  // there.
  if (!stored || !stored->value.empty()) return false;
  if (Error err = db::SetAppSetting(*db, std::string(kReceiptZoneReported), name, false)) {
    Logf("cloudsync: note receipts zone: %s", err.Message().c_str());
    return false;
  }
  return true;
}

Result<std::vector<services::receipts::ReceiptItem>> ReceiptsForMonth(const Context& ctx, db::Database* db,
                                                                      int64_t group_id, const std::string& month,
                                                                      const std::string& kind) {
  auto ids = GroupAccounts(db, group_id);
  if (!ids) return Fail(ids.error());
  return services::receipts::ReceiptsForAccounts(ctx, db, *ids, month, kind, std::chrono::system_clock::now());
}

Result<services::receipts::ReceiptMonthSummary> ReceiptsMonthSummary(const Context& ctx, db::Database* db,
                                                                    int64_t group_id, const std::string& month,
                                                                    const tz::Zone& zone, TimePoint now) {
  auto ids = GroupAccounts(db, group_id);
  if (!ids) return Fail(ids.error());
  // The hub is where receipts come from: nothing of its own is still
  // arriving from elsewhere.
  return services::receipts::ReceiptsMonthSummaryFor(ctx, db, group_id, *ids, month, nullptr, zone, now);
}

Result<OrderedJson> runReceiptsCommand(db::Database* db, const std::string& kind, int64_t group_id,
                                       const std::string& month, const std::string& receipt_kind,
                                       const std::string& zone, TimePoint now) {
  if (db == nullptr) return Fail(Error::New(kUnavailable));
  if (group_id <= 0 || !db::GetAccountGroup(*db, group_id)) return Fail(Error::New("unknown mailbox"));

  NoteReceiptZone(db, zone);
  // With no month given and the clock at 23:30 UTC on 31 March, a zone two hours ahead yields
  // April where UTC would yield March.
  const tz::Zone in = services::receipts::ReceiptZone(db, zone);
  // An empty month is this month where the user lives, which near
  // midnight need not be the hub's own.
  auto m = services::receipts::normalizeReceiptMonth(month, in, now);
  if (!m) return Fail(Error::New(kCannotShow));

  auto [ctx, cancel] = WithTimeout(Context::Background(), kReceiptsReadBound);
  // Cancels on each return below, which releases the timeout as soon as the command is done.
  struct End {
    CancelFunc& f;
    ~End() { f(); }
  } end{cancel};
  auto items = ReceiptsForMonth(ctx, db, group_id, *m, receipt_kind);
  if (!items) return Fail(Error::New(kCannotShow));

  OrderedJson out = OrderedJson::object();
  // The CSV needs only the items, so it returns before the summary is read.
  if (kind == "receipts_csv") {
    auto csv = services::receipts::ReceiptsCSV(*items);
    if (!csv) return Fail(Error::New("Kestiva cannot do that now. Try again later."));
    out["csv"] = std::move(*csv);
    out["filename"] = services::receipts::ReceiptsCSVFileName(*m, receipt_kind);
    return out;
  }
  auto summary = ReceiptsMonthSummary(ctx, db, group_id, *m, in, now);
  if (!summary) return Fail(Error::New(kCannotShow));
  out["items"] = services::receipts::ItemsJSON(*items);
  out["summary"] = services::receipts::ToJSON(*summary);
  return out;
}

// Claiming uses the full reading and not just the type, so a receipts command with a wrongly typed
// key is left unclaimed, in step with execReceiptsCommand.
bool claimsReceiptsCommand(std::string_view plain) { return ReadCommand(plain).has_value(); }

std::optional<std::string> execReceiptsCommand(const LumbetUser& user, std::string_view plain, TimePoint now) {
  auto cmd = ReadCommand(plain);
  if (!cmd) return std::nullopt;
  auto keys = runReceiptsCommand(user.DB.get(), cmd->Type, cmd->GroupID, cmd->Month, cmd->Kind, cmd->TimeZone, now);
  OrderedJson out;
  if (!keys) {
    out["ok"] = false;
    out["error"] = keys.error().Message();
    return DumpJSON(out);
  }
  out["ok"] = true;
  out.update(*keys);
  return DumpJSON(out);
}

void installLumbetReceipts(LumbetExec& exec, Lumbet& lumbet) {
  // The stage keeps a bare pointer, so the Lumbet must outlive it. The clock is read at each call,
  // not once at install.
  Lumbet* l = &lumbet;
  exec.setStage(LumbetExec::Slot::kReceipts, [l](const LumbetCall& call) -> std::optional<std::string> {
    return execReceiptsCommand(*call.user, call.plain, l->clock().Now());
  });
}

}  // namespace kestiva::server::cloudsync
