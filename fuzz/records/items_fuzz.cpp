// libFuzzer target: "items.json", the unified item list.

#include "model/channel_item.h"
#include "record_fuzz.h"

namespace zarivo::fuzz {
namespace {

// The hooks check_document calls for the item list: text and parsed-value reads must agree, and
// the one written form must read back equal to the record as first read.
struct Items {
  static Result<ItemList> read_text(std::string_view text) { return read_item_list(text); }
  static Result<ItemList> read_value(const json::Value& value) {
    return read_parsed<ItemList>(value);
  }
  static std::vector<std::string> write(const ItemList& items) { return {write_item_list(items)}; }
  static Result<ItemList> read_back(std::string_view text) { return read_item_list(text); }
  // Returned unchanged: every field of an item list is expected to survive writing.
  static const ItemList& as_written(const ItemList& items) { return items; }
};

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zarivo::fuzz::check_document<zarivo::fuzz::Items>(data, size);
}
