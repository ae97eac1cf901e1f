#pragma once
// Routes one plain frame to the decoders, and finds party frames embedded in
// larger ones.
//
// Every frame passes the routing table: rows in a fixed order. The prelude
// rows come first and run on every frame, each testing the frame itself (the
// damage arm among them); then the rows that name the opcodes their arm
// takes, or select by what the prelude found. Several arms may fire for one
// frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/stream_processor.h"
#include "protocol/wire.h"

namespace protocol {

// One frame as the arms see it, and what the prelude rows learned about it.
struct DispatchState {
    StreamProcessor& processor;
    ByteView frame;
    int header = 0;  // width d of the length prefix; 0 when there is none
    bool has_opcode = false;
    OpcodePair opcode{};  // bytes d and d + 1
    // The opcode after one flag byte F0..FE, for the arms that allow one.
    std::optional<OpcodePair> flagged_opcode;
    bool whole = false;  // the prefix describes exactly this frame
    bool named = false;  // the opcode has a name (see opcode_name)
    bool party_handled = false;
    bool spawn_decoded_early = false;
    bool damage_handled = false;
    bool npc_parent_handled = false;  // the prelude read a 41 36 parent record
    bool arm_handled = false;

    // Built once per frame: defined here so that it inlines into the dispatch.
    DispatchState(StreamProcessor& p, ByteView f) : processor(p), frame(f) {
        // The length prefix is the header varint: one read gives d and the length.
        const FramePrefix prefix = read_frame_prefix(frame, 0);
        if (prefix.kind != FramePrefix::Kind::Ok) return;
        header = prefix.width;
        const auto n = static_cast<int64_t>(frame.size());
        has_opcode = header + 2 <= n;
        if (!has_opcode) return;
        const auto d = static_cast<size_t>(header);
        opcode = {frame[d], frame[d + 1]};
        if (is_flag_byte(frame[d]) && header + 3 <= n) flagged_opcode = OpcodePair{frame[d + 1], frame[d + 2]};
        whole = prefix.frame_length() == n;
    }
    bool is(uint8_t first, uint8_t second) const {
        return has_opcode && opcode.first == first && opcode.second == second;
    }
    // Bytes from d + 2 on; empty without an opcode.
    ByteView payload() const;
    int64_t payload_offset() const { return header + 2; }
};

// Which frames a routing entry takes.
enum class RouteSelect : uint8_t {
    Prelude,          // every frame, before the other rows (the arm tests the frame)
    Opcodes,          // the listed opcodes
    SpawnFamily,      // 4x 36 (the arm tests the NPC sign itself)
    ForceFamily,      // xx 96 with a first byte 02..2E
    EveryFrame,       // the arm selects by itself
    NotPartyHandled,  // every frame the party family did not take
    NameScan,         // not party-handled, not decoded early, not 33 36 / 45 36
    PlayerSpawn,      // every frame unless the prelude already decoded it
};

struct RouteEntry {
    int row;  // rows share a number where one row has several arms
    std::string_view arm;
    std::span<const OpcodePair> opcodes;
    bool flag_allowed;  // one byte F0..FE may stand before the opcode
    RouteSelect select;
    void (*run)(DispatchState& state);
    // A prelude row runs, and is seen by the split observer, only when this
    // answers true; none runs it on every frame.
    bool (*when)(const DispatchState& state) = nullptr;
};

// The routing table, in the order the arms run, the prelude rows first.
std::span<const RouteEntry> routing_table();

// One complete plain frame, from its first length byte. Frames shorter than
// 3 bytes are ignored.
void dispatch_frame(StreamProcessor& processor, ByteView frame);

// Second pass over a plain frame (and over an inflated bundle) for party
// sub-frames embedded in it.
void scan_embedded_party_frames(StreamProcessor& processor, ByteView bytes);

// Lower-case hyphenated name of an opcode, for the logs.
std::optional<std::string_view> opcode_name(uint8_t first, uint8_t second);

// Opcodes never logged as unknown.
bool is_known_opcode(uint8_t first, uint8_t second);

}  // namespace protocol
