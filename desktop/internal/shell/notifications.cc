#include "desktop/internal/shell/notifications.h"

#include <gtk/gtk.h>

#include <memory>

#include "core/base/log.h"
#include "desktop/internal/shell/app.h"

namespace kestiva::shell {
namespace {

constexpr char kActionName[] = "kestiva-notification";

void OnActivate(GSimpleAction*, GVariant* param, gpointer data) {
  const char* id = nullptr;
  const char* action = nullptr;
  g_variant_get(param, "(&s&s)", &id, &action);
  static_cast<NotificationCenter*>(data)->Respond(id, action);
}

struct Withdrawal {
  GApplication* app;
  std::string id;
};

// A server that does not answer in this long is not waited for longer.
constexpr int kWithdrawWaitMs = 10000;

// Withdraws whether or not the server answered: with no freedesktop server
// there is no Notify in flight either.
void WithdrawAfterAnswer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Withdrawal> w(static_cast<Withdrawal*>(data));
  GError* err = nullptr;
  if (GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err)) g_variant_unref(v);
  if (err) g_error_free(err);
  g_application_withdraw_notification(w->app, w->id.c_str());
  g_object_unref(w->app);
}

}  // namespace

void NotificationCenter::Attach() {
  GSimpleAction* action = g_simple_action_new(kActionName, G_VARIANT_TYPE("(ss)"));
  g_signal_connect(action, "activate", G_CALLBACK(OnActivate), this);
  g_action_map_add_action(G_ACTION_MAP(app_->Application()), G_ACTION(action));
  g_object_unref(action);
}

void NotificationCenter::OnResponse(std::function<void(const NotificationResponse&)> fn) {
  std::lock_guard lk(mu_);
  on_response_ = std::move(fn);
}

Error NotificationCenter::RegisterCategory(const NotificationCategory& category) {
  if (category.id.empty()) return Error::New("notifications: category without id");
  std::lock_guard lk(mu_);
  categories_[category.id] = category;
  return {};
}

Error NotificationCenter::Send(const NotificationOptions& options) { return Deliver(options, false); }
Error NotificationCenter::SendWithActions(const NotificationOptions& options) { return Deliver(options, true); }

Error NotificationCenter::Deliver(const NotificationOptions& options, bool with_actions) {
  if (options.id.empty()) return Error::New("notifications: notification without id");
  std::vector<NotificationAction> buttons;
  {
    std::lock_guard lk(mu_);
    if (with_actions && !options.category_id.empty()) {
      auto it = categories_.find(options.category_id);
      if (it == categories_.end()) {
        return Errorf("notifications: unknown category %s", options.category_id.c_str());
      }
      buttons = it->second.actions;
    }
    shown_[options.id] = options;
  }
  Error err;
  bool ran = app_->InvokeSync([&] {
    GApplication* gapp = G_APPLICATION(app_->Application());
    if (!gapp) {
      err = Error::New("notifications: the application is not running");
      return;
    }
    GNotification* n = g_notification_new(options.title.c_str());
    std::string body = options.subtitle.empty() ? options.body
                                                : options.body.empty() ? options.subtitle
                                                                       : options.subtitle + "\n" + options.body;
    if (!body.empty()) g_notification_set_body(n, body.c_str());
    if (options.interruption_level == "timeSensitive") {
      g_notification_set_priority(n, G_NOTIFICATION_PRIORITY_HIGH);
    }
    std::string detailed = std::string("app.") + kActionName;
    g_notification_set_default_action_and_target(n, detailed.c_str(), "(ss)", options.id.c_str(), "");
    for (const auto& b : buttons) {
      g_notification_add_button_with_target(n, b.title.c_str(), detailed.c_str(), "(ss)", options.id.c_str(),
                                            b.id.c_str());
    }
    g_application_send_notification(gapp, options.id.c_str(), n);
    g_object_unref(n);
  });
  if (!ran) return Error::New("notifications: the application is not running");
  return err;
}

Error NotificationCenter::Remove(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    shown_.erase(id);
  }
  app_->InvokeSync([&] {
    GtkApplication* a = app_->Application();
    if (!a) return;
    GApplication* g = G_APPLICATION(a);
    GDBusConnection* bus = g_application_get_dbus_connection(g);
    if (!bus) {
      g_application_withdraw_notification(g, id.c_str());
      return;
    }
    // GLib's freedesktop backend learns a notice's number from the server's
    // answer to Notify. A withdrawal handled before that answer drops the
    // notice unclosed, so it stays on screen: a message read the moment its
    // notice came. A call to the same server on the same connection is
    // answered after the Notify sent before it, so the withdrawal waits for
    // that answer.
    auto* w = new Withdrawal{G_APPLICATION(g_object_ref(g)), id};
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "GetServerInformation", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kWithdrawWaitMs, nullptr, WithdrawAfterAnswer, w);
  });
  return {};
}

void NotificationCenter::Respond(const std::string& id, const std::string& action_id) {
  NotificationResponse r;
  r.id = id;
  r.action_id = action_id;
  std::function<void(const NotificationResponse&)> fn;
  {
    std::lock_guard lk(mu_);
    if (auto it = shown_.find(id); it != shown_.end()) {
      const NotificationOptions& o = it->second;
      r.category_id = o.category_id;
      r.title = o.title;
      r.subtitle = o.subtitle;
      r.body = o.body;
      r.user_info = o.data;
      shown_.erase(it);
    }
    fn = on_response_;
  }
  if (!fn) return;
  // Response handlers make bounded main-thread calls of their own, so they
  // must not run on the main thread.
  app_->RunInBackground([fn, r] { fn(r); });
}

}  // namespace kestiva::shell
