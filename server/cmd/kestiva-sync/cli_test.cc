// The sub-commands' pieces in-process: age texts and tables, the tunnel
// status file and its events, the local token file, remove's purge guard
// and plan, and self-update against a loopback https release server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include <filesystem>
#include "core/encryption/aes.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "core/keys/curve.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "core/base/log_capture.h"
#include "core/oauth/oauth.h"
#include "server/cmd/kestiva-sync/cli.h"
#include "server/cmd/kestiva-sync/engine.h"
#include "server/internal/store/store.h"
#include "core/db/sqlite/sqlite.h"
#include <sqlite3.h>
#include "testing/scoped_env.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva::server::cli {
namespace {

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string, so a
// comparison with expected content fails instead of stopping the test.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The temporary stream closes at the end of its statement, so the data is on file before the mode
// is set. The explicit chmod matters because creation is subject to the umask and rewriting an
// existing file keeps its old mode; the token cases rewrite one path as 0600 and then 0644.
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// A build that carries no Microsoft client id, and none in the
// environment: the start-up says Outlook accounts cannot renew their
// sign-in; with the variable set it says nothing.
TEST(StartupNotesTest, AHubWithoutAMicrosoftClientSaysSo) {
  // The escapes are the three UTF-8 bytes of a dash. The text is searched for byte for byte, so
  // any rewording of the log line has to be repeated here.
  const std::string line =
      "no Microsoft client id (KESTIVA_MICROSOFT_CLIENT_ID unset and none baked in) \xE2\x80\x94 Outlook (Microsoft "
      "Graph) accounts cannot refresh tokens on this hub";
  // The settings are shared by the whole process, so they are saved here and put back at the end;
  // otherwise later tests would run with the hub defaults.
  const oauth::Settings before = oauth::CurrentSettings();
  oauth::SetSettings(oauth::Settings::HubDefaults());
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    ::kestiva::testing::ScopedEnv id("KESTIVA_MICROSOFT_CLIENT_ID",
                                     configured ? std::optional<std::string>("hub-ms-client") : std::nullopt);
    // A new capture for each pass, so the line logged in the unconfigured pass cannot be found
    // again in the configured one.
    LogCapture log;
    // The return value and the log line must agree: true and logged without a client id, false and
    // silent with one.
    EXPECT_EQ(NoteMissingMicrosoftClient(), !configured);
    EXPECT_EQ(log.Text().find(line) != std::string::npos, !configured) << log.Text();
  }
  oauth::SetSettings(before);
}

TEST(CliTextTest, AgesTablesAndDevices) {
  const TimePoint now = FromUnixMillis(1700000000000);
  struct Case {
    int64_t ms;
    std::string want;
  };
  const int64_t n = 1700000000000;
  // Zero and negative stamps count as never, and a stamp 30 seconds ahead of now reads as just
  // now. The rest round down: 59,900 ms is 59s, and 47 h 59 min is still 47h, since days start at
  // 48 hours.
  for (const auto& c : std::vector<Case>{{0, "never"},
                                         {-5, "never"},
                                         {n + 30000, "just now"},
                                         {n - 999, "0s ago"},
                                         {n - 59900, "59s ago"},
                                         {n - 60000, "1m ago"},
                                         {n - (47 * 3600 + 59 * 60) * 1000LL, "47h ago"},
                                         {n - 48 * 3600 * 1000LL, "2d ago"}}) {
    EXPECT_EQ(Ago(c.ms, now), c.want) << c.ms;
  }
  // A column is as wide as its widest cell plus two spaces. "long" has four characters, so "A" is
  // followed by five spaces; "BB" has two, so "x" is followed by three. The last column gets no
  // padding.
  EXPECT_EQ(AlignTable({"A\tBB\tC", "long\tx\ty"}), "A     BB  C\nlong  x   y\n");
  std::ostringstream empty;
  PrintDevices(empty, Json::array(), now);
  EXPECT_EQ(empty.str(), "No devices are linked.\n");
  std::ostringstream out;
  // A name of blanks shows as a dash and a lastSeen of 0 as never. The expected date goes through
  // LocalDate because the day depends on the time zone of the machine running the test.
  PrintDevices(out, Json::parse(R"([{"id":"d1","name":"   ","enrolledAt":1700000000000,"lastSeen":0}])"), now);
  EXPECT_NE(out.str().find("d1  -     " + LocalDate(1700000000000) + "  never\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\nRemove one with: kestiva-sync devices remove <id>\n"), std::string::npos);
  // The unit changes at 1024: 1023 stays in MB, and 1536 / 1024 gives 1.5 GB.
  EXPECT_EQ(FmtMB(1023), "1023 MB");
  EXPECT_EQ(FmtMB(1536), "1.5 GB");
  EXPECT_EQ(FmtMS(0), "never");

  // The help text: long commands stand alone, descriptions from column 32.
  std::string help = UsageText();
  // "  kestiva-sync status" takes 21 characters, so ten spaces bring the description to column 32.
  // The rotate-identity command takes 34, which is past that column, so its description starts on
  // the next line after 31 spaces.
  EXPECT_NE(help.find("\n  kestiva-sync status" + std::string(10, ' ') + "show the service status\n"), std::string::npos) << help;
  EXPECT_NE(help.find("\n  kestiva-sync e2e rotate-identity\n" + std::string(31, ' ') + "replace"), std::string::npos);
  EXPECT_EQ(help.back(), '\n');
}

