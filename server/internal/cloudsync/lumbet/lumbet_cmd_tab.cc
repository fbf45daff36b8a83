// The phone's tab commands: make a tab for a group from a suggestion,
// remove a tab made that way, and let a tab's new mail arrive read. A tab
// is a synced setting of the desktops, so the hub writes the records a
// desktop would write. All records of one command go in one accepting
// write, and the hub's own database follows only once that write
// succeeded: a failure half-way leaves the prior tab both stored and
// applied.
#include <chrono>
#include <set>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/tabs/tabs.h"
#include "core/db/triage/triage.h"
#include "core/services/searchlang/query.h"
#include "core/services/tabs/manage/synced.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_cal.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"
#include "server/internal/cloudsync/replay/replay.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

using Answer = Result<std::optional<OrderedJson>>;
namespace tabs = services::tabs;

constexpr size_t kMaxTabName = 60;
constexpr std::string_view kNoTab = "Kestiva cannot find this tab.";

size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Writes the command's records in one go, then applies what the store
// took to the hub's database; the groups whose tabs changed are added to
// `touched`.
Error putAndApplySplit(const ReaderEnv& env, std::string_view dek, const std::vector<ReaderRecord>& records,
                       std::set<int64_t>& touched) {
  auto stored = env.putRecords(dek, records, env.now());
  if (!stored) return stored.error();
  for (const auto& r : stored->Records) userReplay(*env.us).applySplitInboxRecord(dek, touched, r);
  return {};
}

// The answer for a failure inside the data key's callback.
Error tabFailure(const Error& failed) {
  if (failed.Message() == kReaderNotAvailable) return failed;
  return readerError(kReaderNotNow);
}

void afterTabChange(const ReaderEnv& env, const std::set<int64_t>& touched) {
  userReplay(*env.us).recategorizeTouchedGroups(touched);
  env.activity();
  env.kickSnapshot();
}

Answer tabCreate(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  if (Error e = env.checkGroup(cmd.groupId)) return Fail(e);
  if (!env.us) return Fail(readerError(kReaderNotAvailable));
  const std::string name = readerTrim(cmd.name), query = readerTrim(cmd.query);
  if (name.empty() || query.empty() || codePoints(name) > kMaxTabName) {
    return Fail(readerError("Kestiva cannot make this tab."));
  }
  if (!services::searchlang::parseQuery(query, false)) {
    return Fail(readerError("Kestiva cannot read the rule for this tab."));
  }
  const std::string id = newLumbetTabID();
  int64_t position = 0;
  if (auto list = db::ListAccountGroupSplitInboxes(*env.db(), cmd.groupId)) {
    for (const auto& t : *list) position = std::max(position, t.SortOrder + 1);
  }
  OrderedJson def = {{"name", name},        {"query", query},        {"is_active", true},
                     {"hide_when_empty", false}, {"show_in_other", false}, {"preload", false},
                     {"description", nullptr},   {"icon", nullptr},        {"color", nullptr}};
  OrderedJson arrangement = {{"is_enabled", true}, {"sort_order", position}, {"custom_name", nullptr}};
  std::set<int64_t> touched;
  Error failed;
  const bool ran = env.withDEK([&](std::string_view dek) {
    const std::string uuid = readerTrim(deviceGroupUUID(env, dek, cmd.groupId));
    if (uuid.empty()) {
      failed = readerError(kReaderNotAvailable);
      return;
    }
    failed = putAndApplySplit(env, dek,
                              {{tabs::kDefRecord, id, false, DumpJSON(def)},
                               {tabs::kArrangementRecord, uuid + "|" + id, false, DumpJSON(arrangement)}},
                              touched);
  });
  if (!ran) return Fail(readerError(kReaderNotAvailable));
  if (failed) {
    if (failed.Message() != kReaderNotAvailable) {
      env.logf("lumbet-reader: tab create %s: %s", id.c_str(), failed.Message().c_str());
    }
    return Fail(tabFailure(failed));
  }
  afterTabChange(env, touched);
  OrderedJson out;
  out["tabId"] = id;
  out["name"] = name;
  return std::optional<OrderedJson>(std::move(out));
}

