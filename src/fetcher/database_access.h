#pragma once
// Use of the state's cache database under its lock, with the lock's failures as the texts the
// pipeline answers: "数据库锁获取失败: {}" for a poisoned lock, "数据库未初始化" for an empty slot.

#include <string>
#include <utility>

#include "cache_db/cache_db.h"
#include "common/guarded.h"
#include "common/result.h"

namespace zarivo {

inline std::string poisoned_database_text() {
  return "数据库锁获取失败: " + std::string(kPoisonedLockText);
}
inline constexpr const char* kDatabaseUnavailable = "数据库未初始化";

// Runs `use(CacheDb&)` under the slot's lock and answers its value.
template <class Use>
auto with_database(DatabaseSlot& slot, Use use) -> Result<decltype(use(std::declval<CacheDb&>()))> {
  auto database = slot.lock();
  if (database.poisoned()) return fail(poisoned_database_text());
  if (!*database) return fail(kDatabaseUnavailable);
  return use(**database);
}

// The same for a `use` that answers a Result itself: one level of failure.
template <class Use>
Result<> with_database_do(DatabaseSlot& slot, Use use) {
  auto done = with_database(slot, use);
  if (!done) return fail(done.error());
  return *done;
}

}  // namespace zarivo
