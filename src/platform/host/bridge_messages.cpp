#include "platform/host/bridge_messages.h"

#include <nlohmann/json.hpp>

#include "platform/host/app_handle.h"

namespace zarivo::host {

namespace {

// Whether the arrays and objects of `text` nest deeper than `limit` (strings are skipped).
bool nests_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

namespace {

using nlohmann::json;

// How much of an oversized message is read to know which call to refuse.
constexpr size_t kHeadBytes = size_t{64} << 10;

// Keeps the top-level scalars of a message's head and skips what is nested; stops at the end of
// the head (a parse error there is expected).
class HeadReader {
 public:
  json top = json::object();

  bool null() { return keep(nullptr); }
  bool boolean(bool value) { return keep(value); }
  bool number_integer(json::number_integer_t value) { return keep(value); }
  bool number_unsigned(json::number_unsigned_t value) { return keep(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return keep(value); }
  bool string(json::string_t& value) { return keep(value); }
  bool binary(json::binary_t&) { return true; }
  bool start_object(size_t) { return ++depth_, true; }
  bool start_array(size_t) { return ++depth_, true; }
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  bool key(json::string_t& name) {
    if (depth_ == 1) key_ = name;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool keep(json value) {
    if (depth_ == 1 && !key_.empty() && !top.contains(key_)) top[key_] = std::move(value);
    return true;
  }
  size_t depth_ = 0;
  std::string key_;
};

const json* member(const json& message, const char* name) {
  const auto found = message.find(name);
  return found == message.end() ? nullptr : &*found;
}

// The call a message's top level names. Without a usable id there is no one to answer: an
// error. Otherwise a message that is not a proper invocation comes back refused, so that the
// page's call settles.
Result<InvokeMessage> call_named_by(const json& message) {
  const json* id = member(message, "id");
  if (!id || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0)
    return fail("bridge message has no valid id");
  InvokeMessage call{id->get<std::uint64_t>(), {}, "{}", std::nullopt};
  const json* kind = member(message, "kind");
  if (!kind || *kind != "invoke") {
    call.refusal = "bridge message is not an invocation";
    return call;
  }
  const json* cmd = member(message, "cmd");
  if (!cmd || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    call.refusal = "bridge message has no command";
    return call;
  }
  call.command = cmd->get<std::string>();
  return call;
}

}  // namespace

Result<InvokeMessage> parse_invoke(std::string_view text) {
  if (text.size() > kMaxMessageBytes) {
    // Only its head is read, to know which call to refuse.
    HeadReader head;
    json::sax_parse(text.substr(0, kHeadBytes), &head);
    auto call = call_named_by(head.top);
    if (call && !call->refusal)
      call->refusal = invalid_args_text("args", call->command, "the message is larger than 4 MiB");
    return call;
  }
  // Re-serialising the arguments recurses once per level: a deep message is read only as far as
  // its top level (the parser itself does not recurse), to know which call to refuse.
  const bool too_deep = nests_deeper_than(text, kMaxMessageDepth);
  const auto top_level_only = [](int depth, json::parse_event_t, json&) { return depth <= 1; };
  const auto message =
      too_deep ? json::parse(text, top_level_only, false) : json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return fail("bridge message is not an object");
  auto call = call_named_by(message);
  if (!call || call->refusal) return call;
  if (too_deep) {
    call->refusal =
        invalid_args_text("args", call->command,
                          "nested deeper than " + std::to_string(kMaxMessageDepth) + " levels");
    return call;
  }
  const json* args = member(message, "args");
  if (args && !args->is_object())
    call->refusal = invalid_args_text("args", call->command, "expected an object");
  else if (args)
    call->args_json = args->dump();
  return call;
}

bool is_framework_operation(std::string_view command) {
  return command.find('.') != std::string_view::npos;
}

std::string reply_message(std::uint64_t id, const Result<std::string>& value_json) {
  std::string object = R"({"kind":"reply","id":)" + std::to_string(id);
  if (value_json) {
    object += R"(,"ok":true,"value":)";
    object += *value_json;
  } else {
    object += R"(,"ok":false,"error":)";
    object += json_string(value_json.error());
  }
  object += "}";
  return object;
}

std::string event_message(std::string_view event, std::string_view payload_json) {
  std::string object = R"({"kind":"event","event":)" + json_string(event) + R"(,"payload":)";
  object += payload_json;
  object += "}";
  return object;
}

std::string channel_message(std::uint64_t id, std::string_view event,
                            const std::optional<std::string>& data_json) {
  std::string object = R"({"kind":"channel","id":)" + std::to_string(id) +
                       R"(,"message":{"event":)" + json_string(event);
  if (data_json) {
    object += R"(,"data":)";
    object += *data_json;
  }
  object += "}}";
  return object;
}

bool is_json(std::string_view text) { return nlohmann::json::accept(text); }

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zarivo::host
