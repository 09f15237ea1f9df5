// The native end of the pages' bridge: replies that reach only the page load that asked, and the
// framework operations the access list grants.

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/host/bridge_messages.h"
#include "platform/host/framework_access.h"
#include "platform/host/gtk_host.h"
#include "platform/host/gtk_window.h"

namespace zarivo::host {

namespace {

using nlohmann::json;

// Answers one page call. The first of resolve or reject sends the reply, and every later settle is
// dropped. Each message carries the view generation captured when the responder was made and goes
// to that view's deliver.
class PageResponder : public Responder {
 public:
  PageResponder(std::weak_ptr<WebWindow> window, std::shared_ptr<MainQueue> queue, std::uint64_t id,
                std::uint64_t generation)
      : window_(std::move(window)), queue_(std::move(queue)), id_(id), generation_(generation) {}

  void resolve(std::string value_json) override {
    // exchange returns the earlier value, so only the first settle from any thread goes on.
    // Example: resolve("1") and then reject("x") sends only the resolve's reply.
    if (settled_.exchange(true)) return;
    // The value goes into the reply message as it stands, so text that does not parse is replaced
    // by a failure. The call still counts as settled.
    if (!is_json(value_json)) {
      send(reply_message(id_, fail("the reply is not JSON")));
      return;
    }
    send(reply_message(id_, std::move(value_json)));
  }
  void reject(std::string error) override {
    if (settled_.exchange(true)) return;
    send(reply_message(id_, fail(std::move(error))));
  }
  // A progress message, only while the call is unsettled.
  void channel(std::string event, std::optional<std::string> data_json) {
    // Progress after the call has settled is dropped.
    if (settled_.load()) return;
    // Data that does not parse is dropped, but the event name is still sent.
    if (data_json && !is_json(*data_json)) data_json.reset();
    send(channel_message(id_, event, data_json));
  }

 private:
  // The task holds only a weak pointer to the window. If the window is gone when the task runs,
  // the message is dropped, and a pending responder never keeps a window alive.
  void send(std::string message) {
    queue_->run_or_post(
        [window = window_, generation = generation_, message = std::move(message)]() mutable {
          if (auto alive = window.lock()) alive->web_view().deliver(std::move(message), generation);
        });
  }

