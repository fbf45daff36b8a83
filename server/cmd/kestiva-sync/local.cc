// Sub-commands that act on the hub running on this machine: finding its data
// directory, the local GET and POST calls with the same-machine token, the
// service actions through systemctl, and the device list.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <ostream>
#include <sstream>

#include "core/base/text.h"
#include "core/net/http_client.h"
#include "server/cmd/kestiva-sync/cli.h"
#include "server/cmd/kestiva-sync/internal.h"

// Reaches the hub through files in its data directory: an endpoint file gives the address and a
// token file the bearer token sent with the HTTP calls. OneShotDataDir picks the directory,
// LocalHub or OperatorHub reads the files, and LocalGet and LocalPost use the pair they return.
// Service control takes another path: RunServiceAction and RunServiceStatus start systemctl
// through RunProgram and decode its wait status. RunServiceStatus joins the two paths, and
// RunDevices prints the hub's answer as a table. No state is kept between calls.
extern char** environ;

namespace kestiva::server::cli {

Tools Tools::Default() {
  Tools t;
  t.euid = ::geteuid();
  return t;
}

// Returns the raw wait status, not an exit code: callers test it against 0 or decode it with
// WIFEXITED and WEXITSTATUS. An error means that the program could not be started or waited for; a
// program that ran and failed is still a value here.
Result<int> RunProgram(const std::vector<std::string>& argv, bool silent) {
  if (argv.empty()) return Fail(Error::New("no program"));
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call; the array has to end
  // with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (silent) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) return Fail(Errorf("exec: %s: %s", argv[0].c_str(), std::strerror(rc)));
  int status = 0;
  // A signal caught by this process can interrupt the wait before the child ends; the loop waits
  // again then, so that the child is still reaped and its status read.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Errorf("wait %s: %s", argv[0].c_str(), std::strerror(errno)));
  }
  return status;
}

bool HasCmd(const std::string& name) {
  if (name.empty()) return false;
  // A name with a slash is a path and is not looked up in PATH, as in a shell.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    // An empty PATH entry stands for the current directory: with "/usr/bin::/bin" the second place
    // tried is "./name".
    std::string p = (d.empty() ? "." : d) + "/" + name;
    struct stat st {};
    // Directories can pass the X_OK test too, so the entry must also be a regular file.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::vector<std::string> SystemctlArgs(const Tools& tools) {
  // Root talks to the system's service manager; another user needs --user to reach the manager of
  // their own session.
  if (tools.euid == 0) return {};
  return {"--user"};
}

namespace {

// The status error of a program that ran: "exit status N" (N is the wait's
// exit code, 255 after a signal), with the code as payload.
Error ExitError(int status) {
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  return Error::WithPayload(Errorf("exit status %d", code).Message(), code);
}

// The unit name goes last, after the action and its options. For a user other than root,
// {"restart"} gives: systemctl --user restart kestiva-sync.service, with tools.systemctl as the
// program.
std::vector<std::string> SystemctlArgv(const Tools& tools, const std::vector<std::string>& middle) {
  std::vector<std::string> argv{tools.systemctl};
  for (auto& a : SystemctlArgs(tools)) argv.push_back(a);
  for (auto& a : middle) argv.push_back(a);
  argv.push_back(kUnitName);
  return argv;
}

net::Client LocalClient(Duration timeout) {
  net::ClientOptions co;
  co.control = {};  // the hub on this machine: loopback by design
  co.timeout = timeout;
  return net::Client(co);
}

}  // namespace

Error RunServiceAction(const Tools& tools, const std::string& action, const std::vector<std::string>& extra) {
  std::vector<std::string> middle{action};
  middle.insert(middle.end(), extra.begin(), extra.end());
  auto status = RunProgram(SystemctlArgv(tools, middle));
  if (!status) return status.error();
  if (*status != 0) return ExitError(*status);
  return {};
}

// A directory set in the environment wins without a look at the disk. Otherwise the first
// candidate that holds an endpoint file is taken, so a hub that left its files in the relative
// directory is found as well.
std::string OneShotDataDir() {
  std::string env(TrimSpace(EnvOr("KESTIVA_SYNC_DATA_DIR")));
  if (!env.empty()) return env;
  std::vector<std::string> candidates;
  std::string xdg(TrimSpace(EnvOr("XDG_DATA_HOME")));
  std::string home = HomeDir();
  if (!xdg.empty()) {
    candidates.push_back(xdg + "/kestiva-sync");
  } else if (!home.empty()) {
    candidates.push_back(home + "/.local/share/kestiva-sync");
  }
  candidates.push_back("kestiva-sync-data");
  for (const auto& c : candidates) {
    struct stat st {};
    if (::lstat((c + "/endpoint").c_str(), &st) == 0) return c;
  }
  // With no endpoint file anywhere the preferred candidate is returned, and later errors name that
  // directory. The list is never empty, since the relative directory is added in each case.
  return candidates.front();
}

