#pragma once
// Starting helper programs the desktop provides (file manager, link
// handler): never through a shell, each argument passed as one.

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace platform {

// Starts argv[0] (searched on PATH) with its output thrown away and does not
// wait; a thread reaps it and, when given, tells `then` whether it exited 0.
// Fails with the system's text when it cannot be started.
Status spawn_detached(const std::vector<std::string>& argv, std::function<void(bool)> then = nullptr);

}  // namespace platform
