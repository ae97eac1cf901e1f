#pragma once
// Names the calling thread after its task, so `top -H`, a profiler and the
// live benchmark can tell the program's loops apart.

#include <string_view>

namespace common {

// Longer names are cut to the system's 15 bytes.
void set_thread_name(std::string_view name);

}  // namespace common
