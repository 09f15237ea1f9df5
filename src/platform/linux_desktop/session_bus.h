#pragma once
// Synchronous method calls on the session bus through GDBus, with failures sorted into a desktop
// that is not there and one that refuses.

#include <gio/gio.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/linux_desktop/wallpaper_setter.h"

namespace zarivo::linux_desktop {

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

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
