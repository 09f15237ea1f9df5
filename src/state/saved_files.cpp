/*
 * Loads the data folder's two saved files into one SavedFiles, which starts as the empty list and
 * the defaults. Each file that fails to load is left at that default and handed to
 * keep_unreadable, which moves it aside and reports on standard error where it went.
 */
#include "state/saved_files.h"

#include "common/files.h"
#include "common/folder_lock.h"
#include "common/output.h"
#include "model/config_file.h"
#include "model/items_file.h"

namespace zarivo {
namespace {

// Moves the file that did not load out of the way and says where it went.
void keep_unreadable(const std::filesystem::path& file, const std::string& complaint) {
  const std::string name = file.filename().string();
  auto aside = files::set_aside(file, "unreadable");
  if (!aside) {
    output::err(name + " 无法读取（" + complaint + "），也无法移走（" + aside.error() +
                "），将使用默认值");
    return;
  }
  output::err(name + " 无法读取（" + complaint + "），已保留为 " + aside->string() +
              "，将使用默认值");
}

}  // namespace

SavedFiles load_saved_files(const std::filesystem::path& folder) {
  SavedFiles saved;
  auto lock = FolderLock::take(folder);
  // A failed lock is only reported; both files are still loaded and set aside without it.
  if (!lock) output::err("数据目录锁获取失败: " + lock.error());
  if (auto items = load_items_file(folder))
    saved.items = std::move(*items);
  else
    keep_unreadable(folder / "items.json", items.error());
  if (auto config = load_config_file(folder))
    saved.config = std::move(*config);
  else
    keep_unreadable(folder / "config.json", config.error());
  return saved;
}

}  // namespace zarivo
