// libFuzzer target: the message a page posts to the host over the bridge, and the messages the
// host hands to a page with texts that came from outside.
//
// - A message read is a call with an id above 0 and arguments that are one JSON object. A refused
//   call has empty arguments and a reason; one that is well formed on its face is refused only
//   when it nests deeper than the limit. A call not refused has a command and, posted again in
//   the page's form, reads as the same call.
// - Whatever text goes into a reply, an event or a channel message, the page's receiver is handed
//   exactly one JSON object that carries that text (as it was when it is UTF-8).

#include <nlohmann/json.hpp>

#include "platform/host/bridge_messages.h"
#include "reader_fuzz.h"

namespace zarivo::fuzz {
namespace {

using Json = nlohmann::json;

bool deeper_than_limit(const Json& value, size_t depth = 1) {
  if (depth > host::kMaxMessageDepth) return true;
  if (!value.is_structured()) return false;
  for (const auto& member : value)
    if (member.is_structured() && deeper_than_limit(member, depth + 1)) return true;
  return false;
}

// Whether a message is a well-formed invocation on its face: an object naming the kind "invoke",
// a command and (if any) arguments that are an object, within the size limit.
bool well_formed_call(std::string_view text, const Json& whole) {
  if (text.size() > host::kMaxMessageBytes || !whole.is_object()) return false;
  const auto kind = whole.find("kind");
  const auto command = whole.find("cmd");
  const auto args = whole.find("args");
  return kind != whole.end() && *kind == "invoke" && command != whole.end() &&
         command->is_string() && !command->get_ref<const std::string&>().empty() &&
         (args == whole.end() || args->is_object());
}

void check_message(std::string_view text) {
  const auto message = host::parse_invoke(text);
  if (!message) return;
  require(message->id != 0, "a call without an id was read");
  require(host::is_json(message->args_json), "the arguments are not JSON");
  const Json args = Json::parse(message->args_json, nullptr, false);
  require(args.is_object(), "the arguments are not an object");
  if (message->refusal) {
    require(message->args_json == "{}", "a refused call kept its arguments");
    require(!message->refusal->empty(), "a call was refused without a reason");
    const Json whole = Json::parse(text, nullptr, false);
    // A call that reads whole and is well formed on its face is refused only for its depth (the
    // parser's own recursion is what that refusal spares, so it is measured here on what did
    // parse).
    if (!whole.is_discarded() && well_formed_call(text, whole)) {
      require(deeper_than_limit(whole), "a well-formed call was refused that is not too deep");
    }
    return;
  }
  require(!message->command.empty(), "a call without a command was run");
  require(args.dump() == message->args_json, "the arguments are not written as the parser writes");
  const std::string posted = R"({"kind":"invoke","id":)" + std::to_string(message->id) +
                             R"(,"cmd":)" + host::json_string(message->command) + R"(,"args":)" +
                             message->args_json + "}";
  const auto again = host::parse_invoke(posted);
  require(again.has_value(), "a call read does not read again when posted");
  require(again->id == message->id && again->command == message->command &&
              again->args_json == message->args_json && !again->refusal,
          "a call changed on the way round");
}

// The object a message hands to the page's receiver.
Json received(const std::string& message) {
  const Json value = Json::parse(message, nullptr, false);
  require(value.is_object(), "a message to the page is not one JSON object");
  return value;
}

void require_carried(const Json& carried, const std::string& text, const char* check) {
  require(carried.is_string(), check);
  const auto& shown = carried.get_ref<const std::string&>();
  require(valid_utf8(text) ? shown == text : valid_utf8(shown), check);
}

void check_messages_to_page(const std::string& text) {
  const Json literal = Json::parse(host::json_string(text), nullptr, false);
  require_carried(literal, text, "a JSON string literal does not read as its text");

  const Json reply = received(host::reply_message(7, fail(text)));
  require(reply.value("kind", "") == "reply" && reply.value("id", 0) == 7 &&
              reply.value("ok", true) == false,
          "an error reply lost its kind, id or outcome");
  require_carried(reply["error"], text, "an error reply does not carry its text");

  const Json event = received(host::event_message(text, "null"));
  require(event.value("kind", "") == "event", "an event lost its kind");
  require_carried(event["event"], text, "an event does not carry its name");

  const Json channel = received(host::channel_message(9, text, std::nullopt));
  require(channel.value("kind", "") == "channel" && channel.value("id", 0) == 9,
          "a channel message lost its kind or id");
  require_carried(channel["message"]["event"], text, "a channel message does not carry its event");
}

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = zarivo::fuzz::as_text(data, size);
  zarivo::fuzz::check_message(text);
  zarivo::fuzz::check_messages_to_page(std::string(text));
  return 0;
}
