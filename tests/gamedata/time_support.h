#pragma once
// Wall-clock instants for the schedule and time-zone tests.

#include <chrono>
#include <cstdint>

namespace gamedata {

// Unix milliseconds of a UTC date and time.
inline int64_t utc_ms(int y, unsigned m, unsigned d, int h, int mi = 0, int s = 0) {
    using namespace std::chrono;
    const sys_days date{year{y} / month{m} / day{d}};
    return duration_cast<milliseconds>((date + hours{h} + minutes{mi} + seconds{s}).time_since_epoch()).count();
}

}  // namespace gamedata
