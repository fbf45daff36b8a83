// What the program wires between its services, seen from outside: the built
// program against Dovecot and the SMTP test server, driven through its
// automation door. New mail's attachment rows, the bound upkeep methods,
// the notification service with its click back into the page, and the
// start-up work (blocked senders reconciled, tab-less mail filed by the
// sessions' sweep) after a restart. A stand-in notification server on the
// private session bus receives what the program shows.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/open.h"
#include "core/db/senders/decisions.h"
#include "core/db/sqlite/database.h"
#include "desktop/e2e/bus_stand_in.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/internal/shell/automation.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/smtp_server.h"

// Last: Xlib's macros (Bool, None, Status, ...) would rewrite the headers
// above.
#include <X11/Xlib.h>
#undef Bool
#undef None
#undef Status
#undef Success
#undef Always

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kUser[] = "wired@kestiva.test";
constexpr char kPassword[] = "secret";

std::string g_root;
std::string g_door;

std::string Mail(const std::string& from, const std::string& subject, const std::string& extra_headers,
                 const std::string& body) {
  char date[64];
  time_t t = time(nullptr) - 3600;
  struct tm tm;
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  static int n = 0;
  return "From: " + from + "\r\nTo: <wired@kestiva.test>\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\nMessage-ID: <wired-" + std::to_string(++n) + "@kestiva.test>\r\nMIME-Version: 1.0\r\n" + extra_headers +
         "\r\n" + body + "\r\n";
}

// org.freedesktop.Notifications on the private bus: records each Notify
// and can report a click on one.
class StandInNotifications {
 public:
  struct Shown {
    uint32_t id;
    std::string summary, body;
    std::vector<std::string> actions;
  };

  bool owned() const { return bus_.owned(); }
  // The first notification whose summary is `summary`, once it is shown.
  std::optional<Shown> WaitShown(const std::string& summary, seconds wait = seconds(30)) {
    std::unique_lock lk(mu_);
    std::optional<Shown> found;
    cv_.wait_for(lk, wait, [&] {
      for (const auto& s : shown_)
        if (s.summary == summary) found = s;
      return found.has_value();
    });
    return found;
  }
  // Whether the program has withdrawn the notification, once it has.
  bool WaitClosed(uint32_t id, seconds wait = seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] { return std::find(closed_.begin(), closed_.end(), id) != closed_.end(); });
  }
  // Until Answer, calls are taken in and answered later, in the order they
  // came, as a busy server answers them; a Notify is shown when it comes.
  void Hold() {
    std::lock_guard lk(mu_);
    holding_ = true;
  }
  void Answer() {
    g_main_context_invoke(
        bus_.context(),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<StandInNotifications*>(data);
          std::vector<std::pair<GDBusMethodInvocation*, GVariant*>> held;
          {
            std::lock_guard lk(self->mu_);
            self->holding_ = false;
            held.swap(self->held_);
          }
          for (auto& [inv, reply] : held) {
            g_dbus_method_invocation_return_value(inv, reply);
            if (reply) g_variant_unref(reply);
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }
  // The user clicks the notification itself.
  void Click(uint32_t id) {
    g_main_context_invoke(
        bus_.context(),
        [](gpointer data) -> gboolean {
          auto* c = static_cast<std::pair<StandInNotifications*, uint32_t>*>(data);
          g_dbus_connection_emit_signal(c->first->bus_.bus(), nullptr, "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", "ActionInvoked",
                                        g_variant_new("(us)", c->second, "default"), nullptr);
          delete c;
          return G_SOURCE_REMOVE;
        },
        new std::pair<StandInNotifications*, uint32_t>(this, id));
  }

 private:
  std::mutex mu_;  // guards shown_, closed_, next_id_, holding_, held_
  std::condition_variable cv_;
  std::vector<Shown> shown_;
  std::vector<uint32_t> closed_;
  uint32_t next_id_ = 0;
  bool holding_ = false;
  std::vector<std::pair<GDBusMethodInvocation*, GVariant*>> held_;

  // Answers now, or keeps the answer for Answer while holding.
  void Reply(GDBusMethodInvocation* inv, GVariant* reply) {
    {
      std::lock_guard lk(mu_);
      if (holding_) {
        held_.emplace_back(inv, reply ? g_variant_ref_sink(reply) : nullptr);
        return;
      }
    }
    g_dbus_method_invocation_return_value(inv, reply);
  }

  static constexpr char kXML[] =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
      "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
      "</interface></node>";
  static inline const GDBusInterfaceVTable kVTable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* inv, gpointer data) {
        auto* self = static_cast<StandInNotifications*>(data);
        std::string m = method;
        if (m == "Notify") {
          const char *app, *icon, *summary, *body;
          uint32_t replaces;
          GVariantIter* actions;
          GVariant* hints;
          int32_t expire;
          g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                        &expire);
          Shown s;
          s.summary = summary;
          s.body = body;
          const char* a;
          while (g_variant_iter_next(actions, "&s", &a)) s.actions.push_back(a);
          g_variant_iter_free(actions);
          g_variant_unref(hints);
          {
            std::lock_guard lk(self->mu_);
            s.id = replaces ? replaces : ++self->next_id_;
            self->shown_.push_back(s);
          }
          self->cv_.notify_all();
          self->Reply(inv, g_variant_new("(u)", s.id));
        } else if (m == "CloseNotification") {
          uint32_t id = 0;
          g_variant_get(params, "(u)", &id);
          {
            std::lock_guard lk(self->mu_);
            self->closed_.push_back(id);
          }
          self->cv_.notify_all();
          self->Reply(inv, nullptr);
        } else if (m == "GetCapabilities") {
          const char* caps[] = {"actions", "body", nullptr};
          self->Reply(inv, g_variant_new("(^as)", caps));
        } else if (m == "GetServerInformation") {
          self->Reply(inv, g_variant_new("(ssss)", "stand-in", "kestiva", "1", "1.2"));
        } else {
          self->Reply(inv, nullptr);
        }
      },
      nullptr, nullptr, {}};

  // Last: it serves calls into the members above until it is gone.
  e2e::BusStandIn bus_{"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kXML, &kVTable, this};
};

class WiringProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the program, which looks for a notification server as it starts.
    notifications_ = new StandInNotifications();
    ASSERT_TRUE(notifications_->owned()) << "no stand-in notification server on the session bus";
    auto dovecot = testing::Dovecot::Start({{kUser, kPassword}});
    ASSERT_TRUE(dovecot) << dovecot.error().Message();
    dovecot_ = dovecot->release();
    // The account form proves the password at the SMTP server too.
    testing::SmtpServerOptions smtp_opts;
    smtp_opts.user = kUser;
    smtp_opts.password = kPassword;
    auto smtp = testing::SmtpServer::Start(smtp_opts);
    ASSERT_TRUE(smtp) << smtp.error().Message();
    smtp_ = smtp->release();
    const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
    ASSERT_FALSE(dovecot_->Append(kUser, "INBOX", Mail("Bea <bea@kestiva.test>", "Lunch on Friday", plain, "Noon?")));
    ASSERT_FALSE(
        dovecot_->Append(kUser, "INBOX", Mail("Deals <deals@kestiva.test>", "Cheap watches", plain, "Buy")));
    ASSERT_FALSE(
        dovecot_->Append(kUser, "INBOX", Mail("Pushy <pushy@kestiva.test>", "Last chance", plain, "Now")));

    e2e::UseTestServers(g_root, {dovecot_->ca_file(), smtp_->ca_file()}, g_root + "/kestiva");
    driver_ = new e2e::ProgramDriver(&Logs);
    Start();
    if (!program_.client) return;
    ASSERT_EQ(driver_->WaitFor("return document.querySelector('form.add-account') ? true : null;"), true);
    e2e::AccountForm form;
    form.address = kUser;
    form.password = kPassword;
    form.imap_port = dovecot_->imaps_port();
    form.smtp_port = smtp_->port();
    driver_->AddAccountThroughTheForm(form);
    ASSERT_EQ(driver_->WaitFor("return " + RowWith("Lunch on Friday") + " ? true : null;", seconds(120)), true);
    Json ids = driver_->WaitFor(
        "const a = await kestiva.callByName('services.AccountService.GetAccounts', []);"
        "return a.length ? [a[0].id, a[0].group_id] : null;");
    ASSERT_TRUE(ids.is_array()) << ids;
    account_ = ids[0].get<int64_t>();
    group_ = ids[1].get<int64_t>();
  }
  static void TearDownTestSuite() {
    Stop();
    delete driver_;
    driver_ = nullptr;
    delete smtp_;
    smtp_ = nullptr;
    delete dovecot_;
    dovecot_ = nullptr;
    delete notifications_;
    notifications_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(program_.client) << "the program did not start\n" << Logs(); }
  // A test that failed while the notification server held its answers
  // leaves none held for the tests after it.
  void TearDown() override { notifications_->Answer(); }

  static void Start() {
    auto started = e2e::StartProgram(KESTIVA_PROGRAM, g_door, g_root + "/program.err");
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(*started);
    driver_->Attach(program_.client.get());
  }
  static void Stop() {
    driver_->Attach(nullptr);
    e2e::StopProgram(program_);
  }
  static std::string Logs() { return e2e::ProgramLogs(g_root + "/program.err", g_root + "/kestiva"); }
  // Every line the program has logged.
  static std::string LogText() {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(g_root + "/kestiva/logs", ec)) {
      out += e2e::ReadWholeFile(e.path().string());
    }
    return out;
  }
  static std::string RowWith(const std::string& subject) {
    return "[...document.querySelectorAll('.scroller .row')].find((r) => r.querySelector('.subject')?.textContent "
           "=== " +
           Json(subject).dump() + ")";
  }
  // A bound method called the way the page calls it.
  static Result<Json> Call(const std::string& method, const Json& args) {
    return driver_->Eval("return await kestiva.callByName(" + Json(method).dump() + ", " + args.dump() + ");",
                         seconds(60));
  }
  // The mailbox that holds the message with this subject ("" while none).
  static std::string MailboxOf(const std::string& subject) {
    auto out = dovecot_->Doveadm({"fetch", "-u", kUser, "mailbox", "mailbox", "*", "subject", subject});
    if (!out) return "";
    std::string s = *out;
    size_t at = s.find("mailbox: ");
    if (at == std::string::npos) return "";
    size_t end = s.find('\n', at);
    return s.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
  }
  static std::string WaitMailbox(const std::string& subject, const std::function<bool(const std::string&)>& ok) {
    std::string last;
    for (auto until = std::chrono::steady_clock::now() + seconds(60); std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(milliseconds(200))) {
      last = MailboxOf(subject);
      if (ok(last)) return last;
    }
    return last;
  }

  static inline StandInNotifications* notifications_ = nullptr;
  static inline testing::Dovecot* dovecot_ = nullptr;
  static inline testing::SmtpServer* smtp_ = nullptr;
  static inline e2e::RunningProgram program_;
  static inline e2e::ProgramDriver* driver_ = nullptr;
  static inline int64_t account_ = 0, group_ = 0;
};

