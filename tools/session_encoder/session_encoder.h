#pragma once
// Writes synthetic game sessions: frames in the game's format (length
// prefix, two-byte opcode, LZ4 bundles) for the messages the decoders read,
// scenarios built from them, and capture files of the server stream (TCP
// segments of at most 1,460 bytes, the client's ACKs between them).
// Used by the decoding fixtures, the throughput benchmark and the seed
// corpus of the frame splitter's fuzz target.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace session_encoder {

using Bytes = std::vector<uint8_t>;

// Wire pieces.
void put_varint(Bytes& out, uint64_t value);
void put_le16(Bytes& out, uint16_t value);
void put_le32(Bytes& out, uint32_t value);
void put_le64(Bytes& out, uint64_t value);
void put_bytes(Bytes& out, std::span<const uint8_t> bytes);
void put_text(Bytes& out, std::string_view text);

// The length prefix (bytes that follow it plus 4) and `body` (opcode and
// payload, or a bundle).
Bytes framed(std::span<const uint8_t> body);

// One frame holding an LZ4 bundle of `frames` (FF FF, inflated size, block).
Bytes bundle(std::span<const Bytes> frames);

// Messages. Entity ids are the game's 32-bit ids.
Bytes own_character(uint32_t entity, std::string_view nickname, uint16_t server, uint32_t job_code, uint32_t level,
                    uint16_t gear_score);                                            // 33 36
Bytes other_character(uint32_t entity, std::string_view nickname, uint32_t job_code);  // 45 36
Bytes client_sync(uint32_t entity);                                                  // 20 36
// 40 36; a name, when given, follows the record (0x07, length, ASCII).
Bytes npc_spawn(uint32_t entity, uint32_t npc_code, std::string_view name = {});
// 40 36 of a summon: the owner marker and the owner's id after the record.
Bytes summon_spawn(uint32_t entity, uint32_t npc_code, uint32_t owner);
Bytes damage(uint32_t actor, uint32_t target, uint32_t skill, uint32_t amount);       // 04 38
Bytes heal(uint32_t actor, uint32_t target, uint32_t skill, uint32_t amount);         // 04 38, HP restore
Bytes hp_update(uint32_t entity, uint32_t hp, uint32_t max_hp);                       // 1B 92
Bytes battle_state(uint32_t entity, bool in_combat);                                 // 21 8D
Bytes death(uint32_t entity);                                                        // 41 36, killed in combat
Bytes boss_state(uint32_t entity);                                                   // 05 E0, the boss's own state
// 02 97, the members of the own character's party as the game lists them:
// per row the member's number and entity id, its server, name, job code,
// level and gear score, and its combat power behind the server id again.
struct PartyListMember {
    uint32_t entity = 0;
    std::string_view name;
    uint16_t server = 0;
    uint32_t job_code = 0;
    uint32_t level = 0;
    uint32_t gear_score = 0;
    uint32_t combat_power = 0;
};
Bytes party_member_list(uint32_t group_id, std::span<const PartyListMember> members);
Bytes buff_apply(uint32_t entity, uint32_t slot, uint32_t abnormal_id, int64_t duration_ms,
                 uint32_t caster);                                                   // 2A 38
Bytes buff_end(uint32_t entity, uint32_t slot);                                      // 2C 38
// 02 38, a skill use naming its target, with the skill's cooldown at the
// end and, for a skill with charges, the charges left (at most 3) before it.
Bytes skill_use(uint32_t caster, uint32_t skill, uint32_t target, uint32_t cooldown_ms,
                std::optional<uint8_t> charges = std::nullopt);
// 47 38, the server's report of the own character's running cooldowns:
// (cooldown group id, remaining ms) pairs.
Bytes server_cooldowns(std::span<const std::pair<uint32_t, uint32_t>> entries);
// 22 38, the charges of one of the own character's skills and the time to
// the next one.
Bytes charged_cooldown(uint32_t skill, uint32_t charges, uint32_t remaining_ms);
// 05 38, one application of damage over time (`skill` is the skill id).
Bytes periodic_damage(uint32_t actor, uint32_t target, uint32_t skill, uint32_t amount);

