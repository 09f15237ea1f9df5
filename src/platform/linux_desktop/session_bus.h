#pragma once
// Synchronous method calls on the session bus through GDBus, with failures sorted into a desktop
// that is not there and one that refuses. Every wait on the bus or a desktop service ends after
// kDesktopCallTimeout; a service that does not answer by then has refused.

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <memory>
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

inline constexpr std::chrono::milliseconds kDesktopCallTimeout{4000};

// The process's session bus connection; no bus is unavailable, a bus that does not let the
// process in within the time-out refused.
std::expected<BusPtr, SetOutcome> connect_session_bus();

struct BusMethod {
  const char* bus_name;
  const char* object_path;
  const char* interface_name;
  const char* method;
  bool start_service = true;  // let the bus start an activatable service
};

// Calls `method` with `parameters` (a floating tuple, consumed) and checks the reply against
// `reply_type` (nullptr: any). A failure is an unavailable or refused outcome.
std::expected<VariantPtr, SetOutcome> call_session_bus(const BusMethod& method,
                                                       GVariant* parameters,
                                                       const GVariantType* reply_type);

}  // namespace zarivo::linux_desktop
