// A pointer device for a headless wlroots compositor, which has none of its own: it is made
// through the compositor's virtual-pointer protocol and held until standard input closes. While
// it exists the seat has a pointer, so that clients take the seat's cursor (moved and clicked
// with sway's `seat - cursor ...` commands) as a real pointer. "ready" is printed once the
// compositor has the device.
//
//     virtual-pointer            (WAYLAND_DISPLAY names the compositor)

#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>

namespace {

// The protocol's two interfaces, as the compositor announces them: the manager makes a device
// for a seat; the device's requests are not sent here.
extern const wl_interface virtual_pointer_interface;
const wl_interface* create_types[] = {&wl_seat_interface, &virtual_pointer_interface};
const wl_message manager_requests[] = {{"create_virtual_pointer", "?on", create_types},
                                       {"destroy", "", nullptr}};
const wl_interface manager_interface = {
    "zwlr_virtual_pointer_manager_v1", 1, 2, manager_requests, 0, nullptr};
const wl_message pointer_requests[] = {
    {"motion", "uff", nullptr},   {"motion_absolute", "uuuuu", nullptr},
    {"button", "uuu", nullptr},   {"axis", "uuf", nullptr},
    {"frame", "", nullptr},       {"axis_source", "u", nullptr},
    {"axis_stop", "uu", nullptr}, {"axis_discrete", "uufi", nullptr},
    {"destroy", "", nullptr}};
const wl_interface virtual_pointer_interface = {"zwlr_virtual_pointer_v1", 1, 9,
                                                pointer_requests,          0, nullptr};

struct Globals {
  wl_seat* seat = nullptr;
  wl_proxy* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, "wl_seat") == 0 && !globals->seat)
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  if (std::strcmp(interface, manager_interface.name) == 0)
    globals->manager =
        static_cast<wl_proxy*>(wl_registry_bind(registry, name, &manager_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener{on_global, on_global_remove};

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot connect to the Wayland display\n");
    return 1;
  }
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &globals);
  if (wl_display_roundtrip(display) < 0 || !globals.seat || !globals.manager) {
    std::fprintf(stderr, "the compositor offers no seat or no virtual pointer\n");
    return 1;
  }
  wl_proxy* pointer = wl_proxy_marshal_constructor(globals.manager, 0, &virtual_pointer_interface,
                                                   globals.seat, nullptr);
  if (!pointer || wl_display_roundtrip(display) < 0) {
    std::fprintf(stderr, "the compositor made no virtual pointer\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Held until standard input closes or the compositor goes away.
  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wl_display_get_fd(display), POLLIN, 0}};
  while (poll(watched, 2, -1) >= 0) {
    if (watched[0].revents) {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
    if (watched[1].revents && wl_display_dispatch(display) < 0) break;
  }
  wl_proxy_marshal(pointer, 8);
  wl_proxy_destroy(pointer);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