TEST_F(WiringProgramTest, NewMailAfterTheFirstSyncHasItsAttachmentRowsAtOnce) {
  ASSERT_FALSE(dovecot_->Append(
      kUser, "INBOX",
      Mail("Bea <bea@kestiva.test>", "Minutes attached",
           "Content-Type: multipart/mixed; boundary=XX\r\n",
           "--XX\r\nContent-Type: text/plain\r\n\r\nSee the minutes.\r\n--XX\r\nContent-Type: application/pdf; "
           "name=\"minutes.pdf\"\r\nContent-Disposition: attachment; filename=\"minutes.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjcKJeLjz9MK\r\n--XX--")));
  ASSERT_TRUE(Call("services.SyncService.TriggerSync", Json::array({account_})));
  Json listed = driver_->WaitFor(
      "const rows = await kestiva.callByName('services.EmailService.ListAttachmentsForBrowser', [{ group_id: " +
      std::to_string(group_) +
      " }]);"
      "return (rows || []).some((r) => r.filename === 'minutes.pdf') ? true : null;");
  EXPECT_EQ(listed, true) << "the new message's attachment has its row without a restart";
}

TEST_F(WiringProgramTest, TheUpkeepMethodsAreBoundAndDoTheirWork) {
  auto heal = Call("services.SyncService.HealImboxAllowList", Json::array({account_}));
  ASSERT_TRUE(heal) << heal.error().Message();
  EXPECT_TRUE(heal->contains("promoted") && heal->contains("refiled")) << heal->dump();
  auto walk = Call("services.SyncService.BackfillSentAllowListPass", Json::array({account_}));
  ASSERT_TRUE(walk) << walk.error().Message();
  EXPECT_TRUE(walk->contains("reason")) << walk->dump();
  auto idle = Call("services.SyncService.SentAllowListIdlePass", Json::array());
  ASSERT_TRUE(idle) << idle.error().Message();
  EXPECT_TRUE(idle->is_number()) << idle->dump();
  auto wake = Call("services.SyncService.WakeReconnect", Json::array({account_}));
  EXPECT_TRUE(wake) << wake.error().Message();
  auto tasks = Call("services.TasksService.ActiveTaskCount", Json::array());
  ASSERT_TRUE(tasks) << tasks.error().Message();
  EXPECT_TRUE(tasks->is_number()) << tasks->dump();
  auto contacts = Call("services.AccountService.RebuildContactIndex", Json::array({group_}));
  ASSERT_TRUE(contacts) << contacts.error().Message();
  EXPECT_GE(contacts->get<int64_t>(), 3) << "the senders of the group's mail";

  // The recent-mail block moves the sender's mail out of the inbox on the
  // server, and the unblock brings it back.
  ASSERT_TRUE(Call("services.EmailService.BlockSenderMailRecent", Json::array({account_, "deals@kestiva.test"})));
  std::string where = WaitMailbox("Cheap watches", [](const std::string& m) { return !m.empty() && m != "INBOX"; });
  EXPECT_NE(where.find("Blocked"), std::string::npos) << where << "\n" << Logs();
  ASSERT_TRUE(Call("services.EmailService.UnblockSenderMailRecent", Json::array({account_, "deals@kestiva.test"})));
  EXPECT_EQ(WaitMailbox("Cheap watches", [](const std::string& m) { return m == "INBOX"; }), "INBOX") << Logs();
  EXPECT_TRUE(Call("services.EmailService.ReconcileBlockedSenders", Json::array({account_})));
}

