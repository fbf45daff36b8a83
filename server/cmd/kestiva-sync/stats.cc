// "stats": one screen (or one JSON document) with the hub's version, address,
// data size, tunnel, synced accounts by group and linked devices.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>

#include "core/base/text.h"
#include "server/cmd/kestiva-sync/cli.h"
#include "server/cmd/kestiva-sync/internal.h"
#include "server/internal/relayagent/relayagent.h"

namespace kestiva::server::cli {

namespace {

// Every mechanism other than graph_subscription, an absent one included, is shown as Gmail push.
std::string PushName(const Json& push) {
  return JsonString(push, "mechanism") == "graph_subscription" ? "Outlook push" : "Gmail push";
}

// The checks run in this order because a const Json may not be indexed by a key it lacks. RealTime
// and PrintStats read a["push"] only after this has returned true.
bool HasPush(const Json& a) { return a.is_object() && a.contains("push") && a["push"].is_object(); }

// A push object wins over the session state. Without one, the state "push" means the session
// itself waits on IMAP IDLE, and any other state is shown inside "poll (...)", as "poll (-)" when
// it is blank.
std::string RealTime(const Json& a) {
  if (HasPush(a)) return PushName(a["push"]) + ", " + JsonString(a["push"], "state");
  std::string state = JsonString(a, "sessionState");
  if (state == "push") return "IMAP IDLE";
  return "poll (" + (TrimSpace(state).empty() ? std::string("-") : state) + ")";
}

// Zero or negative days mean the whole mailbox: 30 with an unfinished backfill gives "30d,
// downloading", 0 with a finished one gives "all, complete".
std::string History(const Json& a) {
  int64_t days = JsonInt(a, "backfillDays");
  std::string out = days > 0 ? std::to_string(days) + "d" : "all";
  return out + (JsonBool(a, "backfillComplete") ? ", complete" : ", downloading");
}

// Text that does not parse as RFC 3339 is shown as it came, so an odd value from the hub stays
// visible instead of turning into "-".
std::string NewestMail(const std::string& text, TimePoint now) {
  if (text.empty()) return "-";
  auto t = ParseRFC3339(text);
  if (!t) return text;
  return Ago(UnixMillis(*t), now);
}

std::string Blank(const std::string& s) { return TrimSpace(s).empty() ? "-" : s; }

}  // namespace

// Takes whole MiB and divides by 1024 from 1024 up: 1023 gives "1023 MB", 1536 gives "1.5 GB".
// Even the largest int64_t needs fewer than the 32 bytes of buf.
std::string FmtMB(int64_t mib) {
  if (mib < 1024) return std::to_string(mib) + " MB";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(mib) / 1024.0);
  return buf;
}

// Adds up the lengths of the regular files below dir, not the disk blocks they take. Symbolic
// links are not followed, so nothing outside the tree is counted, and a dir that is itself a link
// gives 0.
int64_t DirSizeBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(st)) return 0;
  int64_t total = 0;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  // Two error codes keep two cases apart: ec ends the walk and returns the sum so far, while e2
  // concerns a single entry, such as a file deleted since it was listed, and merely skips it.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    auto s = it->symlink_status(e2);
    if (e2 || fs::is_directory(s) || !fs::is_regular_file(s)) continue;
    auto n = it->file_size(e2);
    if (!e2) total += static_cast<int64_t>(n);
  }
  return total;
}

