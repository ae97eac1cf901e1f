#pragma once

// Helpers on the stream processor that several decoders of this folder share.
// Internal: only the folder's own .cpp files include it.

#include <cstdint>

#include "common/clock.h"
#include "protocol/byte_util.h"
#include "protocol/stream_processor.h"
#include "store/registry.h"

namespace protocol {

// The log target of NPC events, whichever decoder reports them.
inline constexpr const char* kNpcEventsTarget = "npc_events";

// A replay's clock while one plays, else the wall clock.
inline int64_t processor_now(const StreamProcessor& processor) {
    return processor.replay_now ? *processor.replay_now : common::current_time_ms();
}

inline bool is_boss_code(const StreamProcessor& processor, uint32_t code) {
    return processor.entity_name_table && store::npc_is_boss(*processor.entity_name_table, code);
}

// The frame's declared length matches the bytes handed in.
inline bool is_exact(ByteView frame) {
    const FramePrefix prefix = read_frame_prefix(frame, 0);
    return prefix.kind == FramePrefix::Kind::Ok && prefix.frame_length() == size_of(frame);
}

}  // namespace protocol
