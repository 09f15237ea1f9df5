#pragma once
// Synchronous method calls on the session bus through GDBus, with failures sorted into a desktop
// that is not there and one that refuses. Every wait on the bus or a desktop service ends at the
// call's deadline; a service that does not answer by then has refused.

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux_desktop/wallpaper_setter.h"

namespace zarivo::linux_desktop {

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// The time left until `deadline` for one wait, in whole milliseconds; nothing once it has passed.
std::optional<int> milliseconds_left(Deadline deadline);
// The refusal of a desktop that has not answered by the deadline, `who` naming what was asked.
SetOutcome too_late(const std::string& who);

// The process's session bus connection; no bus is unavailable, a bus that does not let the
// process in by the deadline refused.
std::expected<BusPtr, SetOutcome> connect_session_bus(Deadline deadline);

struct BusMethod {
  const char* bus_name;
  const char* object_path;
  const char* interface_name;
  const char* method;
  bool start_service = true;  // let the bus start an activatable service
};

// Calls `method` with `parameters` (a floating tuple, consumed) and checks the reply against
// `reply_type` (nullptr: any), waiting until `deadline` at most. A failure is an unavailable or
// refused outcome.
std::expected<VariantPtr, SetOutcome> call_session_bus(const BusMethod& method,
                                                       GVariant* parameters,
                                                       const GVariantType* reply_type,
                                                       Deadline deadline);

}  // namespace zarivo::linux_desktop
