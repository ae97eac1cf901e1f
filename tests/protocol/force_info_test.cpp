/*
 * Encodes force messages and checks what the decoder makes of them: the info message that builds
 * the roster, the small events that change or end it, and the packed bits inside. Builders nest
 * from member to party to frame and carry one running bit count, because the bit bytes are shared
 * across party borders. Frames go through handle_force_frame on a DecodeFixture, whose store is
 * then read under its shared lock. Broken messages must leave no trace in it.
 */
#include "protocol/decoders/force_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "game_frames.h"
#include "store/force_roster.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

// The defaults make a valid member, so a broken case spoils one field only. The key has 36
// characters, hex groups of 16, 16 and 2 joined by dashes, and both letter cases are accepted.
struct ForceMember {
    uint8_t slot = 1;
    uint32_t entity = 100;
    uint16_t server = 1001;
    std::string key = "0123456789abcdef-0123456789ABCDEF-01";
    uint64_t char_id = 1;
    std::string name = "Alpha";
    int32_t job = 9;
    uint64_t hp = 500;
    uint64_t max_hp = 1000;
    int32_t level = 60;
    uint32_t gear = 3000;
    int64_t power = 123'456;

    // The two single-bit fields share one bit byte per member here: the
    // encoder writes it once, where the first bit is read.
    Bytes bytes(bool first_bit_byte) const {
        Bytes out = join({{0x00, slot}, le32(entity), le16(server), {0, 0}, counted_text(key), le64(char_id), counted_text(name),
                          le32(static_cast<uint32_t>(job)), varint(hp), varint(max_hp), Bytes(12, 0)});
        if (first_bit_byte) out.push_back(0x00);
        float zero = 0;
        Bytes f(4);
        std::memcpy(f.data(), &zero, 4);
        return join({out, le32(static_cast<uint32_t>(level)), le32(7), le32(gear), f, f, f,
                     le64(static_cast<uint64_t>(power)), {0x00}});
    }
};

// Each member starts a new bit byte when the bits of the previous one are
// used up; with two bits per member, four members share a byte.
Bytes members_bytes(const std::vector<ForceMember>& members, int& bits_used) {
    Bytes out;
    for (const auto& m : members) {
        // The count is a reference that goes on into the next party, because a party does not
        // start a new bit byte. With three members it stands at 0, 2 and 4, so only the first
        // writes the byte; a fifth member would find 8 and write another.
        const bool new_byte = bits_used % 8 == 0;
        out = join({out, m.bytes(new_byte)});
        bits_used += 2;
    }
    return out;
}

// The size is written as its own field and does not follow from the member list, so it can be 6
// with two members.
struct Party {
    uint64_t id = 11;
    uint8_t number = 1;
    uint32_t size = 6;
    std::vector<ForceMember> members;
};

Bytes parties_bytes(const std::vector<Party>& parties, int& bits_used) {
    Bytes out = varint(parties.size());
    for (const auto& p : parties) {
        out = join({out, le64(p.id), {p.number}, le32(p.size), varint(p.members.size()), members_bytes(p.members, bits_used)});
    }
    return out;
}

Bytes info_frame(const std::vector<Party>& parties, uint32_t capacity = 48, Bytes tail = {0x00}) {
    // The bit count starts at zero for each message and must run through all its parties.
    int bits = 0;
    return framed(join({{0x02, 0x96}, {0x00}, le64(900), Bytes(8, 0), varint(0), le32(capacity), Bytes(3, 0),
                        parties_bytes(parties, bits), tail}));
}

// Character ids differ across the whole force, while slot 1 is used once in each party.
std::vector<Party> two_parties() {
    ForceMember a, b, c;
    b.slot = 2;
    b.entity = 0;  // not present
    b.char_id = 2;
    b.name = "Bravo";
    c.entity = 102;
    c.char_id = 3;
    c.name = "Charlie";
    return {Party{11, 1, 6, {a, b}}, Party{12, 2, 6, {c}}};
}

class ForceFrames : public ::testing::Test {
protected:
    DecodeFixture f;
    void feed(const Bytes& frame) { handle_force_frame(*f.processor, view(frame)); }
    bool has_roster() {
        std::shared_lock lock(f.store->mutex);
        return f.store->data.force_roster.has_value();
    }
};

TEST_F(ForceFrames, InfoFilesTheRosterAndItsMembers) {
    feed(info_frame(two_parties()));
    // Locked only after feed has returned, as the handler works on this same store.
    std::shared_lock lock(f.store->mutex);
    const auto& s = f.store->data;
    ASSERT_TRUE(s.force_roster);
    EXPECT_EQ(s.force_roster->force_id, 900u);
    ASSERT_EQ(s.force_roster->parties.size(), 2u);
    EXPECT_EQ(s.force_roster->parties[0].members[1].name, "Bravo");
    EXPECT_EQ(s.nicknames.at(100), "Alpha");
    EXPECT_EQ(s.max_hp.at(100), 1000);
    // The absent member is known by name only.
    EXPECT_TRUE(s.class_by_name.contains("Bravo"));
    EXPECT_TRUE(s.gear_score_by_name.contains("Bravo"));
    EXPECT_FALSE(s.max_hp.contains(0));
}

