// A service of the private session bus played by a program test (a panel
// that takes tray items, a notification server): one object with one
// interface under a well-known name, served from a main context on a thread
// of its own. The program started next looks the name up once, so the
// stand-in is ready only once the bus has given it the name: the
// constructor returns then, or fails the test after 20 s with what it was
// still waiting for. Header-only; the includer links GIO.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace kestiva::e2e {

class BusStandIn {
 public:
  // Serves `interface_xml` (a node with one interface) at `path` under
  // `name`; `vtable` is called with `data` on the stand-in's thread.
  BusStandIn(std::string name, std::string path, std::string interface_xml, const GDBusInterfaceVTable* vtable,
             gpointer data)
      : name_(std::move(name)),
        path_(std::move(path)),
        xml_(std::move(interface_xml)),
        vtable_(vtable),
        data_(data),
        ctx_(g_main_context_new()),
        loop_(g_main_loop_new(ctx_, FALSE)),
        cancel_(g_cancellable_new()) {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock lk(mu_);
    if (!ready_cv_.wait_for(lk, std::chrono::seconds(20), [this] { return settled_; })) {
      // A connection that never answers is given up, so that the thread
      // goes on to its loop and the destructor can end it.
      g_cancellable_cancel(cancel_);
      ADD_FAILURE() << "the stand-in for " << name_ << " was not given its name on the session bus within 20 s ("
                    << stage_ << ")";
    } else if (!problem_.empty()) {
      ADD_FAILURE() << "the stand-in for " << name_ << ": " << problem_;
    }
  }

  ~BusStandIn() {
    g_cancellable_cancel(cancel_);
    // Through the context, so that a loop that has not started yet still
    // ends as soon as it does.
    g_main_context_invoke(
        ctx_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_object_unref(cancel_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  BusStandIn(const BusStandIn&) = delete;
  BusStandIn& operator=(const BusStandIn&) = delete;

  bool owned() const { return owned_.load(); }
  // The stand-in's context and connection, for signals it sends (on the
  // context's thread, through g_main_context_invoke).
  GMainContext* context() const { return ctx_; }
  GDBusConnection* bus() const { return bus_; }

 private:
  void Settle(const std::string& problem) {
    {
      std::lock_guard lk(mu_);
      if (settled_) return;
      settled_ = true;
      problem_ = problem;
    }
    ready_cv_.notify_all();
  }
  void Stage(const char* stage) {
    std::lock_guard lk(mu_);
    stage_ = stage;
  }

  void Run() {
    g_main_context_push_thread_default(ctx_);
    Stage("connecting to the session bus");
    GError* err = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bus_ = g_dbus_connection_new_for_address_sync(
        address ? address : "",
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_, &err);
    guint owner = 0;
    if (!bus_) {
      Settle(std::string("no session bus: ") + (err ? err->message : "no address"));
    } else if (GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), &err); !node) {
      Settle(std::string("bad interface: ") + (err ? err->message : "?"));
    } else {
      g_dbus_connection_register_object(bus_, path_.c_str(), node->interfaces[0], vtable_, data_, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      Stage("asking the bus for the name");
      owner = g_bus_own_name_on_connection(
          bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<BusStandIn*>(self)->owned_ = true;
            static_cast<BusStandIn*>(self)->Settle("");
          },
          [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<BusStandIn*>(self)->Settle("the bus did not give the name");
          },
          this, nullptr);
    }
    if (err) g_error_free(err);
    g_main_loop_run(loop_);
    if (owner) g_bus_unown_name(owner);
    if (bus_) g_object_unref(bus_);
    g_main_context_pop_thread_default(ctx_);
  }

  const std::string name_, path_, xml_;
  const GDBusInterfaceVTable* vtable_;
  gpointer data_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  GCancellable* cancel_;
  GDBusConnection* bus_ = nullptr;  // set and released on the thread
  std::atomic<bool> owned_{false};
  std::mutex mu_;  // guards settled_, problem_, stage_
  std::condition_variable ready_cv_;
  bool settled_ = false;
  std::string problem_;
  std::string stage_ = "starting";
  std::thread thread_;
};

}  // namespace kestiva::e2e
