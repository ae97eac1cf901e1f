/*
 * Decodes the 0B 61 and 0C 61 resource frames into odyle and ticket readings, and passes them to
 * the account store, the odyle tracker and the checklist. The body is searched for byte shapes
 * instead of being parsed front to back, so the scanners skip unrelated bytes and lean on narrow
 * value checks. The handler snapshots the old readings, resets on a 0B frame, and only then scans
 * and records. That snapshot feeds the change logs and the inference that odyle has dropped to
 * zero.
 */
#include "protocol/decoders/resource_frames.h"

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "gamedata/resource_status.h"
#include "logging/logger.h"
#include "protocol/decoders/checklist_readings.h"
#include "protocol/stream_processor.h"
#include "store/account_resources.h"
#include "store/checklist.h"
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

constexpr const char* kResourceFramesLog = "protocol::resource_status";
constexpr uint32_t kMissLogLimit = 6;
constexpr size_t kResourceMissDumpBytes = 80;
constexpr uint32_t kOdyleValueLimit = 10'000;
constexpr std::array<uint8_t, 3> kOdyleKind{0x87, 0x93, 0x03};

struct Small {
    uint32_t value = 0;
    int64_t end = 0;
};

// A varint of at most five bytes whose fifth byte is below `fifth_limit`.
std::optional<Small> small_varint(ByteView p, int64_t pos, uint8_t fifth_limit) {
    const VarintRead v = peek_varint(p, pos);
    if (!v.ok()) return std::nullopt;
    // The fifth byte carries bits 28 and up, so a limit of 8 keeps the value below 2^31, while
    // 0x80 merely refuses a continuation bit there.
    if (v.length == 5 && p[static_cast<size_t>(pos + 4)] >= fifth_limit) return std::nullopt;
    return Small{v.value, pos + v.length};
}

// Offset of the first occurrence of `pattern`, or -1.
int64_t find_pattern(ByteView p, std::array<uint8_t, 5> pattern) {
    const int64_t n = static_cast<int64_t>(p.size());
    for (int64_t i = 0; i + 5 <= n; ++i) {
        if (std::equal(pattern.begin(), pattern.end(), p.begin() + i)) return i;
    }
    return -1;
}

std::optional<store::ResourceReading> odyle_from_patterns(ByteView p) {
    const auto reading = [](uint32_t base, uint32_t bonus) {
        return store::ResourceReading{base, bonus, base + bonus, store::kOdyleCap};
    };
    // The three forms are tried in a fixed order: base and bonus, bonus alone, base alone. For
    // example 0C 01 87 93 03 64 0A gives base 100, bonus 10 and total 110. Only the first
    // occurrence of each pattern is examined; if its values fail the limits, the search moves on
    // to the next form, not to a later occurrence.
    if (const int64_t at = find_pattern(p, {0x0C, 0x01, 0x87, 0x93, 0x03}); at >= 0) {
        const auto a = small_varint(p, at + 5, 8);
        const auto b = a ? small_varint(p, a->end, 8) : std::nullopt;
        if (a && b && a->value <= kOdyleValueLimit && b->value <= kOdyleValueLimit) return reading(a->value, b->value);
    }
    if (const int64_t at = find_pattern(p, {0x08, 0x01, 0x87, 0x93, 0x03}); at >= 0) {
        const auto a = small_varint(p, at + 5, 8);
        if (a && a->value <= kOdyleValueLimit) return reading(0, a->value);
    }
    if (const int64_t at = find_pattern(p, {0x04, 0x01, 0x87, 0x93, 0x03}); at >= 0) {
        const auto a = small_varint(p, at + 5, 8);
        // The base-only form is bounded by the odyle cap itself, not by kOdyleValueLimit as in the
        // two forms above.
        if (a && a->value <= store::kOdyleCap) return reading(a->value, 0);
    }
    return std::nullopt;
}

// A flag entry for `kind`: 04/08/0C, the kind, 87 93 03, then the value 2.
bool has_flag_entry(ByteView p, uint32_t kind) {
    const int64_t n = static_cast<int64_t>(p.size());
    // The shortest entry is six bytes, such as 04 02 87 93 03 02 for kind 2, so a start with fewer
    // bytes left cannot match.
    for (int64_t i = 0; i + 5 < n; ++i) {
        const uint8_t lead = p[static_cast<size_t>(i)];
        if (lead != 0x04 && lead != 0x08 && lead != 0x0C) continue;
        const auto k = small_varint(p, i + 1, 0x80);
        if (!k || k->value != kind) continue;
        if (k->end + 3 >= n) continue;  // the kind bytes and at least one byte after them
        if (!std::equal(kOdyleKind.begin(), kOdyleKind.end(), p.begin() + k->end)) continue;
        const auto value = small_varint(p, k->end + 3, 0x80);
        if (value && value->value == 2) return true;
    }
    return false;
}