TEST_F(ForceFrames, BrokenMessagesAreDropped) {
    struct Case {
        const char* what;
        std::function<Bytes()> frame;
    };
    // Each frame is built by a function when its turn comes, and differs from a valid message in
    // the one point its label names.
    const Case cases[] = {
        {"13 members over a capacity of 12", [] {
             std::vector<Party> parties;
             uint64_t id = 1;
             for (uint8_t p = 1; p <= 3; ++p) {
                 Party party{p, p, 6, {}};
                 // Parties 1 and 2 get six members and party 3 gets one, which makes 13 against a
                 // capacity of 12. Entities run from 101 to 113.
                 for (uint8_t s = 1; s <= (p == 3 ? 1 : 6); ++s) {
                     ForceMember m;
                     m.slot = s;
                     m.entity = static_cast<uint32_t>(100 + id);
                     m.char_id = id;
                     // The id is raised here, in the last use of it, so entity, character id and
                     // name of one member share the same number.
                     m.name = "M" + std::to_string(id++);
                     party.members.push_back(m);
                 }
                 parties.push_back(party);
             }
             return info_frame(parties, 12);
         }},
        {"two parties numbered 3", [] {
             auto parties = two_parties();
             parties[0].number = 3;
             parties[1].number = 3;
             return info_frame(parties);
         }},
        {"no byte at the end", [] { return info_frame(two_parties(), 48, {}); }},
        {"two bytes at the end", [] { return info_frame(two_parties(), 48, {0x00, 0x00}); }},
        {"35-character key", [] {
             auto parties = two_parties();
             // Takes the key from 36 to 35 characters while its length prefix, written later,
             // still matches, so it is the key's own length that is refused.
             parties[0].members[0].key.pop_back();
             return info_frame(parties);
         }},
        {"a G in the key", [] {
             auto parties = two_parties();
             parties[0].members[0].key[0] = 'G';
             return info_frame(parties);
         }},
        {"33-character name", [] {
             auto parties = two_parties();
             parties[0].members[0].name = std::string(33, 'a');
             return info_frame(parties);
         }},
        {"name with a space", [] {
             auto parties = two_parties();
             parties[0].members[0].name = "Al pha";
             return info_frame(parties);
         }},
        {"name with U+00A0", [] {
             auto parties = two_parties();
             // The space is two bytes in UTF-8, so a check for the ASCII space alone would miss
             // it. The text after the escape must not begin with a hex digit, which the compiler
             // would read as part of \xA0.
             parties[0].members[0].name = "Al\xC2\xA0pha";
             return info_frame(parties);
         }},
        {"name with U+3000", [] {
             auto parties = two_parties();
             parties[0].members[0].name = "Al\xE3\x80\x80pha";
             return info_frame(parties);
         }},
        {"maximum HP below current", [] {
             auto parties = two_parties();
             // The current HP stays at the default 500, so a maximum of 10 contradicts it.
             parties[0].members[0].max_hp = 10;
             return info_frame(parties);
         }},
    };
    for (const auto& c : cases) {
        // Each case needs an empty store, or an earlier roster would be mistaken for its own.
        DecodeFixture fresh;
        handle_force_frame(*fresh.processor, view(c.frame()));
        std::shared_lock lock(fresh.store->mutex);
        EXPECT_FALSE(fresh.store->data.force_roster) << c.what;
        // The message is dropped as a whole: the sound members beside the broken one must not be
        // filed either.
        EXPECT_TRUE(fresh.store->data.nicknames.empty()) << c.what;
    }
}

TEST_F(ForceFrames, SmallEventsNeedTheirExactLength) {
    // The length decides: 0x1A takes no payload, 0x21 one byte, 0x2E nine and 0x22 seventeen. 0x21
    // and 0x2E both become a Leave, but only 0x2E carries a force id.
    EXPECT_TRUE(decode_force_event(0x1A, {}));
    const Bytes one{0x00};
    EXPECT_FALSE(decode_force_event(0x1A, view(one)));
    auto kickout = decode_force_event(0x21, view(one));
    ASSERT_TRUE(kickout);
    EXPECT_FALSE(std::get<store::force_event::Leave>(*kickout).force_id);

    const Bytes leave = join({le64(900), {0x00}});
    auto left = decode_force_event(0x2E, view(leave));
    ASSERT_TRUE(left);
    EXPECT_EQ(std::get<store::force_event::Leave>(*left).force_id, 900u);

    // The member id comes first on the wire and the party id second; swapping them would still
    // give a valid length.
    const Bytes remove = join({le64(5), le64(11), {0x00}});
    auto removed = decode_force_event(0x22, view(remove));
    ASSERT_TRUE(removed);
    EXPECT_EQ(std::get<store::force_event::RemoveMember>(*removed).party_id, 11u);
    EXPECT_EQ(std::get<store::force_event::RemoveMember>(*removed).member_id, 5u);
    const Bytes longer = join({remove, {0x00}});
    EXPECT_FALSE(decode_force_event(0x22, view(longer)));

    // The disband removes the roster the info built.
    feed(info_frame(two_parties()));
    ASSERT_TRUE(has_roster());
    feed(framed({0x1A, 0x96}));
    EXPECT_FALSE(has_roster());
}

TEST(PackedBitsTest, EightBitsPerByte) {
    // The first byte reads the same from either end, so it is the second that shows the order: the
    // ninth read gives 1, which means the lowest bit comes first.
    const Bytes data{0b1010'0101, 0x01};
    PayloadCursor c(view(data));
    PackedBits bits;
    std::vector<bool> read;
    for (int i = 0; i < 9; ++i) read.push_back(*bits.read(c));
    EXPECT_EQ(read, (std::vector<bool>{1, 0, 1, 0, 0, 1, 0, 1, 1}));
    // Seven bits are left after nine reads, all zero. The chain tests whether a bit was there and
    // not its value, so seven reads succeed and the eighth finds no further byte.
    EXPECT_FALSE(bits.read(c) && bits.read(c) && bits.read(c) && bits.read(c) && bits.read(c) && bits.read(c) &&
                 bits.read(c) && bits.read(c));
}

}  // namespace
}  // namespace protocol
