/*
 * Reads the two opcode bytes behind the frame header and updates boss, mob and arena records in
 * the store. State frames depend on their order: a 45 36 or 46 36 frame leaves its entity in
 * processor.observed_npc, and later 01 40, 02 40 or 21 36 frames carry a mob code that is applied
 * to that entity. 05 E0 frames name their boss themselves. Arena rosters and the live status log
 * have entry points of their own, and first_boss_id_at helps callers find a boss id among
 * candidate offsets.
 */
#include "protocol/decoders/npc_state.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/clock.h"
#include "logging/logger.h"
#include "protocol/decoders/arena_match.h"
#include "protocol/decoders/damage.h"
#include "protocol/processor_util.h"
#include "protocol/stream_processor.h"
#include "store/bosses.h"
#include "store/data_storage.h"
#include "store/pvp.h"
#include "store/registry.h"

namespace protocol {
namespace {

constexpr const char* kNpcStateLog = "protocol::npc_state";

constexpr uint32_t kBossIdMin = 100;
constexpr uint32_t kBossIdMax = 9'999'999;
// Counted from the first opcode byte, so the two opcode bytes are included.
constexpr int64_t kLiveStatusHexBytes = 80;
constexpr int64_t kDumpChunk = 128;
constexpr int64_t kGearScanMinBody = 500;
constexpr size_t kGearScanMaxEntries = 200;

// Offsets in the handlers are counted from pos, which puts the payload at pos + 2.
struct NpcOpcodeAt {
    int64_t pos = 0;  // offset of the first opcode byte
    uint8_t first = 0;
    uint8_t second = 0;
};

// Gives nothing when the header length is 0 or the frame ends before both opcode bytes. Unlike the
// arena handler, it does not step over an F0 to FE byte after the header.
std::optional<NpcOpcodeAt> opcode_of(ByteView frame) {
    const int d = frame_header_length(frame);
    if (d == 0 || static_cast<int64_t>(frame.size()) < d + 2) return std::nullopt;
    return NpcOpcodeAt{d, frame[static_cast<size_t>(d)], frame[static_cast<size_t>(d) + 1]};
}

// What the steps below do once a frame fits them is kept out of line: the
// tests every frame passes through stay cheap.
[[gnu::noinline]] void handle_boss_state(store::StoreLock& store, ByteView frame, const NpcOpcodeAt& op) {
    const VarintRead id = peek_varint(frame, op.pos + 2);
    if (!id.ok() || id.value < kBossIdMin || id.value > kBossIdMax) return;
    const uint32_t entity = id.value;
    const bool boss = store::is_boss_entity(store, entity);
    if (!boss) LOG_INFO(kNpcStateLog, "[BOSS_E005] entity={}", signed_id(entity));
    // A boss already dead is left alone, so a late frame does not evict others on its behalf.
    if (boss && store::is_dead(store, entity)) return;
    const auto code = store::mob_code_of(store, entity);
    // The code may be finished although this entity is not marked dead, so it is checked
    // separately.
    if (code && store::mob_code_recently_finalized(store, *code)) {
        LOG_INFO(kNpcStateLog, "[BOSS_E005_SKIP] entity={} mob_code={} finalized", signed_id(entity), *code);
        return;
    }
    if (store::is_replay_ghost(store, entity)) {
        LOG_INFO(kNpcStateLog, "[BOSS_E005_SKIP] entity={} replay ghost", signed_id(entity));
        return;
    }
    // With a code on record nothing has to be inherited, and only the eviction remains.
    if (code) {
        store::evict_stale_bosses(store, entity);
        return;
    }
    // Without a code, one from a recent wipe is tried, for a boss that came back under a new id.
    // The eviction below runs whether or not one was found.
    if (const auto inherited = store::inherit_wiped_boss_code(store, entity)) {
        LOG_INFO(kNpcStateLog, "[BOSS_INHERIT] entity={} inherited mob_code={} from a recent wipe (boss respawned with new id)",
                 signed_id(entity), *inherited);
    } else if (!boss) {
        LOG_INFO(kNpcStateLog, "[BOSS_E005_NOMOB] entity={} registered as boss without mob_code", signed_id(entity));
    }
    store::evict_stale_bosses(store, entity);
}

// Remembers the entity for the code frames that follow. An unreadable id, or one below 1, keeps
// the previous entity in place.
[[gnu::noinline]] void observe_npc(StreamProcessor& processor, ByteView frame, const NpcOpcodeAt& op) {
    const VarintRead id = peek_varint(frame, op.pos + 2);
    if (!id.ok() || signed_id(id.value) < 1) return;
    processor.observed_npc = id.value;
    LOG_TRACE(kNpcStateLog, "[NPC_OBS] opcode={:02X}36 entity={}", op.first, signed_id(id.value));
}

[[gnu::noinline]] void apply_npc_code(StreamProcessor& processor, store::StoreLock& store, uint32_t entity,
                                      const NpcOpcodeAt& op, uint32_t code) {
    LOG_TRACE(kNpcStateLog, "[NPC_STATE] entity={} opcode={:02X}{:02X} mob_code={}", signed_id(entity), op.first, op.second,
              code);
    // The code is passed as not trusted, because it is tied to the entity only by frame order. The
    // boss steps run only if the store accepted it.
    if (!store::append_mob(store, entity, code, false) || !is_boss_code(processor, code)) return;
    LOG_INFO(kNpcStateLog, "[MOB_BOSS_STATE] entity={} mob_code={}", signed_id(entity), code);
    store::evict_stale_bosses(store, entity);
    store::register_boss_code(store, entity, code);
}

void apply_npc_state(StreamProcessor& processor, store::StoreLock& store, ByteView frame, const NpcOpcodeAt& op) {
    const uint32_t entity = processor.observed_npc;
    // No entity has been observed yet, so a code would have nothing to belong to.
    if (signed_id(entity) < 1) return;
    int64_t code_at = 0;
    if ((op.first == 0x01 || op.first == 0x02) && op.second == 0x40) {
        // The code follows the opcode directly here; in the 21 36 form four other bytes stand
        // between them.
        code_at = 2;
    } else if (op.first == 0x21 && op.second == 0x36) {
        code_at = 6;
    } else {
        return;
    }
    // All four code bytes must be present: a 21 36 frame with its opcode at offset 3 needs 3 + 6 +
    // 4 = 13 bytes.
    if (op.pos + code_at + 4 > static_cast<int64_t>(frame.size())) return;
    const uint32_t code = peek_u32_le(frame, op.pos + code_at);
    if (!plausible_npc_code(code)) return;
    apply_npc_code(processor, store, entity, op, code);
}

[[gnu::noinline]] void dump_bodies(ByteView frame, const NpcOpcodeAt& op) {
    const int64_t body_at = op.pos + 2;
    const int64_t n = static_cast<int64_t>(frame.size()) - body_at;
    if (op.first == 0xBB && op.second == 0x03 && n > 0) {
        // One log line per 128 bytes: a 300-byte body gives lines at +0, +128 and +256.
        for (int64_t c = 0; c < n; c += kDumpChunk) {
            LOG_TRACE(kNpcStateLog, "[BB03_DUMP] +{}: {}", c, hex_dump(frame, body_at + c, body_at + c + kDumpChunk));
        }
    }
    if (n < kGearScanMinBody) return;
    std::string entries;
    size_t count = 0;
    // Each byte offset is tried, not only multiples of four, so neighbouring hits can share bytes.
    // The cap of 200 bounds the length of the log line.
    for (int64_t k = 0; k < n - 3 && count < kGearScanMaxEntries; ++k) {
        const uint32_t v = peek_u32_le(frame, body_at + k);
        if (v < 3'000 || v > 8'000) continue;
        if (count > 0) entries.push_back(' ');
        entries += "+" + std::to_string(k) + ":" + std::to_string(v);
        ++count;
    }
    if (count > 0) {
        LOG_TRACE(kNpcStateLog, "[GS_SCAN] op={:02X}{:02X} body={} hits={}: {}", op.first, op.second, n, count, entries);
    }
}

}  // namespace

// The order of positions decides: the first one that holds a known boss wins. Offsets outside the
// frame and unreadable ids are skipped, and the id's width is returned so that the caller can read
// on behind it.
std::optional<BossIdAt> first_boss_id_at(StreamProcessor& processor, std::span<const int64_t> positions,
                                         ByteView frame) {
    store::StoreLock* store = processor.store.get();
    if (!store) return std::nullopt;
    for (const int64_t pos : positions) {
        if (pos < 0 || pos >= static_cast<int64_t>(frame.size())) continue;
        const VarintRead id = peek_varint(frame, pos);
        if (!id.ok() || signed_id(id.value) <= 0) continue;
        if (store::is_boss_entity(*store, id.value)) return BossIdAt{id.value, id.length};
    }
    return std::nullopt;
}

void handle_arena_match_frame(StreamProcessor& processor, ByteView frame) {
    const int d = frame_header_length(frame);
    if (d == 0) return;
    auto pos = static_cast<int64_t>(d);
    const auto n = static_cast<int64_t>(frame.size());
    // One optional byte from F0 to FE may stand between header and opcode; FF is not skipped.
    if (pos < n && frame[static_cast<size_t>(pos)] >= 0xF0 && frame[static_cast<size_t>(pos)] <= 0xFE) ++pos;
    if (pos + 2 > n || frame[static_cast<size_t>(pos)] != 0x19 || frame[static_cast<size_t>(pos) + 1] != 0xE3) return;
    const auto match = parse_arena_match(frame.subspan(static_cast<size_t>(pos + 2)));
    store::StoreLock* store = processor.store.get();
    if (!match || !store) return;
    // The three lists run in parallel: index i is the same team in each, and roster[i][j] and
    // job_codes[i][j] describe the same member. Both must be filled in the same loop to stay
    // aligned.
    std::vector<std::vector<std::string>> roster;
    std::vector<uint8_t> sides;
    std::vector<std::vector<uint32_t>> job_codes;
    for (const ArenaTeam& team : match->teams) {
        std::vector<std::string>& names = roster.emplace_back();
        std::vector<uint32_t>& jobs = job_codes.emplace_back();
        sides.push_back(team.side);
        for (const ArenaMember& member : team.members) {
            names.push_back(member.name);
            jobs.push_back(member.job_code);
        }
    }
    const int64_t now = processor.replay_now ? *processor.replay_now : common::unix_time_ms();
    // The lists are moved into the store, so they must not be read after this call.
    store::begin_pvp_match(*store, now, std::move(roster), match->match_id, std::move(sides), std::move(job_codes));
}

namespace {

[[gnu::noinline]] void log_live_status_bytes(ByteView frame) {
    const auto op = opcode_of(frame);
    if (!op || (op->second != 0xE2 && op->second != 0x97)) return;
    const int64_t n = static_cast<int64_t>(frame.size());
    LOG_TRACE(kNpcStateLog, "[LIVESTATUS_PKT] op={:02X}{:02X} pkt_len={} hex={}", op->first, op->second, n - op->pos,
              hex_dump(frame, op->pos, op->pos + kLiveStatusHexBytes));
}

}  // namespace

// The test for debug logging comes first, so the frame is not even parsed when nothing would be
// logged.
void log_live_status_packet(ByteView frame) {
    if (logging::debug_logging_active()) log_live_status_bytes(frame);
}

// The steps test for different opcodes, so one frame triggers at most one store update or
// observation. Observing works without a store, while the other updates need one.
void handle_npc_state_frame(StreamProcessor& processor, ByteView frame) {
    const auto op = opcode_of(frame);
    if (!op) return;
    store::StoreLock* store = processor.store.get();
    if (store && op->first == 0x05 && op->second == 0xE0) handle_boss_state(*store, frame, *op);
    if ((op->first == 0x45 || op->first == 0x46) && op->second == 0x36) observe_npc(processor, frame, *op);
    if (store) apply_npc_state(processor, *store, frame, *op);
    if (logging::debug_logging_active()) dump_bodies(frame, *op);
}

}  // namespace protocol
