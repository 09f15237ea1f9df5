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

using nlohmann::json;

// How much of an oversized message is read to know which call to refuse.
constexpr size_t kHeadUnits = size_t{64} << 10;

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

// Finds a message's id at its top level however broken the rest of it is, reading it a part at
// a time: the first top-level member "id" whose value is a whole positive integer. Nested values
// and strings are skipped (brackets counted, not checked); anything at the top level that is not
// an object's member, an id that is not such an integer, and the object's end stop the reading.
class IdScanner {
 public:
  // Reads on through `part`; false once the id is known or can no longer be found.
  bool feed(std::string_view part) {
    for (const char c : part) {
      if (at_ == At::done) break;
      step(c);
    }
    return at_ != At::done;
  }
  std::optional<std::uint64_t> id() const { return id_; }

 private:
  enum class At {
    start,
    key_first,
    key_next,
    key,
    colon,
    value,
    number,
    string,
    nested,
    scalar,
    after_value,
    done
  };

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void step(char c) {
    switch (at_) {
      case At::start:
        if (!blank(c)) at_ = c == '{' ? At::key_first : At::done;
        break;
      case At::key_first:
      case At::key_next:
        if (blank(c)) break;
        if (c == '"') {
          at_ = At::key;
          key_.clear();
          plain_key_ = true;
        } else {
          at_ = At::done;  // the end of the object, or not a member
        }
        break;
      case At::key:
        if (escaped_) {
          escaped_ = false;
          plain_key_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          at_ = At::colon;
        } else if (key_.size() < 3) {
          key_.push_back(c);
        } else {
          plain_key_ = false;
        }
        break;
      case At::colon:
        if (!blank(c)) at_ = c == ':' ? At::value : At::done;
        break;
      case At::value:
        if (blank(c)) break;
        if (plain_key_ && key_ == "id") {
          // A whole positive number without a leading zero, or no id at all.
          if (c < '1' || c > '9') {
            at_ = At::done;
          } else {
            at_ = At::number;
            number_ = static_cast<std::uint64_t>(c - '0');
          }
        } else if (c == '"') {
          at_ = At::string;
        } else if (c == '{' || c == '[') {
          at_ = At::nested;
          depth_ = 1;
        } else {
          at_ = At::scalar;
        }
        break;
      case At::number:
        if (c >= '0' && c <= '9') {
          const auto digit = static_cast<std::uint64_t>(c - '0');
          if (number_ > (UINT64_MAX - digit) / 10) {
            at_ = At::done;  // read as a fraction by the parser, not an id
          } else {
            number_ = number_ * 10 + digit;
          }
        } else {
          if (blank(c) || c == ',' || c == '}') id_ = number_;
          at_ = At::done;
        }
        break;
      case At::string:
        if (escaped_)
          escaped_ = false;
        else if (c == '\\')
          escaped_ = true;
        else if (c == '"')
          at_ = At::after_value;
        break;
      case At::nested:
        if (in_string_) {
          if (escaped_)
            escaped_ = false;
          else if (c == '\\')
            escaped_ = true;
          else if (c == '"')
            in_string_ = false;
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          at_ = At::after_value;
        }
        break;
      case At::scalar:
        if (c == ',')
          at_ = At::key_next;
        else if (blank(c))
          at_ = At::after_value;
        else if (c == '}')
          at_ = At::done;
        break;
      case At::after_value:
        if (!blank(c)) at_ = c == ',' ? At::key_next : At::done;
        break;
      case At::done:
        break;
    }
  }

  At at_ = At::start;
  std::string key_;
  bool plain_key_ = true;
  bool escaped_ = false;
  bool in_string_ = false;
  size_t depth_ = 0;
  std::uint64_t number_ = 0;
  std::optional<std::uint64_t> id_;
};

// How much of a long message is read at a time while its id is looked for.
constexpr size_t kPartUnits = size_t{64} << 10;

// The id of a message that does not read as JSON, read from its start.
std::optional<std::uint64_t> scan_id(const MessageText& text, std::string first_part) {
  IdScanner scanner;
  std::string part = std::move(first_part);
  for (size_t offset = 0;;) {
    offset += kPartUnits;
    if (!scanner.feed(part) || offset >= text.length()) break;
    part = text.read(offset, kPartUnits);
  }
  return scanner.id();
}

// A text at hand as a MessageText (its units are bytes).
class StringText final : public MessageText {
 public:
  explicit StringText(std::string_view text) : text_(text) {}
  size_t length() const override { return text_.size(); }
  std::string read(size_t offset, size_t count) const override {
    return offset >= text_.size() ? std::string() : std::string(text_.substr(offset, count));
  }

 private:
  std::string_view text_;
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

// A message longer than the limit: its head names the call, and its id is looked for as far as
// it takes.
Result<InvokeMessage> refuse_oversized(const MessageText& text) {
  std::string head = text.read(0, kHeadUnits);
  HeadReader reader;
  json::sax_parse(head, &reader);
  const auto id = scan_id(text, std::move(head));
  if (!id) return fail("bridge message has no valid id");
  reader.top["id"] = *id;
  auto call = call_named_by(reader.top);
  if (call && !call->refusal)
    call->refusal = invalid_args_text("args", call->command, "the message is larger than 4 MiB");
  return call;
}

}  // namespace

Result<InvokeMessage> read_invoke(const MessageText& text) {
  if (text.length() > kMaxMessageBytes) return refuse_oversized(text);
  return parse_invoke(text.read(0, text.length()));
}

Result<InvokeMessage> parse_invoke(std::string_view text) {
  if (text.size() > kMaxMessageBytes) return refuse_oversized(StringText(text));
  // Re-serialising the arguments recurses once per level: a deep message is read only as far as
  // its top level (the parser itself does not recurse), to know which call to refuse.
  const bool too_deep = nests_deeper_than(text, kMaxMessageDepth);
  const auto top_level_only = [](int depth, json::parse_event_t, json&) { return depth <= 1; };
  const auto message =
      too_deep ? json::parse(text, top_level_only, false) : json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    // Cut short, bytes after it, a broken value: answered when its id can be found.
    const auto id = scan_id(StringText(text), std::string(text.substr(0, kPartUnits)));
    if (!id) return fail("bridge message is not an object");
    return InvokeMessage{*id, {}, "{}", "bridge message is not valid JSON"};
  }
  if (!message.is_object()) return fail("bridge message is not an object");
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
