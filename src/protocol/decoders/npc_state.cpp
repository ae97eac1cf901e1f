#include "protocol/decoders/npc_state.h"

namespace protocol {

std::optional<BossIdAt> first_boss_id_at(StreamProcessor&, std::span<const int64_t>, ByteView) {
    return std::nullopt;
}

void handle_arena_match_frame(StreamProcessor&, ByteView) {}

void handle_npc_state_frame(StreamProcessor&, ByteView) {}

}  // namespace protocol
