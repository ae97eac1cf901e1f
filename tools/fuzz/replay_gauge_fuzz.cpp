// Arbitrary bytes as one recorded server frame: the gauge decoder must stay
// within them, and whatever event it gives must read back from its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "common/json_reader.h"
#include "replay/replay_recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto event = replay::decode_boss_gauge_frame(std::span<const uint8_t>(data, size), 1'700'000'000'000);
    if (!event) return 0;
    std::string text;
    text += common::json::to_text(*event);
    auto back = common::json::from_text<replay::Event>(text);
    if (!back || !(*back == *event)) std::abort();
    return 0;
}