// Prints nothing when the store names no backend, so the head simply lacks the line.
void PrintStoreLine(std::ostream& out, const Json& store) {
  if (!store.is_object() || JsonString(store, "backend").empty()) return;
  out << "Store    " << JsonString(store, "backend");
  const Json owners = store.contains("owners") ? store["owners"] : Json();
  const int64_t users = JsonInt(owners, "users");
  // With role "primary", pid 42 and 3 users the line goes on ", primary process (pid 42; runs the
  // relay tunnel and the mail engines of 3 user(s))". Without a role it ends after the backend.
  if (const std::string role = JsonString(store, "role"); !role.empty()) {
    out << ", " << role << " process (pid " << JsonInt(store, "pid") << "; runs "
        << (role == "primary" ? "the relay tunnel and " : "") << "the mail engines of " << users
        << " user(s))";
  }
  out << "\n";
  // Which process runs which users' engines (a dead owner's users stay
  // under it until another process takes them, within seconds).
  if (store.contains("role") && owners.is_object() && owners["engines"].is_array()) {
    std::vector<std::string> lines;
    for (const auto& e : owners["engines"]) {
      lines.push_back("pid " + std::to_string(JsonInt(e, "pid")) + " at " + Blank(JsonString(e, "address")) + ": " +
                      std::to_string(JsonInt(e, "users")) + " user(s)" + (JsonBool(e, "self") ? " (this one)" : ""));
    }
    out << "Engines  ";
    for (size_t i = 0; i < lines.size(); ++i) out << (i ? "; " : "") << lines[i];
    out << "\n";
  }
}

// A switch that is missing or not a boolean reads as "off"; a lumbet that is not an object drops
// the whole line.
void PrintLumbetLine(std::ostream& out, const Json& lumbet) {
  if (!lumbet.is_object()) return;
  auto word = [&](const char* key) {
    auto it = lumbet.find(key);
    return it != lumbet.end() && it->is_boolean() && it->get<bool>() ? "on" : "off";
  };
  out << "Lumbet   snapshots " << word("snapshots") << ", execution " << word("execution") << ", Web Push "
      << word("webPush") << "\n";
}

namespace {

// The lines every hub's stats start with.
void PrintHead(std::ostream& out, const std::string& version, const std::string& hub_url, const std::string& dir,
               int64_t mib, const std::optional<TunnelStatus>& tunnel, TimePoint now, const Json& store,
               const Json& lumbet) {
  // Labels are padded to nine characters, here and in the Store, Engines, Lumbet and Users lines,
  // so that the values start in one column.
  out << "kestiva-sync " << version << "\n";
  if (!hub_url.empty()) out << "Hub      " << hub_url << "\n";
  out << "Data     " << dir << "  (" << FmtMB(mib) << " on disk)\n";
  PrintStoreLine(out, store);
  PrintLumbetLine(out, lumbet);
  // Three cases: connected, known to be disconnected, and no status at all, which is reported as
  // unknown rather than as disconnected.
  if (tunnel && tunnel->Connected) {
    out << "Tunnel   connected " << Ago(tunnel->LastConnectMS, now) << "  (" << tunnel->Reconnects
        << " reconnect(s))\n";
  } else if (tunnel) {
    out << "Tunnel   DISCONNECTED " << Ago(tunnel->LastDisconnectMS, now) << "\n";
  } else {
    out << "Tunnel   unknown\n";
  }
}

// Zero stands for "no time given" and falls back to this machine's clock.
TimePoint NowOr(int64_t now_ms) { return now_ms != 0 ? FromUnixMillis(now_ms) : std::chrono::system_clock::now(); }

}  // namespace

void PrintHostedStats(std::ostream& out, const std::string& version, const std::string& hub_url,
                      const std::string& dir, int64_t mib, const std::optional<TunnelStatus>& tunnel,
                      const Json& status) {
  // Gives a null Json for an absent key, which makes PrintStoreLine and PrintLumbetLine print
  // nothing.
  auto member = [&](const char* key) { return status.is_object() && status.contains(key) ? status[key] : Json(); };
  PrintHead(out, version, hub_url, dir, mib, tunnel, NowOr(JsonInt(status, "now")), member("store"), member("lumbet"));
  out << "Users    " << JsonInt(status, "users") << "\n";
}

