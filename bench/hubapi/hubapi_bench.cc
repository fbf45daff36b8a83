// Figures of the hub's mail routes for devices, the real handlers on a
// loopback listener over a real 100,000-row hub mail database, driven by
// wrk (Debian's package), and the push receivers in process.
//
//   GET /mail/changes, 200 rows of ~20 KB bodies, 50 clients   p50 <= 40 ms, p99 <= 150 ms
//   GET /mail/older and POST /mail/folder-members (5,000 ids)   p95 <= 60 ms
//   made-up push notices rejected on one core                   >= 5,000/s, real ones still accepted
//
// wrk's latency is measured at the client, so it bounds the server time
// from above. KESTIVA_BENCH_SECONDS sets each wrk run's length (5).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "core/db/accounts/accounts.h"
#include "core/db/messages/feed.h"
#include "core/db/open.h"
#include "core/net/http_server.h"
#include "server/internal/api/mail_area.h"
#include "server/internal/api/server.h"
#include "server/internal/auth/auth.h"
#include "server/internal/store/store.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace server::api;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "hubapi_bench: %s\n", msg.c_str());
  std::exit(1);
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

constexpr char kToken[] = "hubapi-bench-token";
constexpr char kAccount[] = "me@example.com";

// The feed readers over one real database; everything else answers empty.
class BenchMailEngine : public HubMailEngine {
 public:
  explicit BenchMailEngine(std::shared_ptr<db::Database> db, int64_t account) : db_(std::move(db)), account_(account) {}
  Result<db::CloudPage> MailChanges(const std::string&, const std::string& account, int64_t since, int limit,
                                    const db::CloudPullOptions& opts) override {
    if (account != kAccount) return db::CloudPage{{}, since};
    return db::ListEmailsForCloudPullOpts(*db_, account_, since, limit, opts);
  }
  Result<db::CloudPage> MailOlder(const std::string&, const std::string& account, int64_t before, int limit) override {
    if (account != kAccount) return db::CloudPage{{}, before};
    return db::ListEmailsOlderThanSeq(*db_, account_, before, limit);
  }
  Result<std::optional<std::vector<std::string>>> MailFolderMembers(const std::string&, const std::string& account,
                                                                    const std::string& folder, const std::string& after,
                                                                    int limit) override {
    if (account != kAccount) return std::optional<std::vector<std::string>>();
    auto ids = db::ListLiveFolderMessageIDs(*db_, account_, folder, after, limit);
    if (!ids) return Fail(ids.error());
    return std::optional<std::vector<std::string>>(std::move(*ids));
  }
  std::optional<int64_t> MailFeedHead(const std::string&) override {
    auto h = db::EmailFeedHead(*db_);
    if (!h) return std::nullopt;
    return *h;
  }
  int OnGmailPush(const std::string&, uint64_t) override { return 0; }
  bool OnGraphNotification(const GraphNotification&) override {
    ++graph_calls;
    return true;
  }
  bool OnGoogleCalendarNotification(const std::string&, const std::string&, const std::string&,
                                    const std::string&) override {
    return true;
  }
  bool KnownPushID(const std::string& id) override { return id == "real-subscription"; }
  std::atomic<long> graph_calls{0};

