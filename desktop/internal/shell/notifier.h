// The services' view of desktop notifications and file dialogs.
//
// ShellNotifier sends the VIP notifier's notices and the calendar's event
// reminders (with a "Join" action) through the shell's notification service.
// ShellFilePicker and ShellSaveFilePicker are the open and save dialogs that
// the mail service holds.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "desktop/internal/shell/notifications.h"

namespace kestiva::shell {

class App;

struct EventReminderNotice {
  std::string ID, Title, Subtitle, Body, JoinURL;
  bool Important = false;
  std::string EventID, StartUTC;
};

class ShellNotifier {
 public:
  // svc may be null: every method then answers (false, no error) or no
  // error.
  explicit ShellNotifier(NotificationService* svc) : svc_(svc) {}

  Result<bool> IsAuthorized();
  Result<bool> RequestAuthorization();
  Error Send(const std::string& id, const std::string& title, const std::string& subtitle,
             const std::string& body);
  Error Remove(const std::string& id);
  Error SendEventReminder(const EventReminderNotice& notice);

 private:
  NotificationService* svc_;
  std::once_flag categoryOnce;
  Error categoryErr;  // of the one registration attempt, kept for life
};

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  virtual Result<std::vector<std::string>> PickFiles(const std::string& title) = 0;
};

class SaveFilePicker {
 public:
  virtual ~SaveFilePicker() = default;
  // An empty path with no error means the user cancelled.
  virtual Result<std::string> PickSavePath(const std::string& title, const std::string& suggested_name) = 0;
};

// Whether the main thread is known to be stuck; pickers then fail at once
// instead of parking their caller behind a dialog that cannot open.
using WedgedProbe = std::function<bool()>;

class ShellFilePicker : public FilePicker {
 public:
  ShellFilePicker(App* app, WedgedProbe wedged = nullptr) : app_(app), wedged_(std::move(wedged)) {}
  // Blocks until the user answers; never call it on the main thread.
  Result<std::vector<std::string>> PickFiles(const std::string& title) override;

 private:
  App* app_;
  WedgedProbe wedged_;
};

class ShellSaveFilePicker : public SaveFilePicker {
 public:
  ShellSaveFilePicker(App* app, WedgedProbe wedged = nullptr) : app_(app), wedged_(std::move(wedged)) {}
  Result<std::string> PickSavePath(const std::string& title, const std::string& suggested_name) override;

 private:
  App* app_;
  WedgedProbe wedged_;
};

// The suggested name's extension (from its last "." after its last "/")
// is ".csv" in any letter case.
bool WantsCSVFilter(const std::string& suggested_name);

}  // namespace kestiva::shell
