// The window as a screen reader meets it: the built program with an account
// and its mail, read through the accessibility bus (AT-SPI) by a client of
// its own, the way Orca reads it. The window and its title are on the bus
// as the toolkit puts them there; the page's tree (the conversation list's
// rows and the reader's buttons, by name) is made by the web engine in its
// web process. A toolkit that bridges the two (GTK 4.14 and later) hangs
// the page under the window, where the client finds it; on an older one
// the page's tree is looked up where the web process keeps it, so that what
// the page says of itself is still checked.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/program_env.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/smtp_server.h"

namespace kestiva {
namespace {

using std::chrono::seconds;

std::string g_root;
std::string g_door;

// One object on the accessibility bus: the connection that serves it and
// its path.
struct Node {
  std::string bus, path;
};

// What the client read of one object.
struct Seen {
  std::string role, name;
};

// A small AT-SPI client over D-Bus: it asks the session bus for the
// accessibility bus and reads objects' roles, names and children there.
class AtSpiClient {
 public:
  static std::unique_ptr<AtSpiClient> Connect(std::string* why) {
    GError* err = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!session) return Failed(why, "session bus", err);
    GVariant* got = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000,
                                                nullptr, &err);
    g_object_unref(session);
    if (!got) return Failed(why, "the accessibility bus's address", err);
    const char* address = nullptr;
    g_variant_get(got, "(&s)", &address);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_variant_unref(got);
    if (!c) return Failed(why, "the accessibility bus", err);
    return std::unique_ptr<AtSpiClient>(new AtSpiClient(c));
  }
  ~AtSpiClient() { g_object_unref(c_); }

  // The applications the registry knows (the desktop's children).
  std::vector<Node> Applications() {
    return Children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"});
  }

  // The roots of the page trees that web processes keep on the bus.
  std::vector<Node> WebProcessRoots() {
    std::vector<Node> out;
    GVariant* names = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, "(as)");
    if (!names) return out;
    GVariantIter* it = nullptr;
    const char* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &name)) {
      if (std::string(name).find(".WebProcess-") == std::string::npos) continue;
      GVariant* xml = Call(name, "/org/a11y/webkit/accessible", "org.freedesktop.DBus.Introspectable", "Introspect",
                           nullptr, "(s)");
      if (!xml) continue;
      const char* text = nullptr;
      g_variant_get(xml, "(&s)", &text);
      GError* err = nullptr;
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(text, &err);
      if (info) {
        for (GDBusNodeInfo** n = info->nodes; n && *n; ++n) {
          out.push_back({name, std::string("/org/a11y/webkit/accessible/") + (*n)->path});
        }
        g_dbus_node_info_unref(info);
      } else {
        g_error_free(err);
      }
      g_variant_unref(xml);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return out;
  }

  // The role by its AT-SPI name; the web process answers only the number.
  std::string Role(const Node& n) {
    if (GVariant* v = Call(n.bus, n.path, "org.a11y.atspi.Accessible", "GetRoleName", nullptr, "(s)")) {
      const char* s = nullptr;
      g_variant_get(v, "(&s)", &s);
      std::string out = s;
      g_variant_unref(v);
      if (!out.empty()) return out;
    }
    GVariant* v = Call(n.bus, n.path, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)");
    if (!v) return "";
    guint32 role = 0;
    g_variant_get(v, "(u)", &role);
    g_variant_unref(v);
    static const std::pair<guint32, const char*> kNames[] = {
        {20, "filler"}, {23, "frame"}, {31, "list"}, {32, "list item"}, {43, "push button"}, {69, "window"},
        {98, "list box"}};
    for (const auto& [number, name] : kNames) {
      if (number == role) return name;
    }
    return "role " + std::to_string(role);
  }

  std::string Name(const Node& n) {
    GVariant* v = Call(n.bus, n.path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)");
    if (!v) return "";
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner, nullptr) : "";
    g_variant_unref(inner);
    g_variant_unref(v);
    return out;
  }

  std::vector<Node> Children(const Node& n) {
    std::vector<Node> out;
    GVariant* v = Call(n.bus, n.path, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (!v) return out;
    GVariantIter* it = nullptr;
    const char *bus = nullptr, *path = nullptr;
    g_variant_get(v, "(a(so))", &it);
    while (g_variant_iter_loop(it, "(&s&o)", &bus, &path)) {
      if (std::string(path) != "/org/a11y/atspi/null") out.push_back({bus, path});
    }
    g_variant_iter_free(it);
    g_variant_unref(v);
    return out;
  }

  // Everything below root, depth first, at most `limit` objects.
  std::vector<Seen> Tree(const Node& root, size_t limit = 20000) {
    std::vector<Seen> out;
    std::vector<std::pair<Node, int>> todo{{root, 0}};
    while (!todo.empty() && out.size() < limit) {
      auto [n, depth] = todo.back();
      todo.pop_back();
      out.push_back({Role(n), Name(n)});
      if (depth >= 80) continue;
      auto kids = Children(n);
      for (auto k = kids.rbegin(); k != kids.rend(); ++k) todo.push_back({*k, depth + 1});
    }
    return out;
  }

 private:
  explicit AtSpiClient(GDBusConnection* c) : c_(c) {}

  static std::unique_ptr<AtSpiClient> Failed(std::string* why, const std::string& what, GError* err) {
    *why = what + ": " + (err ? err->message : "no answer");
    if (err) g_error_free(err);
    return nullptr;
  }

  GVariant* Call(const std::string& bus, const std::string& path, const char* iface, const char* method,
                 GVariant* params, const char* reply) {
    GError* err = nullptr;
    GVariant* v = g_dbus_connection_call_sync(c_, bus.c_str(), path.c_str(), iface, method, params,
                                              G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err) g_error_free(err);
    return v;
  }

  GDBusConnection* c_;
};