Result<std::string> ReadTrimmedFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(Errorf("open %s: %s", path.c_str(), std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::string t(TrimSpace(text));
  // Blank counts as a failure, so callers never build a URL or an Authorization header from an
  // empty value. The trim also drops a final newline, which must not end up in either.
  if (t.empty()) return Fail(Errorf("%s is empty", path.c_str()));
  return t;
}

// The endpoint is read first, so that a missing endpoint file is reported as a stopped service and
// not as a missing token.
Result<std::pair<std::string, std::string>> LocalHub(const std::string& dir) {
  auto endpoint = ReadTrimmedFile(dir + "/endpoint");
  if (!endpoint) {
    return Fail(Wrap("the service does not look like it is running (no endpoint file in " + dir + ")",
                     endpoint.error()));
  }
  auto token = ReadTrimmedFile(dir + "/local-auth-token");
  if (!token) {
    return Fail(Wrap("local-auth is not enabled on this hub (no local-auth-token in " + dir + ")", token.error()));
  }
  return std::make_pair(*endpoint, *token);
}

Result<OperatorAccess> OperatorHub(const std::string& dir) {
  auto endpoint = ReadTrimmedFile(dir + "/endpoint");
  if (!endpoint) {
    return Fail(Wrap("the service does not look like it is running (no endpoint file in " + dir + ")",
                     endpoint.error()));
  }
  // The operator token is preferred; the last member tells the caller that the local-auth token
  // was used in its place. Why either read failed is dropped, as the final message names both
  // files.
  if (auto op = ReadTrimmedFile(dir + "/operator-token")) return OperatorAccess{*endpoint, *op, false};
  if (auto local = ReadTrimmedFile(dir + "/local-auth-token")) return OperatorAccess{*endpoint, *local, true};
  return Fail(Errorf("this hub takes no operator commands: no operator-token (a hub on PostgreSQL writes one) and "
                     "no local-auth-token (KESTIVA_LOCAL_AUTH=1) in %s",
                     dir.c_str()));
}

Result<Json> LocalGet(const std::string& endpoint, const std::string& token, const std::string& path) {
  net::Request req;
  req.url = "http://" + endpoint + path;
  req.headers.Set("Authorization", "Bearer " + token);
  auto resp = LocalClient(std::chrono::seconds(30)).Do(Context::Background(), req);
  if (!resp) {
    return Fail(Error::WithCause(
        "GET " + path + ": " + resp.error().Message() + " (is the service running? try: kestiva-sync status)",
        resp.error()));
  }
  // Only 200 is accepted, because the body is parsed as JSON next; LocalPost takes the whole 2xx
  // range, as it ignores the body.
  if (resp->status != 200) return Fail(Errorf("GET %s returned status %d", path.c_str(), resp->status));
  auto j = ParseJSON(resp->body);
  if (!j) return Fail(Wrap("decode " + path + " response", j.error()));
  return *j;
}

Error LocalPost(const std::string& endpoint, const std::string& token, const std::string& path, const Json& body) {
  net::Request req;
  req.method = "POST";
  req.url = "http://" + endpoint + path;
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Content-Type", "application/json");
  req.body = DumpJSON(body);
  auto resp = LocalClient(std::chrono::seconds(30)).Do(Context::Background(), req);
  if (!resp) {
    return Error::WithCause("POST " + path + ": " + resp.error().Message() +
                                " (is the service running? try: kestiva-sync status)",
                            resp.error());
  }
  // The wording suits the device calls: RunDevices posts an id typed by the user, and a 404 is
  // taken to mean that the hub does not know it.
  if (resp->status == 404) return Error::New("no such device (list them with: kestiva-sync devices)");
  if (resp->status >= 200 && resp->status <= 299) return {};
  return Errorf("POST %s returned status %d", path.c_str(), resp->status);
}

// Units are cut down, not rounded: 90 seconds give "1m ago". Hours run up to 47, so 48 hours give
// "2d ago" and 71 hours still do. Zero, which is also what JsonInt gives for a missing member,
// reads as "never"; a time ahead of this clock reads as "just now".
std::string Ago(int64_t unix_ms, TimePoint now) {
  if (unix_ms <= 0) return "never";
  auto d = now - FromUnixMillis(unix_ms);
  if (d < Duration::zero()) return "just now";
  using namespace std::chrono;
  if (d < seconds(60)) return std::to_string(duration_cast<seconds>(d).count()) + "s ago";
  if (d < minutes(60)) return std::to_string(duration_cast<minutes>(d).count()) + "m ago";
  if (d < hours(48)) return std::to_string(duration_cast<hours>(d).count()) + "h ago";
  return std::to_string(duration_cast<hours>(d).count() / 24) + "d ago";
}

std::string LocalDate(int64_t unix_ms) {
  std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

namespace {

size_t Width(std::string_view s) {
  size_t n = 0;
  // Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10: "é" is two
  // bytes but adds one. Padding by bytes would shift the columns after such a name.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Empty cells are kept, and an empty line gives one empty cell, so a row always has at least one.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> cells;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return cells;
}

}  // namespace

std::string AlignTable(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> rows;
  std::vector<size_t> widths;
  for (const auto& l : lines) {
    rows.push_back(SplitTabs(l));
    const auto& r = rows.back();
    // The last cell of a row is neither measured nor padded, which keeps spaces off the line ends.
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], Width(r[i]));
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      // The subtraction cannot wrap, since widths[i] is the maximum over these same cells. With
      // "ID" above "abcd" the width is 4, so "ID" gets 4 + 2 - 2 = 4 spaces and "abcd" gets 2.
      if (i + 1 < r.size()) out += std::string(widths[i] + 2 - Width(r[i]), ' ');
    }
    out += "\n";
  }
  return out;
}