// Checklist counters of the own character.
Bytes abyss_points(uint64_t points, uint64_t cap);  // A9 FF, the week's abyss points
Bytes pvp_week(uint8_t kind, uint8_t count);         // A7 FF, one weekly PvP counter (kinds 2 to 7)
struct ArenaRecord {
    uint8_t kind = 1;  // 1 to 3
    uint32_t rating = 0;
    uint8_t wins = 0;
    uint8_t losses = 0;
};
Bytes arena_records(std::span<const ArenaRecord> records);  // 2A E3, at most 3

// Maps and field bosses.
Bytes map_arrival(float x, float y, float z);  // 23 36, the own character arrives (a map is loading)
Bytes map_record(uint32_t map_id);             // 02 40, the map the own character is on
// One boss of the field-boss timer table: up now (a live entry at the
// table's time), or its next spawn time (0: none known).
struct FieldBossTimerEntry {
    uint32_t timer_code = 0;
    int64_t spawn_at_ms = 0;
    bool live = false;
};
// 01 91, the field-boss timer table of a map, sent at `now_ms`.
Bytes field_boss_timers(uint32_t map_id, std::span<const FieldBossTimerEntry> entries, int64_t now_ms);
// 34 36, a world object (a hidden cube, a chest) coming into view.
Bytes object_appear(uint32_t entity, uint32_t object_code, float x, float y, float z);
Bytes object_remove(uint32_t entity);  // 35 36

// One message of the server stream at its time.
struct TimedFrame {
    int64_t at_ms = 0;
    Bytes frame;
};

struct Player {
    uint32_t entity = 0;
    std::string name;
};

// Damage dealt: player -> target -> sum. A summon's hits count for its owner.
using DamageSums = std::map<uint32_t, std::map<uint32_t, int64_t>>;

struct Session {
    std::vector<TimedFrame> frames;  // in time order
    uint64_t hits = 0;               // damage, damage-over-time and heal records written
    std::vector<Player> players;     // the own character first
    DamageSums damage;
    uint32_t boss = 0;               // the fight's boss; 0 when there is none
    std::string boss_name;
};

// One player's damage on one target; 0 when there is none.
int64_t damage_of(const Session& session, uint32_t player, uint32_t target);

// A party of six (the own character first) against a named boss with three
// named adds: hits, two summons that fight for their owners, damage over
// time, heals, buffs on the party and debuffs on the boss, HP readings, one
// member's death and revive, the adds' and the boss's kills. Same seed,
// same session.
struct PartyFightOptions {
    uint32_t seed = 1;
    int64_t start_ms = 1'700'000'000'000;
    int64_t duration_ms = 90'000;
    // Times the boss is killed: each kill after the first is a new pull of
    // the boss under the same id, each about `duration_ms` long.
    uint32_t kills = 1;
    // The time between a kill and the boss's return, idle.
    int64_t respawn_after_ms = 45'000;
};
Session party_fight(const PartyFightOptions& options = {});

// The boss and add codes party_fight uses; the catalogue must know the boss
// code as a boss for the fight to count as a boss fight.
inline constexpr uint32_t kBossCode = 2'400'001;
inline constexpr uint32_t kAddCode = 2'100'001;
inline constexpr uint32_t kBossEntity = 50'000;
inline constexpr uint32_t kSummonCode = 2'910'001;
inline constexpr std::string_view kBossName = "Vorgath the Ashen";

