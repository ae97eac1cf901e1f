// libFuzzer target for the captured-segment parser: the first two bytes pick
// the data-link type, the rest is the captured frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "capture/captured_segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr int32_t kLinks[] = {0, 1, 12, 14, 101, 108, 113, 228, 276, 147};
    if (size < 1) return 0;
    const int32_t link = kLinks[data[0] % (sizeof kLinks / sizeof kLinks[0])];
    // An exact-size copy so any read past the frame is reported.
    const size_t length = size - 1;
    auto frame = std::make_unique<uint8_t[]>(length);
    if (length) std::memcpy(frame.get(), data + 1, length);
    auto segment = capture::parse_captured_segment(link, std::span<const uint8_t>(frame.get(), length), 1);
    if (segment && segment->payload.size() > length) __builtin_trap();
    return 0;
}
