#include "protocol/opcode_dispatch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/panic_hook.h"
#include "logging/logger.h"
#include "protocol/decoders/abnormal_update.h"
#include "protocol/decoders/battle_state.h"
#include "protocol/decoders/boss_casts.h"
#include "protocol/decoders/checklist_readings.h"
#include "protocol/decoders/damage.h"
#include "protocol/decoders/field_boss_timer.h"
#include "protocol/decoders/force_info.h"
#include "protocol/decoders/frame_stages.h"
#include "protocol/decoders/hp_readings.h"
#include "protocol/decoders/live_status.h"
#include "protocol/decoders/nickname_scans.h"
#include "protocol/decoders/npc_create.h"
#include "protocol/decoders/npc_state.h"
#include "protocol/decoders/own_character.h"
#include "protocol/decoders/party_member_summary.h"
#include "protocol/decoders/party_room.h"
#include "protocol/decoders/party_roster.h"
#include "protocol/decoders/periodic_damage.h"
#include "protocol/decoders/player_metadata.h"
#include "protocol/decoders/player_spawn.h"
#include "protocol/decoders/position_events.h"
#include "protocol/decoders/resource_frames.h"
#include "protocol/decoders/skill_cooldowns.h"
#include "protocol/decoders/spawn_name.h"
#include "protocol/dispatcher_arms.h"
#include "protocol/nickname.h"
#include "protocol/payload_readers.h"
#include "protocol/processor_util.h"
#include "store/data_storage.h"

