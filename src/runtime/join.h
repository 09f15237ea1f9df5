#pragma once
// Runs several tasks side by side on the calling task's executor and resumes when all have ended.

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/completion.h"
#include "runtime/runtime.h"

namespace zarivo::runtime {

// An exception escaping one of the tasks is printed like one of a detached task and goes no
// further.
Task<void> join_all(std::vector<Task<void>> tasks);

}  // namespace zarivo::runtime
