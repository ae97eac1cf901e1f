/*
 * Checks generated sessions by decoding their bytes again with small readers kept here, apart from
 * the encoder, and comparing the outcome with what the session says about itself. read_capture
 * takes a pcap file apart into packets; read_back walks the frames with a Cursor and adds up
 * damage for comparison with session.damage. The remaining tests scan frames directly for counts,
 * order in time and growth with length. A change to a frame's layout has to be made in these
 * readers too.
 */
#include "session_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace session_encoder {
namespace {

// One TCP segment as read_capture finds it. checksum_ok speaks of the IPv4 header only; the TCP
// checksum is not looked at.
struct Packet {
    int64_t at_us = 0;
    bool from_server = false;
    uint8_t flags = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    Bytes payload;
    bool checksum_ok = false;
};

// char may be signed, so each byte passes through uint8_t; otherwise 0xD4 would widen to a
// negative number and set all the higher bits. The top byte is made unsigned before the shift
// because 0x80 or more shifted by 24 does not fit an int. The caller keeps i + 3 inside the
// string.
uint32_t le32_at(const std::string& s, size_t i) {
    return static_cast<uint8_t>(s[i]) | static_cast<uint8_t>(s[i + 1]) << 8 | static_cast<uint8_t>(s[i + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[i + 3])) << 24;
}

// Network byte order, for n from 1 to 4 bytes: 0x1E 0x61 gives 0x1E61, which is 7'777.
uint32_t be_at(const std::string& s, size_t i, int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
    return v;
}

// Reads back what write_pcap wrote: Ethernet, IPv4 without options, TCP
// without options.
std::vector<Packet> read_capture(const std::string& file) {
    std::vector<Packet> out;
    EXPECT_EQ(le32_at(file, 0), 0xA1B2C3D4u);
    EXPECT_EQ(le32_at(file, 20), 1u) << "Ethernet";
    // The pcap file header is 24 bytes; each record then starts with a 16-byte header of seconds,
    // microseconds, stored length and original length.
    size_t pos = 24;
    while (pos + 16 <= file.size()) {
        const uint32_t length = le32_at(file, pos + 8);
        Packet p;
        // Widened before multiplying: in 32 bits the product would wrap once the seconds pass
        // 4'294.
        p.at_us = int64_t{le32_at(file, pos)} * 1'000'000 + le32_at(file, pos + 4);
        // Skips the record header and the 14-byte Ethernet header.
        const size_t ip = pos + 16 + 14;
        uint32_t sum = 0;
        // Adds the ten 16-bit words of the header, its checksum field included. With the carries
        // folded back in, an intact header sums to 0xFFFF; for example 0x2FFFD folds to 0xFFFD + 2
        // = 0xFFFF.
        for (size_t k = ip; k < ip + 20; k += 2) sum += be_at(file, k, 2);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        p.checksum_ok = sum == 0xFFFF;
        const size_t tcp = ip + 20;
        // The source port comes first in the TCP header, so this tells which side sent the
        // segment.
        p.from_server = be_at(file, tcp, 2) == 7'777;
        p.seq = be_at(file, tcp + 4, 4);
        p.ack = be_at(file, tcp + 8, 4);
        p.flags = static_cast<uint8_t>(file[tcp + 13]);
        const size_t payload = tcp + 20;
        const size_t end = pos + 16 + length;
        p.payload.assign(file.begin() + static_cast<long>(payload), file.begin() + static_cast<long>(end));
        // The IPv4 total length counts 20 bytes of IP header, 20 of TCP header and the payload,
        // but not the Ethernet header.
        EXPECT_EQ(be_at(file, ip + 2, 2), 40 + p.payload.size());
        out.push_back(std::move(p));
        pos = end;
    }
    // The loop stops when less than a record header is left, so this catches trailing bytes and a
    // last record that claims more than the file holds.
    EXPECT_EQ(pos, file.size());
    return out;
}

TEST(SessionEncoder, CaptureCarriesTheStreamInAckedSegments) {
    PartyFightOptions fight;
    fight.duration_ms = 20'000;
    const Session session = party_fight(fight);
    for (const bool bundled : {false, true}) {
        std::ostringstream file;
        write_pcap(file, session, {bundled, 1'460});
        const std::vector<Packet> packets = read_capture(file.str());
        // Three packets open the connection and three close it; more than six means there is
        // something in between to check.
        ASSERT_GT(packets.size(), 6u);
        EXPECT_EQ(packets[0].flags, 0x02) << "SYN";
        EXPECT_EQ(packets[1].flags, 0x12) << "SYN ACK";
        Bytes stream;
        int64_t last_us = 0;
        // Skips the opening and closing packets. The bound also keeps packets[i + 1] below in
        // range.
        for (size_t i = 3; i + 3 < packets.size(); ++i) {
            const Packet& p = packets[i];
            EXPECT_TRUE(p.checksum_ok);
            EXPECT_GE(p.at_us, last_us);
            last_us = p.at_us;
            if (!p.from_server) continue;
            ASSERT_LE(p.payload.size(), 1'460u);
            ASSERT_FALSE(p.payload.empty());
            // The server's SYN takes up one sequence number, so data starts at 1'000'001. The
            // bytes collected so far give the next number: after one full segment of 1'460 it is
            // 1'001'461. A gap, a repeat or a swap shows here.
            EXPECT_EQ(p.seq, 1'000'001u + stream.size());
            // The client's ACK has to follow each server segment directly and name the byte after
            // its end.
            const Packet& ack = packets[i + 1];
            EXPECT_FALSE(ack.from_server);
            EXPECT_EQ(ack.ack, p.seq + p.payload.size());
            stream.insert(stream.end(), p.payload.begin(), p.payload.end());
        }
        EXPECT_EQ(stream, stream_bytes(session, bundled)) << bundled;
        EXPECT_EQ(packets.back().flags, 0x10) << "the close ends with an ACK";
    }
}

TEST(SessionEncoder, LongSessionHasItsActorsAndHits) {
    LongSessionOptions options;
    options.duration_ms = 600'000;
    options.hits = 30'000;
    const Session session = long_session(options);
    EXPECT_EQ(session.hits, 30'000u);
    std::set<std::pair<uint8_t, uint8_t>> opcodes;
    size_t characters = 0;
    int64_t last = 0;
    for (const TimedFrame& f : session.frames) {
        ASSERT_GE(f.at_ms, last);
        last = f.at_ms;
        // Every frame's length prefix (bytes after it plus 4) matches its size.
        uint64_t declared = 0;
        size_t op = 0;
        // Decodes the prefix by hand, seven bits per byte with the lowest first. op == 0 lets the
        // first byte in; after that the high bit of the byte just read decides.
        for (int shift = 0; op == 0 || (f.frame[op - 1] & 0x80); shift += 7) {
            declared |= uint64_t{f.frame[op] & 0x7Fu} << shift;
            ++op;
        }
        // For example a frame of 10 bytes with a one-byte prefix has 9 bytes after it and declares
        // 13.
        ASSERT_EQ(declared, f.frame.size() - op + 4);
        opcodes.insert({f.frame[op], f.frame[op + 1]});
        characters += f.frame[op] == 0x45 || f.frame[op] == 0x33;
    }
    EXPECT_EQ(characters, 24u);
    EXPECT_LT(last - options.start_ms, options.duration_ms);
    EXPECT_TRUE(opcodes.contains({0x04, 0x38}) && opcodes.contains({0x41, 0x36}) && opcodes.contains({0x40, 0x36}));
}

// Reads varints and little-endian words off one frame's body.
struct Cursor {
    // A reference, not a copy: the frame must outlive the cursor.
    const Bytes& f;
    size_t pos;
    // The high bit of a byte means another follows: 0xE8 0x07 gives 0x68 + (7 << 7) = 1'000. at()
    // throws past the end, so a frame cut short fails the test instead of being read beyond its
    // bytes.
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const uint8_t b = f.at(pos++);
            v |= uint64_t{b & 0x7Fu} << shift;
            if (!(b & 0x80)) return v;
        }
    }
    uint32_t le32() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= uint32_t{f.at(pos++)} << (8 * k);
        return v;
    }
};

// sums has the type of the session's own damage map, so the two compare directly, missing and
// surplus entries included.
struct Reading {
    DamageSums sums;
    std::map<uint32_t, uint32_t> owners;  // summon -> owner
    std::map<uint32_t, std::string> npc_names;
    size_t periodic = 0, deaths = 0, buffs = 0, buff_ends = 0;
};

// Reads the party fight back from its bytes: damage per actor and target
// (summons under their owners), spawn names and owners.
Reading read_back(const Session& session) {
    static constexpr std::array<uint8_t, 8> kMarker{0x80, 0x75, 0xD5, 0x2A, 0xBB, 0x03, 0x00, 0x00};
    Reading r;
    // Kept until all frames are read, so a summon's owner may be learnt after its hits.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> hits;  // actor, target, amount
    for (const TimedFrame& t : session.frames) {
        Cursor c{t.frame, 0};
        // Steps over the length prefix; the two bytes after it pick the layout below. Frames with
        // other pairs are passed over.
        c.varint();
        const uint8_t a = t.frame.at(c.pos), b = t.frame.at(c.pos + 1);
        c.pos += 2;
        if (a == 0x04 && b == 0x38) {
            c.pos += 2;
            const auto target = static_cast<uint32_t>(c.varint());
            c.varint();
            c.varint();
            const auto actor = static_cast<uint32_t>(c.varint());
            c.le32();
            c.pos += 1;
            c.varint();
            const uint8_t resource = t.frame.at(c.pos);
            c.pos += 8;
            c.varint();
            const auto amount = static_cast<uint32_t>(c.varint());
            // Ending exactly at the frame's end shows that no field was missed or read twice.
            EXPECT_EQ(c.pos, t.frame.size());
            // Only hits whose resource byte is 0 enter the sums.
            if (resource == 0) hits.emplace_back(actor, target, amount);
        } else if (a == 0x05 && b == 0x38) {
            const auto target = static_cast<uint32_t>(c.varint());
            EXPECT_EQ(t.frame.at(c.pos++), 0x02);
            const auto actor = static_cast<uint32_t>(c.varint());
            EXPECT_EQ(c.varint(), 0u);
            EXPECT_GE(c.le32() / 100, 1u);
            hits.emplace_back(actor, target, static_cast<uint32_t>(c.varint()));
            EXPECT_EQ(c.pos, t.frame.size());
            ++r.periodic;
        } else if (a == 0x40 && b == 0x36) {
            const auto entity = static_cast<uint32_t>(c.varint());
            c.pos += 30;
            // A spawn that ends here has neither a name nor an owner; reading on would throw.
            if (c.pos == t.frame.size()) continue;
            if (t.frame.at(c.pos) == 0x07) {
                // One length byte, then the name up to the end of the frame: "Warden 1" has n = 8,
                // so the frame ends 10 bytes after the tag.
                const size_t n = t.frame.at(c.pos + 1);
                r.npc_names[entity].assign(t.frame.begin() + static_cast<long>(c.pos + 2),
                                           t.frame.begin() + static_cast<long>(c.pos + 2 + n));
                EXPECT_EQ(c.pos + 2 + n, t.frame.size());
            } else {
                EXPECT_TRUE(std::equal(kMarker.begin(), kMarker.end(), t.frame.begin() + static_cast<long>(c.pos)));
                c.pos += 8;
                r.owners[entity] = static_cast<uint32_t>(c.varint());
            }
        } else if (a == 0x41 && b == 0x36) {
            ++r.deaths;
        } else if (a == 0x2A && b == 0x38) {
            ++r.buffs;
        } else if (a == 0x2C && b == 0x38) {
            ++r.buff_ends;
        }
    }
    // Books a summon's damage under its owner: a hit by 60'001 goes to 1004. The lookup is a
    // single step, so an owner is not looked up in turn.
    for (const auto& [actor, target, amount] : hits) {
        auto owner = r.owners.find(actor);
        r.sums[owner == r.owners.end() ? actor : owner->second][target] += amount;
    }
    return r;
}

TEST(SessionEncoder, PartyFightSumsAreWhatItsBytesSay) {
    // The counts below must hold at both lengths: a shorter fight has the same cast and the same
    // deaths.
    for (const int64_t seconds : {90, 30}) {
        PartyFightOptions options;
        options.duration_ms = seconds * 1000;
        const Session session = party_fight(options);
        const Reading r = read_back(session);
        EXPECT_EQ(r.sums, session.damage) << seconds;
        ASSERT_EQ(session.players.size(), 6u);
        EXPECT_EQ(session.players[0].name, "Leader");
        EXPECT_EQ(session.boss, kBossEntity);
        EXPECT_EQ(r.npc_names.at(kBossEntity), kBossName);
        EXPECT_EQ(r.npc_names.size(), 4u) << "the boss and three adds";
        EXPECT_EQ(r.owners, (std::map<uint32_t, uint32_t>{{60'001, 1004}, {60'002, 1005}}));
        // Every member and both summons' owners hit the boss; the sorcerer's
        // damage over time counts for him.
        for (const Player& p : session.players) EXPECT_GT(damage_of(session, p.entity, kBossEntity), 0) << p.name;
        EXPECT_GT(r.periodic, 10u);
        EXPECT_EQ(r.deaths, 5u) << "three adds, one member, the boss";
        EXPECT_EQ(r.buffs, r.buff_ends);
        EXPECT_GT(r.buffs, 0u);
    }
}

TEST(SessionEncoder, TheDeadMemberComesBack) {
    const Session session = party_fight();
    // -1 means not seen yet. The three are found in this order, each accepted only once the one
    // before is set.
    int64_t died = -1, back = -1, hit_after = -1;
    for (const TimedFrame& t : session.frames) {
        Cursor c{t.frame, 0};
        c.varint();
        const uint8_t a = t.frame.at(c.pos), b = t.frame.at(c.pos + 1);
        c.pos += 2;
        // The order of the conditions matters: varint() moves the cursor, so it may run only after
        // the frame's kind has matched.
        if (a == 0x41 && b == 0x36 && c.varint() == 1005) died = t.at_ms;
        if (a == 0x1B && b == 0x92 && died >= 0 && back < 0 && c.varint() == 1005 && c.varint() > 0) back = t.at_ms;
        if (a == 0x04 && b == 0x38 && back >= 0 && hit_after < 0) {
            // Skips the same fields as read_back to get from the start of a hit to its actor.
            c.pos += 2;
            c.varint();
            c.varint();
            c.varint();
            if (c.varint() == 1005) hit_after = t.at_ms;
        }
    }
    ASSERT_GE(died, 0);
    // If he never comes back, back is still -1, the difference is negative and this fails.
    EXPECT_GE(back - died, 10'000) << "an HP reading above 0 after the death";
    EXPECT_GE(hit_after, back) << "and he fights again";
}

TEST(SessionEncoder, LongSessionSumsEveryHit) {
    LongSessionOptions options;
    options.duration_ms = 60'000;
    options.hits = 2'000;
    options.actors = 5;
    const Session session = long_session(options);
    ASSERT_EQ(session.players.size(), 5u);
    int64_t total = 0;
    for (const auto& [player, targets] : session.damage) {
        for (const auto& [target, amount] : targets) total += amount;
    }
    EXPECT_EQ(read_back(session).sums, session.damage);
    // Requires an average of more than 500 per hit, so sums that agree only because both are empty
    // do not pass.
    EXPECT_GT(total, 2'000 * 500);
    options.actors = 0;
    EXPECT_THROW(long_session(options), std::invalid_argument);
}

// The grind at two lengths: its sums are what its bytes say, and its mobs,
// bosses and players grow with its length. Every fourth boss is left alive.
TEST(SessionEncoder, GrindGrowsItsEntitiesWithItsLength) {
    std::map<int64_t, size_t> mobs_by_hours;
    for (const int64_t hours : {1, 2}) {
        SCOPED_TRACE(hours);
        GrindSessionOptions options;
        options.duration_ms = hours * 3'600'000;
        options.hits_per_hour = 60'000;
        const Session session = grind_session(options);
        EXPECT_EQ(session.hits, static_cast<uint64_t>(hours) * 60'000);
        const Reading r = read_back(session);
        EXPECT_EQ(r.sums, session.damage);
        // A second pass over the frames, since read_back keeps neither the ids of unnamed spawns
        // nor those of the dead.
        std::set<uint32_t> mobs, dead;
        size_t characters = 0;
        for (const TimedFrame& t : session.frames) {
            Cursor c{t.frame, 0};
            c.varint();
            const uint8_t a = t.frame.at(c.pos), b = t.frame.at(c.pos + 1);
            c.pos += 2;
            if (a == 0x40 && b == 0x36) {
                // Sets count an id once however often it appears, and the lower bound leaves other
                // spawns out.
                if (const auto entity = static_cast<uint32_t>(c.varint()); entity >= kGrindMobEntity) mobs.insert(entity);
            } else if (a == 0x41 && b == 0x36) {
                dead.insert(static_cast<uint32_t>(c.varint()));
            }
            characters += a == 0x45 || a == 0x33;
        }
        // A boss every four minutes from the fourth, named in order.
        const auto bosses = static_cast<uint32_t>(hours * 15 - 1);
        ASSERT_EQ(r.npc_names.size(), bosses);
        for (uint32_t k = 0; k < bosses; ++k) {
            const uint32_t boss = kGrindBossEntity + k;
            EXPECT_EQ(r.npc_names.at(boss), "Warden " + std::to_string(k + 1));
            // k counts from 0, so in one hour bosses 3, 7 and 11 stay alive.
            EXPECT_EQ(dead.contains(boss), k % 4 != 3) << boss;
            EXPECT_GT(damage_of(session, session.players[0].entity, boss), 0) << boss;
        }
        // Hundreds of mobs an hour, each killed but the few still up at the end.
        EXPECT_NEAR(static_cast<double>(mobs.size()), 780.0 * static_cast<double>(hours), 80.0 * static_cast<double>(hours));
        size_t mobs_killed = 0;
        for (uint32_t mob : mobs) mobs_killed += dead.contains(mob);
        EXPECT_EQ(mobs_killed, mobs.size() - options.mobs_alive);
        mobs_by_hours[hours] = mobs.size();
        // A new member every two and a half minutes, the own character first.
        EXPECT_EQ(characters, session.players.size());
        // 24 + 24 - 1 = 47 players after one hour, 71 after two.
        EXPECT_EQ(session.players.size(), static_cast<size_t>(24 + hours * 24 - 1));
        EXPECT_EQ(session.players[0].name, "Grinder");
    }
    GrindSessionOptions none;
    none.party = 0;
    EXPECT_THROW(grind_session(none), std::invalid_argument);
}

TEST(SessionEncoder, SameSeedSameSession) {
    const Session a = party_fight();
    const Session b = party_fight();
    ASSERT_EQ(a.frames.size(), b.frames.size());
    EXPECT_EQ(stream_bytes(a, true), stream_bytes(b, true));
    PartyFightOptions other;
    other.seed = 2;
    // Both sides are unbundled, so the seed alone can make them differ.
    EXPECT_NE(stream_bytes(party_fight(other), false), stream_bytes(a, false));
}

}  // namespace
}  // namespace session_encoder