namespace protocol {
namespace {

constexpr const char* kOpcodeDispatchLog = "protocol::opcode_dispatch";
constexpr uint32_t kUnknownOpcodeLogLimit = 3;
constexpr int64_t kMaxHexLoggedFrame = 500;
constexpr int64_t kNpcUnknownHexBytes = 160;

// --- Store reads and writes of the prelude and the end step; each takes the
// store's lock for its own duration. A processor without a store reads zeros
// and keeps its own generation. ---

struct StoreCounters {
    uint64_t change_counter = 0;
    uint64_t hit_counter = 0;
};

StoreCounters read_store_counters(const store::StoreLock* store) {
    if (!store) return {};
    std::shared_lock lock(store->mutex);
    return {store->data.identity_generation, store->data.damage_generation.load()};
}

// Answers the store's generation after handing the frame to the replay
// recorder and noting its packet time, under one write lock (the split's
// batch when `batch_held`).
uint64_t record_frame_arrival(store::StoreLock* store, bool batch_held, ByteView frame, int64_t at_ms,
                              int64_t packet_ms, uint64_t seen) {
    if (!store) return seen;
    std::unique_lock lock(store->mutex, std::defer_lock);
    if (!batch_held) lock.lock();
    replay::record_replay_frame(store->data.replay_recorder, frame, at_ms, replay::FrameDirection::ServerFrame);
    note_packet_time(store->data, packet_ms);
    return store->data.store_generation;
}



// --- Prelude rows of the routing table: on every frame, first. Most frames
// are damage and pass each step with a compare, inlined into the dispatch. ---

// Of the opcodes ending in 38, the damage's and the others, only 34 38 has a
// prelude step besides the damage's: one test passes them by the rest.
[[gnu::always_inline]] inline bool other_than_38(const DispatchState& s) { return s.has_opcode && s.opcode.second != 0x38; }

[[gnu::always_inline]] inline void run_party_family(DispatchState& s) {
    // Every opcode of the party family ends in 90, 61, 36 or 97.
    const uint8_t second = s.opcode.second;
    if (other_than_38(s) && (second == 0x90 || second == 0x61 || second == 0x36 || second == 0x97)) {
        s.party_handled = dispatch_party_family(s.processor, s.frame);
    }
}

[[gnu::always_inline]] inline void run_own_character(DispatchState& s) {
    if (other_than_38(s) && s.is(0x33, 0x36)) decode_own_character(s.processor, s.frame);
}

// "other-character-status" whose name record ends 4 bytes or more before
// the payload does.
[[gnu::always_inline]] inline bool spawn_record_complete(const DispatchState& s) {
    if (!other_than_38(s) || !s.is(0x45, 0x36)) return false;
    const ByteView payload = s.payload();
    const auto record = read_name_record(payload);
    return record && record->length + 4 <= static_cast<int64_t>(payload.size());
}

[[gnu::always_inline]] inline void run_player_spawn_early(DispatchState& s) {
    decode_player_spawn(s.processor, s.frame);
    s.spawn_decoded_early = true;
}

// The recorder does not touch the processor, nor the generation step the
// store. The packet times are noted here, under the recorder's lock, for the
// packet_times row (see idle_rows); they clock as that row does.
[[gnu::always_inline]] inline void run_frame_arrival(DispatchState& s) {
    StreamProcessor& processor = s.processor;
    const int64_t now = processor.replay_now ? *processor.replay_now : common::unix_time_ms();
    const int64_t packet_now = processor.replay_now ? now : common::current_time_ms();
    if (const uint64_t generation = record_frame_arrival(processor.store.get(), processor.store_batch_held, s.frame,
                                                         now, packet_now, processor.store_generation_seen);
        generation != processor.store_generation_seen) {
        apply_store_generation(processor, generation);
    }
}

[[gnu::always_inline]] inline void run_main_target_selection(DispatchState& s) {
    if (s.is(0x34, 0x38)) select_main_target_arm(s);
}

// A damage frame goes straight to its records: the dispatch has read its
// prefix and opcode already.
[[gnu::always_inline]] inline void run_damage(DispatchState& s) {
    s.damage_handled = s.is(0x04, 0x38) ? decode_damage_records(s.processor, s.frame, s.header)
                                        : decode_damage(s.processor, s.frame, true, false);
}

// The arm's own first test, in line: nearly every damage frame was decoded.
[[gnu::always_inline]] inline void run_compact_damage_fallback(DispatchState& s) {
    if (!s.damage_handled) compact_damage_fallback_arm(s);
}

[[gnu::always_inline]] inline void run_summon_link(DispatchState& s) {
    if (other_than_38(s) && s.is(0x04, 0x8D)) summon_link_arm(s);
}

[[gnu::always_inline]] inline void run_npc_parent_record(DispatchState& s) {
    if (other_than_38(s) && s.is(0x41, 0x36)) npc_parent_record_arm(s);
}

// --- Arms of the routing table ---

void run_spawn_name_scan(DispatchState& s) {
    scan_spawn_name(s.processor, s.frame, s.payload_offset(), s.is(0x45, 0x36));
}
// 40 36 always; the other 4x 36 frames (never 44 36, and 41 36 only when the
// parent-record step did not take it) when they carry the NPC sign.
void run_npc_create(DispatchState& s) {
    if (s.is(0x44, 0x36) || (s.is(0x41, 0x36) && s.npc_parent_handled)) return;
    if (!s.is(0x40, 0x36) && !passes_npc_sign_gate(s.processor, s.frame, s.payload_offset())) return;
    decode_npc_create(s.processor, s.frame, s.payload_offset());
}
void run_frame_names(DispatchState& s) {
    if (scan_frame_names(s.processor, s.frame)) s.arm_handled = true;
}
void run_hp_mp(DispatchState& s) { handle_hp_mp_frame(s.processor, s.frame); }
void run_death_event(DispatchState& s) { handle_death_event_frame(s.processor, s.frame); }
void run_periodic_damage(DispatchState& s) { handle_periodic_damage_frame(s.processor, s.frame); }
void run_local_player_sync(DispatchState& s) { handle_local_player_sync(s.processor, s.frame); }
void run_metadata_names(DispatchState& s) { handle_player_metadata_names(s.processor, s.frame); }
void run_metadata_048d(DispatchState& s) { handle_player_metadata_048d(s.processor, s.frame); }
// The rows below run for every frame; each first asks the opcode the
// prelude read whether its decoder could act on the frame at all, so most
// frames cost a compare instead of a call that reads the prefix again.

// Only 44 36 and 45 36 are player spawns.
bool may_spawn_player(const DispatchState& s) {
    return s.has_opcode && s.opcode.second == 0x36 && (s.opcode.first & 0xFE) == 0x44;
}
void run_player_spawn(DispatchState& s) {
    if (may_spawn_player(s)) decode_player_spawn(s.processor, s.frame);
}
void run_inspected_stats(DispatchState& s) { handle_inspected_stats(s.processor, s.frame); }
void run_battle_state(DispatchState& s) { handle_battle_state_frame(s.processor, s.frame); }
void run_death_packet(DispatchState& s) { handle_death_packet_frame(s.processor, s.frame); }
void run_remain_hp(DispatchState& s) { handle_remain_hp_frame(s.processor, s.frame); }
void run_party_member_summary(DispatchState& s) { decode_party_member_summary(s.processor, s.payload()); }
void run_party_roster(DispatchState& s) { handle_party_roster_frame(s.processor, s.frame); }
void run_force(DispatchState& s) { handle_force_frame(s.processor, s.frame); }
void run_arena_match(DispatchState& s) { handle_arena_match_frame(s.processor, s.frame); }
// Only xx 97 and xx E2 messages are logged or read as live status. Without
// a length prefix the decoder reads the opcode at 0, so the byte is taken
// from the frame rather than from the prelude's opcode.
bool may_hold_live_status(const DispatchState& s) {
    const auto second_at = static_cast<size_t>(s.header) + 1;
    return second_at < s.frame.size() && (s.frame[second_at] == 0x97 || s.frame[second_at] == 0xE2);
}
void run_live_status(DispatchState& s) {
    if (!may_hold_live_status(s)) return;
    log_live_status_packet(s.frame);
    decode_live_status(s.processor, s.frame, s.header);
}
// Boss state (05 E0), NPC observation (45 36, 46 36) and NPC state (01 40,
// 02 40, 21 36); the debug dumps look at every frame with an opcode.
bool carries_npc_state(OpcodePair op) {
    switch (op.second) {
        case 0xE0:
            return op.first == 0x05;
        case 0x36:
            return op.first == 0x45 || op.first == 0x46 || op.first == 0x21;
        case 0x40:
            return op.first == 0x01 || op.first == 0x02;
        default:
            return false;
    }
}
bool may_carry_npc_state(const DispatchState& s) {
    return s.has_opcode && (carries_npc_state(s.opcode) || logging::debug_logging_active());
}
void run_npc_state(DispatchState& s) {
    if (may_carry_npc_state(s)) handle_npc_state_frame(s.processor, s.frame);
}
void run_resource_status(DispatchState& s) { handle_resource_status_frame(s.processor, s.frame); }
void run_checklist(DispatchState& s) { route_checklist_frame(s.processor, s.frame); }
void run_positions(DispatchState& s) { handle_position_frame(s.processor, s.frame); }
void run_skill_aim(DispatchState& s) { record_skill_aim(s.processor, s.frame, s.payload_offset()); }
void run_packet_times(DispatchState& s) { record_packet_times(s.processor, s.frame); }
void run_currency(DispatchState& s) { handle_currency_frame(s.processor, s.frame); }
void run_spiritstone(DispatchState& s) { handle_spiritstone_frame(s.processor, s.frame); }
// The candidates are logged for unnamed opcodes of 24 bytes or more, the
// map contents for 8D E2, the countdown tables for 32..4,096 bytes; each
// needs a payload.
bool may_discover_timers(const DispatchState& s) {
    if (!s.has_opcode || s.frame.size() <= static_cast<size_t>(s.payload_offset())) return false;
    return (!s.named && s.frame.size() >= 24) || s.is(0x8D, 0xE2) || s.frame.size() >= 32;
}
void run_timer_discovery(DispatchState& s) {
    if (!may_discover_timers(s)) return;
    if (!s.named && s.frame.size() >= 24) log_timer_candidates(s.processor, s.frame);
    if (s.is(0x8D, 0xE2)) log_map_contents(s.processor, s.frame);
    if (s.frame.size() >= 32) log_countdown_table(s.processor, s.frame);
}
// A timer table's payload starts 00 00 and holds at least ten bytes.
bool may_hold_timer_table(const DispatchState& s) {
    const auto at = static_cast<size_t>(s.payload_offset());
    return s.has_opcode && s.frame.size() >= at + 10 && s.frame[at] == 0 && s.frame[at + 1] == 0;
}
void run_field_boss_timer(DispatchState& s) {
    if (may_hold_timer_table(s)) handle_field_boss_timer_frame(s.processor, s.frame);
}
void run_artifact_siege(DispatchState& s) { gate_artifact_siege_frame(s.processor, s.frame); }
void run_merchant(DispatchState& s) { gate_merchant_frame(s.processor, s.frame); }
void run_skills(DispatchState& s) { handle_skill_frame(s.processor, s.frame); }
void run_casts(DispatchState& s) { handle_cast_frame(s.processor, s.frame); }
void run_buffs(DispatchState& s) { handle_buff_frame(s.processor, s.frame); }

using Op = OpcodePair;

constexpr std::array<Op, 2> kSpawnNameOps{{{0x45, 0x36}, {0x44, 0x36}}};
constexpr std::array<Op, 1> kHpMpOps{{{0x1B, 0x92}}};
constexpr std::array<Op, 1> kDeathEventOps{{{0x41, 0x36}}};
constexpr std::array<Op, 2> kPeriodicOps{{{0x06, 0x38}, {0x05, 0x38}}};
constexpr std::array<Op, 1> kLocalSyncOps{{{0x20, 0x36}}};
constexpr std::array<Op, 2> kMetadataNameOps{{{0x0B, 0x94}, {0x09, 0x94}}};
constexpr std::array<Op, 1> kMetadata048dOps{{{0x04, 0x8D}}};
constexpr std::array<Op, 1> kInspectedOps{{{0x50, 0x36}}};
constexpr std::array<Op, 1> kBattleStateOps{{{0x21, 0x8D}}};
constexpr std::array<Op, 1> kDeathPacketOps{{{0x2E, 0x57}}};
constexpr std::array<Op, 1> kRemainHpOps{{{0x00, 0x8D}}};
constexpr std::array<Op, 1> kPartySummaryOps{{{0x02, 0x97}}};
constexpr std::array<Op, 1> kPartyRosterOps{{{0x00, 0x92}}};
constexpr std::array<Op, 1> kArenaOps{{{0x19, 0xE3}}};
constexpr std::array<Op, 2> kResourceOps{{{0x0B, 0x61}, {0x0C, 0x61}}};
constexpr std::array<Op, 15> kChecklistOps{{{0x01, 0x8C}, {0x03, 0x8C}, {0x0B, 0xE3}, {0x1C, 0x8D},
                                             {0x24, 0xE3}, {0x2A, 0xE3}, {0x56, 0xE2}, {0x83, 0x56},
                                             {0x84, 0x56}, {0x8E, 0x56}, {0x8F, 0x8D}, {0xA5, 0xFF},
                                             {0xA6, 0xFF}, {0xA7, 0xFF}, {0xA9, 0xFF}}};
constexpr std::array<Op, 11> kPositionOps{{{0x02, 0x40}, {0x23, 0x36}, {0x3C, 0x37}, {0x2F, 0x37},
                                            {0x1A, 0x37}, {0x1B, 0x37}, {0x1C, 0x37}, {0x41, 0x36},
                                            {0x42, 0x36}, {0x35, 0x36}, {0x34, 0x36}}};
constexpr std::array<Op, 1> kSkillAimOps{{{0x02, 0x38}}};
constexpr std::array<Op, 2> kCurrencyOps{{{0x11, 0x56}, {0x1B, 0x56}}};
constexpr std::array<Op, 1> kSpiritstoneOps{{{0x26, 0x8D}}};
constexpr std::array<Op, 1> kArtifactOps{{{0x07, 0xE3}}};
constexpr std::array<Op, 4> kMerchantOps{{{0x91, 0x56}, {0x95, 0x56}, {0x5B, 0x8D}, {0x5C, 0x8D}}};
constexpr std::array<Op, 3> kSkillOps{{{0x47, 0x38}, {0x22, 0x38}, {0x02, 0x38}}};
constexpr std::array<Op, 1> kCastOps{{{0x09, 0x38}}};
constexpr std::array<Op, 4> kBuffOps{{{0x2A, 0x38}, {0x2B, 0x38}, {0x2C, 0x38}, {0x2F, 0x38}}};

using S = RouteSelect;

constexpr std::array<RouteEntry, 43> kRoutingTable{{
    {0, "dispatch_party_family", {}, false, S::Prelude, run_party_family},
    {0, "own_character", {}, false, S::Prelude, run_own_character},
    {0, "player_spawn_early", {}, false, S::Prelude, run_player_spawn_early, spawn_record_complete},
    {0, "frame_arrival", {}, false, S::Prelude, run_frame_arrival},
    {0, "main_target_selection", {}, false, S::Prelude, run_main_target_selection},
    {0, "damage", {}, false, S::Prelude, run_damage},
    {0, "compact_damage_fallback", {}, false, S::Prelude, run_compact_damage_fallback},
    {0, "summon_link", {}, false, S::Prelude, run_summon_link},
    {0, "npc_parent_record", {}, false, S::Prelude, run_npc_parent_record},
    {1, "spawn_name_scan", kSpawnNameOps, false, S::Opcodes, run_spawn_name_scan},
    {2, "npc_create", {}, false, S::SpawnFamily, run_npc_create},
    {3, "frame_names", {}, false, S::NameScan, run_frame_names},
    {4, "hp_mp", kHpMpOps, true, S::Opcodes, run_hp_mp},
    {5, "death_event", kDeathEventOps, false, S::Opcodes, run_death_event},
    {6, "periodic_damage", kPeriodicOps, false, S::Opcodes, run_periodic_damage},
    {7, "local_player_sync", kLocalSyncOps, false, S::Opcodes, run_local_player_sync},
    {7, "player_metadata_names", kMetadataNameOps, false, S::Opcodes, run_metadata_names},
    {7, "player_metadata_048d", kMetadata048dOps, true, S::Opcodes, run_metadata_048d},
    {8, "player_spawn", {}, false, S::PlayerSpawn, run_player_spawn},
    {9, "inspected_stats", kInspectedOps, false, S::Opcodes, run_inspected_stats},
    {10, "battle_state", kBattleStateOps, true, S::Opcodes, run_battle_state},
    {10, "death_packet", kDeathPacketOps, false, S::Opcodes, run_death_packet},
    {11, "remain_hp", kRemainHpOps, true, S::Opcodes, run_remain_hp},
    {12, "party_member_summary", kPartySummaryOps, false, S::Opcodes, run_party_member_summary},
    {12, "party_roster", kPartyRosterOps, true, S::Opcodes, run_party_roster},
    {13, "force", {}, true, S::ForceFamily, run_force},
    {14, "arena_match", kArenaOps, true, S::Opcodes, run_arena_match},
    {15, "live_status", {}, false, S::NotPartyHandled, run_live_status},
    {16, "npc_state", {}, false, S::EveryFrame, run_npc_state},
    {17, "resource_status", kResourceOps, false, S::Opcodes, run_resource_status},
    {18, "checklist", kChecklistOps, false, S::Opcodes, run_checklist},
    {19, "positions", kPositionOps, false, S::Opcodes, run_positions},
    {19, "skill_aim", kSkillAimOps, false, S::Opcodes, run_skill_aim},
    {20, "packet_times", {}, false, S::EveryFrame, run_packet_times},
    {20, "currency", kCurrencyOps, true, S::Opcodes, run_currency},
    {20, "spiritstone", kSpiritstoneOps, true, S::Opcodes, run_spiritstone},
    {21, "timer_discovery", {}, false, S::EveryFrame, run_timer_discovery},
    {21, "field_boss_timer", {}, false, S::EveryFrame, run_field_boss_timer},
    {22, "artifact_siege", kArtifactOps, false, S::Opcodes, run_artifact_siege},
    {22, "merchant", kMerchantOps, false, S::Opcodes, run_merchant},
    {23, "skills", kSkillOps, true, S::Opcodes, run_skills},
    {23, "casts", kCastOps, false, S::Opcodes, run_casts},
    {24, "buffs", kBuffOps, false, S::Opcodes, run_buffs},
    // The NPC state block's two hand-offs are rows 14 and 15 above; the
    // block's own steps run in row 16.
}};

// What the dispatch asks of an opcode, found with one look-up per frame: the
// "Opcodes" rows of the routing table that list it and the family rows whose
// family it is of (bit i for row i), and whether it is known and named.
using RowMask = uint64_t;
static_assert(std::tuple_size_v<decltype(kRoutingTable)> <= 62);
constexpr RowMask kKnownBit = RowMask{1} << 62;
constexpr RowMask kNamedBit = RowMask{1} << 63;

struct NamedOpcode {
    Op op;
    std::string_view name;
};

class OpcodeTable;
constexpr OpcodeTable build_opcode_table();

// Built while compiling: no start-up work and no first-use check per frame.
class OpcodeTable {
public:
    RowMask operator[](OpcodePair op) const { return masks_[slots_[index(op)]]; }
    // The opcode's entry in the name list, or -1.
    int name_index(OpcodePair op) const { return names_[slots_[index(op)]] - 1; }
    RowMask flag_allowed_rows() const { return flag_allowed_; }
    // The rows of one kind of selection.
    RowMask rows_of(RouteSelect select) const { return rows_of_[static_cast<size_t>(select)]; }

private:
    friend constexpr OpcodeTable build_opcode_table();
    static constexpr size_t kMaxSlots = 256;
    static constexpr size_t index(OpcodePair op) { return size_t{op.first} << 8 | op.second; }
    constexpr uint8_t& slot_of(OpcodePair op) {
        uint8_t& slot = slots_[index(op)];
        if (slot == 0) {
            // Past the last slot the table cannot be built: a compile error.
            if (used_ == kMaxSlots) common::panic("too many opcodes for the dispatch table");
            slot = static_cast<uint8_t>(used_++);
        }
        return slot;
    }
    constexpr void add(OpcodePair op, RowMask bits) { masks_[slot_of(op)] |= bits; }

