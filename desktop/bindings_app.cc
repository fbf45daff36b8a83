/*
 * Binds the settings, the task list, local push and the page's diagnostics to the registry,
 * through handlers that copy the service pointers at binding time. What a null service leads to
 * differs by group: settings and local push answer with an error, the task list looks empty, and
 * log messages are dropped.
 */
#include "core/base/log.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/appservices/appservices.h"
#include "desktop/internal/appservices/debuglog.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

// Settings by scope, the background task list and the local push switch.
void BindAppServices(shell::Registry& r, const BoundServices& s) {
  using StringMap = std::map<std::string, std::string>;
  appservices::SettingsService* st = s.settings;
  auto bind_settings = [&](const char* method, auto fn) { shell::Bind(r, "services", "SettingsService", method, fn); };
  bind_settings("GetSetting", [st](std::string scope, std::string key) -> Result<std::string> {
    if (!st) return Fail(NotRunning("the settings service"));
    return st->GetSetting(scope, key);
  });
  bind_settings("SetSetting", [st](std::string scope, std::string key, std::string value) -> Error {
    if (!st) return NotRunning("the settings service");
    return st->SetSetting(scope, key, value);
  });
  bind_settings("AllSettings", [st](std::string scope) -> Result<StringMap> {
    if (!st) return Fail(NotRunning("the settings service"));
    return st->AllSettings(scope);
  });

  appservices::TasksService* t = s.tasks;
  auto bind_tasks = [&](const char* method, auto fn) { shell::Bind(r, "services", "TasksService", method, fn); };
  bind_tasks("ListTasks", [t]() -> Json {
    // Without a service the loop is skipped and the page gets [], just as when there are no tasks.
    Json out = Json::array();
    if (t) {
      for (const auto& task : t->ListTasks()) out.push_back(task);
    }
    return out;
  });
  // && stops at a null t, so a missing service answers false, as does a CancelTask that returns
  // false.
  bind_tasks("CancelTask", [t](std::string id) -> bool { return t && t->CancelTask(id); });
  bind_tasks("ActiveTaskCount", [t]() -> int { return t ? t->ActiveTaskCount() : 0; });

  appservices::LocalPushService* lp = s.local_push;
  auto bind_push = [&](const char* method, auto fn) { shell::Bind(r, "services", "LocalPushService", method, fn); };
  bind_push("GetLocalPushStatus", [lp]() -> Result<Json> {
    if (!lp) return Fail(NotRunning("local push"));
    return Json(appservices::ToJSON(lp->GetLocalPushStatus()));
  });
  bind_push("SetLocalPushEnabled", [lp](bool enabled) -> Result<Json> {
    if (!lp) return Fail(NotRunning("local push"));
    // The status and the error come back side by side. The error is tested first, and when it is
    // set the status is dropped.
    auto [status, err] = lp->SetLocalPushEnabled(enabled);
    if (err) return Fail(err);
    return Json(appservices::ToJSON(status));
  });

  // The page's diagnostics, part of the mail service's face.
  appservices::DebugLogger* dl = s.debug_log;
  // This needs no service pointer, so it answers even when dl is null, whereas DebugLog below then
  // does nothing.
  shell::Bind(r, "services", "EmailService", "DebugEnabled", []() -> bool { return DebugEnabled(); });
  shell::Bind(r, "services", "EmailService", "DebugLog", [dl](std::string source, std::string message) {
    if (dl) dl->Log(source, message);
  });
}

}  // namespace kestiva::desktop