// The monitoring view's calls in the running program: the sync of the
// account left its events in the log, the summary and the folders count
// them, and the program says which build it is and where its log is.
TEST_F(WiringProgramTest, TheMonitoringViewReadsWhatTheProgramsSyncRecorded) {
  ASSERT_TRUE(Call("services.SyncService.TriggerSync", Json::array({account_})));
  const std::string id = std::to_string(account_);
  Json ops = driver_->WaitFor("const e = await kestiva.callByName('services.MonitoringService.ListRecentEvents', [" + id +
                              ", 0, 200]);"
                              "return (e || []).some((x) => x.op_type === 'connect' && x.status === 'success')"
                              " ? [...new Set(e.map((x) => x.op_type))] : null;");
  ASSERT_TRUE(ops.is_array()) << Logs();
  auto summary = Call("services.MonitoringService.GetAccountSummary", Json::array({account_}));
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_GE(summary->value("events_last_24h", 0), 1) << summary->dump();
  auto folders = Call("services.MonitoringService.ListFolderHealth", Json::array({account_}));
  ASSERT_TRUE(folders) << folders.error().Message();
  bool inbox = false;
  for (const auto& f : *folders) inbox = inbox || f["folder"].value("remote_name", "") == "INBOX";
  EXPECT_TRUE(inbox) << folders->dump();
  auto build = Call("services.MonitoringService.GetBuildInfo", Json::array());
  ASSERT_TRUE(build) << build.error().Message();
  EXPECT_EQ(build->value("mode", ""), "production");
  EXPECT_FALSE(build->value("version", "").empty());
  EXPECT_TRUE(ParseRFC3339(build->value("buildTime", "")).has_value()) << build->dump();
  auto logs = Call("services.MonitoringService.GetLogsLocation", Json::array());
  ASSERT_TRUE(logs) << logs.error().Message();
  EXPECT_EQ(logs->value("logsDir", ""), g_root + "/kestiva/logs");
  auto pool = Call("services.MonitoringService.GetConnPoolSnapshot", Json::array());
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_TRUE(pool->is_array()) << pool->dump();
}

