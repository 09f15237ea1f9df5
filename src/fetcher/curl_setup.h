#pragma once
// libcurl's process-wide set-up (OpenSSL's among it), made once for every user of libcurl in the
// program: the HTTP client and the updater's downloads.

#include "common/result.h"

namespace zarivo::curl {

// Sets libcurl up on the first call; every call answers that first set-up's outcome. A call made
// while another thread sets it up waits for that set-up to end.
Result<> set_up();

// Whether a set-up has ended, and succeeded; never waits.
bool is_set_up();

}  // namespace zarivo::curl
