// libFuzzer target for the field-boss timer packet parser: the first byte's
// low bit picks the Global catalogue, the rest is the payload after the
// opcode. The frame-splitter target seldom forms a known timer code, so the
// scans for entries are fuzzed here directly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "protocol/decoders/field_boss_timer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr int64_t kNow = 1'700'000'000'000;
    if (size < 1) return 0;
    const bool global = (data[0] & 1) != 0;
    // An exact-size copy so any read past the payload is reported.
    const size_t length = size - 1;
    auto payload = std::make_unique<uint8_t[]>(length);
    if (length) std::memcpy(payload.get(), data + 1, length);
    const auto table =
        protocol::parse_field_boss_timer_packet(protocol::ByteView(payload.get(), length), kNow, global);
    if (!table) return 0;
    if (table->map_id < 1 || table->map_id > 100'000 || table->reported_count < 1 || table->reported_count > 200 ||
        table->entries.size() > table->reported_count) {
        __builtin_trap();
    }
    for (const auto& entry : table->entries) {
        // No time, up now, or a spawn time inside the window.
        const int64_t at = entry.spawn_at_ms;
        if (at != 0 && at != kNow && !(at > kNow - 86'400'000 && at < kNow + 2'592'000'000)) __builtin_trap();
    }
    return 0;
}