int RunServiceStatus(const Tools& tools, const std::string& dir, std::ostream& out, std::ostream& err) {
  // The child writes straight to the same standard output, so text still buffered here would
  // otherwise appear after its lines.
  out << std::flush;
  auto status = RunProgram(SystemctlArgv(tools, {"status", "--no-pager"}));
  PrintTunnelStatus(out, dir);
  // The store and the answering process's part in it, when it tells: a
  // stopped hub has nothing to say.
  if (auto hub = OperatorHub(dir)) {
    // A failed call is passed over in silence: these lines are extras and do not change the exit
    // code.
    if (auto st = LocalGet(hub->endpoint, hub->token, "/operator/status"); st && st->is_object()) {
      if (st->contains("store")) PrintStoreLine(out, (*st)["store"]);
      if (st->contains("lumbet")) PrintLumbetLine(out, (*st)["lumbet"]);
    }
  }
  out << std::flush;
  // Checked only now, so that the tunnel and store lines are printed even when systemctl could not
  // be started.
  if (!status) {
    err << "status: " << status.error().Message() << "\n";
    return 1;
  }
  if (*status == 0) return 0;
  // The exit code of systemctl is handed on, so that scripts can tell its states apart; an end by
  // signal gives 255.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 255;
}

void PrintDevices(std::ostream& out, const Json& devices, TimePoint now) {
  if (!devices.is_array() || devices.empty()) {
    out << "No devices are linked.\n";
    return;
  }
  std::vector<std::string> lines{"ID\tNAME\tLINKED\tLAST SEEN"};
  for (const auto& d : devices) {
    std::string name = JsonString(d, "name");
    if (TrimSpace(name).empty()) name = "-";
    lines.push_back(JsonString(d, "id") + "\t" + name + "\t" + LocalDate(JsonInt(d, "enrolledAt")) + "\t" +
                    Ago(JsonInt(d, "lastSeen"), now));
  }
  out << AlignTable(lines);
  out << "\nRemove one with: kestiva-sync devices remove <id>\n";
}

// The hub's files are read before the arguments are looked at, so wrong arguments get the usage
// text only when both files are there.
Error RunDevices(const std::string& dir, const std::vector<std::string>& args, std::ostream& out) {
  auto hub = LocalHub(dir);
  if (!hub) return hub.error();
  const auto& [endpoint, token] = *hub;
  if (args.empty()) {
    auto list = LocalGet(endpoint, token, "/devices");
    if (!list) return list.error();
    // An answer without a "devices" member is shown as an empty list, not as an error.
    Json devices = list->is_object() && list->contains("devices") ? (*list)["devices"] : Json::array();
    PrintDevices(out, devices, std::chrono::system_clock::now());
    return {};
  }
  if (args.size() == 2 && (args[0] == "remove" || args[0] == "rm")) {
    if (Error e = LocalPost(endpoint, token, "/devices/revoke", Json{{"deviceId", args[1]}})) return e;
    out << "Removed device " << args[1] << ". It must pair again to sync.\n";
    return {};
  }
  return Error::New("usage: kestiva-sync devices [remove <id>]");
}

}  // namespace kestiva::server::cli
