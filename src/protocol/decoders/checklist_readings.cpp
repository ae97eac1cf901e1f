/*
 * Decodes game packets with counters into checklist updates, keyed values with an optional cap,
 * and submits the updates of a packet as one batch. A frame is picked by its two opcode bytes, and
 * the opcode then chooses a parser. Parsers check sizes, ranges and duplicate ids against the
 * packet and the catalogue; one failure discards the whole packet, including readings already
 * collected. Shop purchase frames take a second path that adds zero readings for goods the packet
 * leaves out. The checklist mutex must be held whenever the checklist state is read or changed.
 */
#include "protocol/decoders/checklist_readings.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/saturating.h"
#include "gamedata/checklist_metadata.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"
#include "store/bosses.h"
#include "store/buffs.h"
#include "store/caches.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/pvp.h"
#include "store/registry.h"

namespace protocol {
namespace {

using Json = nlohmann::json;

// Bounds what read_u64_array accepts, so a count taken from the wire can reserve no more than
// 1,024 pairs (8,192 bytes of payload).
constexpr uint32_t kMaxU64ArrayCount = 1'024;

// Takes the bytes in wire order. A pair that passes is later folded into one number, first byte
// high, so 0x01 0x8C becomes 0x018C, the form parse_counters switches on.
bool is_checklist_opcode(uint8_t first, uint8_t second) {
    switch (second) {
        case 0x8C: return first == 0x01 || first == 0x03;
        case 0xE3: return first == 0x0B || first == 0x24 || first == 0x2A;
        case 0x8D: return first == 0x1C || first == 0x8F;
        case 0xE2: return first == 0x56;
        case 0x56: return first == 0x83 || first == 0x84 || first == 0x8E;
        case 0xFF: return first == 0xA5 || first == 0xA6 || first == 0xA7 || first == 0xA9;
        default: return false;
    }
}

// The unsigned case comes first because the library's is_number_integer is also true for unsigned
// numbers, and one above the signed maximum would turn negative when read as int64_t.
std::optional<uint64_t> non_negative_integer(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

// commands[id]["cap"], when present.
const Json* command_cap(const Json& metadata, uint64_t id) {
    if (!metadata.is_object()) return nullptr;
    const auto commands = metadata.find("commands");
    if (commands == metadata.end() || !commands->is_object()) return nullptr;
    const auto command = commands->find(std::to_string(id));
    if (command == commands->end() || !command->is_object()) return nullptr;
    const auto cap = command->find("cap");
    // The pointer refers into the metadata, so it is good only while that object lives and is not
    // changed.
    return cap == command->end() ? nullptr : &*cap;
}

// A catalogue integer: a JSON integer that fits a signed 64-bit value.
std::optional<int64_t> catalogue_integer(const Json& v) {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

// None means the id has no integer cap in that section, which most parsers take as "not a
// checklist item". A negative cap is returned as it is; within() then refuses any amount.
std::optional<int64_t> catalogue_cap(std::string_view section, uint64_t id) {
    return catalogue_integer(gamedata::checklist_metadata_field(section, id, "cap"));
}

// Only a real JSON boolean counts, so a missing field can be told from false and callers can
// refuse an incomplete entry.
std::optional<bool> catalogue_flag(std::string_view section, uint64_t id, std::string_view field) {
    const Json& v = gamedata::checklist_metadata_field(section, id, field);
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

// Game times in the readings lie in this window.
constexpr uint64_t kTimeFloorMs = 1'600'000'000'000;
// The window is about 19 years long, and both of its ends are accepted.
constexpr uint64_t kTimeCeilingMs = kTimeFloorMs + 600'000'000'000;

bool in_time_window(uint64_t t) { return t >= kTimeFloorMs && t <= kTimeCeilingMs; }

// amount <= factor * limit, without overflow.
bool within_scaled(uint64_t amount, int64_t limit, uint64_t factor) {
    // Rounds the amount up to whole units instead of multiplying the limit, which could overflow.
    // With limit 2 and factor 1000, 2000 gives 2 and passes, while 2001 gives 3 and fails.
    if (limit < 0) return false;
    const uint64_t whole = amount / factor + (amount % factor != 0 ? 1 : 0);
    return whole <= static_cast<uint64_t>(limit);
}

// The sign is tested first, since a limit of -1 cast to unsigned would let every amount through.
bool within(uint64_t amount, int64_t limit) { return limit >= 0 && amount <= static_cast<uint64_t>(limit); }

// Takes its own copy, because sorting would disturb the caller's order. An empty list counts as
// unique.
bool all_unique(std::vector<uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

using Updates = std::vector<store::ChecklistUpdate>;

// Appends at once, even though the packet may still be refused further on;
// parse_checklist_counters then discards the list. No cap means the reading has no known upper
// limit.
void add_reading(Updates& out, std::string key, std::optional<int64_t> cap, uint64_t value, uint64_t bonus,
                 bool shared) {
    out.emplace_back(store::SetReading{cap, std::move(key), value, bonus, shared});
}

// Both ends are included. A low bound of 1 is what allows the parsers to dereference their first
// read_u8 without a test.
bool payload_length_within(ByteView p, size_t low, size_t high) { return p.size() >= low && p.size() <= high; }

// None marks a ticket the checklist does not follow. The six ids from 10000001 share a prefix that
// parse_ticket_entry completes with the id, giving for example "corridor_10000003".
std::optional<std::string_view> ticket_key(uint32_t id) {
    switch (id) {
        case 1: return "shugo_festival_keys";
        case 3: return "abyss_time";
        case 4: return "bossChallenge";
        case 7: return "shugoKeys";
        case 8: return "invasion_keys";
        case 101: return "fissure";
        case 60000001: return "odyle";
        case 80000001: return "ascension";
        default: break;
    }
    if (id >= 10000001 && id <= 10000006) return "corridor_";
    return std::nullopt;
}

// One ticket entry: flags, id, then the fields the flags name.
bool parse_ticket_entry(PayloadCursor& c, Updates& out, std::vector<uint32_t>& ids) {
    const auto flags = c.read_u8();
    if (!flags || *flags > 15) return false;
    const uint8_t g = *flags;
    // An entry uses either the two 64-bit fields (bits 0 and 1) or the two varint fields (bits 2
    // and 3), never a mix. Flags 0x3 mean amount and bonus as 64-bit numbers; flags 0 leave all
    // four at zero.
    if ((g & 0x3) && (g & 0xC)) return false;
    const auto id = c.read_u32_le();
    if (!id) return false;
    ids.push_back(*id);
    uint64_t amount = 0, bonus_amount = 0, small = 0, small_bonus = 0;
    if (g & 0x1) {
        const auto v = c.read_u64_le();
        if (!v) return false;
        amount = *v;
    }
    if (g & 0x2) {
        const auto v = c.read_u64_le();
        if (!v) return false;
        bonus_amount = *v;
    }
    if (g & 0x4) {
        const auto v = read_varint_u32(c);
        if (!v) return false;
        small = *v;
    }
    if (g & 0x8) {
        const auto v = read_varint_u32(c);
        if (!v) return false;
        small_bonus = *v;
    }
    const auto key = ticket_key(*id);
    // Tested only after the fields are read, so the cursor already stands at the next entry.
    if (!key) return true;  // consumed, not a checklist ticket

    const auto timed = catalogue_flag("tickets", *id, "timed");
    const auto cap = catalogue_cap("tickets", *id);
    const auto member_cap = catalogue_integer(gamedata::checklist_metadata_field("tickets", *id, "memberCap"));
    const auto bonus_cap = catalogue_integer(gamedata::checklist_metadata_field("tickets", *id, "bonusCap"));
    const auto shared = catalogue_flag("tickets", *id, "shared");
    // A followed ticket needs its full catalogue entry. If one field is missing the whole packet
    // fails, since the amounts could not be checked.
    if (!timed || !cap || !member_cap || !bonus_cap || !shared) return false;
    // The amount may reach the higher of the two caps, because the packet does not tell here
    // whether the membership applies.
    const int64_t limit = std::max(*cap, *member_cap);
    uint64_t value = 0, bonus = 0;
    if (*timed) {
        // Timed tickets count milliseconds; the reading keeps whole seconds.
        if (g > 3 || !within_scaled(amount, limit, 1000) || !within_scaled(bonus_amount, *bonus_cap, 1000)) return false;
        value = amount / 1000;
        bonus = bonus_amount / 1000;
    } else {
        // Untimed tickets must come in the varint fields, so 64-bit amounts are refused here just
        // as varint amounts are for timed ones.
        if ((g & 0x3) || !within(small, limit) || !within(small_bonus, *bonus_cap)) return false;
        value = small;
        bonus = small_bonus;
    }
    std::string name(*key);
    if (name == "corridor_") name += std::to_string(*id);
    // No cap where the membership raises the limit above the base cap.
    add_reading(out, std::move(name), *cap >= *member_cap ? std::optional(*cap) : std::nullopt, value, bonus, *shared);
    return true;
}

// In the full form the first byte is the number of entries, and nothing may follow them. In the
// other form there is exactly one entry and the first byte, 0 or 1, settles the size of the
// trailer.
bool parse_tickets(ByteView p, bool full, Updates& out) {
    if (!payload_length_within(p, 1, 4096)) return false;
    PayloadCursor c(p);
    const uint8_t head = *c.read_u8();
    if (!full && head > 1) return false;
    const uint32_t count = full ? head : 1;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < count; ++i) {
        if (!parse_ticket_entry(c, out, ids)) return false;
    }
    // The trailer is 5 bytes when the head is 1 and 1 byte when it is 0. Requiring the exact rest
    // catches an entry that was read at the wrong width.
    const int64_t trailer = full ? 0 : (head == 1 ? 5 : 1);
    return c.remaining() == trailer && all_unique(std::move(ids));
}

bool parse_odyle_cap(ByteView p, Updates& out) {
    if (!payload_length_within(p, 1, 80000)) return false;
    PayloadCursor c(p);
    const uint8_t count = *c.read_u8();
    // The exact size, 8 bytes an entry, is what makes the unchecked reads in the loop valid.
    if (c.remaining() != int64_t{count} * 8) return false;
    std::vector<uint32_t> ids;
    for (uint8_t i = 0; i < count; ++i) {
        const uint32_t id = *c.read_u32_le();
        const uint32_t value = *c.read_u32_le();
        ids.push_back(id);
        // Other ids, and other values for id 2001, are passed over without failing the packet. The
        // value is itself a limit, so the reading carries no cap.
        if (id == 2001 && (value == 840 || value == 560)) add_reading(out, "odyle_cap", std::nullopt, value, 0, false);
    }
    return all_unique(std::move(ids));
}

bool parse_duties(ByteView p, Updates& out) {
    if (!payload_length_within(p, 8, 4096)) return false;
    // The first four bytes and whatever follows the count are not looked at. Counts up to 20 are
    // accepted although the reading's cap is 5, so the value can exceed its cap.
    const uint32_t count = peek_u32_le(p, 4);
    if (count > 20) return false;
    add_reading(out, "duty_completed", 5, count, 0, true);
    return true;
}

bool parse_passes(ByteView p, Updates& out) {
    if (!payload_length_within(p, 1, 80000)) return false;
    PayloadCursor c(p);
    const uint8_t count = *c.read_u8();
    if (count > 16) return false;
    std::vector<uint32_t> ids;
    bool all_capped = true;
    int64_t cap_sum = 0;
    uint32_t points_sum = 0;
    for (uint8_t i = 0; i < count; ++i) {
        // Five bytes separate two entries, with none before the first. An entry with three empty
        // lists takes 31 bytes, so two of them make 31 + 5 + 31 = 67.
        if (i > 0 && !c.skip(5)) return false;
        const auto id = c.read_u32_le();
        if (!id || !c.skip(4)) return false;
        const auto points = c.read_u32_le();
        if (!points || !c.skip(16)) return false;
        // Three lists follow, each with a one-byte count and elements of 4, 5 and 8 bytes. They
        // are only stepped over, but their length decides where the next entry starts.
        for (const int64_t width : {4, 5, 8}) {
            const auto n = c.read_u8();
            if (!n || !c.skip(int64_t{*n} * width)) return false;
        }
        ids.push_back(*id);
        const auto cap = catalogue_cap("passes", *id);
        // A pass without a cap is not reported, yet its id still takes part in the duplicate
        // check. It also rules out the weekly total, whose cap would be incomplete.
        if (!cap) {
            all_capped = false;
            continue;
        }
        if (!within(*points, *cap)) return false;
        add_reading(out, "pass_" + std::to_string(*id) + "_weekly", *cap, *points, 0, false);
        cap_sum = common::saturating_add<int64_t>(cap_sum, *cap);
        points_sum += *points;  // wraps, as the game's total does
    }
    if (c.remaining() != 4 && c.remaining() != 5) return false;
    if (!all_unique(std::move(ids))) return false;
    if (count >= 1 && all_capped) add_reading(out, "pass_exp_week", cap_sum, points_sum, 0, false);
    return true;
}

bool parse_arena(ByteView p, Updates& out) {
    if (p.empty()) return false;
    const uint8_t count = p[0];
    // An entry is 14 bytes: kind, rating, 4 skipped, wins, losses, 3 skipped. The packet is thus
    // 1, 15, 29 or 43 bytes, and the reads below cannot run out.
    if (count > 3 || p.size() != 1 + size_t{count} * 14) return false;
    PayloadCursor c(p, 1);
    bool seen[4] = {};
    for (uint8_t i = 0; i < count; ++i) {
        const uint8_t kind = *c.read_u8();
        const uint32_t rating = *c.read_u32_le();
        c.skip(4);
        const uint8_t wins = *c.read_u8();
        const uint8_t losses = *c.read_u8();
        c.skip(3);
        // The range test stands before seen[kind] so that the array is never indexed outside 0 to
        // 3.
        if (kind < 1 || kind > 3 || seen[kind] || rating > 100000) return false;
        seen[kind] = true;
        const std::string prefix = "arena_" + std::to_string(kind) + "_";
        add_reading(out, prefix + "rating", std::nullopt, rating, 0, false);
        add_reading(out, prefix + "wins", std::nullopt, wins, 0, false);
        add_reading(out, prefix + "losses", std::nullopt, losses, 0, false);
    }
    return true;
}

bool parse_supply(ByteView p, Updates& out) {
    if (!payload_length_within(p, 1, 80000)) return false;
    PayloadCursor c(p);
    const uint8_t count = *c.read_u8();
    if (count > 16) return false;
    std::vector<uint32_t> kinds;
    // The counter and the flag byte live outside the entry loop because the flag bits run on from
    // one entry to the next.
    uint64_t slot_number = 0;  // across the whole packet
    uint8_t flags = 0;
    for (uint8_t i = 0; i < count; ++i) {
        const auto entry = c.read_u32_le();
        const auto kind = c.read_u8();
        const auto start = c.read_u64_le();
        const auto end = c.read_u64_le();
        const auto slots = c.read_u8();
        if (!entry || !kind || !start || !end || !slots) return false;
        kinds.push_back(*kind);
        uint64_t done = 0;
        for (uint8_t s = 0; s < *slots; ++s, ++slot_number) {
            const auto owner = c.read_u32_le();
            if (!owner || *owner != *entry || !c.skip(8)) return false;
            // A new flag byte follows the fields of slots 0, 8, 16 and so on. If the first entry
            // has 10 slots, the second one starts at slot 10 and uses bit 2 of the byte read at
            // slot 8.
            if (slot_number % 8 == 0) {
                const auto byte = c.read_u8();
                if (!byte) return false;
                flags = *byte;
            }
            if (flags >> (slot_number % 8) & 1) ++done;
        }
        // Other kinds are dropped only here, after their slots were consumed, to keep the cursor
        // and the flag bits in step.
        if (*kind != 1 && *kind != 2) continue;
        const bool weekly = *kind == 2;
        // One millisecond less than 7 days or 1 day: the end is the last millisecond of the cycle,
        // which is why the reset below is end + 1.
        const uint64_t span = weekly ? 604'799'999 : 86'399'999;
        if (*slots != 10 || !in_time_window(*start) || *end < *start || *end - *start != span) return false;
        const std::string cycle = weekly ? "supply_weekly" : "supply_daily";
        add_reading(out, cycle, 10, done, 0, false);
        add_reading(out, cycle + "_start", std::nullopt, *start, 0, false);
        add_reading(out, cycle + "_reset", std::nullopt, *end + 1, 0, false);
    }
    return c.at_end() && all_unique(std::move(kinds));
}

bool parse_attendance(ByteView p, bool varint_count, Updates& out) {
    if (!payload_length_within(p, 1, 80000)) return false;
    PayloadCursor c(p);
    uint32_t count = 0;
    if (varint_count) {
        const auto n = read_varint_u32(c);
        if (!n || *n > 4096) return false;
        count = *n;
    } else {
        count = *c.read_u8();
    }
    // Entries are 17 bytes: id, days, 8 bytes of time and one of claimed. Having them all present
    // allows the unchecked reads in the loop.
    if (c.remaining() < int64_t{count} * 17) return false;
    std::vector<uint32_t> ids;
    ids.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = *c.read_u32_le();
        const uint32_t days = *c.read_u32_le();
        const uint64_t time = *c.read_u64_le();
        const uint8_t claimed = *c.read_u8();
        ids.push_back(id);
        const auto cap = catalogue_cap("attendance", id);
        if (!cap) continue;
        // Claimed may not exceed days, so the cap on days bounds it as well. A time of 0 is
        // accepted as it stands; other times must lie in the window.
        if (days < claimed || !within(days, *cap) || (time != 0 && !in_time_window(time))) return false;
        const std::string prefix = "attendance_" + std::to_string(id) + "_";
        add_reading(out, prefix + "days", *cap, days, 0, true);
        add_reading(out, prefix + "claimed", *cap, claimed, 0, true);
        add_reading(out, prefix + "time", std::nullopt, time, 0, true);
    }
    const int64_t rest = c.remaining();
    // The varint form may carry up to 4,096 further bytes, which are ignored; the byte-count form
    // must end with its last entry.
    if (varint_count ? rest > 4096 : rest != 0) return false;
    return all_unique(std::move(ids));
}

bool parse_morph_recipes(ByteView p, Updates& out) {
    if (p.size() < 7 || peek_u32_le(p, 0) != 0) return false;
    PayloadCursor c(p, 4);
    struct Merged {
        std::string key;
        int64_t cap;
        uint32_t count;
        bool shared;
    };
    std::vector<Merged> merged;
    std::vector<uint32_t> ids;
    // Two lists follow each other, the shared recipes first. Ids are gathered across both, so one
    // that appears in each list fails the packet.
    for (const bool shared : {true, false}) {
        const auto n = read_varint_u32(c);
        if (!n) return false;
        int64_t position = static_cast<int64_t>(c.pos);
        const auto pairs = read_u64_array(p, position, *n);
        if (!pairs) return false;
        // read_u64_array moves its own position, not the cursor, so the cursor is set behind the
        // pairs before the next count is read.
        c.pos = static_cast<uint64_t>(position);
        for (const auto& [id, count] : *pairs) {
            ids.push_back(id);
            const Json& key = gamedata::checklist_metadata_field("morphRecipes", id, "key");
            if (!key.is_string()) continue;
            const auto cap = catalogue_cap("morphRecipes", id);
            const auto listed_shared = catalogue_flag("morphRecipes", id, "shared");
            // The catalogue must agree with the list the recipe came in; a shared recipe in the
            // second list fails the packet.
            if (!cap || *cap < 0 || !listed_shared || *listed_shared != shared || !within(count, *cap)) return false;
            const auto& text = key.get_ref<const std::string&>();
            auto found = std::find_if(merged.begin(), merged.end(), [&](const Merged& m) { return m.key == text; });
            if (found == merged.end()) {
                merged.push_back(Merged{text, *cap, count, shared});
            } else {
                // Recipes with the same key become one reading with the highest count, so 2 and 5
                // give 5, not 7. Cap and shared flag stay those of the first recipe met.
                found->count = std::max(found->count, count);
            }
        }
    }
    if (!c.at_end() || !all_unique(std::move(ids))) return false;
    for (auto& m : merged) add_reading(out, std::move(m.key), m.cap, m.count, 0, m.shared);
    return true;
}

bool parse_kinah(ByteView p, Updates& out) {
    if (p.size() != 16) return false;
    PayloadCursor c(p);
    const uint64_t amount = *c.read_u64_le();
    const uint64_t time = *c.read_u64_le();
    if (amount > 1'000'000 || !in_time_window(time)) return false;
    add_reading(out, "kinah_today", 1'000'000, amount, 0, false);
    return true;
}

// Kinds 2 to 4 are wins and 5 to 7 are matches, each mapped to an index of 1 to 3. Kind 6 gives
// index 2, key "pvp_week_2_matches" and cap 10. The value in the second byte is not compared with
// the cap.
bool parse_pvp_week(ByteView p, Updates& out) {
    if (p.size() != 2) return false;
    const uint8_t kind = p[0];
    if (kind < 2 || kind > 7) return false;
    const bool wins = kind <= 4;
    const int index = wins ? kind - 1 : kind - 4;
    const int64_t cap = index == 3 ? 3 : (wins ? 30 : 10);
    add_reading(out, "pvp_week_" + std::to_string(index) + (wins ? "_wins" : "_matches"), cap, p[1], 0, false);
    return true;
}

bool parse_abyss_points(ByteView p, Updates& out) {
    if (p.size() != 16) return false;
    PayloadCursor c(p);
    const uint64_t points = *c.read_u64_le();
    const uint64_t cap = *c.read_u64_le();
    // The cap comes from the packet instead of the catalogue. Its upper bound also ensures that it
    // fits the signed cast below.
    if (cap < 1 || cap > 100'000'000 || points > cap) return false;
    add_reading(out, "abyss_points_week", static_cast<int64_t>(cap), points, 0, false);
    return true;
}

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

bool unique_firsts(const Pairs& pairs) {
    std::vector<uint32_t> ids;
    ids.reserve(pairs.size());
    for (const auto& pair : pairs) ids.push_back(pair.first);
    return all_unique(std::move(ids));
}

bool parse_shop_limits(ByteView p, Updates& out) {
    if (p.size() < 3) return false;
    PayloadCursor c(p, 2);
    if (!read_varint_u32(c)) return false;
    const auto count = c.read_u8();
    if (!count) return false;
    int64_t position = static_cast<int64_t>(c.pos);
    const auto pairs = read_u64_array(p, position, *count);
    // Exactly 8 bytes must remain after the pairs. Duplicates are sought in the full list, before
    // the filter can remove one of the two.
    if (!pairs || static_cast<int64_t>(p.size()) - position != 8 || !unique_firsts(*pairs)) return false;
    // A good without a cap, or bought beyond it, is left out while the others stay; it does not
    // fail the packet as an excess does in most other parsers.
    for (const auto& [id, bought] : filter_commands_within_cap(*pairs)) {
        add_reading(out, "shop_" + std::to_string(id), catalogue_cap("commands", id), bought, 0, true);
    }
    return true;
}

// The first six bytes are not read. The pairs must end the payload, and they go out as a single
// ShopPurchases update, not as one reading per good.
bool parse_shop_purchases(ByteView p, Updates& out) {
    if (p.size() < 7) return false;
    const uint8_t count = p[6];
    int64_t position = 7;
    const auto pairs = read_u64_array(p, position, count);
    if (!pairs || position != static_cast<int64_t>(p.size()) || !unique_firsts(*pairs)) return false;
    out.emplace_back(store::ShopPurchases{filter_commands_within_cap(*pairs)});
    return true;
}

// Two ids have keys of their own; the rest are built from the id.
std::string cash_shop_key(uint32_t id) {
    if (id == 1209) return "wind_breeze_character_used";
    if (id == 1210) return "wind_breeze_server_used";
    return "bm_shop_" + std::to_string(id);
}

bool parse_cash_shop(ByteView p, Updates& out) {
    if (p.size() < 3 || p[0] != 0 || p[1] != 0) return false;
    PayloadCursor c(p, 2);
    const auto count = read_varint_u32(c);
    if (!count || *count > 256 || c.remaining() != int64_t{*count} * 16) return false;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < *count; ++i) {
        const uint32_t id = *c.read_u32_le();
        const uint32_t bought = *c.read_u32_le();
        const uint64_t reset = *c.read_u64_le();
        ids.push_back(id);
        const auto cap = catalogue_cap("bmGoods", id);
        // Goods without a usable cap are skipped before the checks on count and reset time, but
        // their ids still count for the duplicate test.
        if (!cap || *cap < 0) continue;
        const auto shared = catalogue_flag("bmGoods", id, "shared");
        if (!shared || !within(bought, *cap) || !in_time_window(reset)) return false;
        out.emplace_back(
            store::SetReadingWithReset{cash_shop_key(id), bought, *cap, static_cast<int64_t>(reset), *shared});
    }
    return all_unique(std::move(ids));
}

// False means that the opcode is unknown or the packet was refused. By then the list may hold some
// readings, so the caller must not use it.
bool parse_counters(uint16_t opcode, ByteView p, Updates& out) {
    switch (opcode) {
        case 0x0B61: return parse_tickets(p, true, out);
        case 0x0C61: return parse_tickets(p, false, out);
        case 0x0BE3: return parse_odyle_cap(p, out);
        case 0x1C8D: return parse_duties(p, out);
        case 0x24E3: return parse_passes(p, out);
        case 0x2AE3: return parse_arena(p, out);
        case 0x56E2: return parse_supply(p, out);
        case 0x8356: return parse_attendance(p, true, out);
        case 0x8456: return parse_attendance(p, false, out);
        case 0x8F8D: return parse_morph_recipes(p, out);
        case 0xA5FF:
        case 0xA6FF: return parse_kinah(p, out);
        case 0xA7FF: return parse_pvp_week(p, out);
        case 0xA9FF: return parse_abyss_points(p, out);
        case 0x018C: return parse_shop_limits(p, out);
        case 0x038C: return parse_shop_purchases(p, out);
        case 0x8E56: return parse_cash_shop(p, out);
        default: return false;
    }
}

}  // namespace

// Keeps the order of the pairs. A command the catalogue gives no cap is removed too, since its
// count cannot be checked.
std::vector<std::pair<uint32_t, uint32_t>> filter_commands_within_cap(
    const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    std::vector<std::pair<uint32_t, uint32_t>> kept;
    kept.reserve(pairs.size());
    for (const auto& pair : pairs) {
        const auto cap = catalogue_cap("commands", pair.first);
        if (cap && within(pair.second, *cap)) kept.push_back(pair);
    }
    return kept;
}

// None means refused. An accepted packet can still give an empty list, for instance when the
// catalogue knows none of its ids.
std::optional<std::vector<store::ChecklistUpdate>> parse_checklist_counters(uint16_t opcode, ByteView payload) {
    std::vector<store::ChecklistUpdate> out;
    if (!parse_counters(opcode, payload, out)) return std::nullopt;
    return out;
}

// Splits each 8-byte entry into its low and high half: the bytes 01 00 00 00 05 00 00 00 give the
// pair (1, 5). The position moves past the entries only on success, so after a failure the
// caller's value is unchanged.
std::optional<std::vector<std::pair<uint32_t, uint32_t>>> read_u64_array(ByteView payload, int64_t& position,
                                                                         uint32_t count) {
    if (count > kMaxU64ArrayCount || position < 0) return std::nullopt;
    PayloadCursor c(payload, static_cast<uint64_t>(position));
    // Checked before the reserve and the loop, so a count larger than the payload costs no
    // allocation.
    if (c.remaining() < static_cast<int64_t>(count) * 8) return std::nullopt;
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const auto low = c.read_u32_le();
        const auto high = c.read_u32_le();
        if (!low || !high) return std::nullopt;
        out.emplace_back(*low, *high);
    }
    position += static_cast<int64_t>(count) * 8;
    return out;
}

// The caller must hold the checklist mutex, since the memory of the last packet is part of the
// state. Refused packets return before that memory is touched, and only the latest accepted packet
// is compared.
void handle_checklist_packet(store::ChecklistState& checklist, uint16_t opcode, ByteView payload, int64_t now_ms) {
    auto updates = parse_checklist_counters(opcode, payload);
    if (!updates) return;
    // The game sometimes sends a packet twice; an exact copy in the same
    // millisecond is that, not a second reading.
    if (checklist.last_packet_bytes && checklist.last_packet_at_ms == now_ms && checklist.last_packet_opcode == opcode &&
        std::equal(payload.begin(), payload.end(), checklist.last_packet_bytes->begin(),
                   checklist.last_packet_bytes->end())) {
        return;
    }
    checklist.last_packet_at_ms = now_ms;
    checklist.last_packet_opcode = opcode;
    // The bytes are copied because the payload is just a view of the frame, which need not outlive
    // this call.
    checklist.last_packet_bytes.emplace(payload.begin(), payload.end());
    store::submit_checklist_update(checklist, store::PacketBatch{std::move(*updates), opcode}, now_ms);
}

// Adds a zero reading for each good the NPC sells that the packet does not mention. None tells the
// caller to drop the packet; returning the readings as they came means the catalogue could not be
// applied. The payload has the layout parse_shop_limits reads: two bytes, the NPC's entity, a
// count and the pairs.
std::optional<std::vector<store::ChecklistUpdate>> complete_shop_readings(store::StoreLock* store, ByteView p,
                                                                          std::vector<store::ChecklistUpdate> readings,
                                                                          const Json& metadata) {
    const int64_t n = static_cast<int64_t>(p.size());
    if (n <= 2 || p[0] != 0 || p[1] != 0) return std::nullopt;
    const VarintRead entity = peek_varint(p, 2);
    // The fifth varint byte, at index 6, holds the bits from 28 up. A value of 8 or more there
    // sets bit 31 or higher, so this refuses entities beyond the signed 32-bit range, along with
    // 0.
    if (!entity.ok() || (entity.length == 5 && p[6] >= 8) || entity.value == 0) return std::nullopt;

    const auto mob = store ? store::mob_code_of(*store, entity.value) : std::nullopt;
    if (!mob) return readings;
    if (!metadata.is_object()) return readings;
    const auto npcs = metadata.find("commandNpcs");
    if (npcs == metadata.end() || !npcs->is_object()) return readings;
    const auto npc = npcs->find(std::to_string(static_cast<int32_t>(*mob)));
    if (npc == npcs->end() || !npc->is_object()) return readings;
    const auto goods = npc->find("goods");
    if (goods == npc->end() || !goods->is_array()) return readings;

    int64_t v = 2 + entity.length;
    if (v >= n) return std::nullopt;
    const uint8_t count = p[static_cast<size_t>(v)];
    int64_t position = v + 1;
    const auto purchases = read_u64_array(p, position, count);
    if (!purchases) return std::nullopt;

    if (goods->empty()) return readings;
    for (const auto& purchase : *purchases) {
        const auto& [id, bought] = purchase;
        const auto wanted = id;  // clang 14 cannot capture a structured binding
        const bool listed = std::any_of(goods->begin(), goods->end(), [&](const Json& g) {
            const auto gid = non_negative_integer(g);
            return gid && *gid == wanted;
        });
        const Json* cap = command_cap(metadata, id);
        const auto cap_value = cap ? non_negative_integer(*cap) : std::nullopt;
        // One purchase that is unlisted, has no usable cap or exceeds it shows that the goods list
        // does not fit this packet, so no zeros are added at all.
        if (!listed || !cap_value || *cap_value < bought) return readings;
    }
    for (const Json& g : *goods) {
        const auto gid = non_negative_integer(g);
        // A goods entry that is not a non-negative integer fails the whole packet, unlike the
        // missing parts above.
        if (!gid) return std::nullopt;
        std::string key = "shop_" + std::to_string(*gid);
        const bool present = std::any_of(readings.begin(), readings.end(), [&](const store::ChecklistUpdate& u) {
            const auto* r = std::get_if<store::SetReading>(&u);
            return r && r->key == key;
        });
        // With goods 11, 12 and 13 and a reading for 12, only shop_11 and shop_13 are added.
        // Readings that came from the packet are not overwritten.
        if (present) continue;
        std::optional<int64_t> cap;
        if (const Json* c = command_cap(metadata, *gid)) {
            // Unsigned numbers are excluded here and handled next, where one too large for int64_t
            // leaves the reading without a cap.
            if (c->is_number_integer() && !c->is_number_unsigned()) cap = c->get<int64_t>();
            if (c->is_number_unsigned() && c->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                cap = static_cast<int64_t>(c->get<uint64_t>());
            }
        }
        readings.emplace_back(store::SetReading{cap, std::move(key), 0, 0, true});
    }
    return readings;
}

void route_checklist_frame(StreamProcessor& processor, ByteView frame) {
    const int d = frame_header_length(frame);
    // A header length of 0 means no readable header. Both opcode bytes must be present before they
    // are read below.
    if (d == 0 || static_cast<int64_t>(frame.size()) < d + 2) return;
    const uint8_t first = frame[static_cast<size_t>(d)];
    const uint8_t second = frame[static_cast<size_t>(d + 1)];
    if (!is_checklist_opcode(first, second) || !processor.store) return;
    const ByteView payload = frame.subspan(static_cast<size_t>(d + 2));
    const uint16_t opcode = static_cast<uint16_t>(first << 8 | second);
    const int64_t now = common::unix_time_ms();  // the checklist keeps wall time
    auto& checklist = processor.store->data.checklist;

    if (opcode != kShopPurchaseOpcode) {
        // Held over parsing and submitting, because handle_checklist_packet compares with the last
        // packet and then replaces it.
        std::lock_guard lock(checklist.mutex);
        handle_checklist_packet(checklist.value, opcode, payload, now);
        return;
    }
    auto readings = parse_checklist_counters(opcode, payload);
    if (!readings) return;
    auto recorded =
        complete_shop_readings(processor.store.get(), payload, std::move(*readings), gamedata::load_checklist_metadata());
    if (!recorded) return;
    // Taken only now: parsing and completing use the store and the catalogue, not the checklist
    // state, so the mutex covers just the submission.
    std::lock_guard lock(checklist.mutex);
    store::submit_checklist_update(checklist.value, store::PacketBatch{std::move(*recorded), opcode}, now);
}

}  // namespace protocol