    std::array<uint8_t, 65'536> slots_{};  // 0: an opcode nothing lists
    std::array<RowMask, kMaxSlots> masks_{};
    std::array<uint8_t, kMaxSlots> names_{};  // name index + 1; 0: unnamed
    size_t used_ = 1;
    RowMask flag_allowed_ = 0;
    std::array<RowMask, 8> rows_of_{};  // by RouteSelect
};
static_assert(static_cast<size_t>(RouteSelect::PlayerSpawn) < 8);

// The prelude rows lead the table.
constexpr size_t count_prelude_rows() {
    size_t rows = 0;
    while (rows < kRoutingTable.size() && kRoutingTable[rows].select == S::Prelude) ++rows;
    for (size_t row = 0; row < kRoutingTable.size(); ++row) {
        if (kRoutingTable[row].run == nullptr) common::panic("a row without its arm");
        if (row >= rows && kRoutingTable[row].select == S::Prelude) common::panic("a prelude row after the others");
    }
    return rows;
}
constexpr size_t kPreludeRows = count_prelude_rows();

// Row I of the prelude, its arm called directly (the table is known while
// compiling), so the prelude costs what the hand-written steps did.
template <size_t I>
[[gnu::always_inline]] inline void run_prelude_row(DispatchState& s, SplitObserver* observer) {
    constexpr const RouteEntry& entry = kRoutingTable[I];
    if constexpr (entry.when != nullptr) {
        if (!entry.when(s)) return;
    }
    report_arm(observer, entry.arm);
    entry.run(s);
}

template <size_t... I>
[[gnu::always_inline]] inline void run_prelude(DispatchState& s, SplitObserver* observer, std::index_sequence<I...>) {
    (run_prelude_row<I>(s, observer), ...);
}

// The opcodes a family row takes: one second byte, a range of first bytes.
struct OpcodeFamily {
    uint8_t second;
    uint8_t first_low;
    uint8_t first_high;
};

constexpr std::optional<OpcodeFamily> family_of(RouteSelect select) {
    switch (select) {
        case S::SpawnFamily:
            return OpcodeFamily{0x36, 0x40, 0x4F};  // 4x 36
        case S::ForceFamily:
            return OpcodeFamily{0x96, 0x02, 0x2E};
        default:
            return std::nullopt;
    }
}

// The rows that select by what the prelude found rather than by the opcode.
RowMask state_rows(const DispatchState& s, const OpcodeTable& opcodes) {
    RowMask rows = opcodes.rows_of(S::EveryFrame);
    if (!s.spawn_decoded_early) rows |= opcodes.rows_of(S::PlayerSpawn);
    if (s.party_handled) return rows;
    rows |= opcodes.rows_of(S::NotPartyHandled);
    if (!s.spawn_decoded_early && !s.is(0x33, 0x36) && !s.is(0x45, 0x36)) rows |= opcodes.rows_of(S::NameScan);
    return rows;
}

constexpr RowMask row_of(std::string_view arm) {
    for (size_t row = 0; row < kRoutingTable.size(); ++row) {
        if (kRoutingTable[row].arm == arm) return RowMask{1} << row;
    }
    common::panic("no routing row for the arm");  // a compile error
}

// The rows among those with a test above whose decoder could not act on the
// frame, and the rows the prelude did the work of: without an observer to see
// them run, they are left out of the loop.
RowMask idle_rows(const DispatchState& s) {
    static constexpr RowMask kPlayerSpawn = row_of("player_spawn");
    static constexpr RowMask kLiveStatus = row_of("live_status");
    static constexpr RowMask kNpcState = row_of("npc_state");
    static constexpr RowMask kFieldBossTimer = row_of("field_boss_timer");
    static constexpr RowMask kPacketTimes = row_of("packet_times");
    static constexpr RowMask kTimerDiscovery = row_of("timer_discovery");
    // The prelude noted the packet times already; a second note changes nothing.
    RowMask idle = kPacketTimes;
    if (!may_spawn_player(s)) idle |= kPlayerSpawn;
    if (!may_hold_live_status(s)) idle |= kLiveStatus;
    if (!may_carry_npc_state(s)) idle |= kNpcState;
    if (!may_hold_timer_table(s)) idle |= kFieldBossTimer;
    if (!may_discover_timers(s)) idle |= kTimerDiscovery;
    return idle;
}

constexpr std::array<Op, 20> kKnownOpcodes{{{0x00, 0x36}, {0x33, 0x36}, {0x40, 0x36}, {0x41, 0x36}, {0x44, 0x36},
                                             {0x45, 0x36}, {0x04, 0x38}, {0x05, 0x38}, {0x06, 0x38}, {0x2A, 0x38},
                                             {0x2B, 0x38}, {0x2C, 0x38}, {0x00, 0x8D}, {0x04, 0x8D}, {0x1B, 0x92},
                                             {0x09, 0x94}, {0x0B, 0x94}, {0x02, 0x97}, {0x05, 0xE0}, {0xBB, 0x03}}};

constexpr std::array<NamedOpcode, 59> kOpcodeNames{{
    {{0x00, 0x51}, "own-skill-snapshot"},
    {{0x00, 0x61}, "map-scope-signal-a"},
    {{0x00, 0x8D}, "remain-hp"},
    {{0x00, 0x92}, "party-member-list"},
    {{0x01, 0x40}, "map-composite-state-a"},
    {{0x01, 0x61}, "map-scope-signal-b"},
    {{0x01, 0x91}, "field-boss-timer"},
    {{0x01, 0x97}, "party-lookup-board"},
    {{0x02, 0x38}, "skill-cooldown"},
    {{0x02, 0x40}, "map-composite-state-b"},
    {{0x02, 0x96}, "force-info"},
    {{0x02, 0x97}, "party-member-summary"},
    {{0x04, 0x38}, "damage"},
    {{0x04, 0x8D}, "player-metadata-048D"},
    {{0x05, 0x38}, "damage-periodic"},
    {{0x06, 0x38}, "compact-damage-control"},
    {{0x06, 0x97}, "party-member-leave"},
    {{0x07, 0x97}, "party-join-request"},
    {{0x09, 0x94}, "player-metadata-0994"},
    {{0x0A, 0x96}, "force-add-member"},
    {{0x0B, 0x61}, "resource-status-a"},
    {{0x0B, 0x94}, "player-metadata-0B94"},
    {{0x0B, 0x97}, "party-member-single-summary"},
    {{0x0C, 0x61}, "resource-status-b"},
    {{0x0D, 0x92}, "party-profile"},
    {{0x0F, 0x38}, "own-skill-update"},
    {{0x13, 0x38}, "own-skill-use"},
    {{0x1A, 0x96}, "force-disband"},
    {{0x1B, 0x56}, "currency-status"},
    {{0x1B, 0x92}, "entity-hp-mp"},
    {{0x1B, 0x96}, "force-reconnect-member"},
    {{0x1D, 0x96}, "force-add-party"},
    {{0x1D, 0x97}, "party-member-state-marker"},
    {{0x1E, 0x96}, "force-move-member"},
    {{0x21, 0x36}, "map-transition"},
    {{0x21, 0x8D}, "battle-state"},
    {{0x21, 0x96}, "force-kickout"},
    {{0x22, 0x38}, "charged-cooldown"},
    {{0x22, 0x96}, "force-remove-member"},
    {{0x23, 0x36}, "map-arrival"},
    {{0x23, 0x96}, "force-remove-party"},
    {{0x2A, 0x38}, "live-buff-apply"},
    {{0x2B, 0x38}, "live-buff-heartbeat"},
    {{0x2C, 0x38}, "buff-cancellation"},
    {{0x2E, 0x92}, "map-instance"},
    {{0x2E, 0x96}, "force-leave"},
    {{0x2F, 0x38}, "buff-cancellation-marker"},
    {{0x33, 0x36}, "own-character"},
    {{0x34, 0x38}, "main-target-selection"},
    {{0x40, 0x36}, "spawn-status-a"},
    {{0x41, 0x36}, "spawn-status-b"},
    {{0x42, 0x36}, "summon-despawn"},
    {{0x44, 0x36}, "player-metadata-4436"},
    {{0x45, 0x36}, "other-character-status"},
    {{0x47, 0x38}, "skill-cooldown-update"},
    {{0x49, 0x36}, "character-stats-snapshot"},
    {{0x4A, 0x36}, "character-stats"},
    {{0x50, 0x36}, "character-detail-lookup"},
    {{0x56, 0x36}, "own-combat-power"},
}};

void log_unknown_opcode(DispatchState& s) {
    const uint8_t first = s.opcode.first;
    const uint8_t second = s.opcode.second;
    const auto length = static_cast<int64_t>(s.frame.size());
    const int64_t op_at = s.header;

    if (logging::debug_logging_active() && logging::trace_category_on(logging::TraceCategory::Npc) &&
        length <= kMaxHexLoggedFrame && !s.is(0x02, 0x38)) {
        const std::array<int64_t, 2> positions{op_at + 2, op_at + 3};
        if (const auto boss = first_boss_id_at(s.processor, positions, s.frame);
            boss && take_opcode_log_slot(first, second)) {
            LOG_TRACE(kNpcEventsTarget, "[NPC_UNK] op={:02X} {:02X} {} size={} : {}", first, second,
                      describe_entity(s.processor.store.get(), boss->entity), length,
                      hex_dump(s.frame, op_at, op_at + kNpcUnknownHexBytes));
        }
    }

    if (length < 6) return;
    uint32_t& count = s.processor.unknown_opcode_log_counts[s.opcode];
    if (count >= kUnknownOpcodeLogLimit) return;
    ++count;
    if (length <= kMaxHexLoggedFrame) {
        if (const auto name = opcode_name(first, second)) {
            LOG_TRACE(kOpcodeDispatchLog, "[UNKPKT] op={:02X} {:02X} ({}) total_size={} : {}", first, second, *name, length,
                      hex_dump(s.frame, op_at, length));
        } else {
            LOG_TRACE(kOpcodeDispatchLog, "[UNKPKT] op={:02X} {:02X} total_size={} : {}", first, second, length,
                      hex_dump(s.frame, op_at, length));
        }
    } else {
        LOG_DEBUG(kOpcodeDispatchLog, "[UNKPKT_BIG] op={:02X} {:02X} total_size={} (hex withheld)", first, second, length);
    }
}

void add_useful_frame(StreamProcessor& processor) {
    if (processor.useful_frames != std::numeric_limits<uint64_t>::max()) ++processor.useful_frames;
}

}  // namespace

ByteView DispatchState::payload() const {
    if (!has_opcode) return {};
    return frame.subspan(static_cast<size_t>(payload_offset()));
}

std::span<const RouteEntry> routing_table() { return kRoutingTable; }

namespace {

static_assert(std::is_sorted(kOpcodeNames.begin(), kOpcodeNames.end(),
                             [](const NamedOpcode& a, const NamedOpcode& b) { return a.op < b.op; }),
              "opcode names are kept in opcode order");

constexpr OpcodeTable build_opcode_table() {
    OpcodeTable table;
    for (size_t row = 0; row < kRoutingTable.size(); ++row) {
        const RouteEntry& entry = kRoutingTable[row];
        const RowMask bit = RowMask{1} << row;
        table.rows_of_[static_cast<size_t>(entry.select)] |= bit;
        if (entry.select == S::Opcodes) {
            for (const OpcodePair& op : entry.opcodes) table.add(op, bit);
        } else if (const auto family = family_of(entry.select)) {
            for (unsigned first = family->first_low; first <= family->first_high; ++first) {
                table.add(OpcodePair{static_cast<uint8_t>(first), family->second}, bit);
            }
        } else {
            continue;  // selects by the frame's state
        }
        if (entry.flag_allowed) table.flag_allowed_ |= bit;
    }
    for (const OpcodePair& op : kKnownOpcodes) table.add(op, kKnownBit);
    for (size_t i = 0; i < kOpcodeNames.size(); ++i) {
        const uint8_t slot = table.slot_of(kOpcodeNames[i].op);
        table.masks_[slot] |= kNamedBit;
        table.names_[slot] = static_cast<uint8_t>(i + 1);
    }
    return table;
}

constexpr OpcodeTable kOpcodeTable = build_opcode_table();

const OpcodeTable& opcode_table() { return kOpcodeTable; }

}  // namespace

std::optional<std::string_view> opcode_name(uint8_t first, uint8_t second) {
    const int found = opcode_table().name_index({first, second});
    if (found < 0) return std::nullopt;
    return kOpcodeNames[static_cast<size_t>(found)].name;
}

bool is_known_opcode(uint8_t first, uint8_t second) { return (opcode_table()[{first, second}] & kKnownBit) != 0; }

void dispatch_frame(StreamProcessor& processor, ByteView frame) {
    if (frame.size() < 3) return;
    // Read once: no arm sets it.
    SplitObserver* const observer = processor.split_observer;
    if (observer) observer->on_dispatch(frame);
    DispatchState s(processor, frame);
    store::StoreLock* store = processor.store.get();

    const OpcodeTable& opcodes = opcode_table();
    const RowMask own = s.has_opcode ? opcodes[s.opcode] : 0;
    // A named opcode makes the frame useful whatever the arms do: the store's
    // counters are read only for the others.
    const bool named = (own & kNamedBit) != 0;
    s.named = named;
    const StoreCounters before = named ? StoreCounters{} : read_store_counters(store);

    run_prelude(s, observer, std::make_index_sequence<kPreludeRows>{});

    RowMask listed = own;
    if (s.flagged_opcode) listed |= opcodes[*s.flagged_opcode] & opcodes.flag_allowed_rows();
    // What a row selects by is settled once the prelude has run (no later
    // arm changes the opcode or the prelude's findings), so the rows to run
    // are one mask, run in row order.
    constexpr RowMask kAllRows = (RowMask{1} << std::tuple_size_v<decltype(kRoutingTable)>) - 1;
    RowMask selected = listed & kAllRows;  // without the known and named bits
    selected |= state_rows(s, opcodes);
    if (!observer) selected &= ~idle_rows(s);
    for (; selected != 0; selected &= selected - 1) {
        const RouteEntry& entry = kRoutingTable[static_cast<size_t>(std::countr_zero(selected))];
        report_arm(observer, entry.arm);
        entry.run(s);
    }

    if (s.has_opcode && !(own & kKnownBit)) log_unknown_opcode(s);

    if (named || s.damage_handled || s.party_handled || s.arm_handled) {
        add_useful_frame(processor);
        return;
    }
    const StoreCounters after = read_store_counters(store);
    if (after.hit_counter > before.hit_counter || after.change_counter != before.change_counter) {
        add_useful_frame(processor);
    }
}

namespace {

// The walk of scan_embedded_party_frames over bytes that hold a 97 past the
// first byte. Out of line: most frames hold none and pay only the search.
[[gnu::noinline]] void walk_embedded_party_frames(StreamProcessor& processor, ByteView bytes) {
    const auto n = static_cast<int64_t>(bytes.size());
    auto at = [&](int64_t i) { return bytes[static_cast<size_t>(i)]; };
    int64_t i = 0;
    while (i + 2 < n) {
        // Jump to the next 97: most frames hold none.
        const int64_t second = find_byte(bytes, i + 1, 0x97);
        if (second < 0 || second + 1 >= n) break;
        i = second - 1;
        const uint8_t first = at(i);
        if (first != 0x02 && first != 0x0B && first != 0x16 && first != 0x1D) {
            ++i;
            continue;
        }
        int64_t next = -1;
        for (int64_t k = 1; k <= std::min<int64_t>(i, 5) && next < 0; ++k) {
            const VarintRead prefix = peek_varint(bytes, i - k);
            if (prefix.length != k || static_cast<int32_t>(prefix.value) < 4) continue;
            const int64_t j = i - 4 + static_cast<int64_t>(prefix.value);
            if (j < i + 2 || j > n) continue;
            if (first == 0x02) {
                const ByteView body = bytes.subspan(static_cast<size_t>(i + 2), static_cast<size_t>(j - i - 2));
                if (const auto room = parse_party_room(body)) {
                    store_party_room(processor.store.get(), *room);
                    next = j;
                }
            } else {
                const ByteView sub = bytes.subspan(static_cast<size_t>(i - k), static_cast<size_t>(j - i + k));
                if (dispatch_party_family(processor, sub)) next = j;
            }
        }
        if (next >= 0) {
            i = next;
            continue;
        }
        if (first == 0x02 && n - i >= 14) {
            report_arm(processor.split_observer, "embedded_party_member_summary");
            decode_party_member_summary(processor, bytes.subspan(static_cast<size_t>(i + 2)));
        }
        i += 2;
    }
}

}  // namespace

void scan_embedded_party_frames(StreamProcessor& processor, ByteView bytes) {
    // Every party sub-frame has 97 as its second opcode byte.
    if (bytes.size() <= 2 || find_byte(bytes, 1, 0x97) < 0) return;
    walk_embedded_party_frames(processor, bytes);
}

}  // namespace protocol
