#pragma once
// A stand-in for Plasma's shell on the session bus: owns org.kde.plasmashell, serves
// org.kde.PlasmaShell.evaluateScript on /PlasmaShell from a thread of its own, records every
// script it is given and, when told to, refuses them the way a locked shell does or never answers
// them the way a hung one does (until it goes).

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zarivo::testing {

class FakePlasmaShell {
 public:
  enum class Reply { accept, refuse, never };

  // The thread starts in the body, once every member exists, because serve() writes to them
  // through this.
  explicit FakePlasmaShell(Reply reply = Reply::accept) : reply_(reply) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::starting; });
    if (state_ != State::serving) {
      // Joined before throwing: a constructor that throws gets no destructor, and destroying a
      // joinable std::thread would call std::terminate.
      thread_.join();
      throw std::runtime_error("the fake Plasma shell could not take its bus name: " + failure_);
    }
  }
  ~FakePlasmaShell() {
    // The callback is queued on context_ and runs on the serving thread, the only one that touches
    // unanswered_. Each held call gets an empty reply so that its caller returns, then the loop
    // quits and join waits for serve() to clean up.
    g_main_context_invoke(
        context_,
        [](gpointer self) -> gboolean {
          auto* shell = static_cast<FakePlasmaShell*>(self);
          for (GDBusMethodInvocation* invocation : shell->unanswered_) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
          shell->unanswered_.clear();
          g_main_loop_quit(shell->loop_);
          return G_SOURCE_REMOVE;
        },
        this);
    thread_.join();
  }
  FakePlasmaShell(const FakePlasmaShell&) = delete;
  FakePlasmaShell& operator=(const FakePlasmaShell&) = delete;

  std::vector<std::string> scripts() const {
    // Returns a copy, because on_call appends from the serving thread.
    std::lock_guard lock(mutex_);
    return scripts_;
  }

 private:
  enum class State { starting, serving, failed };

  // Only interfaces[0] of the parsed node is registered.
  static constexpr const char* kInterface =
      "<node><interface name='org.kde.PlasmaShell'><method name='evaluateScript'>"
      "<arg type='s' name='script' direction='in'/></method></interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* shell = static_cast<FakePlasmaShell*>(self);
    const char* script = nullptr;
    // &s borrows the text inside parameters; emplace_back copies it into a std::string while that
    // pointer is still valid.
    g_variant_get(parameters, "(&s)", &script);
    {
      std::lock_guard lock(shell->mutex_);
      shell->scripts_.emplace_back(script);
    }
    // The reply is sent after recording, so a caller that has its answer finds its script in
    // scripts().
    switch (shell->reply_) {
      case Reply::accept:
        g_dbus_method_invocation_return_value(invocation, nullptr);
        break;
      case Reply::refuse:
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "Widgets are locked");
        break;
      case Reply::never:
        shell->unanswered_.push_back(invocation);  // the loop's thread alone touches it
        break;
    }
  }

  void finish_start(State state, std::string failure = {}) {
    std::lock_guard lock(mutex_);
    state_ = state;
    failure_ = std::move(failure);
    changed_.notify_all();
  }

  void serve() {
    context_ = g_main_context_new();
    // Thread-default before registration: GDBus dispatches the object's calls to this context,
    // which keeps on_call on this thread.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    // A connection of its own rather than the process's shared one, so closing it drops the name
    // without touching anything else.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* connection =
        address == nullptr
            ? nullptr
            : g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    // Static so that it outlives the registration.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    bool serving = false;
    // The object exists before the name is requested, so no call arrives before there is something
    // to serve it.
    if (connection != nullptr &&
        g_dbus_connection_register_object(connection, "/PlasmaShell", node->interfaces[0], &vtable,
                                          this, nullptr, &error) != 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.plasmashell", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      // A failed call leaves reply null and error set; any answer other than 1 is reported as not
      // the primary owner.
      if (reply != nullptr) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        serving = answer == 1;  // the primary owner
      }
    }
    if (serving) {
      finish_start(State::serving);
      // Only the destructor quits the loop, so the loop is never run on the failed path, where no
      // destructor follows.
      g_main_loop_run(loop_);
    } else {
      finish_start(State::failed, error != nullptr ? error->message : "not the primary owner");
    }
    if (error != nullptr) g_error_free(error);
    if (connection != nullptr) {
      // Closing the connection releases the bus name before the loop and context are freed.
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  const Reply reply_;
  std::vector<GDBusMethodInvocation*> unanswered_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::starting;
  std::string failure_;
  std::vector<std::string> scripts_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
};

}  // namespace zarivo::testing
