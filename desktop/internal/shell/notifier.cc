/*
 * Passes notices to the notification service and asks the user for file paths through native
 * dialogs. A pick checks that the application is up and that the caller is off the main thread,
 * then RunDialog posts the dialog there and blocks on a shared result. OnResponse fills that
 * result and wakes the caller. Without a service the notice calls do nothing, and a cancelled pick
 * is an empty answer, not an error.
 */
#include "desktop/internal/shell/notifier.h"

#include <gtk/gtk.h>

#include <memory>

#include "core/base/sync.h"
#include "core/base/text.h"
#include "desktop/internal/shell/app.h"

namespace kestiva::shell {

Result<bool> ShellNotifier::IsAuthorized() {
  if (!svc_) return false;
  return svc_->IsAuthorized();
}

Result<bool> ShellNotifier::RequestAuthorization() {
  if (!svc_) return false;
  return svc_->RequestAuthorization();
}

Error ShellNotifier::Send(const std::string& id, const std::string& title, const std::string& subtitle,
                          const std::string& body) {
  // An empty Error means success, so a caller cannot tell from it that nothing was shown.
  if (!svc_) return {};
  NotificationOptions o;
  o.id = id;
  o.title = title;
  o.subtitle = subtitle;
  o.body = body;
  return svc_->Send(o);
}

Error ShellNotifier::Remove(const std::string& id) {
  if (!svc_) return {};
  return svc_->Remove(id);
}

Error ShellNotifier::SendEventReminder(const EventReminderNotice& n) {
  if (!svc_) return {};
  NotificationOptions o;
  o.id = n.ID;
  o.title = n.Title;
  o.subtitle = n.Subtitle;
  o.body = n.Body;
  // NotificationCenter returns this map as user_info when the notice is clicked.
  o.data = {{"kind", "event-reminder"}, {"eventId", n.EventID}, {"startUtc", n.StartUTC}, {"joinUrl", n.JoinURL}};
  o.thread_id = "kestiva-calendar";
  if (n.Important) o.interruption_level = "timeSensitive";
  if (n.JoinURL.empty()) return svc_->Send(o);
  // Registered on the first reminder with a join link. The outcome stays in categoryErr, so after
  // a failure later reminders also go out, without the button.
  std::call_once(categoryOnce, [this] {
    categoryErr = svc_->RegisterCategory(NotificationCategory{"kestiva-event-reminder", {{"join", "Join"}}, false});
  });
  if (categoryErr) return svc_->Send(o);
  o.category_id = "kestiva-event-reminder";
  return svc_->SendWithActions(o);
}

// The last dot counts only after the last slash. In "out/report.csv" the slash is at 3 and the dot
// at 10, leaving ".csv"; in "a.b/report" the dot at 1 lies before the slash at 3, so there is no
// extension.
bool WantsCSVFilter(const std::string& name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return EqualFoldASCII(std::string_view(name).substr(dot), ".csv");
}

namespace {

// One dialog's answer, handed from the main thread to the waiting caller.
struct DialogResult {
  Signal done;
  std::vector<std::string> paths;
  bool accepted = false;
};

void OnResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* st = static_cast<std::shared_ptr<DialogResult>*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    (*st)->accepted = true;
    GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
      GFile* f = G_FILE(g_list_model_get_item(files, i));
      // A file with no local path gives null here and is left out.
      if (char* p = g_file_get_path(f)) {
        (*st)->paths.push_back(p);
        g_free(p);
      }
      g_object_unref(f);
    }
    g_object_unref(files);
  }
  (*st)->done.Notify();
  // Frees the callback's own share of the result, made in RunDialog, and then the reference the
  // dialog was created with.
  delete st;
  g_object_unref(dialog);
}

// Shows a native dialog built by make on the main thread and waits for the
// user's answer; a loop that ends first (the program quits with the dialog
// open, or before it could open) counts as cancelled.
std::shared_ptr<DialogResult> RunDialog(App* app, std::function<GtkFileChooserNative*()> make) {
  // Shared, because the dialog may be answered after the caller has stopped waiting.
  auto st = std::make_shared<DialogResult>();
  app->Post([st, make] {
    GtkFileChooserNative* dialog = make();
    g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), new std::shared_ptr<DialogResult>(st));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // A fresh result reads as cancelled and leaves alone the one the main thread may still fill.
  if (!st->done.Wait(app->LoopContext())) return std::make_shared<DialogResult>();
  return st;
}

}  // namespace

Result<std::vector<std::string>> ShellFilePicker::PickFiles(const std::string& title) {
  if (!app_ || !app_->Application()) return Fail(Error::New("pick files: no application context"));
  if (wedged_ && wedged_()) return Fail(Error::New("pick files: the UI main thread is not responding"));
  // Waiting here would block the very thread that has to show the dialog.
  if (app_->OnMainThread()) return Fail(Error::New("pick files: called on the UI main thread"));
  auto st = RunDialog(app_, [this, title] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(app_->Window()),
                                                          GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), TRUE);
    return d;
  });
  return st->paths;
}

// Returns an empty string without an error when the user cancels or the chosen file has no local
// path.
Result<std::string> ShellSaveFilePicker::PickSavePath(const std::string& title, const std::string& suggested) {
  if (!app_ || !app_->Application()) return Fail(Error::New("save file: no application context"));
  if (wedged_ && wedged_()) return Fail(Error::New("save file: the UI main thread is not responding"));
  if (app_->OnMainThread()) return Fail(Error::New("save file: called on the UI main thread"));
  auto st = RunDialog(app_, [this, title, suggested] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(app_->Window()),
                                                          GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), TRUE);
    if (!suggested.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), suggested.c_str());
    if (WantsCSVFilter(suggested)) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, "CSV files (*.csv)");
      gtk_file_filter_add_pattern(f, "*.csv");
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), f);
      // The chooser holds its own reference to the filter.
      g_object_unref(f);
    }
    return d;
  });
  // The native dialog reports cancelling as a plain non-accept answer.
  if (!st->accepted || st->paths.empty()) return std::string();
  return st->paths.front();
}

}  // namespace kestiva::shell
