#pragma once
// Waiting on a descriptor instead of sleeping and asking again: a loop that
// waits here wakes when there is something to read, not on a timer.

#include <chrono>

namespace common {

// Until `fd` is readable (or hung up) or `timeout` has passed; false on a
// time-out or an error.
bool wait_readable(int fd, std::chrono::milliseconds timeout);

}  // namespace common
