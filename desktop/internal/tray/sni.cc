/*
 * Puts an icon with a menu into the desktop panel over the session bus. The item exports its
 * properties at a fixed object path, owns a bus name of its own and registers that name with each
 * panel watcher that appears. Setters store the new value and emit a signal that carries no data;
 * the panel then reads the property back through OnGetProperty. The menu goes through a separate
 * dbusmenu server, whose item clicks come back to OnItem. EnvelopeIcon draws a default picture in
 * the same byte layout that the pixmap property sends.
 */
#include "desktop/internal/tray/sni.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

#include "core/base/log.h"

namespace kestiva::tray {
namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";

// GDBus takes the names and signatures from this text, so a property added here also needs a
// branch in OnGetProperty that returns the same type.
constexpr char kIntrospection[] = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewTitle"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

class StatusNotifierItem final : public NativeTray {
 public:
  // Takes over the caller's reference on bus, which the destructor releases.
  explicit StatusNotifierItem(SniOptions opts, GDBusConnection* bus) : opts_(std::move(opts)), bus_(bus) {
    static std::atomic<int> serial{0};
    // The serial keeps several items in one process apart: in process 4242 the first ends in
    // "-4242-1" and the second in "-4242-2".
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    GError* err = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (node) {
      static const GDBusInterfaceVTable vtable = {
          &StatusNotifierItem::OnCall, &StatusNotifierItem::OnGetProperty, nullptr, {}};
      // Returns 0 on failure. The error is then logged, construction goes on, and the destructor
      // skips the unregistering.
      reg_id_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this, nullptr, &err);
      g_dbus_node_info_unref(node);
    }
    if (err) {
      Logf("tray: export the status item: %s", err->message);
      g_error_free(err);
    }
    menu_ = dbusmenu_server_new(kMenuPath);
    root_ = dbusmenu_menuitem_new();
    dbusmenu_server_set_root(menu_, root_);
    owner_id_ =
        g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, this, nullptr);
    // A panel that starts (or restarts) after us brings a new watcher: the
    // item registers with each one it sees.
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &StatusNotifierItem::OnWatcherAppeared, nullptr, this, nullptr);
  }

  ~StatusNotifierItem() override {
    // The watch, the name and the export go first: the watch and the export have callbacks that
    // receive this, and all three need the connection that is released last.
    g_bus_unwatch_name(watch_id_);
    g_bus_unown_name(owner_id_);
    if (reg_id_) g_dbus_connection_unregister_object(bus_, reg_id_);
    g_object_unref(root_);
    g_object_unref(menu_);
    g_object_unref(bus_);
  }

  void SetIcon(const IconImage& icon) override {
    // Stored before the signal, since the panel answers the signal by reading the property.
    icon_ = icon;
    Signal("NewIcon");
  }

  void SetTooltip(const std::string& text) override {
    tooltip_ = text;
    Signal("NewToolTip");
  }

  void SetMenu(const std::vector<MenuLine>& lines, std::function<void(const std::string&)> on_action) override {
    on_action_ = std::move(on_action);
    // The root is rebuilt whole: the menu is short and changes rarely (the
    // tray hands it over only when its key changed).
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& l : lines) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      // An action of "-" marks a separator, which needs no label or handler.
      if (l.action == "-") {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, EscapeMnemonic(l.label).c_str());
        // A line without an action is only text, so it is greyed out even if its enabled flag is
        // set.
        bool enabled = !l.action.empty() && l.enabled;
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
        if (l.checkbox) {
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
          dbusmenu_menuitem_property_set_int(
              item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
              l.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        if (!l.action.empty()) {
          // Each item owns a copy of its action string, freed along with the item, so nothing
          // refers to lines after this call.
          auto* action = new std::string(l.action);
          g_object_set_data_full(G_OBJECT(item), "kestiva-action", action,
                                 [](gpointer p) { delete static_cast<std::string*>(p); });
          g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&StatusNotifierItem::OnItem),
                           this);
        }
      }
      dbusmenu_menuitem_child_append(root, item);
      // The parent holds its own reference after the append, so ours is dropped.
      g_object_unref(item);
    }
    // The new root is installed before our reference on the old one is released, so the server is
    // never left pointing at a freed menu.
    dbusmenu_server_set_root(menu_, root);
    g_object_unref(root_);
    root_ = root;
  }

  const std::string& Name() const { return name_; }

 private:
  // The menu reads "_" as a mnemonic marker; labels are plain text.
  static std::string EscapeMnemonic(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '_') out += '_';
      out += c;
    }
    return out;
  }

  void Signal(const char* name) {
    // No destination is given, so the signal is broadcast to whoever listens on the bus.
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", name, nullptr, nullptr);
  }

  // Builds an array holding one picture, or none while no icon is set. The result is a floating
  // reference that the caller passes on.
  GVariant* Pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (!icon_.empty()) {
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.argb.data(), icon_.argb.size(), sizeof(guchar));
      // The "@" inserts the finished byte array as it is and takes over its floating reference.
      g_variant_builder_add(&b, "(ii@ay)", icon_.width, icon_.height, bytes);
    }
    return g_variant_builder_end(&b);
  }

  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                                 GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    std::string p = prop;
    if (p == "Category") return g_variant_new_string("Communications");
    if (p == "Id") return g_variant_new_string(self->opts_.id.c_str());
    if (p == "Title") return g_variant_new_string(self->opts_.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "IconName") return g_variant_new_string("");
    if (p == "IconPixmap") return self->Pixmaps();
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", self->Pixmaps(), self->opts_.title.c_str(), self->tooltip_.c_str());
    }
    return nullptr;
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                     GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // Only Activate has an effect, and its click coordinates are ignored.
    if (g_strcmp0(method, "Activate") == 0 && self->opts_.on_activate) self->opts_.on_activate();
    // Every call is answered, also those that do nothing, or the panel would wait until its call
    // timed out. None of the declared methods returns a value, so an empty reply fits them all.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static void OnItem(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    auto* action = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "kestiva-action"));
    if (action && self->on_action_) self->on_action_(*action);
  }

  static void OnWatcherAppeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // Addressed to the watcher's current owner, so the request reaches the very instance that has
    // just appeared. The call is asynchronous, with a limit of five seconds.
    g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           &StatusNotifierItem::OnRegistered, nullptr);
  }

  static void OnRegistered(GObject* src, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (v) g_variant_unref(v);
    if (err) {
      Logf("tray: register with the panel: %s", err->message);
      g_error_free(err);
    }
  }

  SniOptions opts_;
  GDBusConnection* bus_;
  std::string name_;
  guint reg_id_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  DbusmenuServer* menu_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  IconImage icon_;
  std::string tooltip_;
  std::function<void(const std::string&)> on_action_;
};

}  // namespace

