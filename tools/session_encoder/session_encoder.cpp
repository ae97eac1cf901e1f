/*
 * Builds the byte messages of a made-up game session and writes them out as a capture. Message
 * builders append fields to a body and pass it through framed, which adds the length prefix. The
 * scenario functions collect such frames with their times into a Session, next to the hits and
 * damage sums that a reader of the capture can be checked against. stream_chunks then joins frames
 * that are close in time, and write_pcap or write_packet_log cuts the chunks into segments. The
 * chunking relies on the frames being in time order: the longer scenarios get that from Timeline,
 * the short ones list their frames in order.
 */
#include "session_encoder.h"

#include <lz4.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>

namespace session_encoder {

// Writes seven bits at a time, lowest first, with the top bit set on each byte that has another
// after it. 300 becomes AC 02. The loop tests at its end, so that zero still gives one byte, 00.
void put_varint(Bytes& out, uint64_t value) {
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(byte);
    } while (value);
}

// Shifts fix the byte order whatever the host's own is: 0x1234 is written as 34 12.
void put_le16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_le32(Bytes& out, uint32_t value) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

void put_le64(Bytes& out, uint64_t value) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

// The source must not be part of `out` itself, since the insert may move the buffer it reads from.
void put_bytes(Bytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Writes the bare characters, with no length and no terminator. A builder whose text varies in
// length has to write the length byte first.
void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Puts the length prefix before a finished body. The number stored is the body size plus 4, not
// the count of bytes that follow: a 10-byte body gets 0E, and a 124-byte body is the first to need
// a two-byte prefix, 80 01. The prefix can only be made last, because varints leave the body size
// unknown until then.
Bytes framed(std::span<const uint8_t> body) {
    Bytes out;
    put_varint(out, body.size() + 4);
    put_bytes(out, body);
    return out;
}

// Packs whole frames, each with its own length prefix, into one compressed frame: FF FF, the
// unpacked size in four bytes, then an LZ4 block. A reader needs the unpacked size to set aside
// its output, and finds the inner frames by their prefixes after unpacking.
Bytes bundle(std::span<const Bytes> frames) {
    Bytes plain;
    for (const Bytes& f : frames) put_bytes(plain, f);
    Bytes body{0xFF, 0xFF};
    put_le32(body, static_cast<uint32_t>(plain.size()));
    // Marks where the LZ4 block starts, here 6: two marker bytes and four of size. Both resizes
    // count from it.
    const size_t head = body.size();
    // Makes room for the worst case first, because incompressible input grows a little under LZ4.
    // The second resize cuts the body back to what was really written.
    body.resize(head + static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()),
                                       reinterpret_cast<char*>(body.data() + head), static_cast<int>(plain.size()),
                                       static_cast<int>(body.size() - head));
    // LZ4 returns 0 when it could not write the block, and a frame without its block must not get
    // into the stream.
    if (n <= 0) throw std::runtime_error("LZ4 compression failed");
    body.resize(head + static_cast<size_t>(n));
    return framed(body);
}

namespace {

// The two bytes go out in the order given, so the calls read like the bytes in a dump.
Bytes opcode(uint8_t first, uint8_t second) { return Bytes{first, second}; }

}  // namespace

// Announces the player whose client is being recorded; the others come through other_character,
// which has another opcode and fewer fields. The scenarios put this frame first, before anything
// that refers to the entity.
Bytes own_character(uint32_t entity, std::string_view nickname, uint16_t server, uint32_t job_code, uint32_t level,
                    uint16_t gear_score) {
    Bytes body = opcode(0x33, 0x36);
    put_varint(body, entity);
    put_le32(body, 1);  // character number
    body.push_back(0x01);
    // The length has one byte, so a nickname must stay within 255 bytes. It counts bytes, not
    // characters.
    body.push_back(static_cast<uint8_t>(nickname.size()));
    put_text(body, nickname);
    put_le16(body, server);
    put_le32(body, job_code);
    body.push_back(0x00);
    put_le32(body, level);
    put_le16(body, gear_score);
    return framed(body);
}

Bytes abyss_points(uint64_t points, uint64_t cap) {
    Bytes body = opcode(0xA9, 0xFF);
    put_le64(body, points);
    put_le64(body, cap);
    return framed(body);
}

Bytes pvp_week(uint8_t kind, uint8_t count) {
    Bytes body = opcode(0xA7, 0xFF);
    body.push_back(kind);
    body.push_back(count);
    return framed(body);
}

// Writes a count and then 14 bytes for each record. One record gives a body of 2 + 1 + 14 = 17
// bytes and so the prefix 0x15. The count is a single byte, which limits the list to 255 records.
Bytes arena_records(std::span<const ArenaRecord> records) {
    Bytes body = opcode(0x2A, 0xE3);
    body.push_back(static_cast<uint8_t>(records.size()));
    for (const ArenaRecord& r : records) {
        body.push_back(r.kind);
        put_le32(body, r.rating);
        put_le32(body, 0);
        body.push_back(r.wins);
        body.push_back(r.losses);
        body.insert(body.end(), 3, 0);
    }
    return framed(body);
}