// The help sends the user to the window's own buttons and panels: every
// name its pairing section quotes is a text the window shows.
TEST(CliTextTest, TheHelpNamesOnlyWhatTheWindowShows) {
  // All TypeScript sources are joined into one text, so a name may be found in any of them.
  std::string page;
  for (const auto& e : std::filesystem::recursive_directory_iterator(KESTIVA_FRONTEND_SRC_DIR)) {
    const auto ext = e.path().extension();
    if (ext == ".tsx" || ext == ".ts") page += ReadFile(e.path().string());
  }
  // With no sources read, every quoted name would fail below and point at the help text; stopping
  // here points at the source folder instead.
  ASSERT_FALSE(page.empty());
  const std::string help = UsageText();
  const size_t from = help.find("PAIR A DEVICE");
  ASSERT_NE(from, std::string::npos) << help;
  // The section runs to the first blank line. If there is none, find gives npos, the length stays
  // larger than what is left, and substr takes the rest of the help.
  const std::string section = help.substr(from, help.find("\n\n", from) - from);
  std::vector<std::string> quoted;
  // Quotes are taken in pairs. Moving open to the closing quote makes the next search start behind
  // it, so a closing quote is not mistaken for the start of another name.
  for (size_t open = section.find('"'); open != std::string::npos; open = section.find('"', open + 1)) {
    const size_t close = section.find('"', open + 1);
    ASSERT_NE(close, std::string::npos) << section;
    quoted.push_back(section.substr(open + 1, close - open - 1));
    open = close;
  }
  // Without a minimum, a section that lost its quotes would pass with nothing checked.
  ASSERT_GE(quoted.size(), 2u) << section;
  // Shown: a whole string of the page's code or the whole text of an
  // element.
  auto shown = [&page](const std::string& name) {
    // Every occurrence is tried, since the first may sit inside a longer text while a later one
    // stands alone.
    for (size_t at = page.find(name); at != std::string::npos; at = page.find(name, at + 1)) {
      // Blanks around the name are skipped, so element text on a line of its own, between a ">"
      // and a "<" on the neighbouring lines, still counts.
      size_t before = at, after = at + name.size();
      while (before > 0 && std::isspace(static_cast<unsigned char>(page[before - 1]))) --before;
      while (after < page.size() && std::isspace(static_cast<unsigned char>(page[after]))) ++after;
      // A match that reaches the start or end of the page has no neighbour on that side, and
      // reading one would go out of bounds.
      if (before == 0 || after == page.size()) continue;
      const char b = page[before - 1], a = page[after];
      // Both sides must belong together: two quotes, or the end of one tag and the start of the
      // next. A name that is just part of a longer label fails here.
      if ((b == '"' && a == '"') || (b == '>' && a == '<')) return true;
    }
    return false;
  };
  for (const auto& name : quoted) EXPECT_TRUE(shown(name)) << "the window shows no \"" << name << "\"";
}

