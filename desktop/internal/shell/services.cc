/*
 * Registers the "shell" functions: the build's identity, and calls that reach the native
 * notification center. Each notification handler looks the center up through app when it is
 * called, so binding works without an app and such a call then answers one shared error. The
 * helpers are captured by copy because this function's locals are gone when a handler runs. app is
 * held as a bare pointer and must outlive those calls.
 */
#include "desktop/internal/shell/services.h"

#include "core/version/version.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/shell/bind.h"
#include "desktop/internal/shell/notifications.h"

namespace kestiva::shell {

Error BindShellServices(Registry& r, App* app) {
  Bind(r, "shell", "AppInfo", "Version", []() {
    std::string v = version::Version();
    // Needs no app, so it answers even when app is null. An empty version becomes "0.1.0", the
    // same fallback as in VersionText, so the page and --version agree.
    return Json{{"version", v.empty() ? "0.1.0" : v},
                {"channel", version::Channel()},
                {"installKind", version::DetectInstallKind()},
                {"platform", std::string(version::kOS) + "/" + std::string(version::kArch)}};
  });
  auto center = [app]() -> NotificationCenter* { return app ? &app->Notifications() : nullptr; };
  const Error no_app = Error::New("notifications: the application is not running");
  Bind(r, "shell", "Notifications", "IsAuthorized", [center, no_app]() -> Result<bool> {
    // Result<bool> needs the error wrapped in Fail; the handlers that answer a plain Error return
    // no_app as it is.
    if (!center()) return Fail(no_app);
    return center()->IsAuthorized();
  });
  Bind(r, "shell", "Notifications", "RequestAuthorization", [center, no_app]() -> Result<bool> {
    if (!center()) return Fail(no_app);
    return center()->RequestAuthorization();
  });
  // Shared by Send and SendWithActions; category_id and data stay at their defaults here, and
  // SendWithActions fills them in afterwards.
  auto options = [](std::string id, std::string title, std::string subtitle, std::string body) {
    NotificationOptions o;
    o.id = std::move(id);
    o.title = std::move(title);
    o.subtitle = std::move(subtitle);
    o.body = std::move(body);
    return o;
  };
  Bind(r, "shell", "Notifications", "Send",
       [center, no_app, options](std::string id, std::string title, std::string subtitle, std::string body) -> Error {
         if (!center()) return no_app;
         return center()->Send(options(std::move(id), std::move(title), std::move(subtitle), std::move(body)));
       });
  // A notification with the buttons of a category registered before (its
  // clicks come back as responses with the button's id).
  Bind(r, "shell", "Notifications", "SendWithActions",
       [center, no_app, options](std::string id, std::string title, std::string subtitle, std::string body,
                                 std::string category_id, std::map<std::string, std::string> data) -> Error {
         if (!center()) return no_app;
         NotificationOptions o = options(std::move(id), std::move(title), std::move(subtitle), std::move(body));
         o.category_id = std::move(category_id);
         o.data = std::move(data);
         return center()->SendWithActions(o);
       });
  // actions: {action id: button title}.
  Bind(r, "shell", "Notifications", "RegisterCategory",
       [center, no_app](std::string id, std::map<std::string, std::string> actions, bool has_reply_field) -> Error {
         if (!center()) return no_app;
         NotificationCategory c;
         c.id = std::move(id);
         // A map iterates in key order, so buttons are listed by action id: {"reply", "archive"}
         // puts archive first.
         for (auto& [action, title] : actions) c.actions.push_back({action, title});
         c.has_reply_field = has_reply_field;
         return center()->RegisterCategory(c);
       });
  Bind(r, "shell", "Notifications", "Remove", [center, no_app](std::string id) -> Error {
    if (!center()) return no_app;
    return center()->Remove(id);
  });
  // No Bind call is checked on its own; the caller gets what the registry's Err() reports.
  return r.Err();
}

}  // namespace kestiva::shell