// Groups and sorts the accounts, prints one table for each group with its problems below, then the
// devices, and sums the totals along the way. Ages are measured against now_ms, the hub's own time
// when RunStats calls it.
void PrintStats(std::ostream& out, const std::string& version, const std::string& hub_url, const std::string& dir,
                int64_t mib, const std::optional<TunnelStatus>& tunnel, const Json& accounts, const Json& devices,
                int64_t now_ms, const Json& store, const Json& lumbet) {
  TimePoint now = NowOr(now_ms);
  PrintHead(out, version, hub_url, dir, mib, tunnel, now, store, lumbet);

  std::map<std::string, std::vector<Json>> groups;
  if (accounts.is_array()) {
    for (const auto& a : accounts) groups[JsonString(a, "group")].push_back(a);
  }
  std::vector<std::string> order;
  for (const auto& [name, _] : groups) order.push_back(name);
  // Named groups come first, compared without regard to ASCII case, and the accounts without a
  // group last. The map hands the names over in byte order and the sort is stable, so "Home" stays
  // ahead of "home" on every run.
  std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    if (a.empty() != b.empty()) return !a.empty();
    return ToLowerASCII(a) < ToLowerASCII(b);
  });
  int64_t n_accounts = 0, mail = 0, unread = 0, folders = 0, problems = 0;
  for (const auto& name : order) {
    auto& list = groups[name];
    std::stable_sort(list.begin(), list.end(),
                     [](const Json& a, const Json& b) { return JsonString(a, "email") < JsonString(b, "email"); });
    out << "\n" << (name.empty() ? "(no group)" : name) << " — " << list.size() << " account(s)\n";
    // Cells are separated by tabs for AlignTable, so a column added here needs its cell at the
    // same place in the rows below.
    std::vector<std::string> lines{"  ACCOUNT\tPROVIDER\tMAIL\tUNREAD\tFOLDERS\tNEWEST MAIL\tLAST FETCH\tREAL-TIME\tHISTORY"};
    for (const auto& a : list) {
      std::string fetched = JsonString(a, "lastReconciled");
      // A missing time is made an error of the same type as a failed parse, so both end as "never"
      // in the row.
      auto t = fetched.empty() ? Result<TimePoint>(Fail(Error::New("none"))) : ParseRFC3339(fetched);
      lines.push_back("  " + JsonString(a, "email") + "\t" + Blank(JsonString(a, "provider")) + "\t" +
                      std::to_string(JsonInt(a, "messages")) + "\t" + std::to_string(JsonInt(a, "unread")) + "\t" +
                      std::to_string(JsonInt(a, "folders")) + "\t" + NewestMail(JsonString(a, "newestAt"), now) +
                      "\t" + (t ? Ago(UnixMillis(*t), now) : "never") + "\t" + RealTime(a) + "\t" + History(a));
      n_accounts++;
      mail += JsonInt(a, "messages");
      unread += JsonInt(a, "unread");
      folders += JsonInt(a, "folders");
    }
    out << AlignTable(lines);
    // Problems are written after the table, since they are free text and not rows to align. One
    // account can add up to four, and the total counts these lines, not the accounts.
    for (const auto& a : list) {
      const std::string email = JsonString(a, "email");
      auto problem = [&](const std::string& text) {
        out << "  ! " << email << ": " << text << "\n";
        problems++;
      };
      if (auto s = JsonString(a, "lastError"); !s.empty()) problem("session: " + s);
      if (auto s = JsonString(a, "backfillError"); !s.empty()) problem("history download: " + s);
      if (auto s = JsonString(a, "bodyWarmError"); !s.empty()) problem("body download: " + s);
      if (HasPush(a) && JsonString(a["push"], "state") == "lapsed") {
        problem(PushName(a["push"]) + " watch is lapsed; mail arrives by poll only");
      }
    }
  }
  if (n_accounts == 0) out << "\nNo accounts are synced by this hub yet.\n";
  size_t n_devices = devices.is_array() ? devices.size() : 0;
  out << "\nDevices — " << n_devices << "\n";
  if (n_devices > 0) {
    std::vector<std::string> lines{"  NAME\tLINKED\tLAST SEEN"};
    for (const auto& d : devices) {
      // lastSeen is already in Unix milliseconds, unlike the accounts' times, which arrive as RFC
      // 3339 text and are parsed first.
      lines.push_back("  " + Blank(JsonString(d, "name")) + "\t" + LocalDate(JsonInt(d, "enrolledAt")) + "\t" +
                      Ago(JsonInt(d, "lastSeen"), now));
    }
    out << AlignTable(lines);
  }
  // The accounts without a group count as one group here.
  out << "\nTotal: " << order.size() << " group(s), " << n_accounts << " account(s), " << mail << " mail, " << unread
      << " unread, " << folders << " folder(s), " << problems << " problem(s)\n";
}