TEST_F(WiringProgramTest, ANotificationFromThePageIsShownAndItsClickOpensTheMessage) {
  ASSERT_TRUE(notifications_->owned());
  driver_->Do("window.__opened = []; kestiva.on('notification:open', (p) => window.__opened.push(p.emailId))");
  ASSERT_TRUE(Call("shell.Notifications.RegisterCategory",
                   Json::array({"mail-actions", Json{{"archive", "Archive"}}, false})));
  auto sent = Call("shell.Notifications.SendWithActions",
                   Json::array({"email-42", "Bea Brook", "", "Lunch on Friday", "mail-actions", Json::object()}));
  ASSERT_TRUE(sent) << sent.error().Message();
  auto shown = notifications_->WaitShown("Bea Brook");
  ASSERT_TRUE(shown) << Logs();
  EXPECT_EQ(shown->body, "Lunch on Friday");
  EXPECT_NE(std::find(shown->actions.begin(), shown->actions.end(), "Archive"), shown->actions.end())
      << ::testing::PrintToString(shown->actions);
  notifications_->Click(shown->id);
  EXPECT_EQ(driver_->WaitFor("return window.__opened.length ? window.__opened : null;"), Json::array({"email-42"}));
}

// Another X client takes the keyboard focus, as when the user works in
// another program: the window is in the background until the test ends.
class OtherWindowHasFocus {
 public:
  OtherWindowHasFocus() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(dpy_, win_);
    XSync(dpy_, 0);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, 0);
  }
  ~OtherWindowHasFocus() {
    if (!dpy_) return;
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

// A VIP's message while another window has the focus: its notice and the
// message's row id, once both are there.
struct VIPArrival {
  std::optional<StandInNotifications::Shown> shown;
  Json id;
};

// The new-mail hook of ingest: a VIP's message synced while the window is
// in the background raises a notice, and reading it withdraws the notice.
TEST_F(WiringProgramTest, AVIPMessageIsNotifiedAndReadingItWithdrawsTheNotice) {
  ASSERT_TRUE(notifications_->owned());
  auto on = Call("services.VIPNotifier.SetNativeEnabled", Json::array({true}));
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(*on, true);
  OtherWindowHasFocus other;
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(driver_->WaitFor("return document.hasFocus() ? null : true;"), true);
  auto arrive = [&](const std::string& name, const std::string& address, const std::string& subject,
                    const std::string& text) {
    VIPArrival got;
    EXPECT_TRUE(Call("services.SenderPreferenceService.SetSenderPreference",
                     Json::array({Json{{"accountId", account_}, {"senderEmail", address}, {"decision", "vip"}}})));
    EXPECT_FALSE(dovecot_->Append(kUser, "INBOX",
                                  Mail(name + " <" + ToLowerASCII(address) + ">", subject,
                                       "Content-Type: text/plain; charset=utf-8\r\n", text)));
    EXPECT_TRUE(Call("services.SyncService.TriggerSync", Json::array({account_})));
    got.shown = notifications_->WaitShown(name, seconds(60));
    if (!got.shown) return got;
    EXPECT_NE(got.shown->body.find(text), std::string::npos) << got.shown->body;
    got.id = driver_->WaitFor(
        "const rows = await kestiva.callByName('services.EmailService.GetEmails', [{ split_inbox_id: 'vip', "
        "group_id: " +
        std::to_string(group_) +
        ", limit: 50 }]);"
        "const row = (rows || []).find((r) => r.subject === " +
        Json(subject).dump() +
        ");"
        "return row ? row.id : null;");
    return got;
  };

  VIPArrival vera = arrive("Vera Volk", "Vera@Kestiva.test", "Board meeting moved", "Thursday at nine instead.");
  ASSERT_TRUE(vera.shown) << Logs();
  ASSERT_TRUE(vera.id.is_string()) << vera.id;
  ASSERT_TRUE(Call("services.EmailService.MarkEmailRead", Json::array({vera.id})));
  EXPECT_TRUE(notifications_->WaitClosed(vera.shown->id)) << Logs();

  // Read before the notification server has answered the Notify that
  // showed it: the notice still goes once the server answers.
  notifications_->Hold();
  VIPArrival ivo = arrive("Ivo Ilic", "ivo@kestiva.test", "Budget signed", "Signed this morning.");
  ASSERT_TRUE(ivo.shown) << Logs();
  ASSERT_TRUE(ivo.id.is_string()) << ivo.id;
  ASSERT_TRUE(Call("services.EmailService.MarkEmailRead", Json::array({ivo.id})));
  notifications_->Answer();
  EXPECT_TRUE(notifications_->WaitClosed(ivo.shown->id)) << Logs();
}

// The sender panel as the program binds it: a synced sender's card with
// the decision just made, and a script link refused before it reaches the
// window's opener.
TEST_F(WiringProgramTest, TheSenderPanelShowsASyncedSenderAndRefusesScriptLinks) {
  ASSERT_TRUE(Call("services.SenderPreferenceService.SetSenderPreference",
                   Json::array({Json{{"accountId", account_}, {"senderEmail", "bea@kestiva.test"}, {"decision", "allow"}}})));
  auto panel = Call("services.SenderProfileService.GetSenderPanel",
                    Json::array({group_, account_, "Bea@Kestiva.test", "Bea"}));
  ASSERT_TRUE(panel) << panel.error().Message();
  EXPECT_EQ((*panel)["profile"]["email"], "bea@kestiva.test");
  EXPECT_EQ((*panel)["profile"]["name"], "Bea");
  EXPECT_EQ((*panel)["preference"]["decision"], "allow");
  EXPECT_EQ((*panel)["muted"], false);
  // Bea's conversations, the one synced first among them (an earlier test
  // may have added another).
  std::vector<std::string> subjects;
  for (const Json& c : (*panel)["recent"]) subjects.push_back(c.value("subject", ""));
  EXPECT_NE(std::find(subjects.begin(), subjects.end(), "Lunch on Friday"), subjects.end()) << *panel;
  auto opened = Call("services.SenderProfileService.OpenSenderLink", Json::array({"javascript:alert(1)"}));
  EXPECT_FALSE(opened);
  auto stopped = Call("services.SenderProfileService.ListStoppedSuggestionKinds", Json::array({group_}));
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, Json::array());
}

