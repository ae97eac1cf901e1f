// Counter packets into checklist updates, against the shipped metadata.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "game_frames.h"
#include "protocol/decoders/checklist_readings.h"
#include "store/checklist_state.h"

namespace protocol {
namespace {

using namespace protocol::testing;
using store::ChecklistUpdate;
using store::SetReading;
using store::SetReadingWithReset;
using store::ShopPurchases;
using Updates = std::vector<ChecklistUpdate>;

// Checks that parse_checklist_counters turns one packet's opcode and payload into the expected
// checklist updates, or into none when the bytes do not fit. Small byte builders assemble the
// payloads, cases() pairs them with their updates, and two tests walk that one table: one compares
// whole payloads, the other cuts accepted ones short. Further tests take the varint reader and the
// cap filter by themselves. The last one feeds handle_checklist_packet and watches the queue grow;
// there the order of calls matters, because the outcome depends on the packet remembered before.
constexpr uint64_t kT = 1'700'000'000'000;

Bytes u8(uint8_t v) { return {v}; }

// Expected reading with the last field false, the opposite of shared(). The braces follow
// SetReading's field order, cap before key, while SetReadingWithReset is filled as key, value,
// cap, reset time and flag; mixing the two up would swap value and cap.
ChecklistUpdate own(std::string key, std::optional<int64_t> cap, uint64_t value, uint64_t bonus = 0) {
    return SetReading{cap, std::move(key), value, bonus, false};
}
// Same reading with the last field true. Both helpers exist because the flag is part of the
// comparison: a right key and value with the wrong flag fails the case.
ChecklistUpdate shared(std::string key, std::optional<int64_t> cap, uint64_t value, uint64_t bonus = 0) {
    return SetReading{cap, std::move(key), value, bonus, true};
}

// Ticket entries: flags, id, then the fields the flags name.
Bytes counted_ticket(uint32_t id, uint32_t amount, uint32_t bonus) {
    // 0x0C sets bits 4 and 8, one for each varint that follows the id. The mixed-flag cases build
    // their bytes by hand, since this helper cannot produce a mismatch between flags and fields.
    return join({u8(0x0C), le32(id), varint(amount), varint(bonus)});
}
// 0x03 sets bits 1 and 2, which announce two 64-bit millisecond fields. The readings come out in
// whole seconds: 25,200,000 ms gives 25200, and a bonus of 1,500 ms gives 1. The bound is checked
// before that rounding, as 25,200,001 ms is refused although it would also round to 25200.
Bytes timed_ticket(uint32_t id, uint64_t ms, uint64_t bonus_ms) { return join({u8(0x03), le32(id), le64(ms), le64(bonus_ms)}); }

// A pass entry with one element in each counted block.
Bytes pass_entry(uint32_t id, uint32_t points) {
    // Each u8(1) is an element count and the zeros after it hold that element, so a reader that
    // skips a block wrongly lands on the wrong byte for the next count. The bytes between two
    // entries and after the last one are not part of this helper; the cases add them.
    return join({le32(id), zeros(4), le32(points), zeros(16), u8(1), zeros(4), u8(1), zeros(5), u8(1), zeros(8)});
}

// A supply entry: head, then its slots with a flag byte after every slot
// whose packet-wide number is a multiple of 8 (`flags` in order).
Bytes supply_entry(int32_t id, uint8_t kind, uint64_t start, uint64_t end, uint8_t slots, uint32_t first_slot,
                   std::vector<uint8_t> flags) {
    // The head takes 22 bytes: id, kind, start, end and the slot count. Start and end are both
    // inclusive milliseconds, which is why the expected reset reading is end + 1.
    Bytes out = join({le32(static_cast<uint32_t>(id)), u8(kind), le64(start), le64(end), u8(slots)});
    // Counts the flag bytes used so far, not slots, because an entry may begin in the middle of a
    // group of eight.
    size_t next_flag = 0;
    for (uint32_t s = 0; s < slots; ++s) {
        out = join({out, le32(static_cast<uint32_t>(id)), zeros(8)});
        // The number runs on across entries, so the caller passes the count of slots already
        // written as first_slot. With first_slot 3 and ten slots, the numbers are 3 to 12 and only
        // slot 8 gets a byte. When `flags` runs out, a 0 is written so that the layout stays
        // whole.
        if ((first_slot + s) % 8 == 0) out.push_back(next_flag < flags.size() ? flags[next_flag++] : 0);
    }
    return out;
}

// An entry has a fixed 17 bytes, so an entry with an unlisted id can be stepped over:
// attendance(1, 9, 9, 9) in the table yields no reading and does no harm to the one before it.
Bytes attendance(uint32_t id, uint32_t days, uint64_t time, uint8_t claimed) {
    return join({le32(id), le32(days), le64(time), u8(claimed)});
}

// Id and count pairs of eight bytes each. No count is written in front, because packets differ in
// whether that is a varint or a single byte.
Bytes pairs(std::vector<std::pair<uint32_t, uint32_t>> list) {
    Bytes out;
    for (const auto& [low, high] : list) out = join({out, le32(low), le32(high)});
    return out;
}

Bytes cash(uint32_t id, uint32_t count, uint64_t reset) { return join({le32(id), le32(count), le64(reset)}); }

// Seven days and one day in milliseconds, less one: 7 * 86,400,000 - 1 = 604,799,999. A supply
// entry's end lies this far after its start, and the kind decides which of the two spans is
// accepted.
constexpr uint64_t kWeek = 604'799'999;
constexpr uint64_t kDay = 86'399'999;

// One payload with its outcome. `what` names the case in failure messages, and `payload` starts
// after the opcode, which is kept apart with its first wire byte as the high byte.
struct Case {
    const char* what;
    uint16_t opcode;
    Bytes payload;
    // No value means the packet is refused as a whole. An empty list means it was read but holds
    // nothing to record, as with an odyle cap entry whose value is not accepted. The two must not
    // be confused.
    std::optional<Updates> expected;
    // False belongs on accepted payloads that still read when shortened, such as attendance under
    // 0x8356, which tolerates trailing bytes. It has no effect on cases that expect none, since
    // the cut test skips those anyway.
    bool tight = true;  // every shorter cut fails
};

// The table both payload tests share, so a new accepted case is also tested at every cut unless it
// is marked as not tight. Expected lists are compared in order. Refusals mostly change one thing
// in an otherwise fitting payload: "start before the window" uses 5 and 5 + kWeek, so the span is
// right and only the time is wrong. Keep that up when adding cases, or a refusal may come from
// another check than the one named.
std::vector<Case> cases() {
    // Some results need working out. Weekly flags 05 have two bits set, hence 2 of 10. In the
    // daily case slots 3 to 7 take five bits of FF and slots 8 and 9 the two low bits of 03, hence
    // 7. Pass totals add points and caps, 1200 + 300 of 50000 + 10000, but only when no pass is
    // unknown. Morph counts 3 and 5 under one key give 5, not 8. A shop pair above its cap is
    // dropped, while a cash shop count above its cap refuses the packet.
    return {
        // Entry tickets.
        {"ticket 2 is consumed, the next entry still reads", 0x0B61,
         join({u8(2), counted_ticket(2, 5, 0), counted_ticket(4, 9, 1)}), Updates{own("bossChallenge", 14, 9, 1)}},
        {"timed ticket at its bound", 0x0B61, join({u8(1), timed_ticket(3, 25'200'000, 1'500)}),
         Updates{own("abyss_time", 25200, 25200, 1)}},
        {"timed ticket one millisecond past", 0x0B61, join({u8(1), timed_ticket(3, 25'200'001, 0)}), std::nullopt},
        {"membership cap: no cap, up to memberCap", 0x0B61, join({u8(1), counted_ticket(1, 21, 30)}),
         Updates{shared("shugo_festival_keys", std::nullopt, 21, 30)}},
        {"past memberCap", 0x0B61, join({u8(1), counted_ticket(1, 22, 0)}), std::nullopt},
        {"bonus past bonusCap", 0x0B61, join({u8(1), counted_ticket(4, 1, 31)}), std::nullopt},
        {"corridor, timed", 0x0B61, join({u8(1), timed_ticket(10000003, 130'000, 0)}),
         Updates{own("corridor_10000003", 130, 130)}},
        {"odyle ticket: memberCap above cap", 0x0B61, join({u8(1), counted_ticket(60000001, 840, 2000)}),
         Updates{own("odyle", std::nullopt, 840, 2000)}},
        {"timed ticket with varint fields", 0x0B61, join({u8(1), u8(0x04), le32(3), varint(5)}), std::nullopt},
        {"counted ticket with a wide amount", 0x0B61, join({u8(1), u8(0x01), le32(4), le64(3)}), std::nullopt},
        {"both field kinds", 0x0B61, join({u8(1), u8(0x05), le32(2), le64(1), varint(1)}), std::nullopt},
        {"flags above 15", 0x0B61, join({u8(1), u8(0x10), le32(2)}), std::nullopt},
        {"repeated ticket id", 0x0B61, join({u8(2), counted_ticket(2, 1, 0), counted_ticket(2, 1, 0)}), std::nullopt},
        {"full status with a trailing byte", 0x0B61, join({u8(1), counted_ticket(4, 1, 0), u8(0)}), std::nullopt},
        {"partial status, flag 1 and five bytes", 0x0C61, join({u8(1), counted_ticket(8, 7, 0), zeros(5)}),
         Updates{shared("invasion_keys", 7, 7)}},
        {"partial status, flag 0 and one byte", 0x0C61, join({u8(0), counted_ticket(101, 3, 0), zeros(1)}),
         Updates{shared("fissure", 14, 3)}},
        {"partial status, flag 1 and one byte", 0x0C61, join({u8(1), counted_ticket(8, 7, 0), zeros(1)}), std::nullopt},
        {"partial status, flag 2", 0x0C61, join({u8(2), counted_ticket(8, 7, 0), zeros(1)}), std::nullopt},

        // Odyle cap, duties.
        {"odyle cap", 0x0BE3, join({u8(2), le32(5), le32(1), le32(2001), le32(840)}),
         Updates{own("odyle_cap", std::nullopt, 840)}},
        {"odyle cap of another value", 0x0BE3, join({u8(1), le32(2001), le32(700)}), Updates{}},
        {"odyle cap, repeated id", 0x0BE3, join({u8(2), le32(2001), le32(840), le32(2001), le32(560)}), std::nullopt},
        {"duties", 0x1C8D, join({zeros(4), le32(3)}), Updates{shared("duty_completed", 5, 3)}},
        {"duties past 20", 0x1C8D, join({zeros(4), le32(21)}), std::nullopt},

        // Battle passes.
        {"no passes, four bytes", 0x24E3, join({u8(0), zeros(4)}), Updates{}},
        {"no passes, three bytes", 0x24E3, join({u8(0), zeros(3)}), std::nullopt},
        {"no passes, six bytes", 0x24E3, join({u8(0), zeros(6)}), std::nullopt, false},
        {"two passes and their total", 0x24E3, join({u8(2), pass_entry(10011, 1200), zeros(5), pass_entry(10024, 300), zeros(4)}),
         Updates{own("pass_10011_weekly", 50000, 1200), own("pass_10024_weekly", 10000, 300),
                 own("pass_exp_week", 60000, 1500)}},
        {"an unknown pass: no total", 0x24E3, join({u8(2), pass_entry(10011, 1200), zeros(5), pass_entry(99999, 1), zeros(5)}),
         Updates{own("pass_10011_weekly", 50000, 1200)}, false},
        {"points past the cap", 0x24E3, join({u8(1), pass_entry(10024, 10001), zeros(4)}), std::nullopt},
        {"seventeen passes", 0x24E3, join({u8(17), zeros(4)}), std::nullopt},

        // Arena.
        {"arena", 0x2AE3, join({u8(1), u8(2), le32(1500), zeros(4), u8(3), u8(1), zeros(3)}),
         Updates{own("arena_2_rating", std::nullopt, 1500), own("arena_2_wins", std::nullopt, 3),
                 own("arena_2_losses", std::nullopt, 1)}},
        {"arena kind repeated", 0x2AE3,
         join({u8(2), u8(1), le32(1), zeros(9), u8(1), le32(1), zeros(9)}), std::nullopt},
        {"arena rating past 100000", 0x2AE3, join({u8(1), u8(1), le32(100001), zeros(9)}), std::nullopt},
        {"arena kind 4", 0x2AE3, join({u8(1), u8(4), le32(1), zeros(9)}), std::nullopt},

        // Supply missions.
        {"weekly supply: flags 05 then 00", 0x56E2, join({u8(1), supply_entry(7, 2, kT, kT + kWeek, 10, 0, {0x05, 0x00})}),
         Updates{own("supply_weekly", 10, 2), own("supply_weekly_start", std::nullopt, kT),
                 own("supply_weekly_reset", std::nullopt, kT + kWeek + 1)}},
        {"daily and another kind, slots numbered across the packet", 0x56E2,
         // Slots 3 to 7 read the first flag byte (FF), slots 8 to 12 the second (03).
         join({u8(2), supply_entry(9, 3, 0, 0, 3, 0, {0xFF}), supply_entry(4, 1, kT, kT + kDay, 10, 3, {0x03})}),
         Updates{own("supply_daily", 10, 7), own("supply_daily_start", std::nullopt, kT),
                 own("supply_daily_reset", std::nullopt, kT + kDay + 1)}},
        {"daily with the weekly span", 0x56E2, join({u8(1), supply_entry(7, 1, kT, kT + kWeek, 10, 0, {})}), std::nullopt},
        {"nine slots", 0x56E2, join({u8(1), supply_entry(7, 2, kT, kT + kWeek, 9, 0, {})}), std::nullopt},
        {"start before the window", 0x56E2, join({u8(1), supply_entry(7, 2, 5, 5 + kWeek, 10, 0, {})}), std::nullopt},
        {"kind repeated", 0x56E2, join({u8(2), supply_entry(9, 3, 0, 0, 1, 0, {}), supply_entry(9, 3, 0, 0, 1, 1, {})}),
         std::nullopt},

        // Attendance.
        {"attendance with trailing bytes", 0x8356, join({varint(2), attendance(510110100, 5, kT, 3), attendance(1, 9, 9, 9), zeros(2)}),
         Updates{shared("attendance_510110100_days", 28, 5), shared("attendance_510110100_claimed", 28, 3),
                 shared("attendance_510110100_time", std::nullopt, kT)}, false},
        {"attendance, time 0", 0x8456, join({u8(1), attendance(520320100, 7, 0, 7)}),
         Updates{shared("attendance_520320100_days", 7, 7), shared("attendance_520320100_claimed", 7, 7),
                 shared("attendance_520320100_time", std::nullopt, 0)}},
        {"claimed above days", 0x8456, join({u8(1), attendance(510110100, 2, 0, 3)}), std::nullopt},
        {"days above the cap", 0x8456, join({u8(1), attendance(510120100, 8, 0, 0)}), std::nullopt},
        {"time outside the window", 0x8456, join({u8(1), attendance(510110100, 1, 5, 0)}), std::nullopt},
        {"84 56 with a trailing byte", 0x8456, join({u8(1), attendance(510110100, 1, 0, 0), zeros(1)}), std::nullopt},

        // Morph recipes.
        {"morph recipes, merged by key", 0x8F8D,
         join({zeros(4), varint(2), pairs({{31070001, 3}, {32070001, 5}}), varint(2), pairs({{31070002, 2}, {1, 9}})}),
         Updates{shared("morph_server_used", 16, 5), own("morph_character_used", 4, 2)}},
        {"shared recipe in the character list", 0x8F8D, join({zeros(4), varint(0), varint(1), pairs({{31070001, 1}})}),
         std::nullopt},
        {"recipe past its cap", 0x8F8D, join({zeros(4), varint(1), pairs({{31070002, 5}}), varint(0)}), std::nullopt},
        {"recipe twice", 0x8F8D, join({zeros(4), varint(1), pairs({{31070001, 1}}), varint(1), pairs({{31070001, 1}})}),
         std::nullopt},
        {"recipes without the leading zero", 0x8F8D, join({le32(1), varint(0), varint(0), zeros(1)}), std::nullopt},

        // Kinah, weekly PvP, abyss points.
        {"kinah", 0xA5FF, join({le64(500), le64(kT)}), Updates{own("kinah_today", 1'000'000, 500)}},
        {"kinah past a million", 0xA6FF, join({le64(1'000'001), le64(kT)}), std::nullopt},
        {"kinah at time 0", 0xA6FF, join({le64(1), le64(0)}), std::nullopt},
        {"pvp 03 05", 0xA7FF, {0x03, 0x05}, Updates{own("pvp_week_2_wins", 30, 5)}},
        {"pvp 04 01", 0xA7FF, {0x04, 0x01}, Updates{own("pvp_week_3_wins", 3, 1)}},
        {"pvp 05 02", 0xA7FF, {0x05, 0x02}, Updates{own("pvp_week_1_matches", 10, 2)}},
        {"pvp 08 01", 0xA7FF, {0x08, 0x01}, std::nullopt},
        {"abyss points", 0xA9FF, join({le64(10), le64(100)}), Updates{own("abyss_points_week", 100, 10)}},
        {"abyss points past the cap", 0xA9FF, join({le64(101), le64(100)}), std::nullopt},
        {"abyss cap 0", 0xA9FF, join({le64(0), le64(0)}), std::nullopt},

        // Shops.
        {"shop limits, over-cap pair dropped", 0x018C,
         join({zeros(2), varint(4242), u8(2), pairs({{134019901, 2}, {134019902, 6}}), zeros(8)}),
         Updates{shared("shop_134019901", 5, 2)}},
        {"shop limits without the eight closing bytes", 0x018C, join({zeros(2), varint(4242), u8(0), zeros(7)}),
         std::nullopt},
        {"shop limits, repeated goods", 0x018C,
         join({zeros(2), varint(1), u8(2), pairs({{134019901, 1}, {134019901, 1}}), zeros(8)}), std::nullopt},
        {"purchases filtered by cap", 0x038C, join({zeros(6), u8(3), pairs({{134019901, 2}, {134019902, 6}, {999, 1}})}),
         Updates{ShopPurchases{{{134019901, 2}}}}},
        {"purchases, none kept", 0x038C, join({zeros(6), u8(1), pairs({{134019902, 6}})}), Updates{ShopPurchases{}}},
        {"purchases with a trailing byte", 0x038C, join({zeros(6), u8(0), zeros(1)}), std::nullopt},
        {"cash shop", 0x8E56, join({zeros(2), varint(3), cash(1209, 2, kT), cash(1210, 5, kT), cash(999, 1, 0)}),
         Updates{SetReadingWithReset{"wind_breeze_character_used", 2, 4, static_cast<int64_t>(kT), false},
                 SetReadingWithReset{"wind_breeze_server_used", 5, 16, static_cast<int64_t>(kT), true}}},
        {"cash shop, reset time 0", 0x8E56, join({zeros(2), varint(1), cash(1169, 1, 0)}), std::nullopt},
        {"cash shop, count past the cap", 0x8E56, join({zeros(2), varint(1), cash(1226, 3, kT)}), std::nullopt},
        {"cash shop, other key", 0x8E56, join({zeros(2), varint(1), cash(100100, 10, kT)}),
         Updates{SetReadingWithReset{"bm_shop_100100", 10, 10, static_cast<int64_t>(kT), true}}},
        {"cash shop, lead bytes not zero", 0x8E56, join({u8(1), u8(0), varint(0)}), std::nullopt},

        {"not a counter opcode", 0x1234, {0x00}, std::nullopt},
    };
}

TEST(ChecklistCounters, PayloadsIntoUpdates) {
    for (const auto& c : cases()) {
        // All cases run in one test body, so the trace is what tells which one failed.
        SCOPED_TRACE(c.what);
        // Compares optionals, so a refusal and an empty list count as different answers.
        EXPECT_EQ(parse_checklist_counters(c.opcode, view(c.payload)), c.expected);
    }
}

// A payload cut short never reads: every prefix of an accepted tight payload
// answers none (the sanitizer build checks that no read leaves the slice).
TEST(ChecklistCounters, EveryCutFails) {
    for (const auto& c : cases()) {
        // Refused payloads say nothing about cuts, and the loose ones would read at some shorter
        // length.
        if (!c.expected || !c.tight) continue;
        SCOPED_TRACE(c.what);
        // Stops one byte before the full size, because the whole payload does read; cut 0 is the
        // empty payload.
        for (size_t cut = 0; cut < c.payload.size(); ++cut) {
            // A copy of just the kept bytes, rather than a shorter view of the full payload: a
            // read past the end then leaves the allocation, where the sanitizer can see it.
            const Bytes part(c.payload.begin(), c.payload.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_FALSE(parse_checklist_counters(c.opcode, view(part))) << cut;
        }
    }
}

// Each byte carries seven bits, lowest first, and its top bit says that another follows: 80 01 is
// 0 + (1 << 7) = 128. Four bytes give 28 bits, so a fifth may add only four more, which makes 0x0F
// its highest value.
TEST(ChecklistCounters, VarintReads) {
    struct VarintCase {
        Bytes bytes;
        std::optional<uint32_t> value;
        // Where the cursor must stand afterwards: behind the bytes read, or still at 0 when the
        // read fails.
        uint64_t end;
    } varints[] = {
        {{0x7F}, 127, 1},
        {{0x80, 0x01}, 128, 2},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFF, 5},
        {{0x80, 0x80, 0x80, 0x80, 0x10}, std::nullopt, 0},  // fifth byte above 15
        {{0x80, 0x80}, std::nullopt, 0},                    // ends inside
        {{}, std::nullopt, 0},
    };
    for (const auto& v : varints) {
        PayloadCursor cursor(view(v.bytes));
        EXPECT_EQ(read_varint_u32(cursor), v.value);
        EXPECT_EQ(cursor.pos, v.end);
    }
}

TEST(ChecklistCounters, FilterKeepsCommandsWithinTheirCap) {
    // Each pair is judged by itself, even when an id repeats: 133019901 stays with 12 and goes
    // with 13. A count of 0 is kept, an id without a cap is dropped, and the kept pairs hold their
    // order.
    EXPECT_EQ(filter_commands_within_cap({{133019901, 12}, {133019901, 13}, {134019901, 0}, {1, 0}}),
              (std::vector<std::pair<uint32_t, uint32_t>>{{133019901, 12}, {134019901, 0}}));
}

// The same packet in the same millisecond is handed on once.
TEST(ChecklistCounters, DuplicateFilter) {
    store::ChecklistState checklist;
    const Bytes payload = join({u8(1), attendance(510110100, 5, kT, 3)});
    handle_checklist_packet(checklist, 0x8456, view(payload), kT);
    // Same opcode, bytes and time as the packet before, so the queue stays at one.
    handle_checklist_packet(checklist, 0x8456, view(payload), kT);
    EXPECT_EQ(checklist.queued_updates.size(), 1u);
    // varint(1) is the same single byte as u8(1), so the payload is identical and only the opcode
    // differs.
    handle_checklist_packet(checklist, 0x8356, view(join({varint(1), attendance(510110100, 5, kT, 3)})), kT);
    EXPECT_EQ(checklist.queued_updates.size(), 2u);  // another opcode
    // The filter remembers one packet, not a history: the 0x8356 packet took the place of this
    // one, so it is queued again.
    handle_checklist_packet(checklist, 0x8456, view(payload), kT);
    EXPECT_EQ(checklist.queued_updates.size(), 3u);  // not the last packet any more
    handle_checklist_packet(checklist, 0x8456, view(payload), kT);
    // One millisecond later is enough to count as a new packet. Of this call and the one before
    // it, only this one is queued.
    handle_checklist_packet(checklist, 0x8456, view(payload), kT + 1);
    EXPECT_EQ(checklist.queued_updates.size(), 4u);

    // A packet that does not read leaves the filter alone.
    handle_checklist_packet(checklist, 0x8456, view(Bytes{0x09}), kT + 1);
    // Had the unreadable packet been remembered, this repeat would look new and the queue would
    // grow to five.
    handle_checklist_packet(checklist, 0x8456, view(payload), kT + 1);
    EXPECT_EQ(checklist.queued_updates.size(), 4u);
    // A packet is queued as one batch holding its readings and its opcode, which is why the queue
    // counts packets here and not the three readings inside.
    EXPECT_EQ(checklist.queued_updates.back().update,
              (ChecklistUpdate{store::PacketBatch{*parse_checklist_counters(0x8456, view(payload)), 0x8456}}));

    // A full resource status starts the filter again.
    store::release_checklist_binding(checklist, kT + 1);
    handle_checklist_packet(checklist, 0x8456, view(payload), kT + 1);
    // The repeat would have been dropped without the release. The four earlier updates are still
    // in the queue.
    EXPECT_EQ(checklist.queued_updates.size(), 5u);
}

}  // namespace
}  // namespace protocol