// A switch is on for the JSON value true alone: "yes", 1, null and a missing member all print off.
// A status that is not an object, such as null or a list, prints no line at all.
TEST(CliStatsTest, ThePhoneLineSaysOnOnlyForATrueAndNothingWhenTheHubDidNotTell) {
  struct Case {
    const char* status;
    const char* line;
  } cases[] = {
      {R"({"snapshots":true,"execution":true,"webPush":true})", "Lumbet   snapshots on, execution on, Web Push on\n"},
      {R"({"snapshots":false,"execution":true})", "Lumbet   snapshots off, execution on, Web Push off\n"},
      {R"({"snapshots":"yes","execution":1,"webPush":null})", "Lumbet   snapshots off, execution off, Web Push off\n"},
      {"null", ""},
      {"[true]", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    PrintLumbetLine(out, Json::parse(c.status));
    EXPECT_EQ(out.str(), c.line) << c.status;
  }
}

TEST(CliStatsTest, GroupsProblemsAndTotals) {
  // The accounts are given in the reverse of the expected group order, so output that merely kept
  // the input order would fail. The unreadable newestAt must not stop the report.
  Json accounts = Json::parse(R"([
    {"email":"z@x.org","group":"","sessionState":"","messages":1,"unread":0,"folders":1},
    {"email":"b@w.org","group":"work","provider":"imap","sessionState":"push","messages":5,"unread":2,"folders":3,
     "lastError":"login failed"},
    {"email":"a@a.org","group":"Alpha","provider":"graph","messages":2,"unread":1,"folders":1,"newestAt":"weird",
     "push":{"mechanism":"graph_subscription","state":"lapsed"},"backfillDays":30,"backfillComplete":true}])");
  std::ostringstream out;
  PrintStats(out, "v1", "", "/data", 3, std::nullopt, accounts, Json::array(), 1700000000000,
             Json{{"backend", "postgres"},
                  {"role", "primary"},
                  {"pid", 42},
                  {"owners", Json::parse(R"({"users":2,"engines":[
                      {"pid":42,"address":"127.0.0.1:8081","users":2,"self":true},
                      {"pid":43,"address":"127.0.0.1:8082","users":1,"self":false}]})")}},
             Json{{"snapshots", true}, {"execution", false}, {"webPush", true}});
  const std::string s = out.str();
  // The engine entry whose self is true is marked "(this one)"; the other is listed without a
  // mark.
  EXPECT_NE(s.find("\nStore    postgres, primary process (pid 42; runs the relay tunnel and the mail engines of "
                   "2 user(s))\nEngines  pid 42 at 127.0.0.1:8081: 2 user(s) (this one); pid 43 at "
                   "127.0.0.1:8082: 1 user(s)\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(")\nLumbet   snapshots on, execution off, Web Push on\nTunnel"), std::string::npos) << s;
  // Named groups come in alphabetical order and the accounts without a group come last, although
  // theirs is first in the input.
  size_t alpha = s.find("\nAlpha — 1 account(s)"), work = s.find("\nwork — 1 account(s)"),
         none = s.find("\n(no group) — 1 account(s)");
  ASSERT_NE(alpha, std::string::npos) << s;
  EXPECT_LT(alpha, work);
  EXPECT_LT(work, none);
  EXPECT_NE(s.find("Outlook push, lapsed"), std::string::npos);
  EXPECT_NE(s.find("IMAP IDLE"), std::string::npos);
  // The account with an empty session state is shown as polled, with a dash for the state, and
  // does not count as a problem.
  EXPECT_NE(s.find("poll (-)"), std::string::npos);
  EXPECT_NE(s.find("30d, complete"), std::string::npos);
  EXPECT_NE(s.find("  ! a@a.org: Outlook push watch is lapsed; mail arrives by poll only\n"), std::string::npos);
  EXPECT_NE(s.find("  ! b@w.org: session: login failed\n"), std::string::npos);
  EXPECT_NE(s.find("Tunnel   unknown\n"), std::string::npos);
  // The sums over the three accounts: 1+5+2 = 8 mail, 0+2+1 = 3 unread, 1+3+1 = 5 folders. The two
  // problems are the lapsed push watch and the failed login, and the accounts without a group
  // count as a group.
  EXPECT_NE(s.find("\nTotal: 3 group(s), 3 account(s), 8 mail, 3 unread, 5 folder(s), 2 problem(s)\n"),
            std::string::npos)
      << s;
}

TEST(TunnelStatusTest, FileAndEventsFollowTheHooks) {
  testing::TempDir dir("tunnel");
  FakeClock clock;
  std::vector<TunnelEvent> events;
  TunnelTracker t(dir.path(), "hub-1", [&](const TunnelEvent& e) { events.push_back(e); }, &clock);
  auto initial = ReadFile(dir.path() + "/tunnel-status.json");
  // The constructor already writes the file, before any hook has run, so a reader finds a status
  // from the start. The time comes from the fake clock.
  EXPECT_EQ(initial, R"({"connected":false,"connects":0,"reconnects":0,"tunnelId":"hub-1","updatedMs":1700000000000})");
  // Failed dials before any connect: the file follows, no events.
  for (int i = 0; i < 3; ++i) t.OnDisconnect(Error::New("dial https://r/agent/stream?id=h&token=abc: refused"));
  EXPECT_TRUE(events.empty());
  auto s = ReadTunnelStatusFile(dir.path());
  ASSERT_TRUE(s);
  // The token's value is cut up to the next blank, so the colon after "abc" goes with it. The
  // other query parameter stays readable.
  EXPECT_EQ(s->LastError, "dial https://r/agent/stream?id=h&token=[redacted] refused");
  // Four hooks give four events: connected, disconnected, reconnect #1, reconnect #2. The last
  // connect follows another connect without a disconnect between them and still counts as a
  // reconnect, hence 3 connects and 2 reconnects.
  t.OnConnect();
  t.OnDisconnect(Error());
  t.OnConnect();
  t.OnConnect();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Message, "relay tunnel connected");
  EXPECT_EQ(events[1].Message, "relay tunnel disconnected");
  EXPECT_EQ(events[1].Severity, "warn");
  EXPECT_EQ(events[3].Message, "relay tunnel reconnected (reconnect #2)");
  s = ReadTunnelStatusFile(dir.path());
  EXPECT_EQ(s->Connects, 3);
  EXPECT_EQ(s->Reconnects, 2);
  // A successful connect clears the error that the failed dials left in the file.
  EXPECT_TRUE(s->LastError.empty());
  std::ostringstream out;
  PrintTunnelStatus(out, dir.path());
  EXPECT_NE(out.str().find("Relay tunnel: connected since "), std::string::npos);
  EXPECT_NE(out.str().find("(3 connect(s), 2 reconnect(s))"), std::string::npos);
  // A folder without a status file is reported as unknown rather than as disconnected.
  std::ostringstream unknown;
  PrintTunnelStatus(unknown, dir.path() + "/nowhere");
  EXPECT_NE(unknown.str().find("Relay tunnel: unknown"), std::string::npos);
}

