#pragma once
// The HTTP library's process-wide set-up. Only code that makes requests
// needs it, so a program that never makes one (meterctl) never loads it.

#include "common/result.h"

namespace services {

// Sets the library up on the first call; later calls answer the first
// call's outcome. Not safe to race with other threads' first use of the
// library: the program calls it once on the main thread at start-up.
Status init_http_library();

}  // namespace services
