#include "model/items_file.h"

#include <sys/stat.h>

#include <mutex>

#include "common/files.h"
#include "common/text.h"

namespace zarivo {

Result<ItemList> load_items_file(const std::filesystem::path& folder) {
  const auto path = folder / "items.json";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return ItemList{};
  auto text = files::read_file(path);
  if (!text) return fail(text.error());
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return read_item_list(*text);
}

Result<> save_items_file(const ItemList& items, const std::filesystem::path& folder) {
  static std::mutex saves;
  const std::string text = write_item_list(items);
  std::lock_guard lock(saves);
  return files::replace_file(folder / "items.json", folder / "items.json.tmp", text);
}

}  // namespace zarivo
