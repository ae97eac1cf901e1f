#pragma once
// Field-boss timer packet and the timer discovery logs.

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

struct TimerEntry {
    uint32_t mob_code = 0;
    int64_t spawn_at_ms = 0;  // 0: the entry carries no time
    bool operator==(const TimerEntry&) const = default;
};

struct TimerTable {
    uint8_t reported_count = 0;
    uint32_t map_id = 0;
    std::vector<TimerEntry> entries;
};

// The per-map table of field-boss spawn times. The entries have no fixed
// layout: they are found by the timer codes of the catalogue's bosses. None
// when the header is not a timer table's (or a live entry is unreadable).
std::optional<TimerTable> parse_field_boss_timer_packet(ByteView payload, int64_t now_ms, bool global);

void log_timer_candidates(StreamProcessor& processor, ByteView frame);
void log_map_contents(StreamProcessor& processor, ByteView frame);
void log_countdown_table(StreamProcessor& processor, ByteView frame);
void handle_field_boss_timer_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
