// Native desktop notifications through the application (GNotification).
//
// Linux notifications have no categories of their own: a category here is a
// named set of action buttons registered once and attached to a
// notification by its id. A click on the notification or on one of its
// buttons comes back as a NotificationResponse.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace kestiva::shell {

class App;

struct NotificationAction {
  std::string id;
  std::string title;
};

struct NotificationCategory {
  std::string id;
  std::vector<NotificationAction> actions;
  bool has_reply_field = false;
};

struct NotificationOptions {
  std::string id, title, subtitle, body;
  std::string category_id;
  std::map<std::string, std::string> data;
  std::string thread_id;
  std::string interruption_level;  // "" or "timeSensitive"
};

struct NotificationResponse {
  std::string id;
  std::string action_id;  // "" for a click on the notification itself
  std::string category_id;
  std::string title, subtitle, body;
  std::string user_text;
  std::map<std::string, std::string> user_info;
  Error err;
};

// The notification service of the window shell, as the notifiers use it.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual Result<bool> IsAuthorized() = 0;
  virtual Result<bool> RequestAuthorization() = 0;
  virtual Error Send(const NotificationOptions& options) = 0;
  virtual Error SendWithActions(const NotificationOptions& options) = 0;
  virtual Error RegisterCategory(const NotificationCategory& category) = 0;
  virtual Error Remove(const std::string& id) = 0;
};

class NotificationCenter : public NotificationService {
 public:
  explicit NotificationCenter(App* app) : app_(app) {}

  // Installs the response action on the application; done by App::Run.
  void Attach();
  // Where clicks go; set before the loop runs.
  void OnResponse(std::function<void(const NotificationResponse&)> fn);

  // Desktop notifications need no permission on Linux.
  Result<bool> IsAuthorized() override { return true; }
  Result<bool> RequestAuthorization() override { return true; }
  Error Send(const NotificationOptions& options) override;
  Error SendWithActions(const NotificationOptions& options) override;
  Error RegisterCategory(const NotificationCategory& category) override;
  Error Remove(const std::string& id) override;

  // Handles one activation ("" action for the body); public for the action
  // callback.
  void Respond(const std::string& id, const std::string& action_id);

 private:
  Error Deliver(const NotificationOptions& options, bool with_actions);

  App* app_;
  std::mutex mu_;  // guards categories_, shown_, on_response_
  std::map<std::string, NotificationCategory> categories_;
  std::map<std::string, NotificationOptions> shown_;
  std::function<void(const NotificationResponse&)> on_response_;
};

}  // namespace kestiva::shell
