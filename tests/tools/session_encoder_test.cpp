#include "session_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace session_encoder {
namespace {

struct Packet {
    int64_t at_us = 0;
    bool from_server = false;
    uint8_t flags = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    Bytes payload;
    bool checksum_ok = false;
};

uint32_t le32_at(const std::string& s, size_t i) {
    return static_cast<uint8_t>(s[i]) | static_cast<uint8_t>(s[i + 1]) << 8 | static_cast<uint8_t>(s[i + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[i + 3])) << 24;
}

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
    size_t pos = 24;
    while (pos + 16 <= file.size()) {
        const uint32_t length = le32_at(file, pos + 8);
        Packet p;
        p.at_us = int64_t{le32_at(file, pos)} * 1'000'000 + le32_at(file, pos + 4);
        const size_t ip = pos + 16 + 14;
        uint32_t sum = 0;
        for (size_t k = ip; k < ip + 20; k += 2) sum += be_at(file, k, 2);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        p.checksum_ok = sum == 0xFFFF;
        const size_t tcp = ip + 20;
        p.from_server = be_at(file, tcp, 2) == 7'777;
        p.seq = be_at(file, tcp + 4, 4);
        p.ack = be_at(file, tcp + 8, 4);
        p.flags = static_cast<uint8_t>(file[tcp + 13]);
        const size_t payload = tcp + 20;
        const size_t end = pos + 16 + length;
        p.payload.assign(file.begin() + static_cast<long>(payload), file.begin() + static_cast<long>(end));
        EXPECT_EQ(be_at(file, ip + 2, 2), 40 + p.payload.size());
        out.push_back(std::move(p));
        pos = end;
    }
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
        ASSERT_GT(packets.size(), 6u);
        EXPECT_EQ(packets[0].flags, 0x02) << "SYN";
        EXPECT_EQ(packets[1].flags, 0x12) << "SYN ACK";
        Bytes stream;
        int64_t last_us = 0;
        for (size_t i = 3; i + 3 < packets.size(); ++i) {
            const Packet& p = packets[i];
            EXPECT_TRUE(p.checksum_ok);
            EXPECT_GE(p.at_us, last_us);
            last_us = p.at_us;
            if (!p.from_server) continue;
            ASSERT_LE(p.payload.size(), 1'460u);
            ASSERT_FALSE(p.payload.empty());
            EXPECT_EQ(p.seq, 1'000'001u + stream.size());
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
        for (int shift = 0; op == 0 || (f.frame[op - 1] & 0x80); shift += 7) {
            declared |= uint64_t{f.frame[op] & 0x7Fu} << shift;
            ++op;
        }
        ASSERT_EQ(declared, f.frame.size() - op + 4);
        opcodes.insert({f.frame[op], f.frame[op + 1]});
        characters += f.frame[op] == 0x45 || f.frame[op] == 0x33;
    }
    EXPECT_EQ(characters, 24u);
    EXPECT_LT(last - options.start_ms, options.duration_ms);
    EXPECT_TRUE(opcodes.contains({0x04, 0x38}) && opcodes.contains({0x41, 0x36}) && opcodes.contains({0x40, 0x36}));
}

TEST(SessionEncoder, SameSeedSameSession) {
    const Session a = party_fight();
    const Session b = party_fight();
    ASSERT_EQ(a.frames.size(), b.frames.size());
    EXPECT_EQ(stream_bytes(a, true), stream_bytes(b, true));
    PartyFightOptions other;
    other.seed = 2;
    EXPECT_NE(stream_bytes(party_fight(other), false), stream_bytes(a, false));
}

}  // namespace
}  // namespace session_encoder