std::map<std::string, store::ResourceReading> find_tickets(ByteView p) {
    std::map<std::string, store::ResourceReading> found;
    const int64_t n = static_cast<int64_t>(p.size());
    const auto& catalogue = gamedata::ticket_catalogue();
    // A ticket entry is a zero byte, a varint id, a four-byte little-endian count and a cap byte,
    // seven bytes at least. With id 5, count 3 and cap 7 it reads 00 05 03 00 00 00 07. The scan
    // advances one byte at a time even after a match, and a later match for the same label
    // replaces the earlier one.
    for (int64_t pos = 0; pos + 6 < n; ++pos) {
        if (p[static_cast<size_t>(pos)] != 0) continue;
        const VarintRead id = peek_varint(p, pos + 1);
        if (!id.ok()) break;  // runs to the end: nothing further fits either
        if (id.length == 5 && (p[static_cast<size_t>(pos + 5)] & 0x80)) continue;
        const int64_t e = pos + 1 + id.length;
        // Stopping loses nothing: id bytes before the last have their high bit set, so the next
        // possible zero lead is at e - 1, and seven bytes from there would also pass the end.
        if (e + 5 > n) break;
        if (catalogue.empty()) continue;
        const uint32_t count = peek_u32_le(p, e);
        const uint8_t cap = p[static_cast<size_t>(e + 4)];
        const auto it = catalogue.find(id.value);
        if (it == catalogue.end() || !it->second.shows) continue;
        const auto& t = it->second;
        // The cap byte doubles as the proof that these bytes are a ticket: it must equal the
        // catalogue's normal or subscribed cap, and the count may not exceed it.
        const bool base_cap = cap == t.cap && count <= cap;
        const bool subscribed_cap = cap != t.cap && t.cap_subscribed && cap == *t.cap_subscribed && count <= cap;
        if (base_cap || subscribed_cap) found[*t.shows] = store::ResourceReading{count, 0, count, cap};
    }
    return found;
}

std::string resource_hex_dump(ByteView p, size_t limit) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < std::min(p.size(), limit); ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0xF];
        out += ' ';
    }
    return out;
}

store::SetReading resource_reading(std::string key, uint64_t value, uint64_t bonus, int64_t cap) {
    return store::SetReading{cap, std::move(key), value, bonus, false};
}

}  // namespace

void handle_resource_status_frame(StreamProcessor& processor, ByteView frame) {
    const int d = frame_header_length(frame);
    if (d == 0 || static_cast<int64_t>(frame.size()) < d + 2) return;
    const uint8_t first = frame[static_cast<size_t>(d)];
    const uint8_t second = frame[static_cast<size_t>(d + 1)];
    if ((first != 0x0B && first != 0x0C) || second != 0x61 || !processor.store) return;
    const bool full = first == 0x0B;
    const ByteView p = frame.subspan(static_cast<size_t>(d + 2));
    const int64_t wall_now = common::unix_time_ms();
    // Account resources and the odyle tracker follow the replay clock when one is set; the
    // checklist is given wall time in both cases.
    const int64_t clock_now = processor.replay_now ? *processor.replay_now : common::current_time_ms();
    store::StoreLock& store = *processor.store;
    auto& checklist = store.data.checklist;

    // This must come before the reset below, or a full frame would have nothing to compare with
    // and would log every reading as changed.
    const store::AccountResourcesSnapshot previous = store::snapshot_account_resources(store);
    if (full) {
        store::reset_account_resources(store, clock_now);
        std::lock_guard lock(checklist.mutex);
        store::release_checklist_binding(checklist.value, wall_now);
    }

    std::optional<store::ResourceReading> odyle;
    if (p.size() >= 5) {
        odyle = odyle_from_patterns(p);
        // With no odyle amount in the body, a flag entry for kind 2 can stand for zero. It counts
        // only if kind 3 is flagged too, or if this is a 0C frame and the previous total was at
        // least 1. Otherwise odyle stays unknown and nothing is recorded for it.
        if (!odyle && has_flag_entry(p, 2)) {
            const bool was_filled = !full && previous.odyle && previous.odyle->total >= 1;
            if (has_flag_entry(p, 3) || was_filled) odyle = store::ResourceReading{0, 0, 0, store::kOdyleCap};
        }
    }
    if (odyle) {
        // Only the log line depends on a change; the tracker below is given each decoded reading,
        // repeated ones included.
        if (!previous.odyle || *previous.odyle != *odyle) {
            LOG_INFO(kResourceFramesLog, "[RESOURCE] odyle {}+{} = {}/{}", odyle->base, odyle->bonus, odyle->total, odyle->cap);
        }
        {
            std::lock_guard lock(store.data.odyle_tracker.mutex);
            store::record_odyle_reading(store.data.odyle_tracker.value, *odyle, full, clock_now);
        }
    }

    // The frame's readings reach the checklist as one list.
    store::UpdateList recognised;
    // Odyle goes in as base and bonus separately, whereas tickets below pass their total with a
    // bonus of 0.
    if (odyle) recognised.updates.emplace_back(resource_reading("odyle", odyle->base, odyle->bonus, store::kOdyleCap));
    const auto tickets = find_tickets(p);
    for (const auto& [label, reading] : tickets) {
        recognised.updates.emplace_back(resource_reading(label, reading.total, 0, reading.cap));
        const auto before = previous.tickets.find(label);
        if (before == previous.tickets.end() || before->second != reading) {
            LOG_INFO(kResourceFramesLog, "[RESOURCE] {} {}/{}", label, reading.total, reading.cap);
        }
    }
    if (!tickets.empty()) store::merge_ticket_readings(store, tickets);

    {
        // One lock spans both calls, so no other holder of this mutex sees the readings applied
        // without the packet. The opcode is packed high byte first, giving 0x0B61 or 0x0C61.
        std::lock_guard lock(checklist.mutex);
        if (!recognised.updates.empty()) store::submit_checklist_update(checklist.value, std::move(recognised), wall_now);
        handle_checklist_packet(checklist.value, static_cast<uint16_t>(first << 8 | second), p, wall_now);
    }

    if (!odyle && tickets.empty()) {
        // The counter lives in the processor and rises on each miss, so only its first six misses
        // are dumped.
        if (processor.resource_miss_log_count.fetch_add(1) < kMissLogLimit) {
            LOG_INFO(kResourceFramesLog, "[RESOURCE_MISS] op={:02X}{:02X} len={} body={}", first, second, p.size(),
                     resource_hex_dump(p, kResourceMissDumpBytes));
        }
    }
}

}  // namespace protocol
