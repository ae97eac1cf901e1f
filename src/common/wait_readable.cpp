/*
 * Waits by handing descriptors to poll, with both waits sharing one timeout clamp, and lets
 * another thread end such a wait through an eventfd counter.
 */
#include "common/wait_readable.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace common {
namespace {

// A negative timeout polls once instead of waiting forever; the cap keeps the cast within int, so
// 2,000,000 ms becomes 1,000,000.
int poll_ms(std::chrono::milliseconds timeout) {
    return timeout.count() < 0 ? 0 : static_cast<int>(std::min<long long>(timeout.count(), 1'000'000));
}

}  // namespace

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, poll_ms(timeout));
    return ready > 0;
}

bool wait_any_readable(std::initializer_list<int> fds, std::chrono::milliseconds timeout) {
    std::array<pollfd, 8> entries{};
    size_t count = 0;
    for (const int fd : fds) {
        if (fd >= 0 && count < entries.size()) entries[count++] = pollfd{fd, POLLIN, 0};
    }
    const int ready = ::poll(entries.data(), count, poll_ms(timeout));
    return ready > 0;
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeFd::signal() const {
    if (fd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

// The read resets the counter: after three signals it gets 3 and answers true, and a further drain
// fails at once because the descriptor is non-blocking.
bool WakeFd::drain() const {
    if (fd_ < 0) return false;
    uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

}  // namespace common