Answer tabRemove(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  if (Error e = env.checkGroup(cmd.groupId)) return Fail(e);
  if (!env.us) return Fail(readerError(kReaderNotAvailable));
  const std::string id = readerTrim(cmd.tabId);
  if (id.rfind("custom.", 0) != 0) return Fail(readerError("Kestiva can only remove a tab you made."));
  auto tab = db::GetSplitInbox(*env.db(), id);
  auto list = db::ListAccountGroupSplitInboxes(*env.db(), cmd.groupId);
  if (!tab || !tab->has_value() || !list) return Fail(readerError(kNoTab));
  bool shown = false;
  for (const auto& t : *list) shown = shown || t.SplitInboxID == id;
  if (!shown) return Fail(readerError(kNoTab));
  auto users = db::GroupsUsingSplitInbox(*env.db(), id);
  if (!users) return Fail(readerError(kReaderNotNow));
  bool elsewhere = false;
  for (int64_t g : *users) elsewhere = elsewhere || g != cmd.groupId;

  std::set<int64_t> touched;
  Error failed;
  const bool ran = env.withDEK([&](std::string_view dek) {
    const std::string uuid = readerTrim(deviceGroupUUID(env, dek, cmd.groupId));
    if (uuid.empty()) {
      failed = readerError(kReaderNotAvailable);
      return;
    }
    std::vector<ReaderRecord> records = {{tabs::kArrangementRecord, uuid + "|" + id, true, ""}};
    // The definition goes only with its last group.
    if (!elsewhere) records.push_back({tabs::kDefRecord, id, true, ""});
    failed = putAndApplySplit(env, dek, records, touched);
    if (failed) return;
    // A deleted arrangement means nothing to the appliers (devices never
    // send one), so this group's own row goes here; the definition's
    // deletion above already took the rows of a tab no group uses.
    if (elsewhere) {
      if (Error e = db::DeleteAccountGroupSplitInbox(*env.db(), cmd.groupId, id)) {
        env.logf("lumbet-reader: tab remove %s: %s", id.c_str(), e.Message().c_str());
      }
    }
  });
  if (!ran) return Fail(readerError(kReaderNotAvailable));
  if (failed) {
    if (failed.Message() != kReaderNotAvailable) {
      env.logf("lumbet-reader: tab remove %s: %s", id.c_str(), failed.Message().c_str());
    }
    return Fail(tabFailure(failed));
  }
  touched.insert(cmd.groupId);
  afterTabChange(env, touched);
  return std::optional<OrderedJson>();
}

Answer tabArriveRead(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  if (Error e = env.checkGroup(cmd.groupId)) return Fail(e);
  if (!env.us) return Fail(readerError(kReaderNotAvailable));
  const std::string id = readerTrim(cmd.tabId);
  if (id.empty()) return Fail(readerError(kNoTab));
  auto prior_read = db::GetSplitInboxArriveRead(*env.db(), cmd.groupId, id);
  const bool prior = prior_read && *prior_read;

  std::set<int64_t> touched;
  Error failed;
  const bool ran = env.withDEK([&](std::string_view dek) {
    const std::string uuid = readerTrim(deviceGroupUUID(env, dek, cmd.groupId));
    if (uuid.empty()) {
      failed = readerError(kReaderNotAvailable);
      return;
    }
    const std::string key = uuid + "|" + id;
    if (cmd.on) {
      failed = putAndApplySplit(env, dek, {{tabs::kArriveReadRecord, key, false, R"({"arrive_as_read":true})"}},
                                touched);
      return;
    }
    // Nothing to switch off: no record is written for a tab that never
    // arrived read.
    if (!env.liveRecord(tabs::kArriveReadRecord, key) && !prior) return;
    failed = putAndApplySplit(env, dek, {{tabs::kArriveReadRecord, key, true, ""}}, touched);
    if (!failed && prior) failed = db::UpsertSplitInboxArriveRead(*env.db(), cmd.groupId, id, false);
  });
  if (!ran) return Fail(readerError(kReaderNotAvailable));
  if (failed) {
    if (failed.Message() != kReaderNotAvailable) {
      env.logf("lumbet-reader: tab arrive read %s: %s", id.c_str(), failed.Message().c_str());
    }
    return Fail(tabFailure(failed));
  }
  env.activity();
  OrderedJson out;
  out["prior"] = prior;
  return std::optional<OrderedJson>(std::move(out));
}

}  // namespace

std::string newLumbetTabID() {
  if (auto hex = TryRandomHex(8)) return "custom." + *hex;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx",
                static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count()));
  return std::string("custom.") + buf;
}

void routeTabReaderCommands(LumbetReader& reader) {
  reader.route("tab_create", tabCreate);
  reader.route("tab_remove", tabRemove);
  reader.route("tab_arrive_read", tabArriveRead);
}

}  // namespace kestiva::server::cloudsync
