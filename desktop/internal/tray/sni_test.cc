/*
 * Runs the tray item against a private D-Bus daemon and checks what a panel would see. The suite
 * starts one daemon and puts its address in the environment, so the item and the fixture's own
 * connection meet on the same bus. The fixture plays the panel: it owns the watcher's name, keeps
 * the name an item registers with in registered_, and sends its later calls there. Both sides run
 * on one thread, so messages are handled only while a test iterates the default main context.
 */
#include "desktop/internal/tray/sni.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "testing/process.h"

namespace kestiva::tray {
namespace {

using namespace std::chrono_literals;

// A session bus of this test alone, with a stand-in panel: an object that
// owns the watcher's name and records the items that register with it.
class SniTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = testing::Process::Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                     testing::ProcessIO{false, true, ""});
    ASSERT_TRUE(p) << p.error().Message();
    bus_daemon_ = p->release();
    std::string addr;
    char c;
    // The address is read byte by byte up to the newline, as the daemon keeps running after
    // printing it. The 20 seconds limit each wait for a byte, not the whole line.
    pollfd pfd{bus_daemon_->stdout_fd(), POLLIN, 0};
    while (poll(&pfd, 1, 20000) > 0 && read(pfd.fd, &c, 1) == 1 && c != '\n') addr += c;
    ASSERT_FALSE(addr.empty());
    // Set before the first test body, because GIO reads this variable when it opens the session
    // bus. The 1 replaces the address of a desktop session already in the environment.
    setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
  }
  // Start's result gave up ownership through release(), so the suite deletes the daemon itself,
  // once, after its last test.
  static void TearDownTestSuite() {
    delete bus_daemon_;
    bus_daemon_ = nullptr;
  }

  void SetUp() override {
    GError* err = nullptr;
    // A connection of its own, not the shared one g_bus_get returns, so the panel is a separate
    // peer on the bus. The MESSAGE_BUS flag makes GIO say Hello to the daemon; without it the
    // connection gets no unique name and cannot own the watcher's name.
    bus_ = g_dbus_connection_new_for_address_sync(getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, &err);
    ASSERT_NE(bus_, nullptr) << (err ? err->message : "");
  }
  void TearDown() override {
    // An id of 0 means StartWatcher was not called. Both ids are given back before the connection
    // they belong to is released.
    if (watcher_id_) g_dbus_connection_unregister_object(bus_, watcher_id_);
    if (owner_id_) g_bus_unown_name(owner_id_);
    g_object_unref(bus_);
  }

  // The object goes on the bus before the name is requested, so a client that reacts to the name
  // appearing finds the method ready to call.
  void StartWatcher() {
    static const char kXML[] =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXML, nullptr);
    static const GDBusInterfaceVTable vt = {[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                               GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
                                              const char* s = nullptr;
                                              // "&s" borrows the string from params; the
                                              // assignment below copies it, so it outlives the
                                              // call.
                                              g_variant_get(params, "(&s)", &s);
                                              static_cast<SniTest*>(data)->registered_ = s;
                                              g_dbus_method_invocation_return_value(inv, nullptr);
                                            },
                                            nullptr,
                                            nullptr,
                                            {}};
    watcher_id_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vt, this,
                                                    nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(node);
    owner_id_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                             nullptr, nullptr, nullptr, nullptr);
  }

  // Checks done() before each iteration, so a condition that already holds returns at once.
  // Iterations do not block, which lets the 10-second limit work even when no event arrives.
  bool Spin(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // A call made the way a panel makes it, waited for on the main context.
  GVariant* Call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args) {
    GVariant* out = nullptr;
    bool done = false;
    // The callback writes through these pointers into Call's stack frame. The call's 5-second
    // timeout falls well inside Spin's 10 seconds, so a silent peer still ends in the callback
    // while the frame is alive.
    struct Pending {
      GVariant** out;
      bool* done;
    } pending{&out, &done};
    // Asynchronous because the item answers on this same thread: a blocking call would keep it
    // from ever replying.
    g_dbus_connection_call(
        bus_, dest.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* err = nullptr;
          *p->out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          // A failed call marks the test as failed and leaves out null, so callers check the
          // result before using it. A non-null result is theirs to unref.
          if (err) {
            ADD_FAILURE() << err->message;
            g_error_free(err);
          }
          *p->done = true;
        },
        &pending);
    EXPECT_TRUE(Spin([&] { return done; }));
    return out;
  }

  // Whether the item's menu object answers on the bus yet (asked as Call
  // asks, the item answering on this thread's main context).
  bool MenuExported() {
    struct Asked {
      bool done = false, menu = false;
    } asked;
    // The error is dropped, since a missing menu is an expected answer while Spin keeps asking.
    // The blocking loop below still ends, because the 5-second timeout also runs the callback.
    g_dbus_connection_call(
        bus_, registered_.c_str(), "/MenuBar", "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* a = static_cast<Asked*>(data);
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          if (v) {
            const char* xml = nullptr;
            g_variant_get(v, "(&s)", &xml);
            a->menu = std::string(xml).find("com.canonical.dbusmenu") != std::string::npos;
            g_variant_unref(v);
          }
          a->done = true;
        },
        &asked);
    while (!asked.done) g_main_context_iteration(nullptr, TRUE);
    return asked.menu;
  }

  static inline testing::Process* bus_daemon_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint watcher_id_ = 0;
  guint owner_id_ = 0;
  // Empty until an item registers, which is what the test waits for.
  std::string registered_;
};

