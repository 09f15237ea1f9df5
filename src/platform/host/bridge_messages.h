#pragma once
// The pages' bridge on the wire (frontend/src/bridge.js): the one message a page posts, and the
// messages the host hands to the page to answer it or to deliver an event.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarivo::host {

struct InvokeMessage {
  std::uint64_t id = 0;
  std::string command;
  std::string args_json;  // always an object
  // Set when the call is answered with this error instead of being run.
  std::optional<std::string> refusal;
};

// How deep a message may nest its arrays and objects ({"args": {"a": [1]}} is 3 deep).
inline constexpr size_t kMaxMessageDepth = 128;

// The most a message may hold (far above anything the pages send).
inline constexpr size_t kMaxMessageBytes = size_t{4} << 20;

// A message's text as the web engine holds it, read a part at a time, so that an oversized one is
// never copied out whole.
class MessageText {
 public:
  virtual ~MessageText() = default;
  // The length in the engine's units (UTF-16 code units for WebKit's strings).
  virtual size_t length() const = 0;
  // The units [offset, offset + count) (clipped to the length) as UTF-8.
  virtual std::string read(size_t offset, size_t count) const = 0;
};

// Reads {"kind": "invoke", "id": n, "cmd": "...", "args": {...}}. Fails only for a message without
// a usable id (no one to answer). Every other message comes back refused when it is not a proper
// invocation: one that is not JSON (cut short, bytes after the object, a broken value; its id is
// found at its top level however broken the rest is), one nested deeper than kMaxMessageDepth
// (read no further than its top level) and one longer than kMaxMessageBytes (only its head and
// as much as it takes to find its id are read).
Result<InvokeMessage> read_invoke(const MessageText& text);

// read_invoke for a text at hand.
Result<InvokeMessage> parse_invoke(std::string_view text);

// Whether a name is a framework operation (it holds a dot) rather than one of the program's
// commands.
bool is_framework_operation(std::string_view command);

// The JSON texts the page's window.__zarivoNative.receive(text) takes (page_delivery.h).
std::string reply_message(std::uint64_t id, const Result<std::string>& value_json);
std::string event_message(std::string_view event, std::string_view payload_json);
std::string channel_message(std::uint64_t id, std::string_view event,
                            const std::optional<std::string>& data_json);

// Whether `text` is one JSON value.
bool is_json(std::string_view text);
// `text` as a JSON string literal.
std::string json_string(std::string_view text);

}  // namespace zarivo::host
