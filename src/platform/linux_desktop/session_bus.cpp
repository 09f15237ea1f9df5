#include "platform/linux_desktop/session_bus.h"

namespace zarivo::linux_desktop {

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Errors that say nobody there answers the call, as opposed to an answer that refuses it.
bool means_absent(const GError* error) {
  if (error->domain != G_DBUS_ERROR) return !g_dbus_error_is_remote_error(error);
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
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

SetOutcome outcome_of(GError* error, const BusMethod& method) {
  SetOutcome outcome{
      means_absent(error) ? SetOutcome::Kind::unavailable : SetOutcome::Kind::refused,
      std::string(method.bus_name) + " " + method.method + ": " + error->message};
  g_error_free(error);
  return outcome;
}

}  // namespace

std::expected<VariantPtr, SetOutcome> call_session_bus(const BusMethod& method,
                                                       GVariant* parameters,
                                                       const GVariantType* reply_type) {
  g_variant_ref_sink(parameters);
  VariantPtr owned_parameters(parameters);
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    SetOutcome outcome{SetOutcome::Kind::unavailable,
                       std::string("no session bus: ") + (error ? error->message : "")};
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(outcome));
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), method.bus_name, method.object_path, method.interface_name, method.method,
      owned_parameters.get(), reply_type,
      method.start_service ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      &error);
  if (reply == nullptr) return std::unexpected(outcome_of(error, method));
  return VariantPtr(reply);
}

}  // namespace zarivo::linux_desktop
