#include "common/wait_readable.h"

#include <poll.h>

#include <algorithm>

namespace common {

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    const int ms = timeout.count() < 0 ? 0 : static_cast<int>(std::min<long long>(timeout.count(), 1'000'000));
    const int ready = ::poll(&entry, 1, ms);
    return ready > 0;
}

}  // namespace common
