#pragma once
// Waiting on a descriptor instead of sleeping and asking again: a loop that
// waits here wakes when there is something to read, not on a timer.

#include <chrono>
#include <initializer_list>

namespace common {

// Until `fd` is readable (or hung up) or `timeout` has passed; false on a
// time-out or an error.
bool wait_readable(int fd, std::chrono::milliseconds timeout);

// The same for several descriptors (negative ones are left out): true as
// soon as one of them is readable.
bool wait_any_readable(std::initializer_list<int> fds, std::chrono::milliseconds timeout);

// A descriptor another thread makes readable to wake a loop that waits on
// it beside its own (an eventfd). Signals before the waiter drains add up
// to one wake-up.
class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    // -1 when the kernel gave no descriptor; signals then do nothing.
    int fd() const { return fd_; }
    void signal() const;
    // Makes the descriptor unreadable again; true when it had been signalled.
    bool drain() const;

private:
    int fd_ = -1;
};

}  // namespace common