TEST(LocalTokenTest, OnlyASoundFileIsKept) {
  testing::TempDir dir("token");
  const std::string path = dir.path() + "/local-auth-token";
  // Forty characters are enough for a token to be kept, while the eleven of "short-token" are not.
  const std::string good(40, 'k');
  struct Case {
    std::string name, content;
    mode_t mode;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{"hand-written and private", good + "\n", 0600, true},
                                         {"blank", "  \n", 0600, false},
                                         {"too short", "short-token", 0600, false},
                                         {"readable by others", good, 0644, false}}) {
    SCOPED_TRACE(c.name);
    // All cases write the same path, so the file left by the case before is replaced in both
    // content and mode.
    WriteFile(path, c.content, c.mode);
    auto token = EnsureLocalAuthToken(path);
    ASSERT_OK(token);
    if (c.kept) {
      // The caller gets the token without the trailing newline, but the file keeps its bytes
      // exactly as they were written by hand.
      EXPECT_EQ(*token, good);
      EXPECT_EQ(ReadFile(path), c.content);
    } else {
      // An unsound file is not an error: it is replaced by a new token of 64 characters, stored
      // without a newline.
      EXPECT_EQ(token->size(), 64u);
      EXPECT_EQ(ReadFile(path), *token);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The replacement must be private even where the old file was 0644, so overwriting the
      // content alone would not be enough.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  ::setenv("KESTIVA_TEST_MB", " 12 ", 1);
  // Blanks around the number are ignored, and 12 × 1024 × 1024 = 12582912 bytes.
  EXPECT_EQ(EnvMegabytes("KESTIVA_TEST_MB"), 12582912);
  ::setenv("KESTIVA_TEST_MB", "-5", 1);
  // A negative size counts as 0.
  EXPECT_EQ(EnvMegabytes("KESTIVA_TEST_MB"), 0);
  ::setenv("KESTIVA_TEST_MB", "1.5", 1);
  // A fraction is not accepted as a number of days, so "1.5" gives zero and is not rounded to 1 or
  // 2.
  EXPECT_EQ(EnvDays("KESTIVA_TEST_MB"), Duration::zero());
}

TEST(MasterKeyTest, KeyFileGivenKeyOrStretchedPassPhrase) {
  testing::TempDir a("mk-a"), b("mk-b");
  ::unsetenv("QUORLA_ENCRYPTION_KEY");
  ::unsetenv("KESTIVA_ENCRYPTION_KEY");
  auto made = HubMasterKey(a.path())->GetOrCreateKey();
  ASSERT_OK(made);
  EXPECT_EQ(made->size(), 32u);
  // Each call builds a new key source, so the second one can match the first only through what
  // that left in the folder.
  auto again = HubMasterKey(a.path())->GetOrCreateKey();
  ASSERT_OK(again);
  EXPECT_EQ(std::string(*again), std::string(*made));
  // Another folder gets a key of its own.
  EXPECT_NE(std::string(*HubMasterKey(b.path())->GetOrCreateKey()), std::string(*made));

  const std::string raw(32, '\x42');
  ::setenv("KESTIVA_ENCRYPTION_KEY", encryption::Base64Encode(raw).c_str(), 1);
  // A given value that decodes to 32 bytes is used as the key unchanged, and it wins over the key
  // made earlier in the same folder.
  EXPECT_EQ(std::string(*HubMasterKey(a.path())->GetOrCreateKey()), raw);

  // A pass phrase: stretched with the hub's own salt, never its bare hash.
  ::setenv("KESTIVA_ENCRYPTION_KEY", "correct horse battery staple", 1);
  auto phrase_a = HubMasterKey(a.path())->GetOrCreateKey();
  ASSERT_OK(phrase_a);
  // The same phrase in the same folder must give the same key again, or what was sealed before a
  // restart could not be opened after it. The second folder gives another key for the same phrase.
  EXPECT_EQ(std::string(*HubMasterKey(a.path())->GetOrCreateKey()), std::string(*phrase_a));
  EXPECT_NE(std::string(*HubMasterKey(b.path())->GetOrCreateKey()), std::string(*phrase_a));
  EXPECT_NE(std::string(*phrase_a), keys::SHA256({"correct horse battery staple"}));
  ::unsetenv("KESTIVA_ENCRYPTION_KEY");
}

TEST(ServiceTest, SystemctlArgumentsAndStatusExit) {
  testing::TempDir dir("systemctl");
  const std::string calls = dir.path() + "/calls";
  const std::string script = dir.path() + "/systemctl";
  WriteFile(script, "#!/bin/sh\necho \"$@\" >> " + calls + "\nexit ${SYSTEMCTL_EXIT:-0}\n", 0755);
  // The last value is the effective user id. With 1000 the calls carry --user and reach the user's
  // service manager; with 0 they go to the system's.
  Tools user{script, "loginctl", 1000};
  Tools root{script, "loginctl", 0};
  ASSERT_OK(RunServiceAction(user, "restart"));
  ASSERT_OK(RunServiceAction(root, "stop"));
  ::setenv("SYSTEMCTL_EXIT", "3", 1);
  std::ostringstream out, err;
  // For status, the exit code of systemctl is handed on as it is, whereas the stop below turns the
  // same code into an error.
  EXPECT_EQ(RunServiceStatus(user, dir.path(), out, err), 3);
  Error failed = RunServiceAction(user, "stop");
  ::unsetenv("SYSTEMCTL_EXIT");
  EXPECT_EQ(failed.Message(), "exit status 3");
  EXPECT_NE(out.str().find("Relay tunnel: unknown"), std::string::npos);
  // The calls in order. The failed stop is logged too, because the script writes its line before
  // it exits.
  EXPECT_EQ(ReadFile(calls),
            "--user restart kestiva-sync.service\n"
            "stop kestiva-sync.service\n"
            "--user status --no-pager kestiva-sync.service\n"
            "--user stop kestiva-sync.service\n");
  Tools missing{dir.path() + "/nothing-here", "loginctl", 1000};
  std::ostringstream out2, err2;
  // A tool that cannot be started gives 1 and a message on the error stream. The rfind with
  // position 0 tests that the message begins with "status: ".
  EXPECT_EQ(RunServiceStatus(missing, dir.path(), out2, err2), 1);
  EXPECT_EQ(err2.str().rfind("status: ", 0), 0u);
}

TEST(RemoveTest, PlanConfirmationAndPurgeGuard) {
  testing::TempDir root("remove");
  const std::string data = root.path() + "/data";
  ::mkdir(data.c_str(), 0700);
  RemoveOptions o;
  // Neither tool exists at these paths, so the test cannot reach a real service on the machine,
  // and the complete removal at the end shows that missing tools do not stop it.
  o.tools.systemctl = root.path() + "/no-systemctl";
  o.tools.loginctl = root.path() + "/no-loginctl";
  o.tools.euid = 1000;
  o.data_dir = data;
  o.binary_path = root.path() + "/kestiva-sync";
  WriteFile(o.binary_path, "binary", 0755);
  // The answer stays no for the whole test, so a run that gets past the question did so through
  // --yes or -y.
  o.confirm = [](const std::string&) { return false; };
  std::ostringstream aborted;
  // Declining is not an error: the run ends well, says so and leaves the binary in place.
  ASSERT_OK(RunRemove({"--purge"}, o, aborted));
  EXPECT_NE(aborted.str().find("Aborted — nothing was changed."), std::string::npos);
  EXPECT_EQ(ReadFile(o.binary_path), "binary");

  EXPECT_EQ(RunRemove({"--force"}, o, aborted).Message(), "unknown flag \"--force\" (accepts --purge, --yes)");

  // Only a folder holding the hub's own store is purged: files or folders
  // that merely bear the hub's names are no proof, nor is a link.
  struct Refusal {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* why;
  };
  // The cases come closer to a real store step by step: no control.db, a control.db that is not
  // SQLite, and a readable database whose control_meta names another store. The last shows that
  // having the table is not enough.
  const Refusal refusals[] = {
      {"someone's folder with an e2e folder in it",
       [](const std::string& d) {
         WriteFile(d + "/important.txt", "keep me");
         ::mkdir((d + "/e2e").c_str(), 0700);
         WriteFile(d + "/endpoint", "127.0.0.1:1");
         WriteFile(d + "/sealer.key", "k");
       },
       "holds no hub store"},
      {"a control.db that is no database", [](const std::string& d) { WriteFile(d + "/control.db", "not sqlite"); },
       "is not the store of a kestiva-sync hub"},
      {"another program's database",
       [](const std::string& d) {
         auto c = db::Conn::Open(d + "/control.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
         ASSERT_OK(c);
         ASSERT_OK((*c)->ExecScript("CREATE TABLE control_meta (key TEXT PRIMARY KEY, value TEXT);"
                                    "INSERT INTO control_meta VALUES ('store', 'other');"));
       },
       "is not the store of a kestiva-sync hub"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder; files left by the one before could change the reason
    // for the refusal.
    std::filesystem::remove_all(data);
    ::mkdir(data.c_str(), 0700);
    c.make(data);
    std::ostringstream refused;
    Error e = RunRemove({"--purge", "-y"}, o, refused);
    EXPECT_NE(e.Message().find(c.why), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find("not deleting it"), std::string::npos) << e.Message();
    // The guard has to run before the first step of the removal. If it ran just before the
    // deletion, the binary would already be gone when the folder is refused.
    EXPECT_EQ(ReadFile(o.binary_path), "binary") << "nothing was changed";
    EXPECT_EQ(::access(data.c_str(), F_OK), 0);
  }
  ASSERT_EQ(::symlink(data.c_str(), (root.path() + "/link").c_str()), 0);
  // The link leads to an existing folder, so the check must look at the link itself rather than
  // follow it.
  EXPECT_NE(CheckPurgeTarget(root.path() + "/link").Message().find("symbolic link"), std::string::npos);
  EXPECT_TRUE(CheckPurgeTarget("/"));

  std::filesystem::remove_all(data);
  {
    // Opening a store in the missing folder creates a real one. The inner block ends before the
    // purge, so the store is no longer held open when its folder is deleted.
    auto st = store::Store::Open(data);
    ASSERT_OK(st);
  }
  std::ostringstream done;
  // The flags work in either order. With no relay identity in the folder, the step that drops
  // relay claims is reported and passed over, and the removal goes on.
  ASSERT_OK(RunRemove({"--yes", "--purge"}, o, done));
  EXPECT_NE(done.str().find("No relay identity found; no relay directory claims to drop."), std::string::npos);
  EXPECT_NE(done.str().find("Removed the binary " + o.binary_path), std::string::npos);
  EXPECT_NE(done.str().find("Deleted all hub data: " + data), std::string::npos);
  EXPECT_NE(::access(data.c_str(), F_OK), 0);
}

// A release server on loopback https with a test key.
class ReleaseServer {
 public:
  explicit ReleaseServer(const std::string& dir) {
    cert_ = *testing::MakeTestCert(dir + "/tls");
    // A fixed seed gives the same signing key pair on every run.
    seed_ = std::string(32, '\x07');
    pub_ = *keys::Ed25519Public(seed_);
    net::HttpServerOptions so;
    so.tls_cert_file = cert_.cert_file;
    so.tls_key_file = cert_.key_file;
    server_ = std::move(*net::HttpServer::Start(so, [this](net::ServerRequest& r, net::ResponseWriter& w) {
      // Requests are answered while the test's own thread may call Publish, Redirect or Tamper, so
      // both sides take the lock before touching the maps.
      std::lock_guard lock(mu_);
      auto it = files_.find(r.path);
      // Redirects are looked up first, so a path that is both published and redirected answers
      // with 302.
      if (auto red = redirects_.find(r.path); red != redirects_.end()) {
        w.SetHeader("Location", red->second);
        w.SetStatus(302);
        return;
      }
      if (it == files_.end()) return net::NotFound(r, w);
      Ignore(w.Write(it->second));
    }));
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }
  std::string key() const { return encryption::Base64Encode(pub_); }
  std::string ca() const { return cert_.ca_file; }
  // Publishes a build: the artifact, its checksum line and its signature.
  void Publish(const std::string& artifact, const std::string& checksum_line, bool sign = true) {
    std::lock_guard lock(mu_);
    const std::string p = "/dl/latest/kestiva-sync-linux-amd64";
    files_[p] = artifact;
    files_[p + ".sha256"] = checksum_line;
    if (sign) {
      // The signature covers the checksum line, not the artifact. The artifact is tied to it
      // through the digest in that line.
      files_[p + ".sha256.sig"] = encryption::Base64Encode(*keys::Ed25519Sign(seed_, checksum_line));
    } else {
      // Without the erase, the signature of an earlier case would still be served and the build
      // would not count as unsigned.
      files_.erase(p + ".sha256.sig");
    }
    // Publishing drops all redirects, so a case has to call Redirect after Publish.
    redirects_.clear();
  }
  void Redirect(const std::string& path, const std::string& to) {
    std::lock_guard lock(mu_);
    redirects_[path] = to;
  }
  // Replaces one published file without signing again. An empty suffix means the artifact itself,
  // ".sha256" its checksum line.
  void Tamper(const std::string& suffix, const std::string& content) {
    std::lock_guard lock(mu_);
    files_["/dl/latest/kestiva-sync-linux-amd64" + suffix] = content;
  }

 private:
  testing::TestCert cert_;
  std::string seed_, pub_;
  std::mutex mu_;  // guards files_, redirects_
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> redirects_;
  std::unique_ptr<net::HttpServer> server_;
};

// A build that can be run and does nothing but print its version, which is how the updater can
// learn it before installing.
std::string Script(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }
// The usual checksum format: the digest in hex, two spaces, the file name and a newline.
std::string Line(const std::string& body, const std::string& name = "kestiva-sync-linux-amd64") {
  return keys::Hex(keys::SHA256({body})) + "  " + name + "\n";
}

TEST(SelfUpdateTest, InstallsOnlyAVerifiedNewerBuild) {
  // The release server listens on loopback, which counts as a private address, so such addresses
  // are allowed for this test and refused again at its end.
  netguard::SetAllowPrivateForTesting(true);
  testing::TempDir root("update");
  ReleaseServer rel(root.path());
  const std::string bin = root.path() + "/kestiva-sync";
  int restarts = 0;
  // Makes new options for each run, so a change made for one run does not leak into the next. The
  // restart hook just counts, and no service is touched.
  auto opts = [&] {
    UpdateOptions o;
    o.install_base = rel.base();
    o.release_key = rel.key();
    o.allowlist = {"downloads.example"};
    o.running_version = "v1.2.0";
    o.binary_path = bin;
    o.ca_file = rel.ca();
    o.restart = [&] {
      restarts++;
      return Error();
    };
    return o;
  };
  const std::string old_binary = Script("v1.2.0");
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string want_error;
  };
  const std::string newer = Script("v1.3.0");
  // Each case spoils one part of a build that is otherwise right. In the first, the changed line
  // has a bad signature and also a digest that does not fit the artifact; the expected text shows
  // that the signature is judged first.
  const std::vector<Case> refusals = {
      {"tampered checksum", [&] { rel.Publish(newer, Line(newer)); rel.Tamper(".sha256", Line(newer + "x")); },
       "signature check FAILED"},
      {"unsigned", [&] { rel.Publish(newer, Line(newer), false); }, "refusing an unsigned update"},
      {"artifact differs from its signed checksum", [&] { rel.Publish(newer, Line(newer)); rel.Tamper("", newer + "!"); },
       "checksum MISMATCH"},
      {"checksum names another file", [&] { rel.Publish(newer, Line(newer, "kestiva-sync-linux-arm64")); },
       "signed checksum is for \"kestiva-sync-linux-arm64\""},
      {"checksum with only the digest", [&] { rel.Publish(newer, keys::Hex(keys::SHA256({newer})) + "\n"); },
       "signed checksum is for \"\""},
      {"older version", [&] { rel.Publish(Script("v1.1.9"), Line(Script("v1.1.9"))); }, "is OLDER than this one"},
      {"no version", [&] { rel.Publish("#!/bin/sh\nexit 3\n", Line("#!/bin/sh\nexit 3\n")); }, "reports no usable version"},
      {"redirect off the list",
       [&] {
         rel.Publish(newer, Line(newer));
         // The target host is neither the install base nor on the allowlist, so the redirect is
         // refused.
         rel.Redirect("/dl/latest/kestiva-sync-linux-amd64", "https://elsewhere.example/x");
       },
       "redirect refused"},
      {"https to http",
       [&] {
         rel.Publish(newer, Line(newer));
         rel.Redirect("/dl/latest/kestiva-sync-linux-amd64", "http://127.0.0.1:1/x");
       },
       "downgrades https to http"},
      {"redirected checksum",
       [&] {
         rel.Publish(newer, Line(newer));
         // Even a redirect within the same host is refused for the checksum, unlike the artifact,
         // for which the allowlist exists.
         rel.Redirect("/dl/latest/kestiva-sync-linux-amd64.sha256", rel.base() + "/elsewhere");
       },
       "must come from the install base"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // The old binary is put back before each case, so a wrong install in one would not show up as
    // a failure in the next.
    WriteFile(bin, old_binary, 0755);
    c.publish();
    std::ostringstream out;
    Error e = RunSelfUpdate(opts(), out);
    EXPECT_NE(e.Message().find(c.want_error), std::string::npos) << e.Message();
    EXPECT_EQ(ReadFile(bin), old_binary);
    EXPECT_EQ(restarts, 0);
  }
  UpdateOptions no_key = opts();
  no_key.release_key = "";
  std::ostringstream out;
  EXPECT_NE(RunSelfUpdate(no_key, out).Message().find("carries no release signing key"), std::string::npos);
  // A hub the kestiva package installed is left to the package manager,
  // even with a newer signed build published.
  rel.Publish(newer, Line(newer));
  UpdateOptions packaged = opts();
  packaged.package_manager = "dpkg";
  std::ostringstream refused;
  EXPECT_EQ(RunSelfUpdate(packaged, refused).Message(),
            bin + " belongs to the kestiva package (dpkg), which updates it — refusing.\n  Install the new release's "
                  "package instead: sudo apt install ./kestiva_<version>_amd64.deb");
  EXPECT_EQ(ReadFile(bin), old_binary);
  EXPECT_EQ(restarts, 0);

  rel.Publish(newer, Line(newer));
  std::ostringstream ok;
  // Going from v1.2.0 to v1.3.0 with everything in order replaces the binary and restarts once.
  ASSERT_OK(RunSelfUpdate(opts(), ok));
  EXPECT_EQ(ReadFile(bin), newer);
  EXPECT_EQ(restarts, 1);
  EXPECT_NE(ok.str().find("Updated kestiva-sync → v1.3.0"), std::string::npos) << ok.str();
  // The same build again is already up to date.
  UpdateOptions same = opts();
  // The options state the running version themselves; the updater is told v1.3.0 here to match the
  // installed file. The restart count must stay at 1.
  same.running_version = "v1.3.0";
  std::ostringstream again;
  ASSERT_OK(RunSelfUpdate(same, again));
  EXPECT_NE(again.str().find("Already up to date (v1.3.0)."), std::string::npos);
  EXPECT_EQ(restarts, 1);
  // Neither the refusals nor the install may leave a temporary download beside the binary.
  for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".kestiva-sync.update-"), std::string::npos);
  }
  netguard::SetAllowPrivateForTesting(false);
}

