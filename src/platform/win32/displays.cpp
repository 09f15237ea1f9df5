// EnumDisplayDevicesW and the work area on Linux: one adapter per monitor of the model (or of the
// live desktop), named by the monitor's device name, each driving one monitor.

#include <algorithm>
#include <string>

#include "common/text.h"
#include "platform/win32/model.h"

namespace zarivo::win32 {

namespace detail {

DWORD get_work_area(Desktop& d, PVOID buffer) {
  // A null buffer fails before anything is written.
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  const LiveMonitor* primary = primary_monitor(d);
  // Without a primary monitor the area stays all zeros; otherwise right and bottom are origin plus
  // size, so x 0 with width 1920 gives right 1920.
  RECT area{0, 0, 0, 0};
  if (primary != nullptr) {
    area = RECT{primary->work_x, primary->work_y, primary->work_x + primary->work_width,
                primary->work_y + primary->work_height};
  }
  *static_cast<RECT*>(buffer) = area;
  return ERROR_SUCCESS;
}

}  // namespace detail

namespace {

// Copies `text` into a fixed field: a terminating 0 only when there is room for one.
template <std::size_t N>
void fill(WCHAR (&field)[N], std::u16string_view text) {
  // Text longer than the field is cut to N units; text of exactly N units leaves no terminator.
  const std::size_t units = std::min(text.size(), N);
  for (std::size_t i = 0; i < units; ++i) field[i] = text[i];
  if (units < N) field[units] = u'\0';
}

// Folds only ASCII a to z, so other characters must match exactly.
bool same_device(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char16_t c) {
      return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
    };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

void describe_adapter(const LiveMonitor& monitor, std::size_t index, DISPLAY_DEVICEW& record) {
  fill(record.DeviceName, zarivo::text::to_utf16(monitor.device_name));
  fill(record.DeviceString, u"Stand-in Display Adapter");
  record.StateFlags =
      DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | (monitor.primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
  fill(record.DeviceID, u"PCI\\VEN_1234&DEV_1111&SUBSYS_00000000&REV_02");
  std::string key = std::to_string(index);
  // Pads the index to four digits: 7 becomes "0007", while 12345 stays "12345".
  key.insert(0, key.size() < 4 ? 4 - key.size() : 0, '0');
  fill(record.DeviceKey,
       zarivo::text::to_utf16("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\"
                              "{2b7b7f5a-9f2b-4a0e-8a54-5d3c2c7e0d11}\\" +
                              key));
}

void describe_monitor(const LiveMonitor& monitor, DWORD flags, DISPLAY_DEVICEW& record) {
  // The monitor's name is its adapter's device name with "\\Monitor0" appended.
  fill(record.DeviceName, zarivo::text::to_utf16(monitor.device_name + "\\Monitor0"));
  fill(record.DeviceString, u"Generic PnP Monitor");
  record.StateFlags = DISPLAY_DEVICE_ACTIVE | DISPLAY_DEVICE_ATTACHED;
  // EDD_GET_DEVICE_INTERFACE_NAME selects the interface path instead of the device ID.
  fill(record.DeviceID, (flags & EDD_GET_DEVICE_INTERFACE_NAME) != 0
                            ? std::u16string_view(monitor.device_interface_path)
                            : std::u16string_view(monitor.device_id));
  fill(record.DeviceKey,
       u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
       u"{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001");
}

}  // namespace

BOOL EnumDisplayDevicesW(LPCWSTR lpDevice, DWORD iDevNum, PDISPLAY_DEVICEW lpDisplayDevice,
                         DWORD dwFlags) {
  auto& m = detail::model();
  // Refreshes the monitor list before the model's mutex is taken.
  detail::sync_live_monitors(m);
  std::unique_lock lock(m.mutex);
  auto error = detail::begin_call(
      m, "EnumDisplayDevicesW",
      detail::Args()("device", detail::quoted(lpDevice))("index", std::to_string(iDevNum))(
          "record", detail::pointer_text(lpDisplayDevice))(
          "cb", lpDisplayDevice == nullptr ? "null" : std::to_string(lpDisplayDevice->cb))(
          "flags", detail::hex(dwFlags)));
  // cb must equal sizeof(DISPLAY_DEVICEW) exactly; a smaller or larger size fails with
  // ERROR_INVALID_PARAMETER.
  if (!error && (lpDisplayDevice == nullptr || lpDisplayDevice->cb != sizeof(DISPLAY_DEVICEW))) {
    error = ERROR_INVALID_PARAMETER;
  }
  if (error) {
    lock.unlock();
    SetLastError(*error);
    return FALSE;
  }
  // Monitors with an empty device name are skipped, so adapter indices count named monitors only.
  std::vector<const LiveMonitor*> adapters;
  for (const auto& monitor : m.desktop.monitors) {
    if (!monitor.device_name.empty()) adapters.push_back(&monitor);
  }
  DISPLAY_DEVICEW record{};
  record.cb = sizeof(DISPLAY_DEVICEW);
  if (lpDevice == nullptr) {
    // An index past the last adapter ends the enumeration with FALSE and leaves the last error
    // unchanged.
    if (iDevNum >= adapters.size()) return FALSE;
    describe_adapter(*adapters[iDevNum], iDevNum, record);
  } else {
    // A named device lists only its single monitor, so only index 0 succeeds.
    const std::u16string_view name(lpDevice, detail::text_length(lpDevice));
    const auto adapter = std::find_if(adapters.begin(), adapters.end(), [&](const auto* monitor) {
      return same_device(zarivo::text::to_utf16(monitor->device_name), name);
    });
    if (adapter == adapters.end() || iDevNum != 0) return FALSE;
    describe_monitor(**adapter, dwFlags, record);
  }
  *lpDisplayDevice = record;
  return TRUE;
}

}  // namespace zarivo::win32