  Result<std::vector<db::FeedTombstonePrune>> MailTombstonePrunes(const std::string&, const std::string&, int64_t) override { return std::vector<db::FeedTombstonePrune>{}; }
  std::vector<server::store::TriageFailure> TriageFailures(const std::string&, const std::string&, int64_t) override { return {}; }
  std::vector<AgentOutputNotice> AgentOutputs(const std::string&, const std::string&, int64_t) override { return {}; }
  bool BackfillComplete(const std::string&, const std::string&) override { return false; }
  std::optional<AccountConnection> AccountLiveHealth(const std::string&, const std::string&) override { return {}; }
  std::optional<AccountSyncHealthRecord> AccountSyncHealth(const std::string&, const std::string&) override { return {}; }
  int64_t MailTagHead(const std::string&, const std::string&) override { return 0; }
  ReceiptFeedHead MailReceiptFeed(const std::string&, const std::string&) override { return {}; }
  int64_t CalendarAPIHead(const std::string&, const std::string&) override { return 0; }
  Result<BodyPrefetch> MailBodyPrefetch(const Context&, const std::string&, const std::string&, const std::string&) override { return BodyPrefetch{}; }
  Result<std::optional<db::CloudMailRow>> MailRow(const std::string&, const std::string&, const std::string&) override { return std::optional<db::CloudMailRow>{}; }
  Result<MailSearchResult> MailSearch(const Context&, const std::string&, const std::string&, const std::string&, int) override { return MailSearchResult{}; }
  Result<std::map<std::string, std::vector<FolderSettingsRow>>> FolderCatalog(const std::string&) override { return std::map<std::string, std::vector<FolderSettingsRow>>{}; }
  Error SetFolderExcluded(const std::string&, const std::string&, const std::string&, bool, bool) override { return {}; }
  MailBodyAnswer MailBodyOpenWith(const Context&, const std::string&, const std::string&, const std::string&, bool, bool, bool) override { return {}; }
  Result<std::optional<AttachmentBytes>> MailAttachment(const Context&, const std::string&, const std::string&, const std::string&, const std::string&) override { return std::optional<AttachmentBytes>{}; }
  Result<std::optional<std::vector<std::string>>> MailCalendarParts(const Context&, const std::string&, const std::string&, const std::string&) override { return std::optional<std::vector<std::string>>{}; }
  std::vector<AccountDownloadProgress> DownloadStatus(const std::string&) override { return {}; }
  Result<CountEstimate> EstimateCounts(const Context&, const std::string&, const std::string&, const std::vector<int64_t>&) override { return CountEstimate{}; }
  Error SetBackfillCeiling(const std::string&, const std::string&, int64_t) override { return {}; }
  Error DeepenBackfillCeiling(const std::string&, const std::string&) override { return {}; }
  Error ApplyTriage(const Context&, const std::string&, const std::string&, const wire::CloudTriageRequest&) override {
    return {};
  }
  Result<std::string> SendMail(const std::string&, const std::string&, const wire::MailSendRequest&) override { return std::string{}; }
  Result<std::string> SendRawMail(const std::string&, const std::string&, const wire::MailSendRawRequest&) override { return std::string{}; }
  Result<std::optional<services::hubclient::CalendarAPIPage>> CalendarAPIChanges(const std::string&, const std::string&, int64_t, int64_t) override { return std::optional<services::hubclient::CalendarAPIPage>{}; }
  Result<std::optional<services::hubclient::CalendarListWire>> CalendarList(const std::string&, const std::string&) override { return std::optional<services::hubclient::CalendarListWire>{}; }
  Result<std::vector<services::hubclient::FreeBusyResult>> CalendarFreeBusy(const Context&, const std::string&, const std::string&, const std::vector<std::string>&, const std::string&, const std::string&) override { return std::vector<services::hubclient::FreeBusyResult>{}; }
  Error CalendarSetVisible(const std::string&, const std::string&, const std::string&, bool) override { return {}; }
  Result<std::optional<db::APICalendarRow>> CalendarWriteEvent(const Context&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::optional<services::hubclient::CalendarEventIn>&) override { return std::optional<db::APICalendarRow>{}; }
  Result<std::vector<db::APICalendarRow>> CalendarRSVP(const Context&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) override { return std::vector<db::APICalendarRow>{}; }
  Result<OrderedJson> CommandIntent(const std::string&, const std::string&, const std::string&, const std::vector<CommandOption>&) override { return OrderedJson::object(); }
  Result<OrderedJson> ReplyDraft(const std::string&, const std::string&, const std::string&, const std::string&) override { return OrderedJson::object(); }
  Result<OrderedJson> ThreadSummary(const std::string&, const std::string&, const std::string&, bool) override { return OrderedJson::object(); }
  Result<OrderedJson> EmailFacts(const std::string&, const std::string&, const std::string&) override { return OrderedJson::object(); }
  Result<OrderedJson> EditionAI(const std::string&, const std::string&, const std::string&, const std::string&, const std::vector<std::string>&) override { return OrderedJson::object(); }
  Result<OrderedJson> AskInbox(const std::string&, const std::string&, const std::string&, const std::string&) override { return OrderedJson::object(); }
  Result<OrderedJson> AskThread(const std::string&, const std::string&, const std::string&, const std::string&) override { return OrderedJson::object(); }
  Error RecordDeviceSignal(const std::string&, const HubSignal&) override { return {}; }
  Result<OrderedJson> SummarizeInbox(const std::string&, const std::string&, bool) override { return OrderedJson::object(); }
  Result<OrderedJson> InboxHighlights(const std::string&, const std::string&, bool) override { return OrderedJson::object(); }
  Result<OrderedJson> SweepWatches(const std::string&, const std::string&) override { return OrderedJson::object(); }
  Result<int64_t> CreateWork(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) override { return int64_t{}; }
  Result<OrderedJson> ListWork(const std::string&, const std::string&, bool) override { return OrderedJson::object(); }
  Result<OrderedJson> GetWork(const std::string&, const std::string&, int64_t) override { return OrderedJson::object(); }
  Error DeleteWork(const std::string&, const std::string&, int64_t) override { return {}; }
  Result<TagPage> MailTags(const std::string&, const std::string&, int64_t, int) override { return TagPage{}; }
  Result<ReceiptPage> MailReceipts(const std::string&, const std::string&, int64_t, int) override { return ReceiptPage{}; }
  std::string MailReceiptFeedID(const std::string&, const std::string&) override { return {}; }
  void NoteReceiptZone(const std::string&, const std::string&) override {  }

