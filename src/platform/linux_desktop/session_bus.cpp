/*
 * Runs blocking D-Bus method calls on the session bus, with every wait capped by the caller's
 * deadline. Failures are sorted into three kinds: unavailable (nobody there to take the call),
 * refused (an answer that says no) and too late. connect_session_bus turns a private main context
 * until GIO's asynchronous bus lookup finishes or a timer fires, and cancels the lookup on
 * timeout. call_session_bus connects first and gives the synchronous call whatever time is left.
 * milliseconds_left turns the deadline into each wait's timeout.
 */
#include "platform/linux_desktop/session_bus.h"

namespace zarivo::linux_desktop {

namespace {

// Errors that say nobody is there to take the call, as opposed to an answer that refuses it. A
// service that is there but does not answer in time is not absent: its call fails.
bool means_absent(const GError* error) {
  // A GIO timeout counts as a failed call rather than absence; any other GIO I/O error is read as
  // nobody being there.
  if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_TIMED_OUT;
  // Errors from other domains count as absent unless they carry a remote D-Bus error name, which
  // means a service did answer.
  if (error->domain != G_DBUS_ERROR) return !g_dbus_error_is_remote_error(error);
  // Among D-Bus errors, an unknown name, object, interface or method, or a failure to activate the
  // service, means absent; every other D-Bus error is a refusal.
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      return true;
    default:
      return false;
  }
}

std::string name_of(const BusMethod& method) {
  return std::string(method.bus_name) + " " + method.method;
}

SetOutcome outcome_of(GError* error, const BusMethod& method) {
  // A timeout becomes too_late for the method; any other error keeps its message after the bus
  // name and method, e.g. "ca.desrt.dconf Change: <message>".
  SetOutcome outcome = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)
                           ? too_late(name_of(method))
                           : SetOutcome{means_absent(error) ? SetOutcome::Kind::unavailable
                                                            : SetOutcome::Kind::refused,
                                        name_of(method) + ": " + error->message};
  // outcome_of takes ownership of the error and frees it, so callers must not use it afterwards.
  g_error_free(error);
  return outcome;
}

}  // namespace

std::optional<int> milliseconds_left(Deadline deadline) {
  // Rounding up keeps a sub-millisecond remainder as 1 ms rather than 0: 0.4 ms left gives 1,
  // while a deadline already passed gives 0 or less and so nullopt.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return static_cast<int>(left.count());
}

SetOutcome too_late(const std::string& who) {
  // The seconds come from kDesktopCallTimeout truncated to whole seconds, not from the time
  // actually spent, so a call cut short after earlier waits still reports the full budget.
  return {SetOutcome::Kind::refused, who + " did not answer within " +
                                         std::to_string(kDesktopCallTimeout.count() / 1000) + " s"};
}

std::expected<BusPtr, SetOutcome> connect_session_bus(Deadline deadline) {
  // GIO's own connection, asked for on a private main context so that the wait can end.
  struct Wait {
    GDBusConnection* bus = nullptr;
    GError* error = nullptr;
    bool done = false;
    bool late = false;
  } wait;
  // Pushing a fresh context as the thread default makes g_bus_get deliver its callback to this
  // context, so only the loops below run it and the thread's other sources stay idle meanwhile.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  g_bus_get(
      G_BUS_TYPE_SESSION, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* wait = static_cast<Wait*>(data);
        wait->bus = g_bus_get_finish(result, &wait->error);
        wait->done = true;
      },
      &wait);
  // A deadline already passed gives a zero-millisecond timer, which fires on the first iteration
  // unless the bus result is already there.
  GSource* timer =
      g_timeout_source_new(static_cast<guint>(milliseconds_left(deadline).value_or(0)));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        static_cast<Wait*>(data)->late = true;
        return G_SOURCE_REMOVE;
      },
      &wait, nullptr);
  g_source_attach(timer, context);
  while (!wait.done && !wait.late) g_main_context_iteration(context, TRUE);
  if (!wait.done) {
    // The cancelled request still finishes on this context; it is run to its end here.
    g_cancellable_cancel(cancellable);
    while (!wait.done) g_main_context_iteration(context, TRUE);
  }
  // The timer may not have fired, so it is destroyed explicitly to detach it before the context it
  // is attached to is released.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  // BusPtr takes over the reference g_bus_get_finish returned and unrefs it.
  if (wait.bus != nullptr) return BusPtr(wait.bus);
  SetOutcome outcome;
  // A cancelled lookup also leaves an error, but `late` is checked first, so a timeout reads as a
  // refusal, not as absence.
  if (wait.late) {
    outcome = too_late("the session bus");
  } else {
    outcome = {SetOutcome::Kind::unavailable,
               std::string("no session bus: ") + (wait.error ? wait.error->message : "")};
  }
  if (wait.error != nullptr) g_error_free(wait.error);
  return std::unexpected(std::move(outcome));
}

std::expected<VariantPtr, SetOutcome> call_session_bus(const BusMethod& method,
                                                       GVariant* parameters,
                                                       const GVariantType* reply_type,
                                                       Deadline deadline) {
  // Sinking the floating tuple and holding it in a VariantPtr releases it on every early return,
  // including those taken before the call uses it.
  g_variant_ref_sink(parameters);
  VariantPtr owned_parameters(parameters);
  auto bus = connect_session_bus(deadline);
  if (!bus) return std::unexpected(std::move(bus.error()));
  // Connecting may have spent the whole budget; otherwise the remaining milliseconds become the
  // call's own timeout.
  const std::optional<int> left = milliseconds_left(deadline);
  if (!left) return std::unexpected(too_late(name_of(method)));
  GError* error = nullptr;
  // With start_service false, G_DBUS_CALL_FLAGS_NO_AUTO_START keeps the bus from activating a
  // service that is not running.
  GVariant* reply = g_dbus_connection_call_sync(
      bus->get(), method.bus_name, method.object_path, method.interface_name, method.method,
      owned_parameters.get(), reply_type,
      method.start_service ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, *left,
      nullptr, &error);
  if (reply == nullptr) return std::unexpected(outcome_of(error, method));
  return VariantPtr(reply);
}

}  // namespace zarivo::linux_desktop
