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

Result<InvokeMessage> parse_invoke(std::string_view text) {
  // Re-serialising the arguments recurses once per level: a deep message is read only as far as
  // its top level (the parser itself does not recurse), to know which call to refuse.
  const bool too_deep = nests_deeper_than(text, kMaxMessageDepth);
  const auto top_level_only = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    return depth <= 1;
  };
  const auto message = too_deep ? nlohmann::json::parse(text, top_level_only, false)
                                : nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return fail("bridge message is not an object");
  const auto kind = message.find("kind");
  if (kind == message.end() || *kind != "invoke")
    return fail("bridge message is not an invocation");
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0)
    return fail("bridge message has no valid id");
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return fail("bridge message has no command");
  if (too_deep) {
    return InvokeMessage{
        id->get<std::uint64_t>(), cmd->get<std::string>(), "{}",
        invalid_args_text("args", cmd->get<std::string>(),
                          "nested deeper than " + std::to_string(kMaxMessageDepth) + " levels")};
  }
  const auto args = message.find("args");
  if (args != message.end() && !args->is_object())
    return fail("bridge arguments are not an object");
  return InvokeMessage{id->get<std::uint64_t>(), cmd->get<std::string>(),
                       args == message.end() ? "{}" : args->dump(), std::nullopt};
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