  std::weak_ptr<WebWindow> window_;
  std::shared_ptr<MainQueue> queue_;
  std::uint64_t id_;
  std::uint64_t generation_;
  std::atomic<bool> settled_{false};
};

// A message as the engine holds it: its length and its parts are taken in the engine's own
// context, so that a long message is not copied out whole before it is refused.
class EngineText final : public MessageText {
 public:
  // Builds a slice function that read reuses, and finds the length with a one-off function call.
  // If the length comes back as something other than a number, length_ stays 0.
  explicit EngineText(JSCValue* value) : value_(value) {
    JSCContext* context = jsc_value_get_context(value);
    slice_ = jsc_context_evaluate(context, "(function (s, a, b) { return s.slice(a, b); })", -1);
    JSCValue* measure = jsc_context_evaluate(context, "(function (s) { return s.length; })", -1);
    JSCValue* length = jsc_value_function_call(measure, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    if (jsc_value_is_number(length)) length_ = static_cast<size_t>(jsc_value_to_double(length));
    g_object_unref(length);
    g_object_unref(measure);
  }
  // Only slice_ is released here. value_ was never referenced by this object, so the caller's
  // value must outlive it.
  ~EngineText() override { g_object_unref(slice_); }
  EngineText(const EngineText&) = delete;
  EngineText& operator=(const EngineText&) = delete;

  size_t length() const override { return length_; }
  std::string read(size_t offset, size_t count) const override {
    // A read that covers the whole string takes a new reference to value_ itself, which the unref
    // below balances. Any other range calls slice. Example: with length 10, read(0, 10) uses the
    // value itself, while read(4, 3) evaluates s.slice(4, 7).
    JSCValue* part =
        offset == 0 && count >= length_
            ? JSC_VALUE(g_object_ref(value_))
            : jsc_value_function_call(slice_, JSC_TYPE_VALUE, value_, G_TYPE_DOUBLE,
                                      static_cast<double>(offset), G_TYPE_DOUBLE,
                                      static_cast<double>(offset + count), G_TYPE_NONE);
    std::string text;
    // A part that is not a string reads as empty text.
    if (jsc_value_is_string(part)) {
      gchar* bytes = jsc_value_to_string(part);
      text = bytes;
      g_free(bytes);
    }
    g_object_unref(part);
    return text;
  }

 private:
  JSCValue* value_;
  JSCValue* slice_;
  size_t length_ = 0;
};

// The arguments object of an operation.
json arguments(const Invocation& invocation) {
  // Parses without exceptions, so bad JSON becomes a discarded value. find on a non-object returns
  // end(), so every key is then reported as missing.
  return json::parse(invocation.args_json, nullptr, false);
}

// An absent key and a non-number get different error texts. Both integer and floating JSON numbers
// are accepted.
Result<double> number_arg(const json& args, const Invocation& invocation, const char* key) {
  const auto found = args.find(key);
  if (found == args.end()) return fail(missing_argument_text(invocation.command, key));
  if (!found->is_number())
    return fail(invalid_args_text(key, invocation.command, "expected a number"));
  return found->get<double>();
}

// The marked dot's place for window.set_pulse: none when `args` names no place.
Result<std::optional<PulseSpot>> pulse_spot_arg(const json& args, const Invocation& invocation) {
  if (!args.is_object() || !args.contains("x")) return std::optional<PulseSpot>{};
  // All three are read before any is checked, so the first error reported follows the order x, y,
  // size.
  auto x = number_arg(args, invocation, "x");
  auto y = number_arg(args, invocation, "y");
  auto size = number_arg(args, invocation, "size");
  if (!x) return fail(x.error());
  if (!y) return fail(y.error());
  if (!size) return fail(size.error());
  // A dot is a few pixels wide; a larger disc would no longer be a small redraw.
  constexpr double kLargestDot = 64;
  // The negated range test also rejects NaN, because each comparison with NaN is false. A size of
  // 64 passes, while 0, 65 or NaN fail. x and y need only be finite.
  if (!std::isfinite(*x) || !std::isfinite(*y) || !(*size > 0 && *size <= kLargestDot))
    return fail(invalid_args_text("size", invocation.command, "expected a dot on the page"));
  const auto color = args.find("color");
  // The default is opaque white. A given colour must be a string that gdk_rgba_parse accepts, such
  // as "#ff0000".
  GdkRGBA rgba{1, 1, 1, 1};
  if (color != args.end() &&
      (!color->is_string() || !gdk_rgba_parse(&rgba, color->get<std::string>().c_str())))
    return fail(invalid_args_text("color", invocation.command, "expected a CSS colour"));
  return std::optional<PulseSpot>(
      PulseSpot{*x, *y, *size, rgba.red, rgba.green, rgba.blue, rgba.alpha});
}

// Only a literal true counts. A missing flag, or any value that is not a boolean, means false.
bool logical_arg(const json& args) {
  const auto found = args.find("logical");
  return found != args.end() && found->is_boolean() && found->get<bool>();
}

// Success resolves with JSON null.
void settle(Responder& responder, const Result<>& result) {
  if (result)
    responder.resolve("null");
  else
    responder.reject(result.error());
}

// Runs a facility call off the main thread (launch at login touches the registry file). The
// coroutines take what they use as parameters: a lambda's captures would die with the lambda.
template <class T>
runtime::Task<void> facility_call(std::shared_ptr<Responder> responder,
                                  std::function<Result<T>()> call) {
  // The result of the call is serialised with json, so a bool true resolves as "true".
  auto result = call();
  if constexpr (std::is_same_v<T, void>)
    settle(*responder, result);
  else if (result)
    responder->resolve(json(*result).dump());
  else
    responder->reject(result.error());
  co_return;
}

template <class T>
void on_runtime(GtkHost& host, std::shared_ptr<Responder> responder,
                std::function<Result<T>()> call) {
  host.spawn(facility_call<T>(std::move(responder), std::move(call)));
}

runtime::Task<void> update_check(std::shared_ptr<host::UpdaterFacility> updater,
                                 std::shared_ptr<Responder> responder) {
  // The task is kept in a local before the co_await.
  auto check = updater->check();
  auto found = co_await std::move(check);
  // The updater's text is passed to resolve as it stands, so it must parse first.
  if (found && !is_json(*found)) found = fail("the updater's answer is not JSON");
  if (found)
    responder->resolve(*found);
  else
    responder->reject(found.error());
}

runtime::Task<void> update_install(std::shared_ptr<host::UpdaterFacility> updater,
                                   std::shared_ptr<PageResponder> page, std::uint32_t id) {
  // The call and its arguments stay out of the co_await expression: g++ 12 mishandles
  // temporaries with destructors there.
  UpdaterChannel channel = [page](std::string event, std::optional<std::string> data) {
    page->channel(std::move(event), std::move(data));
  };
  auto install = updater->download_and_install(id, std::move(channel));
  auto done = co_await std::move(install);
  settle(*page, done);
}

void serve_updater(GtkHost& host, WebWindow& window, Invocation& invocation, const json& args) {
  auto updater = host.builder().updater;
  auto responder = invocation.responder;
  // Each branch returns the void result of reject or spawn.
  if (!updater) return responder->reject("the updater is not available");
  // A check takes no arguments.
  if (invocation.command == "updater.check") return host.spawn(update_check(updater, responder));
  const auto id = args.find("id");
  if (id == args.end()) return responder->reject(missing_argument_text(invocation.command, "id"));
  // is_number_unsigned rejects negatives and fractions. The bound makes the get<std::uint32_t>
  // below exact, so for example 4294967296 is refused.
  if (!id->is_number_unsigned() || id->get<std::uint64_t>() > UINT32_MAX)
    return responder->reject(invalid_args_text("id", invocation.command, "expected a u32"));
  (void)window;
  // make_responder always creates a PageResponder, and its channel is what carries the install's
  // progress.
  host.spawn(update_install(updater, std::static_pointer_cast<PageResponder>(responder),
                            id->get<std::uint32_t>()));
}

// The responder that answers a page's call in `window`.
std::shared_ptr<Responder> make_responder(GtkHost& host, WebWindow& window, std::uint64_t id) {
  // The generation is read now, when the call arrives.
  return std::make_shared<PageResponder>(window.weak_from_this(), host.queue(), id,
                                         window.web_view().generation());
}

// Serves a framework operation (a name with a dot) from `window`'s page.
void serve_operation(GtkHost& host, WebWindow& window, Invocation invocation) {
  auto& responder = *invocation.responder;
  const std::string& op = invocation.command;
  // The access list is checked before the arguments are parsed, so a refused operation gets the
  // check's own error.
  if (auto admitted = check_operation(host.context().access, window.label(), op,
                                      window.web_view().shows_embedded_page());
      !admitted)
    return responder.reject(admitted.error());
  const json args = arguments(invocation);

  // The version is dumped as a JSON string.
  if (op == "app.version") return responder.resolve(json(host.context().identity.version).dump());
  if (op == "window.show") return settle(responder, window.show());
  if (op == "window.hide") return settle(responder, window.hide());
  if (op == "window.start_dragging") return settle(responder, window.start_dragging());
  if (op == "window.set_pulse") {
    auto spot = pulse_spot_arg(args, invocation);
    if (!spot) return responder.reject(spot.error());
    window.set_pulse(*spot);
    return responder.resolve("null");
  }
  // Both operations share the reading of two numbers. A position accepts any numbers, while a size
  // needs both values to be positive.
  if (op == "window.set_position" || op == "window.set_size") {
    const bool position = op == "window.set_position";
    auto first = number_arg(args, invocation, position ? "x" : "width");
    auto second = number_arg(args, invocation, position ? "y" : "height");
    if (!first) return responder.reject(first.error());
    if (!second) return responder.reject(second.error());
    if (position)
      return settle(responder, window.set_position({*first, *second, logical_arg(args)}));
    if (*first <= 0 || *second <= 0)
      return responder.reject(invalid_args_text("width", op, "expected a positive size"));
    return settle(responder, window.set_size({*first, *second, logical_arg(args)}));
  }
  if (op == "window.outer_position") {
    const auto position = window.outer_position();
    if (!position) return responder.reject(position.error());
    return responder.resolve(json{{"x", position->x}, {"y", position->y}}.dump());
  }
  if (op == "window.outer_size") {
    const auto size = window.outer_size();
    if (!size) return responder.reject(size.error());
    return responder.resolve(json{{"width", size->width}, {"height", size->height}}.dump());
  }
  // The facility calls run through spawn, away from this handler. Any admitted autostart name
  // other than is_enabled or enable falls through to disable.
  if (op.starts_with("autostart.")) {
    auto autostart = host.builder().autostart;
    if (!autostart) return responder.reject("launch at login is not available");
    if (op == "autostart.is_enabled")
      return on_runtime<bool>(host, invocation.responder,
                              [autostart] { return autostart->is_enabled(); });
    if (op == "autostart.enable")
      return on_runtime<void>(host, invocation.responder,
                              [autostart] { return autostart->enable(); });
    return on_runtime<void>(host, invocation.responder,
                            [autostart] { return autostart->disable(); });
  }
  if (op == "opener.open_url") {
    const auto url = args.find("url");
    if (url == args.end()) return responder.reject(missing_argument_text(op, "url"));
    if (!url->is_string())
      return responder.reject(invalid_args_text("url", op, "expected a string"));
    return settle(responder, host.open_url(url->get<std::string>()));
  }
  if (op.starts_with("updater.")) return serve_updater(host, window, invocation, args);
  // A dotted name that passes the access list but matches no branch here is refused.
  responder.reject(operation_refused_text(op));
}

}  // namespace

// The bridge's entry on the main thread. Text is read in place through EngineText, a responder is
// bound to the message id, and the call then goes to serve_operation or to the builder's
// on_command.
void GtkHost::page_message(WebWindow& window, JSCValue* value) {
  if (!jsc_value_is_string(value)) {
    g_message("bridge: the message is not a text");
    return;
  }
  // The EngineText temporary lives until read_invoke returns, which the value_ rule requires.
  auto message = read_invoke(EngineText(value));
  // An unreadable message only gets logged. No responder exists yet, so the page receives no
  // answer.
  if (!message) {
    g_message("bridge: %s", message.error().c_str());
    return;
  }
  Invocation invocation{window.label(), std::move(message->command), std::move(message->args_json),
                        make_responder(*this, window, message->id)};
  if (message->refusal) return invocation.responder->reject(std::move(*message->refusal));
  if (is_framework_operation(invocation.command))
    return serve_operation(*this, window, std::move(invocation));
  if (!builder_.on_command) {
    invocation.responder->reject(command_not_found_text(invocation.command));
    return;
  }
  builder_.on_command(*this, std::move(invocation));
}

}  // namespace zarivo::host