// Cross-device sync switched on for the group while the program is down,
// with a sync server elsewhere that cannot be reached (so that no hub of
// this computer's takes the records at once); then a tab renamed and a
// calendar day labelled from the page wait in the outbox for the hub.
TEST_F(WiringProgramTest, ATabRenamedAndADayLabelledFromThePageAreRecordedForTheOtherDevices) {
  Stop();
  std::string uuid;
  {
    auto d = db::OpenMailDatabase(g_root + "/kestiva");
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_FALSE(db::SetUserSetting(**d, "global", "crossdevice_sync.enabled", "1"));
    ASSERT_FALSE(db::SetAppSetting(**d, "crossdevice.server_url", "https://hub.invalid", false));
    auto u = db::GetOrCreateGroupUUID(**d, group_);
    ASSERT_TRUE(u) << u.error().Message();
    uuid = *u;
    ASSERT_FALSE(db::SetUserSetting(**d, "cloud_group", uuid, "1"));
    (void)(*d)->Close();
  }
  Start();
  ASSERT_TRUE(program_.client);
  ASSERT_EQ(driver_->WaitFor("return document.querySelector('.panes') ? true : null;"), true);
  auto made = Call("services.SplitInboxService.CreateSplitInbox",
                   Json::array({{{"groupId", group_}, {"name", "Receipts"}, {"query", "from:shop@kestiva.test"}}}));
  ASSERT_TRUE(made && made->contains("id")) << (made ? made->dump() : made.error().Message());
  const std::string tab = (*made)["id"].get<std::string>();
  auto renamed = Call("services.SplitInboxService.Rename",
                      Json::array({{{"groupId", group_}, {"splitInboxId", tab}, {"customName", "Main"}}}));
  ASSERT_TRUE(renamed) << renamed.error().Message();
  auto labelled = Call("services.CalendarService.SetDayLabel", Json::array({"2031-03-04", "Off-site"}));
  ASSERT_TRUE(labelled) << labelled.error().Message();
  Stop();
  auto d = db::OpenMailDatabase(g_root + "/kestiva");
  ASSERT_TRUE(d) << d.error().Message();
  db::Row row = (*d)->QueryRow(
      "SELECT payload, deleted FROM metasync_outbox WHERE namespace = 'split_inbox_arrangement' AND logical_key = ? "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1",
      {uuid + "|" + tab});
  ASSERT_TRUE(row.ok()) << row.Err().Message() << "\n" << Logs();
  EXPECT_NE(row.Text(0).find("\"custom_name\":\"Main\""), std::string::npos) << row.Text(0);
  EXPECT_EQ(row.Int64(1), 0);
  db::Row label = (*d)->QueryRow(
      "SELECT payload FROM metasync_outbox WHERE namespace = 'calendar_day_label' AND logical_key = '2031-03-04'");
  ASSERT_TRUE(label.ok()) << "the day's label never reached the outbox: " << label.Err().Message();
  EXPECT_NE(label.Text(0).find("Off-site"), std::string::npos) << label.Text(0);
  ASSERT_FALSE(db::SetAppSetting(**d, "crossdevice.server_url", "", false));
  (void)(*d)->Close();
  Start();  // the tests after this one share the program
}

