// Arbitrary text as a replay file's JSON: the reader either refuses it or
// gives a record whose written text reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "replay/replay_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = replay::parse_replay_data(text);
    if (!parsed) return 0;
    const std::string written = replay::serialize_replay_data(*parsed);
    auto again = replay::parse_replay_data(written);
    if (!again || replay::serialize_replay_data(*again) != written) std::abort();
    return 0;
}