 private:
  std::shared_ptr<db::Database> db_;
  int64_t account_;
};

// 100,000 rows in INBOX, the oldest 200 with ~20 KB of bodies each.
std::pair<std::shared_ptr<db::Database>, int64_t> Seed(const std::string& dir) {
  ::setenv("KESTIVA_ENCRYPTION_KEY", "hubapi-bench-master-key", 0);
  auto opened = db::OpenMailDatabase(dir);
  if (!opened) Die(opened.error().Message());
  auto d = *opened;
  db::NewAccountGroup ng;
  ng.Name = "Bench";
  auto g = db::CreateAccountGroup(*d, ng);
  if (!g) Die(g.error().Message());
  db::NewAccount a;
  a.GroupID = g->ID;
  a.Email = kAccount;
  a.Provider = "imap";
  a.IMAPHost = "imap.example.com";
  a.IMAPPort = 993;
  auto acct = db::CreateAccount(*d, a);
  if (!acct) Die(acct.error().Message());
  auto folder = d->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                        {acct->ID});
  if (!folder) Die(folder.error().Message());
  auto rows = d->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
      "timestamp, is_deleted) SELECT 'e' || printf('%06d', i), ?, ?, i, '<m' || printf('%06d', i) || '@bench.example>', "
      "'Ann Example', 'ann@example.com', 'Quarterly numbers ' || i, 'The figures for this quarter are in', "
      "'2024-01-01T00:00:00Z', 0 FROM n",
      {acct->ID, folder->last_insert_id});
  if (!rows) Die(rows.error().Message());
  auto bodies = d->Exec(
      "INSERT INTO email_bodies (email_id, content, content_html) SELECT id, printf('%.10000c', 'p'), "
      "printf('%.10000c', 'h') FROM emails ORDER BY feed_seq LIMIT 200");
  if (!bodies) Die(bodies.error().Message());
  return {d, acct->ID};
}

struct WrkFigures {
  std::string p50, p95, p99, rps;
};

WrkFigures Wrk(const std::string& url, const std::string& script) {
  std::vector<std::string> argv = {"/usr/bin/wrk", "-t4", "-c50", "-d" + std::to_string(EnvInt("KESTIVA_BENCH_SECONDS", 5)) + "s",
                                   "--latency", "-H", std::string("Authorization: Bearer ") + kToken,
                                   "-H", std::string("X-Kestiva-Account: ") + kAccount, "-H", "Accept-Encoding: gzip"};
  if (!script.empty()) {
    argv.push_back("-s");
    argv.push_back(script);
  }
  argv.push_back(url);
  auto out = testing::RunCommand(argv, "", std::chrono::minutes(3));
  if (!out) Die(out.error().Message());
  WrkFigures f;
  std::smatch m;
  const std::string text = out->out;
  auto grab = [&](const char* re) {
    return std::regex_search(text, m, std::regex(re)) ? m[1].str() : std::string("?");
  };
  f.p50 = grab(R"(\n\s+50%\s+(\S+))");
  f.p99 = grab(R"(\n\s+99%\s+(\S+))");
  f.p95 = grab(R"(\n\s+90%\s+(\S+))");  // wrk prints 50/75/90/99
  f.rps = grab(R"(Requests/sec:\s+([0-9.]+))");
  if (f.rps == "?") std::printf("wrk said:\n%s\n", text.c_str());
  return f;
}

// In-process cost of one feed page, with and without compression.
void GzipShare(const net::Handler& h) {
  auto once = [&](bool gzip) {
    net::ServerRequest r;
    r.method = "GET";
    Ignore(r.SetTarget("/mail/changes?since=0"));
    r.remote_addr = "127.0.0.1:1";
    r.headers.Set("Authorization", std::string("Bearer ") + kToken);
    r.headers.Set("X-Kestiva-Account", kAccount);
    if (gzip) r.headers.Set("Accept-Encoding", "gzip");
    return net::ServeOne(h, std::move(r));
  };
  constexpr int kRounds = 30;
  double ms[2] = {0, 0};
  size_t bytes[2] = {0, 0};
  for (int gz = 0; gz < 2; ++gz) {
    for (int i = 0; i < kRounds; ++i) {
      auto start = SteadyClock::now();
      auto res = once(gz == 1);
      ms[gz] += std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
      bytes[gz] = res.body.size();
    }
  }
  std::printf("GET /mail/changes in process: %.1f ms plain (%zu bytes), %.1f ms gzip (%zu bytes): gzip's share %.0f%%\n",
              ms[0] / kRounds, bytes[0], ms[1] / kRounds, bytes[1], 100.0 * (ms[1] - ms[0]) / ms[1]);
}