TEST_F(SniTest, RegistersWithThePanelAndServesTooltipIconAndMenu) {
  int activated = 0;
  auto item = NewStatusNotifierItem(SniOptions{"kestiva", "Kestiva", [&] { ++activated; }});
  ASSERT_NE(item, nullptr);
  StartWatcher();  // a panel that starts after the item still gets it
  ASSERT_TRUE(Spin([&] { return !registered_.empty(); }));
  EXPECT_EQ(registered_.rfind("org.kde.StatusNotifierItem-", 0), 0u) << registered_;

  item->SetIcon(EnvelopeIcon(22));
  item->SetTooltip("Kestiva — All synced");
  std::vector<std::string> actions;
  // The entries cover a separator, a line without an action, a toggle that is on and a label with
  // an underscore.
  item->SetMenu({{"✓ All synced", "open"},
                 {"", "-"},
                 {"Outbox: 1 change failed", ""},
                 {"Keep Running When Window Closes", "keep", true, true, true},
                 {"Quit_Kestiva", "quit"}},
                [&](const std::string& a) { actions.push_back(a); });

  GVariant* tip = Call(registered_, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
  ASSERT_NE(tip, nullptr);
  GVariant* inner = nullptr;
  g_variant_get(tip, "(v)", &inner);
  const char* title = nullptr;
  const char* text = nullptr;
  GVariant* pix = nullptr;
  // The struct holds icon name, pixmaps, title and text; the null skips the icon name. The
  // borrowed strings live only as long as inner, so they are checked before it is released.
  g_variant_get(inner, "(&s@a(iiay)&s&s)", nullptr, &pix, &title, &text);
  EXPECT_STREQ(text, "Kestiva — All synced");
  EXPECT_EQ(g_variant_n_children(pix), 1u);
  gint w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pix, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 22);
  // Four bytes a pixel: 22 × 22 × 4 = 1936.
  EXPECT_EQ(g_variant_n_children(bytes), 22u * 22 * 4);
  g_variant_unref(bytes);
  g_variant_unref(pix);
  g_variant_unref(inner);
  g_variant_unref(tip);

  // The menu as a panel reads it, once the menu is on the bus: the menu
  // library fetches its connection on its own, in the background, so the
  // item may reach the panel a moment before its menu does (a panel reads
  // the menu when it is opened, and again at each LayoutUpdated).
  ASSERT_TRUE(Spin([&] { return MenuExported(); })) << "the menu never appeared on the bus";
  // Parent 0 is the root, depth -1 asks for the whole tree, and the empty list asks for all
  // properties. In the reply, child 0 is the revision and child 1 the root node, whose child 2
  // holds the entries.
  GVariant* layout = Call(registered_, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  ASSERT_EQ(g_variant_n_children(children), 5u);
  std::vector<std::pair<int, std::string>> items;
  for (size_t i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* v = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(v);
    gint id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    const char* type = nullptr;
    std::string desc;
    // A label replaces the type, so only an entry without a label, such as the separator, keeps
    // "type=".
    if (g_variant_lookup(props, "type", "&s", &type)) desc = std::string("type=") + type;
    if (g_variant_lookup(props, "label", "&s", &label)) desc = label;
    // The protocol lets a menu leave out properties at their default, so a missing "enabled" means
    // enabled.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled) && !enabled) desc += " (disabled)";
    gint toggle = -1;
    if (g_variant_lookup(props, "toggle-state", "i", &toggle)) desc += " [" + std::to_string(toggle) + "]";
    items.emplace_back(id, desc);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(v);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  std::vector<std::string> descs;
  for (auto& [id, d] : items) descs.push_back(d);
  // A single underscore marks an access key in dbusmenu labels, so a literal one must arrive
  // doubled.
  EXPECT_EQ(descs, (std::vector<std::string>{"✓ All synced", "type=separator", "Outbox: 1 change failed (disabled)",
                                             "Keep Running When Window Closes [1]", "Quit__Kestiva"}));

  // A click on "Quit" reaches the tray's action.
  GVariant* r = Call(registered_, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", items[4].first, "clicked", g_variant_new_int32(0), 0u));
  if (r) g_variant_unref(r);
  // The reply to Event may come before the action runs, hence the wait.
  ASSERT_TRUE(Spin([&] { return !actions.empty(); }));
  EXPECT_EQ(actions, std::vector<std::string>{"quit"});

  r = Call(registered_, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  if (r) g_variant_unref(r);
  // Read without a further wait, so on_activate must have run by the time the reply is in.
  EXPECT_EQ(activated, 1);
}

}  // namespace
}  // namespace kestiva::tray