// Four messages within 30 ms and no fight, so hits and damage keep their defaults. With a start on
// a full 100 ms they share one chunk window, and a bundled capture then carries them all in one
// bundle.
Session checklist_counters(int64_t start_ms) {
    Session session;
    session.players.push_back(Player{1001, "Leader"});
    const ArenaRecord arena[] = {{1, 1550, 3, 2}};
    session.frames = {
        {start_ms, own_character(1001, "Leader", 2101, 7, 45, 2'400)},
        {start_ms + 10, abyss_points(1'200, 5'000)},
        {start_ms + 20, pvp_week(2, 4)},
        {start_ms + 30, arena_records(arena)},
    };
    return session;
}

namespace {

// Writes the bit pattern of the float, not a converted number: 1.0f is 0x3F800000 and goes out as
// 00 00 80 3F.
void put_f32(Bytes& out, float value) { put_le32(out, std::bit_cast<uint32_t>(value)); }

}  // namespace

// The body has 26 bytes whatever the position: the opcode, six zeros, three floats of four bytes
// and six more zeros.
Bytes map_arrival(float x, float y, float z) {
    Bytes body = opcode(0x23, 0x36);
    body.resize(body.size() + 6, 0);
    for (const float v : {x, y, z}) put_le32(body, std::bit_cast<uint32_t>(v));
    body.resize(body.size() + 6, 0);
    return framed(body);
}

Bytes map_record(uint32_t map_id) {
    Bytes body = opcode(0x02, 0x40);
    put_le32(body, map_id);
    body.push_back(0x00);  // no entries follow
    body.push_back(0x00);
    return framed(body);
}

// Writes a table whose entries differ in length. A live boss takes a flag, its code, a position
// and `now_ms`; a waiting one takes a flag, its code and `spawn_at_ms`. With a three-byte code
// such as 101'001 that is 24 bytes against 12, so a reader has to go by the flag to find the next
// entry. `spawn_at_ms` is ignored for a live boss, and `now_ms` for a waiting one.
Bytes field_boss_timers(uint32_t map_id, std::span<const FieldBossTimerEntry> entries, int64_t now_ms) {
    // The count is written as one byte, and the limit of 200 keeps it well inside that range.
    if (entries.empty() || entries.size() > 200) throw std::invalid_argument("a timer table holds 1 to 200 bosses");
    Bytes body = opcode(0x01, 0x91);
    put_le16(body, 0);
    put_le32(body, map_id);
    body.push_back(static_cast<uint8_t>(entries.size()));
    body.push_back(0x00);
    for (const auto& e : entries) {
        body.push_back(e.live ? 0x01 : 0x00);
        put_varint(body, e.timer_code);
        if (e.live) {
            // Where the boss stands, then the time it was seen.
            for (const float v : {1'200.5f, 830.25f, 96.0f}) put_le32(body, std::bit_cast<uint32_t>(v));
            put_le64(body, static_cast<uint64_t>(now_ms));
        } else {
            put_le64(body, static_cast<uint64_t>(e.spawn_at_ms));
        }
    }
    return framed(body);
}

// Covers the forms an entry can take: one boss that is live, one due in 40 minutes, one due in 3
// hours, and one that is neither live nor has a time, which is written as zero.
Session field_boss_timer_session(int64_t start_ms) {
    Session session;
    session.players.push_back(Player{1001, "Leader"});
    // The waiting times count from start_ms + 1'000, the moment the table itself is sent. If that
    // frame is moved, these offsets and the `now_ms` argument have to move with it.
    const FieldBossTimerEntry entries[] = {
        {101'001, 0, true},
        {101'002, start_ms + 1'000 + 2'400'000, false},
        {101'003, start_ms + 1'000 + 10'800'000, false},
        {101'004, 0, false},
    };
    session.frames = {
        {start_ms, own_character(1001, "Leader", 1003, 7, 45, 2'400)},
        {start_ms + 100, map_arrival(1'180.0f, 820.0f, 95.5f)},
        {start_ms + 200, map_record(kVerteronMap)},
        {start_ms + 1'000, field_boss_timers(kVerteronMap, entries, start_ms + 1'000)},
    };
    return session;
}

// The two zero bytes after the entity say that the optional parts are absent, which is why the
// rest can be written at fixed places. Setting a bit there without adding its part would shift the
// fields behind it for a reader.
Bytes object_appear(uint32_t entity, uint32_t object_code, float x, float y, float z) {
    Bytes body = opcode(0x34, 0x36);
    put_varint(body, entity);
    body.push_back(0x00);  // no optional tail parts
    body.push_back(0x00);  // no name, no optional head parts
    put_le32(body, object_code);
    put_f32(body, x);
    put_f32(body, y);
    put_f32(body, z);
    put_le32(body, 0);
    put_f32(body, 0.0f);  // facing
    body.push_back(0x00);
    body.push_back(0x00);  // packed flags
    for (int i = 0; i < 19; ++i) body.push_back(0x00);
    put_varint(body, 0);
    return framed(body);
}

Bytes object_remove(uint32_t entity) {
    Bytes body = opcode(0x35, 0x36);
    put_varint(body, entity);
    body.push_back(0x00);
    body.push_back(0x00);
    put_varint(body, 0);
    return framed(body);
}

// Places four objects around the arrival point at known distances: 500, 1'500, 4'000 and 100
// units. The nearest one is not a cube, so a reader that picks by distance alone, without looking
// at the object code, gives the wrong answer.
Session hidden_cubes(int64_t start_ms) {
    Session session;
    session.players.push_back(Player{1001, "Leader"});
    constexpr float x = 10'000.0f, y = 20'000.0f, z = 50.0f;
    session.frames = {
        {start_ms, own_character(1001, "Leader", 2101, 7, 45, 2'400)},
        {start_ms + 100, map_arrival(x, y, z)},
        {start_ms + 200, map_record(kCubesMap)},
        {start_ms + 300, object_appear(70'001, 1'201'503, x, y - 500.0f, z)},   // red cube
        {start_ms + 310, object_appear(70'002, 1'200'036, x + 1'500.0f, y, z)},  // gold cube
        {start_ms + 320, object_appear(70'003, 1'300'081, x, y + 4'000.0f, z)},  // gold chest
        {start_ms + 330, object_appear(70'004, 1'100'000, x + 100.0f, y, z)},    // not a cube
    };
    return session;
}

// A fight of two against two in which only the leader and Rook strike. The sums come out as 16'300
// from the leader on Rook, 8'000 from the leader on Vex and 7'200 from Rook on the leader, over 24
// hits. `players` names the leader's own side only, while `damage` also has a row for Rook.
Session arena_fight(int64_t start_ms) {
    constexpr uint32_t kLeader = 1001, kAster = 1002, kRook = 2001, kVex = 2002;
    constexpr uint32_t kMaxHp = 40'000;
    Session session;
    session.players = {Player{kLeader, "Leader"}, Player{kAster, "Aster"}};
    std::vector<TimedFrame> frames = {
        {start_ms, own_character(kLeader, "Leader", 2101, 7, 45, 2'400)},
        {start_ms, other_character(kAster, "Aster", 10)},
        {start_ms, other_character(kRook, "Rook", 14)},
        {start_ms, other_character(kVex, "Vex", 26)},
    };
    for (uint32_t id : {kLeader, kAster, kRook, kVex}) frames.push_back({start_ms + 100, hp_update(id, kMaxHp, kMaxHp)});
    int64_t now = start_ms + 1'000;
    // Writes the frame and books the same amount in one place, so the expected sums cannot drift
    // from the stream. It reads `now` by reference, so the loop moves the time of later hits just
    // by advancing it.
    auto hit = [&](uint32_t actor, uint32_t target, uint32_t skill, uint32_t amount, bool dot = false) {
        frames.push_back({now, dot ? periodic_damage(actor, target, skill, amount) : damage(actor, target, skill, amount)});
        ++session.hits;
        session.damage[actor][target] += amount;
    };
    // In rounds 0 to 3 the second blow goes to Vex, 4 x 2'000 = 8'000, and in rounds 4 and 5 to
    // Rook. The leader's direct blows on Rook rise from 1'500 to 2'000 and add up to 10'500, and
    // the periodic ones add 6 x 300.
    for (int round = 0; round < 6; ++round, now += 1'000) {
        hit(kLeader, kRook, 11'020'000, 1'500 + 100 * round);
        hit(kLeader, round < 4 ? kVex : kRook, 11'030'000, 2'000);
        hit(kLeader, kRook, 11'020'000, 300, true);
        hit(kRook, kLeader, 14'010'000, 1'200);
    }
    now += 1'000;
    // The zero HP goes out before the death at the same time. The death is written outright here,
    // not worked out from the hits.
    frames.push_back({now, hp_update(kVex, 0, kMaxHp)});
    frames.push_back({now, death(kVex)});
    session.frames = std::move(frames);
    return session;
}

Bytes other_character(uint32_t entity, std::string_view nickname, uint32_t job_code) {
    Bytes body = opcode(0x45, 0x36);
    put_varint(body, entity);
    put_le32(body, 0);
    body.push_back(0x01);
    body.push_back(static_cast<uint8_t>(nickname.size()));
    put_text(body, nickname);
    put_le32(body, job_code);
    return framed(body);
}

// Without `charges` the byte before the cooldown is 0x10, which lies above the range read as
// charges.
Bytes skill_use(uint32_t caster, uint32_t skill, uint32_t target, uint32_t cooldown_ms,
                std::optional<uint8_t> charges) {
    // A count of 4 or more would be taken for the form without charges, so it is refused instead
    // of being silently misread.
    if (charges && *charges > 3) throw std::invalid_argument("a skill use reports at most 3 charges");
    Bytes body = opcode(0x02, 0x38);
    put_varint(body, caster);
    body.push_back(0x00);
    put_le32(body, skill);
    body.push_back(0x00);
    body.push_back(0x02);
    put_varint(body, target);
    // The byte before the cooldown is read as charges when it is 3 or less.
    body.push_back(charges ? *charges : 0x10);
    put_varint(body, cooldown_ms);
    return framed(body);
}

// Each pair is a group and the milliseconds left. The group has a fixed four bytes and the time is
// a varint, so entries vary in length and can only be read in order.
Bytes server_cooldowns(std::span<const std::pair<uint32_t, uint32_t>> entries) {
    Bytes body = opcode(0x47, 0x38);
    put_varint(body, entries.size());
    for (const auto& [group, remaining_ms] : entries) {
        put_le32(body, group);
        put_varint(body, remaining_ms);
    }
    return framed(body);
}

Bytes charged_cooldown(uint32_t skill, uint32_t charges, uint32_t remaining_ms) {
    Bytes body = opcode(0x22, 0x38);
    put_varint(body, 0);
    put_le32(body, skill);
    put_varint(body, charges);
    put_varint(body, remaining_ms);
    return framed(body);
}

Bytes client_sync(uint32_t entity) {
    Bytes body = opcode(0x20, 0x36);
    put_varint(body, entity);
    body.push_back(0x00);
    return framed(body);
}

namespace {

// Counted from just behind the entity id, not from the start of the body: three tag bytes, four of
// NPC code and 23 zeros.
constexpr size_t kSpawnRecordSize = 30;
// The owner marker a summon's spawn record carries before its owner's id.
constexpr std::array<uint8_t, 8> kOwnerMarker{0x80, 0x75, 0xD5, 0x2A, 0xBB, 0x03, 0x00, 0x00};

// 40 36 up to the end of the fixed record: id, tags, NPC code, zeros (no
// HP pair).
Bytes spawn_record(uint32_t entity, uint32_t npc_code) {
    Bytes body = opcode(0x40, 0x36);
    put_varint(body, entity);
    // The id is a varint of one to five bytes, so the start of the fixed part has to be measured
    // and cannot be a constant.
    const size_t start = body.size();
    put_bytes(body, std::array<uint8_t, 3>{0x33, 0x10, 0x00});
    put_le32(body, npc_code);
    body.resize(start + kSpawnRecordSize, 0);
    return body;
}

}  // namespace

// An empty name leaves the bare fixed record; otherwise 07, a length byte and the text follow it.
// A name of one byte or of more than 36 throws, and no frame is returned.
Bytes npc_spawn(uint32_t entity, uint32_t npc_code, std::string_view name) {
    Bytes body = spawn_record(entity, npc_code);
    if (!name.empty()) {
        if (name.size() < 2 || name.size() > 36) throw std::invalid_argument("NPC names have 2 to 36 bytes");
        body.push_back(0x07);
        body.push_back(static_cast<uint8_t>(name.size()));
        put_text(body, name);
    }
    return framed(body);
}

// Uses the same fixed record as npc_spawn, but follows it with the owner marker and the owner's
// id. This is the frame that ties a summon to its player, and party_fight books the summon's
// damage on that same owner.
Bytes summon_spawn(uint32_t entity, uint32_t npc_code, uint32_t owner) {
    Bytes body = spawn_record(entity, npc_code);
    put_bytes(body, kOwnerMarker);
    put_varint(body, owner);
    return framed(body);
}

namespace {

// One 04 38 record; `resource` is the first detail byte ('W' restores HP).
Bytes hit_record(uint32_t actor, uint32_t target, uint32_t skill, uint32_t amount, uint8_t resource) {
    Bytes body = opcode(0x04, 0x38);
    put_bytes(body, std::array<uint8_t, 2>{0x01, 0x00});
    put_varint(body, target);
    put_varint(body, 0x04);  // flags: kind 4
    put_varint(body, 0);     // sub-kind
    put_varint(body, actor);
    put_le32(body, skill);
    body.push_back(0x00);
    put_varint(body, 1);  // damage type
    Bytes detail(8, 0);
    detail[0] = resource;
    put_bytes(body, detail);
    put_varint(body, 1);  // value code
    put_varint(body, amount);
    return framed(body);
}

}  // namespace

Bytes damage(uint32_t actor, uint32_t target, uint32_t skill, uint32_t amount) {
    return hit_record(actor, target, skill, amount, 0x00);
}

Bytes heal(uint32_t actor, uint32_t target, uint32_t skill, uint32_t amount) {
    return hit_record(actor, target, skill, amount, 'W');
}

// Both HP values are varints, so the frame's length changes with them; 25 zero bytes follow. They
// are unsigned, and callers that count HP down below zero must clamp it first.
Bytes hp_update(uint32_t entity, uint32_t hp, uint32_t max_hp) {
    Bytes body = opcode(0x1B, 0x92);
    put_varint(body, entity);
    put_varint(body, hp);
    put_varint(body, max_hp);
    body.resize(body.size() + 25, 0);
    return framed(body);
}

Bytes battle_state(uint32_t entity, bool in_combat) {
    Bytes body = opcode(0x21, 0x8D);
    put_varint(body, entity);
    body.push_back(0x00);
    body.push_back(in_combat ? 0x01 : 0x00);
    return framed(body);
}

Bytes death(uint32_t entity) {
    Bytes body = opcode(0x41, 0x36);
    put_varint(body, entity);
    put_varint(body, 9);
    put_varint(body, 3);  // killed in combat
    return framed(body);
}

Bytes boss_state(uint32_t entity) {
    Bytes body = opcode(0x05, 0xE0);
    put_varint(body, entity);
    return framed(body);
}

// Members are numbered from 1 in the order given. Unlike most messages here, the entity has a
// fixed four bytes instead of a varint, and the server is written twice, before the name and after
// the gear score.
Bytes party_member_list(uint32_t group_id, std::span<const PartyListMember> members) {
    Bytes body = opcode(0x02, 0x97);
    put_le32(body, group_id);
    uint8_t number = 0;
    for (const PartyListMember& m : members) {
        // Checked for each member as it is written. A bad name throws, and the half-built body is
        // dropped with it.
        if (m.name.size() < 2 || m.name.size() > 36) throw std::invalid_argument("a party member's name is 2 to 36 bytes");
        body.push_back(++number);
        put_le32(body, m.entity);
        put_le16(body, 0);
        put_le16(body, m.server);
        body.push_back(static_cast<uint8_t>(m.name.size()));
        put_text(body, m.name);
        put_le32(body, m.job_code);
        put_le32(body, m.level);
        put_le32(body, m.gear_score);
        put_le16(body, m.server);
        body.insert(body.end(), 3, 0x00);
        put_le32(body, m.combat_power);
    }
    return framed(body);
}

// Opens a buff under `slot`, and buff_end closes it by the same entity and slot, without the
// abnormal id. A slot must therefore not be used again on an entity while its buff is still
// running.
Bytes buff_apply(uint32_t entity, uint32_t slot, uint32_t abnormal_id, int64_t duration_ms, uint32_t caster) {
    Bytes body = opcode(0x2A, 0x38);
    put_varint(body, entity);
    put_varint(body, 1);  // entries
    body.push_back(0x01);  // flags: a caster follows
    put_varint(body, slot);
    put_le32(body, abnormal_id);
    put_le64(body, static_cast<uint64_t>(duration_ms));
    body.resize(body.size() + 8, 0);
    put_varint(body, caster);
    body.push_back(1);     // effect level
    body.push_back(0x00);  // state: running
    return framed(body);
}

// Names the buff by its slot alone, so the number has to be the one given to buff_apply.
Bytes buff_end(uint32_t entity, uint32_t slot) {
    Bytes body = opcode(0x2C, 0x38);
    put_varint(body, entity);
    put_varint(body, 1);
    body.push_back(0x00);
    put_varint(body, slot);
    body.push_back(0x00);
    return framed(body);
}

// A tick of damage over time, with its own opcode and field order. The skill id is written
// multiplied by 100: 15'210'000 goes out as 1'521'000'000.
Bytes periodic_damage(uint32_t actor, uint32_t target, uint32_t skill, uint32_t amount) {
    // 21'474'836 x 100 is 2'147'483'600, just under the largest signed 32-bit value. One more
    // would pass it.
    if (skill > 21'474'836) throw std::invalid_argument("skill id too large for a periodic record");
    Bytes body = opcode(0x05, 0x38);
    put_varint(body, target);
    body.push_back(0x02);  // effect: damage application
    put_varint(body, actor);
    put_varint(body, 0);  // no separate owner
    put_le32(body, skill * 100);
    put_varint(body, amount);
    return framed(body);
}

// Looks up with find because the session is const and a missing pair is a normal answer: a player
// who never hit the target counts as 0.
int64_t damage_of(const Session& session, uint32_t player, uint32_t target) {
    auto row = session.damage.find(player);
    if (row == session.damage.end()) return 0;
    auto cell = row->second.find(target);
    return cell == row->second.end() ? 0 : cell->second;
}

namespace {

struct Member {
    uint32_t entity;
    const char* name;
    uint32_t job;
    uint32_t skill;
};

// Frames at times; sorted once at the end (stable: same-time frames keep
// the order they were added in).
class Timeline {
public:
    // Times may be added in any order, even ahead of the current moment, as the buff ends are.
    // Only finish puts them in place.
    void add(int64_t at, Bytes frame) { frames_.push_back({at, std::move(frame)}); }
    // Moves the frames out, so it is called once, after the last add. It fills in frames and hits
    // only; players, damage and boss are left to the caller.
    Session finish(uint64_t hits) {
        std::stable_sort(frames_.begin(), frames_.end(),
                         [](const TimedFrame& a, const TimedFrame& b) { return a.at_ms < b.at_ms; });
        Session session;
        session.frames = std::move(frames_);
        session.hits = hits;
        return session;
    }

private:
    std::vector<TimedFrame> frames_;
};

}  // namespace

// Plays the fight in steps of 250 ms, writing frames and keeping the expected sums side by side.
// The random numbers come from the seed, so equal options give the same fight again with the same
// standard library. Adding, dropping or reordering a draw changes everything after it.
Session party_fight(const PartyFightOptions& options) {
    // The positions matter: index 0 is the own character and pulls, 2 heals, 4 deals damage over
    // time and dies, and 5 casts the debuff on the boss. Reordering the rows changes these roles.
    static constexpr std::array<Member, 6> kParty{{
        {1001, "Leader", 7, 11'020'000},   // Gladiator
        {1002, "Aster", 10, 12'010'000},   // Templar
        {1003, "Brisa", 29, 17'010'000},   // Cleric: the healer
        {1004, "Corin", 22, 16'010'000},   // Elementalist: a spirit fights with him
        {1005, "Dario", 26, 15'010'000},   // Sorcerer: damage over time, a familiar, dies once
        {1006, "Elowen", 34, 18'010'000},  // Chanter
    }};
    struct Summon {
        uint32_t entity;
        uint32_t code;
        uint32_t owner;
        uint32_t skill;
    };
    static constexpr std::array<Summon, 2> kSummons{{
        {60'001, kSummonCode, 1004, 16'100'010},      // Corin's spirit
        {60'002, kSummonCode + 1, 1005, 16'110'010},  // Dario's familiar
    }};
    static constexpr std::array<const char*, 3> kAddNames{"Ashen Hound", "Cinder Imp", "Smoke Wisp"};
    constexpr uint32_t kBossMaxHp = 3'000'000;
    constexpr uint32_t kAddMaxHp = 120'000;
    constexpr uint32_t kMemberMaxHp = 40'000;
    constexpr uint32_t kDotSkill = 15'210'000;
    constexpr int64_t kDeadForMs = 10'000;
    std::mt19937 rng(options.seed);
    std::uniform_int_distribution<uint32_t> spread(0, 999);
    Timeline t;
    DamageSums sums;
    uint64_t hits = 0;
    int64_t now = options.start_ms;

    t.add(now, own_character(kParty[0].entity, kParty[0].name, 1001, kParty[0].job, 45, 2'400));
    for (size_t i = 1; i < kParty.size(); ++i) t.add(now, other_character(kParty[i].entity, kParty[i].name, kParty[i].job));
    // The game lists the party's members once its characters are in view:
    // what makes them a party, not six players who happen to fight together.
    std::array<PartyListMember, kParty.size()> listed;
    for (size_t i = 0; i < kParty.size(); ++i) {
        const auto n = static_cast<uint32_t>(i);
        // Gear score and combat power rise with the index, so each member has its own values:
        // 2'400 and 150'000 for the first, 2'450 and 175'000 for the sixth.
        listed[i] = {kParty[i].entity, kParty[i].name, 1001, kParty[i].job, 45, 2'400 + 10 * n, 150'000 + 5'000 * n};
    }
    t.add(now, party_member_list(7, listed));
    now += 1'000;
    for (const Member& m : kParty) t.add(now, hp_update(m.entity, kMemberMaxHp, kMemberMaxHp));
    for (const Summon& summon : kSummons) t.add(now, summon_spawn(summon.entity, summon.code, summon.owner));
    t.add(now, npc_spawn(kBossEntity, kBossCode, kBossName));
    // The game names a dungeon boss in its own state message: the fight then
    // counts as a boss fight whether or not the reference data knows the code.
    t.add(now, boss_state(kBossEntity));
    t.add(now, hp_update(kBossEntity, kBossMaxHp, kBossMaxHp));
    std::array<uint32_t, 3> adds{kBossEntity + 1, kBossEntity + 2, kBossEntity + 3};
    std::array<int64_t, 3> add_hp{kAddMaxHp, kAddMaxHp, kAddMaxHp};
    for (size_t i = 0; i < adds.size(); ++i) {
        t.add(now, npc_spawn(adds[i], kAddCode, kAddNames[i]));
        t.add(now, hp_update(adds[i], kAddMaxHp, kAddMaxHp));
    }
    t.add(now, battle_state(kBossEntity, true));

    // Signed and wide, because the last blow usually takes more than is left and the HP then drops
    // below zero.
    int64_t boss_hp = kBossMaxHp;
    int64_t end = options.start_ms + options.duration_ms;
    // Measured after the opening second, so a session of 60'000 ms leaves 59'000 for the fight.
    // Later kills use the same length again.
    const int64_t fight_ms = end - now;
    // Damage per tick so that the boss falls about at the end: six members,
    // two summons at half a hit, a damage-over-time tick at half a hit, and
    // the fallen member's time away.
    const int64_t ticks = std::max<int64_t>(fight_ms / 250, 1);
    // For 60'000 ms there are 236 ticks, so 3'360'000 / (236 x 6) + 1 = 2'373. The lower limit of
    // one tick keeps the divisor above zero for very short sessions.
    const auto per_hit = static_cast<uint32_t>((kBossMaxHp + 3 * kAddMaxHp) / (ticks * 6) + 1);
    const Member& dotter = kParty[4];
    const uint32_t dead_member = dotter.entity;
    // -1 means that nobody has died yet. Together with `revived` it allows a single death in the
    // whole session, not one for each kill.
    int64_t died_at = -1;
    bool revived = false;
    uint32_t slot = 1;
    // Damage on the first add still standing, else on the boss; kills what falls.
    auto strike = [&](uint32_t actor, uint32_t credited, uint32_t amount, bool dot, uint32_t skill) {
        size_t alive = 0;
        while (alive < adds.size() && add_hp[alive] <= 0) ++alive;
        const bool on_add = alive < adds.size();
        const uint32_t target = on_add ? adds[alive] : kBossEntity;
        t.add(now, dot ? periodic_damage(actor, target, skill, amount) : damage(actor, target, skill, amount));
        ++hits;
        sums[credited][target] += amount;
        if (on_add) {
            add_hp[alive] -= amount;
            if (add_hp[alive] <= 0) {
                t.add(now, hp_update(target, 0, kAddMaxHp));
                t.add(now, death(target));
            }
        } else {
            boss_hp -= amount;
        }
    };
    // With zero kills the stream holds only the opening frames, and the boss gets no death.
    for (uint32_t kill = 1; kill <= options.kills; ++kill) {
        if (kill > 1) {
            // The boss is back at full HP, under the same id, after the
            // party has stood idle a while; the adds stay down.
            now += options.respawn_after_ms;
            // Gives each later kill as much time as the first, counted from its own start. Without
            // this, `end` would already lie in the past and the tick loop would not run.
            end = now + fight_ms;
            boss_hp = kBossMaxHp;
            t.add(now, npc_spawn(kBossEntity, kBossCode, kBossName));
            t.add(now, boss_state(kBossEntity));
            t.add(now, hp_update(kBossEntity, kBossMaxHp, kBossMaxHp));
            t.add(now, battle_state(kBossEntity, true));
        }
        // The leader pulls the boss before the adds are dealt with, so the adds
        // fall inside the boss's fight, as in a real pull.
        now += 250;
        {
            // Written by hand and not through strike, which would send the blow to the first
            // standing add. With 2'373 per hit the pull is 1'186.
            const uint32_t pull = per_hit / 2;
            t.add(now, damage(kParty[0].entity, kBossEntity, kParty[0].skill, pull));
            ++hits;
            sums[kParty[0].entity][kBossEntity] += pull;
            boss_hp -= pull;
        }
        // Ends when the boss falls or when the time is up, whichever comes first.
        for (int64_t tick = 0; boss_hp > 0 && now < end; ++tick) {
            now += 250;
            // Fixed for the whole tick. A death or revival written at the end of a tick takes
            // effect from the next one.
            const bool member_dead = died_at >= 0 && !revived;
            for (const Member& m : kParty) {
                if (member_dead && m.entity == dead_member) continue;
                // From half a hit to about one and a half, so the average is near `per_hit`: for
                // 2'373 the range is 1'186 to 3'556.
                const uint32_t amount = per_hit / 2 + spread(rng) * per_hit / 1000;
                strike(m.entity, m.entity, amount, false, m.skill + spread(rng) % 4 * 10);
                // Once the boss is down nobody else strikes, so no damage is written after the
                // blow that felled it.
                if (boss_hp <= 0) break;
            }
            if (boss_hp > 0 && tick % 2 == 0) {
                for (const Summon& summon : kSummons) {
                    if (member_dead && summon.owner == dead_member) continue;
                    // From half a hit to almost a whole one: 1'186 to 2'371 for 2'373. Summons act
                    // on even ticks and damage over time on odd ones, and a dead owner's summon
                    // pauses with him.
                    strike(summon.entity, summon.owner, per_hit / 2 + spread(rng) * per_hit / 2000, false, summon.skill);
                    if (boss_hp <= 0) break;
                }
            }
            if (boss_hp > 0 && tick % 2 == 1 && !member_dead) {
                strike(dotter.entity, dotter.entity, per_hit / 3 + spread(rng) % 100, true, kDotSkill);
            }
            // The own character's skill uses with their cooldowns, and now and
            // then the server's report of one of them.
            if (tick % 16 == 3) {
                // Goes through four skills: ticks 3, 19, 35 and 51 give k = 0 to 3 with cooldowns
                // of 8, 12, 16 and 20 s, and tick 67 starts over.
                const auto k = static_cast<uint32_t>(tick / 16 % 4);
                t.add(now, skill_use(kParty[0].entity, kParty[0].skill + k * 10, kBossEntity, 8'000 + k * 4'000));
            }
            if (tick % 64 == 36) {
                const std::pair<uint32_t, uint32_t> report[] = {{kParty[0].skill, 5'000}};
                t.add(now, server_cooldowns(report));
            }
            if (tick % 8 == 0) {
                // The patient is drawn before the check. If it is the healer herself or the fallen
                // member, this turn passes without a heal.
                const Member& patient = kParty[spread(rng) % kParty.size()];
                if (patient.entity != kParty[2].entity && !(member_dead && patient.entity == dead_member)) {
                    t.add(now, heal(kParty[2].entity, patient.entity, 17'020'000, 2'000 + spread(rng)));
                    // A heal counts as a hit, but it is not added to the damage sums.
                    ++hits;
                }
            }
            // Once a second. The clamp is needed because a negative value cast to unsigned would
            // show as about four billion HP.
            if (tick % 4 == 0) t.add(now, hp_update(kBossEntity, static_cast<uint32_t>(std::max<int64_t>(boss_hp, 0)), kBossMaxHp));
            if (tick % 40 == 0) {
                // A debuff on the boss and a buff on the leader, each ending in time.
                t.add(now, buff_apply(kBossEntity, slot, 180'100'010, 5'000, kParty[5].entity));
                // Added now with a time five seconds ahead; the sort in finish moves it behind the
                // frames in between. It stays in the stream even if the fight is over by then.
                t.add(now + 5'000, buff_end(kBossEntity, slot));
                t.add(now, buff_apply(kParty[0].entity, slot + 1, 170'100'020, 10'000, kParty[2].entity));
                t.add(now + 10'000, buff_end(kParty[0].entity, slot + 1));
                // Each round takes two new slots, 1 and 2, then 3 and 4, so an end always names
                // one buff.
                slot += 2;
            }
            if (died_at < 0 && now - options.start_ms >= options.duration_ms * 4 / 9) {
                // Comes at the first tick past four ninths of the duration, counted from the
                // session's start: 26'666 ms of 60'000, so the tick at 26'750.
                t.add(now, hp_update(dead_member, 0, kMemberMaxHp));
                t.add(now, death(dead_member));
                died_at = now;
            } else if (died_at >= 0 && !revived && now - died_at >= kDeadForMs) {
                // He returns with half his HP at the first tick at least 10 s after the death, and
                // may be down across a respawn. A session that ends sooner leaves him dead.
                t.add(now, hp_update(dead_member, kMemberMaxHp / 2, kMemberMaxHp));
                revived = true;
            }
        }
        // Written after either way out of the loop, so each kill ends in a death even when the
        // time ran out first.
        t.add(now, hp_update(kBossEntity, 0, kBossMaxHp));
        t.add(now, death(kBossEntity));
        t.add(now + 500, battle_state(kBossEntity, false));
    }
    Session session = t.finish(hits);
    // The summons are not listed as players, which fits the sums, where their damage stands under
    // their owners.
    for (const Member& m : kParty) session.players.push_back({m.entity, m.name});
    session.damage = std::move(sums);
    session.boss = kBossEntity;
    session.boss_name = kBossName;
    return session;
}

// Spreads a given number of hits evenly over the duration, with the actors striking in turn. It
// goes either against one boss that lasts to the final hit or against mobs that fall one after
// another.
Session long_session(const LongSessionOptions& options) {
    // The turns are taken modulo the number of actors, which must not be zero.
    if (options.actors == 0) throw std::invalid_argument("a session needs at least one actor");
    std::mt19937 rng(options.seed);
    std::uniform_int_distribution<uint32_t> spread(0, 999);
    Timeline t;
    const int64_t start = options.start_ms;
    static constexpr std::array<uint32_t, 8> kJobs{7, 10, 14, 18, 22, 26, 29, 34};
    std::vector<Player> players{{2001, "Selfie"}};
    for (uint32_t a = 1; a < options.actors; ++a) players.push_back({2001 + a, "Actor" + std::to_string(a)});
    t.add(start, own_character(2001, players[0].name, 1001, kJobs[0], 50, 3'000));
    for (uint32_t a = 1; a < options.actors; ++a) {
        t.add(start, other_character(players[a].entity, players[a].name, kJobs[a % kJobs.size()]));
    }
    DamageSums sums;
    // At least one hit, because the number divides the time below and the boss needs a blow to die
    // from.
    const uint64_t hits = std::max<uint64_t>(options.hits, 1);
    if (options.boss) {
        // Every amount is 500 to 4,496: the boss holds the mean of them all.
        const auto max_hp = static_cast<uint32_t>(std::min<uint64_t>(hits * 2'500, UINT32_MAX));
        int64_t boss_hp = max_hp;
        t.add(start, npc_spawn(kBossEntity, kBossCode, kBossName));
        t.add(start, boss_state(kBossEntity));
        t.add(start, hp_update(kBossEntity, max_hp, max_hp));
        t.add(start, battle_state(kBossEntity, true));
        int64_t at = start;
        for (uint64_t h = 0; h < hits; ++h) {
            // Multiplies before dividing to keep the steps even: 10 hits over 1'000 ms fall at 0,
            // 100 and so on up to 900. The last hit thus comes before the full duration.
            at = start + static_cast<int64_t>(h * static_cast<uint64_t>(options.duration_ms) / hits);
            const uint32_t actor = 2001 + static_cast<uint32_t>(h % options.actors);
            const uint32_t amount = 500 + spread(rng) * 4;
            // The actor decides the skill's millions and the draw its last digits: actor 2001
            // leaves 1 modulo 8 and uses 12'020'000 to 12'020'070.
            t.add(at, damage(actor, kBossEntity, 11'020'000 + (actor % 8) * 1'000'000 + spread(rng) % 8 * 10, amount));
            sums[actor][kBossEntity] += amount;
            boss_hp -= amount;
            if (h % 32 == 0) {
                // Clamped to 1, not 0. The amounts may use up the HP before the final hit, and the
                // boss must not look dead while blows are still coming.
                t.add(at, hp_update(kBossEntity, static_cast<uint32_t>(std::max<int64_t>(boss_hp, 1)), max_hp));
            }
        }
        // `at` still holds the time of the final hit, so the boss falls with that blow.
        t.add(at, hp_update(kBossEntity, 0, max_hp));
        t.add(at, death(kBossEntity));
        t.add(at + 500, battle_state(kBossEntity, false));
        Session session = t.finish(hits);
        session.players = std::move(players);
        session.damage = std::move(sums);
        session.boss = kBossEntity;
        session.boss_name = kBossName;
        return session;
    }
    constexpr uint32_t kMobHp = 400'000;
    uint32_t mob = 70'000;
    // At about 2'500 a hit, a mob lasts some 160 hits. Damage beyond its HP is not carried over to
    // the next one.
    int64_t mob_hp = kMobHp;
    t.add(start, npc_spawn(mob, kAddCode));
    for (uint64_t h = 0; h < hits; ++h) {
        const int64_t at = start + static_cast<int64_t>(h * static_cast<uint64_t>(options.duration_ms) / hits);
        const uint32_t actor = 2001 + static_cast<uint32_t>(h % options.actors);
        const uint32_t amount = 500 + spread(rng) * 4;
        t.add(at, damage(actor, mob, 11'020'000 + (actor % 8) * 1'000'000 + spread(rng) % 8 * 10, amount));
        sums[actor][mob] += amount;
        mob_hp -= amount;
        if (h % 32 == 0) t.add(at, hp_update(mob, static_cast<uint32_t>(std::max<int64_t>(mob_hp, 0)), kMobHp));
        if (mob_hp <= 0) {
            t.add(at, death(mob));
            // Each mob gets a fresh id, so the sums of separate mobs stay apart.
            ++mob;
            mob_hp = kMobHp;
            t.add(at, npc_spawn(mob, kAddCode));
        }
    }
    Session session = t.finish(hits);
    session.players = std::move(players);
    session.damage = std::move(sums);
    return session;
}

// Simulates hours of hunting: a fixed number of mobs alive, a boss at set intervals, and a party
// whose members change. Each hit goes to the boss while one is up, otherwise to a random mob.
Session grind_session(const GrindSessionOptions& options) {
    // Zero would divide by nothing or pick from an empty list, and a period of zero or less would
    // never move its next due time forward.
    if (options.party == 0 || options.mobs_alive == 0 || options.mobs_per_hour == 0 || options.hits_per_hour == 0 ||
        options.boss_every_ms <= 0 || options.member_change_every_ms <= 0) {
        throw std::invalid_argument("a grind needs a party, mobs, hits and periods");
    }
    std::mt19937 rng(options.seed);
    std::uniform_int_distribution<uint32_t> spread(0, 999);
    Timeline t;
    static constexpr std::array<uint32_t, 8> kJobs{7, 10, 14, 18, 22, 26, 29, 34};
    const int64_t start = options.start_ms;
    const int64_t end = start + options.duration_ms;
    // Scales the hourly rate to the duration: 36'000 hits an hour over 600'000 ms give 6'000. The
    // product is formed in floating point, so it does not overflow an integer.
    const uint64_t hits = std::max<uint64_t>(
        1, static_cast<uint64_t>(static_cast<long double>(options.hits_per_hour) * options.duration_ms / 3'600'000));
    // Every amount is 500 to 4,496, 2,500 on average: a boss takes about a
    // minute of hits, the mobs share the rest (about three quarters of an hour).
    const auto hits_per_minute = std::max<uint64_t>(options.hits_per_hour / 60, 1);
    const auto mob_hp =
        static_cast<int64_t>(std::max<uint64_t>(options.hits_per_hour * 3 / 4 * 2'500 / options.mobs_per_hour, 1));
    // The same 36'000 hits an hour are 600 a minute, so a boss has 1'500'000 HP.
    const auto boss_hp = static_cast<int64_t>(std::min<uint64_t>(hits_per_minute * 2'500, INT32_MAX));

    std::vector<Player> players{{3001, "Grinder"}};
    std::vector<uint32_t> party{3001};
    uint32_t next_player = 3002;
    // `players` keeps everyone who was ever in the session, while `party` holds those present now.
    // Ids are not used again, so a leaver's damage stays under his own number: 3002 is Member1,
    // 3003 Member2.
    auto join = [&](int64_t at) {
        const uint32_t entity = next_player++;
        players.push_back({entity, "Member" + std::to_string(entity - 3001)});
        party.push_back(entity);
        t.add(at, other_character(entity, players.back().name, kJobs[entity % kJobs.size()]));
    };
    t.add(start, own_character(3001, players[0].name, 1001, kJobs[0], 50, 3'000));
    for (uint32_t a = 1; a < options.party; ++a) join(start);

    struct Foe {
        uint32_t entity;
        int64_t hp;
        int64_t max_hp;
    };
    uint32_t next_mob = kGrindMobEntity;
    std::vector<Foe> mobs;
    // Adds to `mobs`, which may move its elements, so no reference to a mob may be used after this
    // call.
    auto spawn_mob = [&](int64_t at) {
        const uint32_t entity = next_mob++;
        mobs.push_back({entity, mob_hp, mob_hp});
        t.add(at, npc_spawn(entity, kAddCode + entity % 4));
        t.add(at, hp_update(entity, static_cast<uint32_t>(mob_hp), static_cast<uint32_t>(mob_hp)));
    };
    for (uint32_t m = 0; m < options.mobs_alive; ++m) spawn_mob(start);

    DamageSums sums;
    uint32_t next_boss = kGrindBossEntity;
    std::optional<Foe> boss;
    bool boss_left = false;  // this boss is left before it falls
    int64_t next_boss_at = start + options.boss_every_ms;
    int64_t next_change_at = start + options.member_change_every_ms;
    uint64_t boss_hits = 0;
    for (uint64_t h = 0; h < hits; ++h) {
        const int64_t at = start + static_cast<int64_t>(h * static_cast<uint64_t>(options.duration_ms) / hits);
        if (at >= next_change_at && party.size() > 1) {
            // The longest-standing member other than the own character leaves.
            party.erase(party.begin() + 1);
            join(at);
            // Steps from the due time and not from the hit's time, so the schedule does not drift
            // with the spacing of the hits.
            next_change_at += options.member_change_every_ms;
        }
        if (!boss && at >= next_boss_at) {
            const uint32_t entity = next_boss++;
            const std::string name = "Warden " + std::to_string(entity - kGrindBossEntity + 1);
            boss = Foe{entity, boss_hp, boss_hp};
            // Every fourth boss is left alive: offsets 3, 7 and so on, which are Warden 4 and
            // Warden 8.
            boss_left = (entity - kGrindBossEntity) % 4 == 3;
            boss_hits = 0;
            t.add(at, npc_spawn(entity, kBossCode, name));
            t.add(at, boss_state(entity));
            t.add(at, hp_update(entity, static_cast<uint32_t>(boss_hp), static_cast<uint32_t>(boss_hp)));
            t.add(at, battle_state(entity, true));
            next_boss_at += options.boss_every_ms;
        }
        const uint32_t actor = party[h % party.size()];
        const uint32_t amount = 500 + spread(rng) * 4;
        const uint32_t skill = 11'020'000 + (actor % 8) * 1'000'000 + spread(rng) % 8 * 10;
        // Refers to the stored foe itself, so that the HP taken off lasts. While a boss is up no
        // mob is drawn, which also leaves the random sequence one number shorter.
        Foe& foe = boss ? *boss : mobs[spread(rng) % mobs.size()];
        t.add(at, damage(actor, foe.entity, skill, amount));
        sums[actor][foe.entity] += amount;
        foe.hp -= amount;
        if (boss) {
            ++boss_hits;
            // In the last 5 % each hit is followed by an HP report: below 75'000 of 1'500'000. The
            // last report of a boss that is left therefore shows how low it was.
            if (boss_hits % 32 == 0 || foe.hp * 20 <= foe.max_hp) {
                t.add(at, hp_update(foe.entity, static_cast<uint32_t>(std::max<int64_t>(foe.hp, 0)),
                                    static_cast<uint32_t>(foe.max_hp)));
            }
            if (boss_left && foe.hp * 20 <= foe.max_hp) {
                // Left at 5 %: no death, the party goes back to the mobs.
                boss.reset();
            } else if (foe.hp <= 0) {
                // `foe` refers into `boss`, so both frames are written before the reset ends its
                // life.
                t.add(at, death(foe.entity));
                t.add(at + 500, battle_state(foe.entity, false));
                boss.reset();
            }
            // After a reset `foe` no longer refers to anything, so the mob handling below must be
            // skipped.
            continue;
        }
        if (h % 32 == 0) {
            t.add(at, hp_update(foe.entity, static_cast<uint32_t>(std::max<int64_t>(foe.hp, 0)),
                                static_cast<uint32_t>(foe.max_hp)));
        }
        if (foe.hp <= 0) {
            // The regular report comes only on every 32nd hit, so a kill writes its own zero HP.
            t.add(at, hp_update(foe.entity, 0, static_cast<uint32_t>(foe.max_hp)));
            t.add(at, death(foe.entity));
            // Only the mob just struck can be at zero or less, so one goes and one comes and the
            // number alive stays the same. `foe` is no longer valid from here on.
            std::erase_if(mobs, [&](const Foe& mob) { return mob.hp <= 0; });
            spawn_mob(at);
        }
    }
    // A boss still up when the hits run out is finished at the end of the session, unless it is
    // one that is meant to be left.
    if (boss && !boss_left) {
        t.add(end, hp_update(boss->entity, 0, static_cast<uint32_t>(boss->max_hp)));
        t.add(end, death(boss->entity));
    }
    Session session = t.finish(hits);
    session.players = std::move(players);
    session.damage = std::move(sums);
    return session;
}

namespace {

// Frames whose times fall in the same tenth of a second travel together.
constexpr int64_t kWindowMs = 100;

}  // namespace

// Groups neighbouring frames by at_ms / 100: 1'000 and 1'099 share a chunk, 1'100 opens the next.
// Frames out of time order would split a window into several chunks. The chunk takes the time of
// its first frame, so later ones go out up to 99 ms early. An empty session gives no chunks.
std::vector<TimedFrame> stream_chunks(const Session& session, bool bundled) {
    std::vector<TimedFrame> out;
    const auto& frames = session.frames;
    for (size_t i = 0; i < frames.size();) {
        const int64_t window = frames[i].at_ms / kWindowMs;
        size_t j = i;
        while (j < frames.size() && frames[j].at_ms / kWindowMs == window) ++j;
        TimedFrame chunk{frames[i].at_ms, {}};
        // A window with a single frame stays plain even in a bundled stream, so a reader meets
        // both forms side by side.
        if (bundled && j - i >= 2) {
            std::vector<Bytes> group;
            for (size_t k = i; k < j; ++k) group.push_back(frames[k].frame);
            chunk.frame = bundle(group);
        } else {
            for (size_t k = i; k < j; ++k) put_bytes(chunk.frame, frames[k].frame);
        }
        out.push_back(std::move(chunk));
        i = j;
    }
    return out;
}

// The server's bytes alone, without times, packets or segments.
Bytes stream_bytes(const Session& session, bool bundled) {
    Bytes out;
    for (const TimedFrame& chunk : stream_chunks(session, bundled)) put_bytes(out, chunk.frame);
    return out;
}

namespace {

// Bits of the TCP flags byte, combined with | where a packet carries more than one.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

// Documentation addresses (192.0.2.0/24); nothing is ever sent to them.
constexpr uint32_t kServerAddress = 0xC000020A;  // 192.0.2.10
constexpr uint32_t kClientAddress = 0xC0000214;  // 192.0.2.20
constexpr uint16_t kServerPort = 7'777;
constexpr uint16_t kClientPort = 51'234;

// Network headers have the high byte first, unlike the game messages and the pcap headers, which
// use the put_le functions.
void put_be16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_be32(Bytes& out, uint32_t v) {
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// Writes the file header on construction and one record for each packet call, in call order. It
// keeps the stream by reference, so the stream has to outlive it. Sequence numbers belong to the
// caller; only the IP id and the microsecond counter are kept here.
class PcapStream {
public:
    explicit PcapStream(std::ostream& out) : out_(out) {
        Bytes head;
        // The pcap magic for timestamps in microseconds. A reader also learns the byte order from
        // it, so the other header fields have to be little-endian too.
        put_le32(head, 0xA1B2C3D4);
        put_le16(head, 2);
        put_le16(head, 4);
        put_le32(head, 0);
        put_le32(head, 0);
        put_le32(head, 262'144);
        put_le32(head, 1);  // Ethernet
        write(head);
    }

    // Builds one Ethernet, IPv4 and TCP packet, 54 bytes of headers and then the payload.
    // `from_server` alone decides both addresses, both ports and both MACs, so the two directions
    // always mirror each other.
    void packet(int64_t at_ms, bool from_server, uint8_t flags, uint32_t seq, uint32_t ack,
                std::span<const uint8_t> payload) {
        Bytes p;
        // Ethernet.
        const std::array<uint8_t, 6> server_mac{0x02, 0, 0, 0, 0, 0x0A}, client_mac{0x02, 0, 0, 0, 0, 0x14};
        // Ethernet names the receiver first, so a packet from the server starts with the client's
        // address.
        put_bytes(p, from_server ? client_mac : server_mac);
        put_bytes(p, from_server ? server_mac : client_mac);
        put_be16(p, 0x0800);
        // IPv4.
        const size_t ip = p.size();
        p.push_back(0x45);
        p.push_back(0);
        // The total of both headers and the payload has to fit in 16 bits, which allows a payload
        // of at most 65'495 bytes.
        put_be16(p, static_cast<uint16_t>(20 + 20 + payload.size()));
        put_be16(p, ip_id_++);
        put_be16(p, 0x4000);  // don't fragment
        p.push_back(64);
        p.push_back(6);
        put_be16(p, 0);  // checksum below
        put_be32(p, from_server ? kServerAddress : kClientAddress);
        put_be32(p, from_server ? kClientAddress : kServerAddress);
        uint32_t sum = 0;
        // Adds up the ten 16-bit words of the header while its checksum field is still zero. The
        // carries are then folded back in and the result is inverted, as IPv4 requires. A header
        // field changed after this point would make the checksum wrong.
        for (size_t k = ip; k < ip + 20; k += 2) sum += (p[k] << 8) | p[k + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        const auto checksum = static_cast<uint16_t>(~sum);
        p[ip + 10] = static_cast<uint8_t>(checksum >> 8);
        p[ip + 11] = static_cast<uint8_t>(checksum);
        // TCP.
        put_be16(p, from_server ? kServerPort : kClientPort);
        put_be16(p, from_server ? kClientPort : kServerPort);
        put_be32(p, seq);
        put_be32(p, ack);
        // The upper half gives the header length in 32-bit words: 5, so 20 bytes and no options.
        p.push_back(0x50);
        p.push_back(flags);
        put_be16(p, 65'535);
        put_be16(p, 0);
        put_be16(p, 0);
        put_bytes(p, payload);

        Bytes record;
        put_le32(record, static_cast<uint32_t>(at_ms / 1000));
        // The counter sets packets of the same millisecond apart: 123 ms with the counter at 5
        // gives 123'005 µs. It wraps after 1'000 packets, so the value stays below a million.
        put_le32(record, static_cast<uint32_t>((at_ms % 1000) * 1000 + micro_++ % 1000));
        // The captured and the original length are equal, since no packet is cut short.
        put_le32(record, static_cast<uint32_t>(p.size()));
        put_le32(record, static_cast<uint32_t>(p.size()));
        write(record);
        write(p);
    }

private:
    void write(const Bytes& bytes) {
        out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::ostream& out_;
    uint16_t ip_id_ = 1;
    uint32_t micro_ = 0;
};

}  // namespace

// Wraps the server's stream in one complete TCP connection: handshake, data with an
// acknowledgement for each segment, and an orderly close. The client sends no data of its own.
// Write errors are left in the state of `out` for the caller to check.
void write_pcap(std::ostream& out, const Session& session, const CaptureOptions& options) {
    // A size of zero would never advance the offset, and the segment loop would not end.
    if (options.segment_size == 0) throw std::invalid_argument("segment size 0");
    PcapStream pcap(out);
    const int64_t first = session.frames.empty() ? 0 : session.frames.front().at_ms;
    uint32_t server_seq = 1'000'000;
    uint32_t client_seq = 5'000;
    pcap.packet(first - 20, false, kSyn, client_seq, 0, {});
    pcap.packet(first - 19, true, kSyn | kAck, server_seq, client_seq + 1, {});
    // A SYN uses up one sequence number, so the first data byte from the server is 1'000'001.
    // Without this step a reader would see a gap or an overlap at the start.
    ++client_seq;
    ++server_seq;
    pcap.packet(first - 18, false, kAck, client_seq, server_seq, {});
    int64_t last = first;
    for (const TimedFrame& chunk : stream_chunks(session, options.bundled)) {
        last = chunk.at_ms;
        for (size_t off = 0; off < chunk.frame.size(); off += options.segment_size) {
            // The last segment takes what is left: a chunk of 3'000 bytes in segments of 1'460
            // goes out as 1'460, 1'460 and 80.
            const size_t n = std::min<size_t>(options.segment_size, chunk.frame.size() - off);
            pcap.packet(chunk.at_ms, true, kPsh | kAck, server_seq, client_seq,
                        std::span<const uint8_t>(chunk.frame).subspan(off, n));
            // Advanced before the acknowledgement, which names the next byte expected: after 1'460
            // bytes from 1'000'001 it is 1'001'461.
            server_seq += static_cast<uint32_t>(n);
            pcap.packet(chunk.at_ms, false, kAck, client_seq, server_seq, {});
        }
    }
    pcap.packet(last + 10, true, kFin | kAck, server_seq, client_seq, {});
    // A FIN also uses up one sequence number, hence the + 1 here and in the final acknowledgement.
    pcap.packet(last + 11, false, kFin | kAck, client_seq, server_seq + 1, {});
    pcap.packet(last + 12, true, kAck, server_seq + 1, client_seq + 1, {});
}

// The same chunks and segments as write_pcap, but as text: one line for each segment with time,
// stream key and data in hex. There are no handshake or acknowledgement lines, and segments of one
// chunk carry the same time.
void write_packet_log(std::ostream& out, const Session& session, const CaptureOptions& options) {
    if (options.segment_size == 0) throw std::invalid_argument("segment size 0");
    static const char* digits = "0123456789ABCDEF";
    out << "# Packet capture started at 2023-11-14T22:13:20+00:00\n# Format: TIMESTAMP|STREAMKEY|HEX_DATA\n\n";
    std::string line;
    for (const TimedFrame& chunk : stream_chunks(session, options.bundled)) {
        for (size_t off = 0; off < chunk.frame.size(); off += options.segment_size) {
            const size_t n = std::min<size_t>(options.segment_size, chunk.frame.size() - off);
            line = std::to_string(chunk.at_ms) + "|Client:" + std::to_string(kServerPort) + "|";
            for (size_t i = off; i < off + n; ++i) {
                // The upper half of the byte comes first, so 0x2A is written as 2A.
                line += digits[chunk.frame[i] >> 4];
                line += digits[chunk.frame[i] & 15];
            }
            out << line << '\n';
        }
    }
}

}  // namespace session_encoder