std::string Shown(const std::vector<Seen>& tree, size_t at_most = 60) {
  std::string out;
  for (size_t i = 0; i < tree.size() && i < at_most; ++i) out += tree[i].role + ": " + tree[i].name + "\n";
  return out;
}

bool Has(const std::vector<Seen>& tree, const std::function<bool(const Seen&)>& want) {
  for (const auto& s : tree) {
    if (want(s)) return true;
  }
  return false;
}

constexpr char kUser[] = "reader@kestiva.test";
constexpr char kPassword[] = "pw-a11y-7Rq";
const std::vector<std::string> kSubjects = {"Quarterly plan for the garden", "Tickets for Saturday",
                                            "The minutes of the board"};

TEST(AccessibilityProgram, AScreenReaderFindsTheListsRowsAndTheReadersButtonsByName) {
  // The accessibility bus, as a desktop session starts it.
  auto launcher = testing::Process::Start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                                          testing::ProcessIO{false, false, g_root + "/at-spi.err"});
  ASSERT_TRUE(launcher) << launcher.error().Message();
  // The toolkit looks for the accessibility bus once, as the program starts:
  // the launcher has to answer for it first.
  std::string why;
  std::unique_ptr<AtSpiClient> client;
  ASSERT_TRUE(e2e::WaitUntil(
      "the accessibility bus to answer on the session bus", seconds(30),
      [&] {
        client = AtSpiClient::Connect(&why);
        return client != nullptr;
      },
      [&] { return why + "; the bus launcher said:\n" + testing::ReadFileTail(g_root + "/at-spi.err"); }));

  auto dovecot = testing::Dovecot::Start({{kUser, kPassword}});
  ASSERT_TRUE(dovecot) << dovecot.error().Message();
  testing::SmtpServerOptions smtp_opts;
  smtp_opts.user = kUser;
  smtp_opts.password = kPassword;
  auto smtp = testing::SmtpServer::Start(smtp_opts);
  ASSERT_TRUE(smtp) << smtp.error().Message();
  for (size_t i = 0; i < kSubjects.size(); ++i) {
    const time_t at = time(nullptr) - 600 * static_cast<time_t>(kSubjects.size() - i);
    char date[64];
    struct tm tm;
    gmtime_r(&at, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    ASSERT_FALSE((*dovecot)->Append(kUser, "INBOX",
                                    "From: Bea Lund <bea@kestiva.test>\r\nTo: <" + std::string(kUser) +
                                        ">\r\nSubject: " + kSubjects[i] + "\r\nDate: " + date +
                                        "\r\nMessage-ID: <a11y-" + std::to_string(i) +
                                        "@kestiva.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n"
                                        "Body " + std::to_string(i) + ".\r\n"));
  }
  const std::string data = g_root + "/kestiva";
  e2e::UseTestServers(g_root, {(*dovecot)->ca_file(), (*smtp)->ca_file()}, data);
  const std::string err_file = g_root + "/program.err";
  auto logs = [&] { return e2e::ProgramLogs(err_file, data); };
  auto running = e2e::StartProgram(KESTIVA_PROGRAM, g_door, err_file);
  ASSERT_TRUE(running) << running.error().Message();
  e2e::ProgramDriver driver(logs);
  driver.Attach(running->client.get());
  ASSERT_EQ(driver.WaitFor("return document.querySelector('form.add-account') ? true : null;"), true);
  e2e::AccountForm form;
  form.address = kUser;
  form.password = kPassword;
  form.imap_port = (*dovecot)->imaps_port();
  form.smtp_port = (*smtp)->port();
  driver.AddAccountThroughTheForm(form);
  ASSERT_EQ(driver.WaitFor("return document.querySelectorAll('.scroller .row').length >= 3 ? true : null;",
                           seconds(120)),
            true);
  // The newest conversation opened, as a click on its row opens it.
  driver.Click(".scroller .row");
  ASSERT_EQ(driver.WaitFor("return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === "
                           "'Archive') ? true : null;"),
            true);

  // The window: the application and its frame, whose title names the
  // program.
  std::optional<Node> frame;
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        for (const auto& app : client->Applications()) {
          if (client->Name(app) != "kestiva") continue;
          for (const auto& w : client->Children(app)) {
            const std::string role = client->Role(w);
            if ((role == "frame" || role == "window") && client->Name(w).find("Kestiva") != std::string::npos) {
              frame = w;
            }
          }
        }
        return frame.has_value();
      },
      seconds(60)))
      << "no frame titled Kestiva of the application \"kestiva\" on the accessibility bus; the applications:\n"
      << [&] {
           std::string apps;
           for (const auto& app : client->Applications()) {
             apps += client->Name(app) + " (" + app.bus + ")\n";
             for (const auto& w : client->Children(app)) apps += "  " + client->Role(w) + ": " + client->Name(w) + "\n";
           }
           return apps;
         }()
      << "the bus launcher said:\n"
      << testing::ReadFileTail(g_root + "/at-spi.err");

  // Where the page's tree is read: under the window where the toolkit
  // bridges it, else where the web process keeps it.
  const bool bridged = gtk_get_major_version() > 4 || (gtk_get_major_version() == 4 && gtk_get_minor_version() >= 14);
  std::printf("GTK %u.%u: the page's tree is read %s\n", gtk_get_major_version(), gtk_get_minor_version(),
              bridged ? "under the window" : "from the web process (this GTK cannot hang it under the window)");
  std::vector<Seen> page;
  auto read_page = [&] {
    page.clear();
    if (bridged) {
      page = client->Tree(*frame);
    } else {
      for (const auto& root : client->WebProcessRoots()) {
        auto t = client->Tree(root);
        page.insert(page.end(), t.begin(), t.end());
      }
    }
  };
  auto row_named = [&](const std::string& subject) {
    return [subject](const Seen& s) { return s.role == "list item" && s.name.find(subject) != std::string::npos; };
  };
  auto button_named = [](const std::string& name) {
    return [name](const Seen& s) { return s.role == "push button" && s.name == name; };
  };
  const bool found = e2e::Eventually(
      [&] {
        read_page();
        for (const auto& subject : kSubjects) {
          if (!Has(page, row_named(subject))) return false;
        }
        return Has(page, button_named("Archive")) && Has(page, button_named("Reply")) &&
               Has(page, [](const Seen& s) { return s.role == "list box" && s.name == "Conversations"; });
      },
      seconds(60));
  std::printf("the page's tree holds %zu objects\n", page.size());
  EXPECT_TRUE(found) << "the page's tree lacks the list's rows or the reader's buttons by name:\n" << Shown(page, 200);

  client.reset();
  e2e::StopProgram(*running);
  ::unsetenv("KESTIVA_DATA_DIR");
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("kestiva-a11y", kestiva::g_root, kestiva::g_door);
}
