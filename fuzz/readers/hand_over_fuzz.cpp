// libFuzzer target: the hand-over a later start writes to the running instance's socket (any
// local process of the user can write there).
//
// - Whatever the bytes, reading them crashes nothing; a request read from them is written again
//   and reads back the same.
// - The same bytes taken as a later start's own request (the working folder, then the arguments,
//   split at NUL bytes): written, it always reads back, as it was when its texts are UTF-8 and
//   with as many arguments, each UTF-8, when they are not.

#include "platform/host/single_instance.h"
#include "reader_fuzz.h"

namespace zarivo::fuzz {
namespace {

bool same(const host::StartRequest& a, const host::StartRequest& b) {
  return a.arguments == b.arguments && a.cwd == b.cwd;
}

void check_wire_text(std::string_view text) {
  const auto request = host::decode_start_request(text);
  if (!request) return;
  require(valid_utf8(request->cwd), "a read working folder is not UTF-8");
  for (const auto& argument : request->arguments)
    require(valid_utf8(argument), "a read argument is not UTF-8");
  const auto again = host::decode_start_request(host::encode_start_request(*request));
  require(again.has_value(), "a request read from the wire does not read back once written");
  require(same(*again, *request), "a request changed on the way round");
}

void check_own_request(std::string_view text) {
  auto pieces = split_at_nul(text);
  host::StartRequest mine;
  mine.cwd = pieces.front();
  mine.arguments.assign(pieces.begin() + 1, pieces.end());
  const auto read = host::decode_start_request(host::encode_start_request(mine));
  require(read.has_value(), "a later start's request does not read back");
  bool all_utf8 = valid_utf8(mine.cwd);
  for (const auto& argument : mine.arguments) all_utf8 = all_utf8 && valid_utf8(argument);
  if (all_utf8) {
    require(same(*read, mine), "a later start's request changed on the way");
    return;
  }
  require(read->arguments.size() == mine.arguments.size(), "arguments were lost on the way");
  require(valid_utf8(read->cwd), "the written working folder is not UTF-8");
  for (const auto& argument : read->arguments)
    require(valid_utf8(argument), "a written argument is not UTF-8");
}

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = zarivo::fuzz::as_text(data, size);
  zarivo::fuzz::check_wire_text(text);
  zarivo::fuzz::check_own_request(text);
  return 0;
}
