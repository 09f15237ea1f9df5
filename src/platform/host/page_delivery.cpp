#include "platform/host/page_delivery.h"

#include <algorithm>
#include <atomic>

#include "common/output.h"

namespace zarivo::host {

namespace {

// The same function body for every message: the engine compiles it once.
constexpr const char* kReceiveCall = "window.__zarivoNative.receive(message);";

std::atomic<std::size_t> held{0};

void release_text(gpointer text) {
  delete static_cast<std::string*>(text);
  held.fetch_sub(1, std::memory_order_relaxed);
}

// What a message is, for a report that it was not taken: its kind and its id or event name (the
// texts begin so, bridge_messages.h), never what it carries.
std::string head_of(const std::string& message) {
  const size_t first = message.find(',');
  const size_t second = first == std::string::npos ? first : message.find(',', first + 1);
  return message.substr(0, std::min<size_t>(second, 64));
}

void on_delivered(GObject* view, GAsyncResult* result, gpointer head) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  // A page without the receiver (another address, a load just begun) or whose receiver failed
  // has not taken the message: said on standard error, since a reply lost so leaves the page's
  // call unsettled. A result that cannot be handed back means the receiver ran.
  auto* what = static_cast<std::string*>(head);
  if (error &&
      !g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
    const char* page = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    output::err("bridge: " + *what + " was not delivered to " + (page ? page : "a page") + ": " +
                error->message);
  }
  g_clear_error(&error);
  delete what;
}

}  // namespace

void deliver_to_page(WebKitWebView* view, std::string message) {
  auto* head = new std::string(head_of(message));
  // The text becomes the string value without a copy; it is freed with the last reference.
  auto* text = new std::string(std::move(message));
  held.fetch_add(1, std::memory_order_relaxed);
  GBytes* bytes = g_bytes_new_with_free_func(text->c_str(), text->size() + 1, release_text, text);
  GVariant* argument = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE);
  g_bytes_unref(bytes);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "message", argument);
  // Owned here, not floating: whatever references the call takes, ours is dropped below.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(view, kReceiveCall, -1, arguments, nullptr,
                                                 nullptr, nullptr, on_delivered, head);
  g_variant_unref(arguments);
}

std::size_t messages_held() { return held.load(std::memory_order_relaxed); }

}  // namespace zarivo::host
