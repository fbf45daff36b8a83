/*
 * Connects the tray to the GTK application, moving each kind of call to the thread it belongs on.
 * Window, dialog and icon calls hop to the main thread through the app, while menu clicks go the
 * other way, to a background worker. NewShellWindowing builds the window side, and its
 * CreateNativeTray wraps the panel icon so that callers on other threads can use it. A dialog is
 * shown without waiting for the answer, which arrives later through its response signal.
 */
#include "desktop/internal/tray/shell_windowing.h"

#include <gtk/gtk.h>

#include "desktop/internal/shell/app.h"
#include "desktop/internal/tray/sni.h"
#include "desktop/internal/uiloop/mainthread.h"

namespace kestiva::tray {
namespace {

// Hands every call to the panel icon to the main thread (the bus objects
// live there) and every menu click to a worker, so a slow action (an update
// check) never holds the main loop.
class MainThreadNative final : public NativeTray {
 public:
  MainThreadNative(shell::App* app, std::unique_ptr<NativeTray> inner) : app_(app), inner_(std::move(inner)) {}
  ~MainThreadNative() override {
    // The icon is destroyed on the main thread too; left to the member's own destructor, it would
    // go on whichever thread drops the wrapper.
    app_->InvokeSync([this] { inner_.reset(); });
  }
  void SetIcon(const IconImage& icon) override {
    // Capturing by reference relies on InvokeSync returning only after the lambda has run.
    app_->InvokeSync([&] { inner_->SetIcon(icon); });
  }
  void SetTooltip(const std::string& text) override {
    app_->InvokeSync([&] { inner_->SetTooltip(text); });
  }
  void SetMenu(const std::vector<MenuLine>& lines, std::function<void(const std::string&)> on_action) override {
    shell::App* app = app_;
    // The handler captures app and not this, so it doesn't depend on the wrapper staying alive.
    auto handler = [app, on_action = std::move(on_action)](const std::string& a) {
      // If the background refuses the work, the action runs right here, so the click is not lost.
      if (!app->RunInBackground([on_action, a] { on_action(a); })) on_action(a);
    };
    app_->InvokeSync([&] { inner_->SetMenu(lines, handler); });
  }

 private:
  shell::App* app_;
  std::unique_ptr<NativeTray> inner_;
};

// The dialog widget owns this copy, because the caller's Dialog may be gone by the time a button
// is pressed.
struct DialogState {
  Dialog dialog;
};

class ShellWindowing final : public Windowing {
 public:
  ShellWindowing(shell::App* app, uiloop::MainThreadGuard* guard, std::function<void()> on_activate)
      : app_(app), guard_(guard), on_activate_(std::move(on_activate)) {}

  bool InvokeBounded(const std::string& name, std::function<void()> fn) override {
    // From the main thread itself (the window's close hook, a dialog's
    // button) a bounded hop would wait on the loop it is blocking.
    if (app_->OnMainThread()) {
      fn();
      return true;
    }
    return guard_->InvokeBounded(name, std::move(fn));
  }
  void ShowWindow() override {
    app_->InvokeSync([this] { app_->ShowWindow(); });
  }
  void FocusWindow() override {
    app_->InvokeSync([this] { app_->FocusWindow(); });
  }
  void HideWindow() override {
    app_->InvokeSync([this] { app_->HideWindow(); });
  }
  void Quit() override { app_->Quit(); }

  void ShowDialog(const Dialog& d) override {
    app_->InvokeSync([this, d] { Present(d); });
  }

  std::unique_ptr<NativeTray> CreateNativeTray() override {
    std::unique_ptr<NativeTray> inner;
    app_->InvokeSync([&] { inner = NewStatusNotifierItem(SniOptions{"kestiva", kProductName, on_activate_}); });
    // Without an icon the result is null, never a wrapper around nothing.
    if (!inner) return nullptr;
    return std::make_unique<MainThreadNative>(app_, std::move(inner));
  }

 private:
  // Must run on the main thread. It returns once the dialog is presented.
  void Present(const Dialog& d) {
    GtkWindow* parent = app_->Window() ? GTK_WINDOW(app_->Window()) : nullptr;
    // Title and message go in as "%s" arguments, so a percent sign in them stays plain text.
    GtkWidget* w =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, d.question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                               GTK_BUTTONS_NONE, "%s", d.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", d.message.c_str());
    int default_id = -1;
    for (size_t i = 0; i < d.buttons.size(); ++i) {
      // A cancel button gets GTK's own code and the others their position plus one: "Install"
      // followed by a cancel button gives 1 and GTK_RESPONSE_CANCEL. GTK's predefined codes are
      // negative, so the two ranges can't collide.
      int id = d.buttons[i].is_cancel ? GTK_RESPONSE_CANCEL : static_cast<int>(i) + 1;
      gtk_dialog_add_button(GTK_DIALOG(w), d.buttons[i].label.c_str(), id);
      if (d.buttons[i].is_default) default_id = id;
    }
    if (default_id != -1) gtk_dialog_set_default_response(GTK_DIALOG(w), default_id);
    auto* state = new DialogState{d};
    g_object_set_data_full(G_OBJECT(w), "kestiva-dialog", state,
                           [](gpointer p) { delete static_cast<DialogState*>(p); });
    g_signal_connect(w, "response", G_CALLBACK(+[](GtkDialog* dlg, int response, gpointer) {
                       auto* st = static_cast<DialogState*>(g_object_get_data(G_OBJECT(dlg), "kestiva-dialog"));
                       std::function<void()> action;
                       for (size_t i = 0; st && i < st->dialog.buttons.size(); ++i) {
                         const auto& b = st->dialog.buttons[i];
                         // Has to match the numbering used when the buttons were added, or a click
                         // would run the wrong action.
                         int id = b.is_cancel ? GTK_RESPONSE_CANCEL : static_cast<int>(i) + 1;
                         // Closing the dialog any other way counts as its
                         // cancel button.
                         bool hit = id == response || (b.is_cancel && response == GTK_RESPONSE_DELETE_EVENT);
                         // Copied out because destroying the dialog can free st and the buttons in
                         // it.
                         if (hit) action = b.on_click;
                       }
                       gtk_window_destroy(GTK_WINDOW(dlg));
                       // Runs after the dialog is destroyed, so the action can open another one.
                       if (action) action();
                     }),
                     nullptr);
    gtk_window_present(GTK_WINDOW(w));
  }

  shell::App* app_;
  uiloop::MainThreadGuard* guard_;
  std::function<void()> on_activate_;
};

}  // namespace

std::unique_ptr<Windowing> NewShellWindowing(shell::App* app, uiloop::MainThreadGuard* guard,
                                             std::function<void()> on_activate) {
  return std::make_unique<ShellWindowing>(app, guard, std::move(on_activate));
}

}  // namespace kestiva::tray