TEST(SelfUpdateTest, Base64FormsAndVersionRule) {
  const std::string bytes = "\xfb\xff\x01";
  // The bytes fb ff 01 split into the six-bit values 62, 63, 60 and 1. The first two are "+/" in
  // the standard alphabet and "-_" in the URL one, so both must decode alike, with or without
  // blanks around them.
  for (const std::string& text : {std::string("+/8B"), std::string("-_8B"), std::string(" +/8B \n")}) {
    auto d = DecodeB64Any(text);
    ASSERT_OK(d);
    EXPECT_EQ(*d, bytes) << text;
  }
  // "YQ" lacks its padding "==" and still decodes to the single byte "a".
  auto padless = DecodeB64Any("YQ");
  ASSERT_OK(padless);
  EXPECT_EQ(*padless, "a");
  EXPECT_FALSE(DecodeB64Any(""));
  EXPECT_OK(CheckNotDowngrade("v2.0.0", "v1.0.0", false));
  // A running version such as "dev" cannot be compared, so it does not block an update. The flag
  // in the next call lets an older version through. A candidate with no version, or without the
  // leading "v", is refused.
  EXPECT_OK(CheckNotDowngrade("v1.0.0", "dev", false));
  EXPECT_OK(CheckNotDowngrade("v0.1.0", "v1.0.0", true));
  EXPECT_TRUE(CheckNotDowngrade("", "v1.0.0", false));
  EXPECT_TRUE(CheckNotDowngrade("1.0.0", "v1.0.0", false));
}

}  // namespace
}  // namespace kestiva::server::cli