void PushFlood(const net::Handler& h, BenchMailEngine& engine) {
  auto notice = [&](const std::string& id) {
    net::ServerRequest r;
    r.method = "POST";
    Ignore(r.SetTarget("/graph/notify"));
    r.remote_addr = "127.0.0.1:1";
    r.headers.Set("X-Forwarded-For", "198.51.100.7");
    r.body = R"({"value":[{"subscriptionId":")" + id + R"(","clientState":"x","changeType":"created"}]})";
    return net::ServeOne(h, std::move(r)).status;
  };
  const long before = engine.graph_calls.load();
  long rejected = 0, real_ok = 0, real_sent = 0;
  constexpr long kNotices = 200000;
  auto start = SteadyClock::now();
  for (long i = 0; i < kNotices; ++i) {
    if (i % 1000 == 0) {
      ++real_sent;
      real_ok += notice("real-subscription") == 202;
    }
    rejected += notice("made-up-" + std::to_string(i)) == 429;
  }
  const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::printf("push receivers, one thread: %.0f made-up notices/s (%ld of %ld refused 429), real notices accepted "
              "%ld of %ld  (goal >= 5000/s, all real ones)\n",
              kNotices / secs, rejected, kNotices, real_ok, real_sent);
  (void)before;
}

long MaxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace
}  // namespace kestiva

int main() {
  using namespace kestiva;
  testing::TempDir dir("hubapi-bench");
  auto [db, account] = Seed(dir.path());
  auto st = server::store::Store::Open(dir.path() + "/control");
  if (!st) Die(st.error().Message());
  server::auth::Service auth(**st, nullptr);
  Server s(st->get(), &auth);
  BenchMailEngine engine(db, account);
  s.Mail = &engine;
  s.LocalAuthToken = kToken;
  s.LocalUserID = *(*st)->EnsureLocalUser();
  net::Handler h = s.Handler();
  net::HttpServerOptions ho;
  s.ConfigureListener(ho);
  auto http = net::HttpServer::Start(ho, h);
  if (!http) Die(http.error().Message());
  const std::string base = "http://" + (*http)->address();
  const long rss_before = MaxRSSKiB();

  {
    constexpr int kRounds = 30;
    db::CloudPullOptions opts;
    opts.OmitSeenBodies = true;
    auto start = SteadyClock::now();
    for (int i = 0; i < kRounds; ++i) Ignore(engine.MailChanges("", kAccount, 0, 200, opts));
    std::printf("the store's read of that page alone: %.1f ms\n",
                std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count() / kRounds);
    auto page = engine.MailChanges("", kAccount, 0, 200, opts);
    if (!page) Die(page.error().Message());
    ApplyPageBodyBudget(page->rows);
    start = SteadyClock::now();
    size_t n = 0;
    for (int i = 0; i < kRounds; ++i) n += RowsText(page->rows).size();
    std::printf("writing its JSON alone: %.1f ms (%zu bytes)\n",
                std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count() / kRounds, n / kRounds);
  }
  GzipShare(h);
  if (::access("/usr/bin/wrk", X_OK) != 0) {
    std::printf("wrk is not installed (scripts/packages.txt lists it): the HTTP figures are skipped\n");
  } else {
    WrkFigures f = Wrk(base + "/mail/changes?since=0", "");
    std::printf("GET /mail/changes (200 rows, ~20 KB bodies, 100,000-row database), 50 clients:  p50 %s  p99 %s  "
                "%s req/s  (goal p50 <= 40 ms, p99 <= 150 ms)\n",
                f.p50.c_str(), f.p99.c_str(), f.rps.c_str());
    WrkFigures o = Wrk(base + "/mail/older?before=60000", "");
    std::printf("GET /mail/older (200 rows), 50 clients:  p50 %s  p90 %s  p99 %s  %s req/s  (goal p95 <= 60 ms)\n",
                o.p50.c_str(), o.p95.c_str(), o.p99.c_str(), o.rps.c_str());
    const std::string lua = dir.path() + "/members.lua";
    std::ofstream(lua) << "wrk.method = \"POST\"\nwrk.body = '{\"folder\":\"INBOX\",\"after\":\"<m050000@bench.example>\"}'\n";
    WrkFigures m = Wrk(base + "/mail/folder-members", lua);
    std::printf("POST /mail/folder-members (5,000 ids), 50 clients:  p50 %s  p90 %s  p99 %s  %s req/s  (goal p95 <= 60 ms)\n",
                m.p50.c_str(), m.p95.c_str(), m.p99.c_str(), m.rps.c_str());
  }
  std::printf("peak RSS %ld KiB (before the requests %ld KiB); one feed page is ~2 MiB of bodies\n", MaxRSSKiB(),
              rss_before);
  PushFlood(h, engine);
  Ignore((*http)->Stop(std::chrono::seconds(5)));
  Ignore(db->Close());
  return 0;
}
