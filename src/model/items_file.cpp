/*
 * Loads and saves "items.json". Loading returns an empty list when stat fails, rejects bytes that
 * are not UTF-8, and parses the rest. Saving streams the list as one JSON array into the file that
 * replace_in_folder_with hands over.
 */
#include "model/items_file.h"

#include <sys/stat.h>

#include "common/files.h"
#include "common/folder_lock.h"
#include "common/text.h"

namespace zarivo {
namespace {

// The list's text, written to `fd` a part at a time: a long list never stands whole in memory.
Result<> write_list(int fd, const ItemList& items) {
  // A part is flushed once it reaches 256 KiB, and the extra reserve leaves room for the item that
  // crosses that size.
  constexpr size_t kPart = 256 * 1024;
  std::string part;
  part.reserve(kPart + 4096);
  part.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) part.push_back(',');
    write_channel_item(items[i], part);
    if (part.size() >= kPart) {
      if (auto written = files::write_all(fd, part); !written) return written;
      part.clear();
    }
  }
  // The closing bracket goes out with the last part, so an empty list writes "[]" in one call.
  part.push_back(']');
  return files::write_all(fd, part);
}

}  // namespace

Result<ItemList> load_items_file(const std::filesystem::path& folder) {
  const auto path = folder / "items.json";
  struct stat info {};
  // Any stat failure counts as no file, not only a missing one.
  if (::stat(path.c_str(), &info) != 0) return ItemList{};
  auto text = files::read_file(path);
  if (!text) return fail(text.error());
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return read_item_list(*text);
}

Result<> save_items_file(const ItemList& items, const std::filesystem::path& folder) {
  return replace_in_folder_with(folder, "items.json",
                                [&items](int fd) { return write_list(fd, items); });
}

}  // namespace zarivo