std::unique_ptr<NativeTray> NewStatusNotifierItem(SniOptions opts) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    Logf("tray: no session bus: %s", err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return nullptr;
  }
  // The reference obtained above passes to the item.
  return std::make_unique<StatusNotifierItem>(std::move(opts), bus);
}

// Draws pixel by pixel into rows of four bytes each, in the order alpha, red, green, blue. Pixels
// that are never written stay fully transparent.
IconImage EnvelopeIcon(int size) {
  IconImage img{size, size, std::string(static_cast<size_t>(size) * size * 4, '\0')};
  auto put = [&](int x, int y, uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
    // For size 22, the pixel at x 3, y 1 starts at (22 + 3) * 4 = 100.
    size_t i = (static_cast<size_t>(y) * size + x) * 4;
    img.argb[i] = static_cast<char>(a);
    img.argb[i + 1] = static_cast<char>(r);
    img.argb[i + 2] = static_cast<char>(g);
    img.argb[i + 3] = static_cast<char>(b);
  };
  // A rounded tile in the brand's teal with a white envelope outline.
  double s = size;
  // All measures scale with the size. At 100 the tile spans 6 to 94 with corners of radius 20, and
  // the envelope 22 to 78 across and 30 to 70 down with a stroke of 5. The stroke never falls
  // below one pixel: at 16 it would be 0.8.
  double pad = s * 0.06, radius = s * 0.2;
  double ex0 = s * 0.22, ex1 = s * 0.78, ey0 = s * 0.3, ey1 = s * 0.7, stroke = std::max(1.0, s * 0.05);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Pixels are judged at their centre, which keeps the shape symmetric.
      double px = x + 0.5, py = y + 0.5;
      // dx and dy say how far the point lies beyond the inner rectangle where the corner arcs are
      // centred, and are 0 within it. At size 100, the point (10.5, 10.5) gives 15.5 twice, and
      // 480.5 exceeds 400, so it is cut off; (10.5, 50.5) gives 15.5 and 0 and belongs to the
      // tile.
      double dx = std::max({pad + radius - px, 0.0, px - (s - pad - radius)});
      double dy = std::max({pad + radius - py, 0.0, py - (s - pad - radius)});
      if (dx * dx + dy * dy > radius * radius) continue;
      bool inside = px >= ex0 && px <= ex1 && py >= ey0 && py <= ey1;
      bool edge = inside && (px - ex0 < stroke || ex1 - px < stroke || py - ey0 < stroke || ey1 - py < stroke);
      // The flap: two lines from the top corners to the middle.
      double mid = (ex0 + ex1) / 2, depth = (ey1 - ey0) * 0.55;
      // t runs from 0 in the middle to 1 at the envelope's sides. At size 100 the flap line
      // therefore starts at y 30 in both top corners and reaches 52 in the middle.
      double t = std::abs(px - mid) / (mid - ex0);
      double flap_y = ey0 + depth * (1 - t);
      bool flap = inside && t <= 1 && std::abs(py - flap_y) < stroke * 0.8;
      if (edge || flap) {
        put(x, y, 255, 255, 255, 255);
      } else {
        put(x, y, 255, 0x1f, 0x6f, 0x6b);
      }
    }
  }
  return img;
}

}  // namespace kestiva::tray
