#pragma once
// Moving the current item forward by the user's switch strategy and showing it.

#include <cstdint>
#include <string>

#include "common/result.h"
#include "platform/host/app_handle.h"
#include "state/app_state.h"

namespace zarivo {

// Where the "random" strategy draws from (tests script it).
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A number drawn uniformly from 0 to `bound` - 1; `bound` is at least 1.
  virtual uint64_t below(uint64_t bound) = 0;
};

// The platform's random number generator (safe to share between threads).
RandomSource& system_random();

// Picks the next index by `switch_strategy` ("least_shown": the least-shown item other than the
// current one; "random": a draw that never repeats the current item; anything else: the next
// index, wrapping), stores it, counts a display of the new item when `auto_switch` is set, shows
// it with `set_wallpaper` and tells the pages "data-updated" / "refresh". Answers the new item's
// JSON object, or null for an empty list (nothing changes then) or when the list shrank
// meanwhile.
//
// Holds `config` and `item_list` from reading the strategy to storing the index, the least-shown
// query included, so that concurrent switches are serialised there. Never suspends.
Result<std::string> next_info(host::AppHandle& app, AppState& state, bool auto_switch,
                              RandomSource& random = system_random());

}  // namespace zarivo