// Runs last: a stop, two changes made while the program is down, a start.
TEST_F(WiringProgramTest, ZAtStartBlockedSendersAreReconciledAndTabLessMailIsFiled) {
  Stop();
  {
    auto d = db::OpenMailDatabase(g_root + "/kestiva");
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_FALSE(db::UpsertSenderPreference(**d, account_, "pushy@kestiva.test", "block", "manual"));
    ASSERT_TRUE((*d)->Exec("UPDATE emails SET split_inbox_id = NULL WHERE subject = 'Lunch on Friday'"));
    (void)(*d)->Close();
  }
  Start();
  ASSERT_TRUE(program_.client);
  std::string where = WaitMailbox("Last chance", [](const std::string& m) { return !m.empty() && m != "INBOX"; });
  EXPECT_NE(where.find("Blocked"), std::string::npos) << where << "\n" << Logs();
  // The sweep is part of a session's full reconcile, which a user's "sync
  // now" starts at once (otherwise the first comes 45 s after connecting).
  ASSERT_EQ(driver_->WaitFor("return document.querySelector('.panes') ? true : null;"), true);
  ASSERT_TRUE(Call("services.SyncService.SyncNowForGroup", Json::array({group_})));
  EXPECT_EQ(driver_->WaitFor("return " + RowWith("Lunch on Friday") + " ? true : null;"), true);
  bool swept = false;
  for (auto until = std::chrono::steady_clock::now() + seconds(60); !swept && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(milliseconds(200))) {
    swept = LogText().find("uncategorized sweep categorized") != std::string::npos;
  }
  EXPECT_TRUE(swept) << Logs();
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("kestiva-wiring", kestiva::g_root, kestiva::g_door);
}