// `actors` players hitting a stream of mobs for `duration_ms`, about
// `hits` damage records in all.
struct LongSessionOptions {
    uint32_t seed = 7;
    int64_t start_ms = 1'700'000'000'000;
    int64_t duration_ms = 3'600'000;
    uint32_t actors = 24;
    uint64_t hits = 300'000;
    // One boss (the party fight's) takes every hit and falls at the end, in
    // place of the stream of mobs: a long boss fight for the history.
    bool boss = false;
};
Session long_session(const LongSessionOptions& options = {});

// A grind: a party of `party` players (the own character first) works
// through a stream of mobs, `mobs_alive` up at a time, each spawned, hit and
// killed, about `mobs_per_hour` an hour; every `boss_every_ms` a named boss
// takes the party's hits until it falls, and every fourth boss is left at 5 %
// of its HP for the next one. Now and then a member other than the own
// character leaves and a new player takes the place. About `hits_per_hour`
// damage records an hour, so that the session's length alone changes the
// count of entities the meter has seen.
struct GrindSessionOptions {
    uint32_t seed = 11;
    int64_t start_ms = 1'700'000'000'000;
    int64_t duration_ms = 3'600'000;
    uint32_t party = 24;
    uint32_t mobs_alive = 3;
    uint32_t mobs_per_hour = 780;
    uint64_t hits_per_hour = 300'000;
    int64_t boss_every_ms = 240'000;
    int64_t member_change_every_ms = 150'000;
};
Session grind_session(const GrindSessionOptions& options = {});
// The grind's bosses and mobs.
inline constexpr uint32_t kGrindBossEntity = 80'000;
inline constexpr uint32_t kGrindMobEntity = 100'000;

// The own character "Leader" on server 2101 enters, then its counters
// arrive: abyss points 1200 of 5000, 4 weekly PvP wins, arena kind 1 at
// rating 1550 with 3 wins and 2 losses.
Session checklist_counters(int64_t start_ms = 1'700'000'000'000);

// The own character "Leader" on server 1003 enters Verteron (map 1010);
// then the map's field-boss timer table arrives one second later: Verteron
// boss 101001 up now, 101002 due in 40 minutes, 101003 in 3 hours, 101004
// without a time.
inline constexpr uint32_t kVerteronMap = 1010;
Session field_boss_timer_session(int64_t start_ms = 1'700'000'000'000);

// A small arena fight: the own character "Leader" (Gladiator) and the ally
// "Aster" against "Rook" (Ranger) and "Vex" (Sorcerer). Leader hits both
// foes with a skill and its damage over time, Rook hits Leader back, and
// Vex falls two seconds after Leader's last hit on him.
Session arena_fight(int64_t start_ms = 1'700'000'000'000);

// The own character "Leader" on server 2101 arrives at (10000, 20000, 50)
// on map kCubesMap, then objects come into view: a red cube 500 units to
// the negative y side, a gold cube 1,500 units to the positive x side, a
// gold chest 4,000 units to the positive y side, and an object that is no
// cube.
inline constexpr uint32_t kCubesMap = 600'001;
Session hidden_cubes(int64_t start_ms = 1'700'000'000'000);

// The server stream's bytes: every frame as it stands, or (bundled) the
// frames of each 100 ms grouped into one LZ4 bundle frame.
std::vector<TimedFrame> stream_chunks(const Session& session, bool bundled);
Bytes stream_bytes(const Session& session, bool bundled);

// A classic pcap (Ethernet, microseconds) of one TCP connection: the
// handshake, the server stream cut into segments of at most
// `segment_size` bytes, a client ACK after each, and the close.
struct CaptureOptions {
    bool bundled = false;
    uint32_t segment_size = 1'460;
};
void write_pcap(std::ostream& out, const Session& session, const CaptureOptions& options = {});

// The same server stream as the program's raw packet recording writes it:
// the three header lines, then one line per segment with payload (the
// client sends none here): the time in ms, "Client:" + the sending port,
// the bytes in upper-case hex.
void write_packet_log(std::ostream& out, const Session& session, const CaptureOptions& options = {});

}  // namespace session_encoder