// Combines what it reads from the data directory (size, hub address, tunnel status) with what the
// running hub answers. All requests are made before the first write to out, so a failed one
// returns its error without half a screen printed.
Error RunStats(const std::string& dir, const std::vector<std::string>& args, std::ostream& out) {
  bool json = false;
  for (const auto& a : args) {
    if (a != "--json") return Errorf("unknown flag %s (usage: kestiva-sync stats [--json])", Quote(a).c_str());
    json = true;
  }
  auto hub = OperatorHub(dir);
  if (!hub) return hub.error();
  const std::string version = CurrentVersion();
  // Whole MiB, rounded down: a directory under 1 MiB shows as 0 MB.
  const int64_t mib = DirSizeBytes(dir) / 1048576;
  std::string hub_url;
  if (auto info = relayagent::ReadHubInfo(dir)) hub_url = info->second;
  auto tunnel = ReadTunnelStatusFile(dir);
  // The process asked describes itself; on a hub of one user (local auth)
  // that user's accounts and devices follow.
  auto process = LocalGet(hub->endpoint, hub->token, "/operator/status");
  if (!process) return process.error();
  auto member = [](const Json& j, const char* key) { return j.is_object() && j.contains(key) ? j[key] : Json(); };
  // Both stay empty arrays if the hub's answer holds no array, so the JSON of a local hub has
  // "accounts" and "devices" in any case.
  Json accounts = Json::array(), device_list = Json::array();
  if (hub->local) {
    auto status = LocalGet(hub->endpoint, hub->token, "/sync/status");
    if (!status) return status.error();
    auto devices = LocalGet(hub->endpoint, hub->token, "/devices");
    if (!devices) return devices.error();
    if (member(*status, "accounts").is_array()) accounts = (*status)["accounts"];
    if (member(*devices, "devices").is_array()) device_list = (*devices)["devices"];
  }
  const int64_t now = JsonInt(*process, "now");
  if (json) {
    // OrderedJson writes keys in the order they are set here. Values held as Json are carried over
    // by way of their text.
    OrderedJson j;
    j["version"] = version;
    if (!hub_url.empty()) j["hubUrl"] = hub_url;
    j["dataDir"] = dir;
    j["diskMb"] = mib;
    if (tunnel) j["tunnel"] = TunnelStatusJSON(*tunnel);
    if (hub->local) {
      j["accounts"] = OrderedJson::parse(accounts.dump());
      j["devices"] = OrderedJson::parse(device_list.dump());
    } else {
      j["users"] = JsonInt(*process, "users");
    }
    j["now"] = now;
    // A part the hub did not report is left out rather than written as null.
    for (const char* key : {"store", "lumbet"}) {
      if (!member(*process, key).is_null()) j[key] = OrderedJson::parse((*process)[key].dump());
    }
    // Bytes that are not valid UTF-8, which a directory name may contain, are replaced in the
    // output; the default handler would throw.
    out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return {};
  }
  if (!hub->local) {
    PrintHostedStats(out, version, hub_url, dir, mib, tunnel, *process);
    return {};
  }
  PrintStats(out, version, hub_url, dir, mib, tunnel, accounts, device_list, now, member(*process, "store"),
             member(*process, "lumbet"));
  return {};
}

}  // namespace kestiva::server::cli
