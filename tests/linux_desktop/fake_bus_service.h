#pragma once
// A desktop service of the tests' own on the session bus: owns its bus name, serves one method on
// one object from a thread of its own, records the first argument of every call and, when told
// to, refuses the calls the way a locked service does or never answers them the way a hung one
// does (until it goes). GDBus answers org.freedesktop.DBus.Peer.Ping for it, so a hung one still
// answers a ping. FakePlasmaShell is Plasma's shell (org.kde.PlasmaShell.evaluateScript on
// /PlasmaShell); FakeDconfWriter is dconf's writer (ca.desrt.dconf.Writer.Change).

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zarivo::testing {

// The pointers are kept as given and read on the serving thread, so they must outlive the object;
// both subclasses pass string literals.
struct FakeService {
  const char* bus_name;
  const char* object_path;
  const char* interface_xml;  // one interface with one method
};

class FakeBusService {
 public:
  // accept answers with an empty reply, refuse with org.freedesktop.DBus.Error.Failed, and never
  // holds the invocation open until the destructor answers it.
  enum class Reply { accept, refuse, never };

  FakeBusService(FakeService service, Reply reply) : service_(service), reply_(reply) {
    // The thread starts in the body, once every member is initialised, because serve() writes
    // context_, loop_ and state_ through this.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // The predicate also covers a notify_all that happens before this wait begins.
    changed_.wait(lock, [this] { return state_ != State::starting; });
    if (state_ != State::serving) {
      // Joined before throwing: the destructor does not run for a constructor that throws, and
      // destroying a joinable std::thread would call std::terminate.
      thread_.join();
      throw std::runtime_error(std::string("the fake ") + service_.bus_name +
                               " could not take its bus name: " + failure_);
    }
  }
  ~FakeBusService() {
    // g_main_context_invoke queues the callback on context_, which the serving thread is running,
    // so unanswered_ and the loop are touched only there. Each held invocation gets an empty reply
    // so that its caller returns, then the loop quits, serve() cleans up, and join returns.
    g_main_context_invoke(
        context_,
        [](gpointer self) -> gboolean {
          auto* shell = static_cast<FakeBusService*>(self);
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
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  // The first argument of each call: a text as it is, anything else as GVariant prints it.
  std::vector<std::string> calls() const {
    // Returns a copy taken under the mutex, because on_call appends from the serving thread while
    // the test reads.
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // The state stays at starting until the bus has answered, then becomes serving or failed and
  // does not change again.
  enum class State { starting, serving, failed };

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* shell = static_cast<FakeBusService*>(self);
    // parameters is the argument tuple and child 0 is its first member, a new reference released
    // below. A string such as x is stored as x, without quotes; the dconf byte array is stored in
    // GVariant's printed text.
    GVariant* first = g_variant_get_child_value(parameters, 0);
    std::string recorded;
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) {
      recorded = g_variant_get_string(first, nullptr);
    } else {
      gchar* printed = g_variant_print(first, TRUE);
      recorded = printed;
      g_free(printed);
    }
    g_variant_unref(first);
    {
      std::lock_guard lock(shell->mutex_);
      shell->calls_.push_back(std::move(recorded));
    }
    // The reply is sent only after recording, so a caller that has its answer always finds its
    // call in calls().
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

  // failure is a std::string built from error->message before serve() frees the GError, so the
  // text survives the free.
  void finish_start(State state, std::string failure = {}) {
    std::lock_guard lock(mutex_);
    state_ = state;
    failure_ = std::move(failure);
    changed_.notify_all();
  }

  void serve() {
    // The context is made thread-default before registration, because GDBus dispatches an object's
    // calls to the thread-default context of the registering thread; that is why on_call runs only
    // on this thread.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    // A fresh connection to the session bus address, not the process's shared one, so the name
    // belongs to this object alone and goes when the connection is closed below.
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
    // Only interfaces[0] is registered, so the XML must put the method's interface first.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(service_.interface_xml, nullptr);
    // Static so that it outlives the registration; only method calls are handled.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    bool serving = false;
    // The object is registered before the name is requested, so no call can reach the name before
    // the object exists.
    if (connection != nullptr &&
        g_dbus_connection_register_object(connection, service_.object_path, node->interfaces[0],
                                          &vtable, this, nullptr, &error) != 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", service_.bus_name, 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      // A failed call leaves reply null and error set; any answer other than 1 means the name went
      // elsewhere, reported as not the primary owner.
      if (reply != nullptr) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        serving = answer == 1;  // the primary owner
      }
    }
    if (serving) {
      finish_start(State::serving);
      // Runs until the destructor's callback quits it; the failed path never runs the loop, since
      // no destructor will come to quit it.
      g_main_loop_run(loop_);
    } else {
      finish_start(State::failed, error != nullptr ? error->message : "not the primary owner");
    }
    if (error != nullptr) g_error_free(error);
    if (connection != nullptr) {
      // Closing the connection makes the bus drop the name before the loop and context are
      // released.
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  const FakeService service_;
  const Reply reply_;
  std::vector<GDBusMethodInvocation*> unanswered_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::starting;
  std::string failure_;
  std::vector<std::string> calls_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
};

class FakePlasmaShell : public FakeBusService {
 public:
  explicit FakePlasmaShell(Reply reply = Reply::accept)
      : FakeBusService({"org.kde.plasmashell", "/PlasmaShell",
                        "<node><interface name='org.kde.PlasmaShell'><method name='evaluateScript'>"
                        "<arg type='s' name='script' direction='in'/></method></interface></node>"},
                       reply) {}

  std::vector<std::string> scripts() const { return calls(); }
};

class FakeDconfWriter : public FakeBusService {
 public:
  // Unlike FakePlasmaShell there is no default reply; Change takes a byte array, so calls() holds
  // its printed form.
  explicit FakeDconfWriter(Reply reply)
      : FakeBusService({"ca.desrt.dconf", "/ca/desrt/dconf/Writer/user",
                        "<node><interface name='ca.desrt.dconf.Writer'><method name='Change'>"
                        "<arg type='ay' name='blob' direction='in'/>"
                        "<arg type='s' name='tag' direction='out'/></method></interface></node>"},
                       reply) {}
};

}  // namespace zarivo::testing
