/*
 * Recognises field-boss timer tables by the shape of their payload, merges their spawn times into
 * the shared timer state, and logs unfamiliar frames that may carry timers. The table handler
 * checks the head, then parses with a reading anchored on live bosses, falling back to a
 * sequential scan when that finds none. A table under an unexpected opcode must name three bosses
 * of its map before its opcode is remembered for later frames. The timer state sits behind one
 * mutex, released between entries. The logging functions change only counters on the processor,
 * which cap how much is written.
 */
#include "protocol/decoders/field_boss_timer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/saturating.h"
#include "gamedata/field_boss.h"
#include "gamedata/game_servers.h"
#include "gamedata/region.h"
#include "logging/logger.h"
#include "protocol/opcode_dispatch.h"
#include "protocol/processor_util.h"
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
#include "store/field_boss_timers.h"

namespace protocol {
namespace {

constexpr const char* kFieldBossTimerLog = "protocol::field_boss_timer";
constexpr uint32_t kMaxMapId = 100'000;
// The head test and the size of zone_codes in the table handler share this limit: both readings
// yield at most the reported count of entries, so the array cannot overflow while the two stay
// tied.
constexpr uint8_t kMaxCount = 200;
// A live boss's time may lie from 8 days before now (691,200,000 ms) to 2 minutes after it.
constexpr int64_t kLiveBackMs = 691'200'000;
constexpr int64_t kLiveAheadMs = 120'000;
// Spawn times must fall between 1 day before now and 30 days after it.
constexpr int64_t kSpawnBackMs = 86'400'000;
constexpr int64_t kSpawnAheadMs = 2'592'000'000;
constexpr float kMaxTimerCoordinate = 10'000'000.0f;

constexpr uint32_t kTimerCandidateLogLimit = 60;
constexpr uint32_t kTimerCandidatePerOpcode = 3;
constexpr uint32_t kMapContentsLogLimit = 40;
constexpr uint32_t kCountdownLogLimit = 24;
// The discovery window leans the other way from the live one: 2 minutes back and 8 days ahead.
constexpr int64_t kCandidateBackMs = 120'000;
constexpr int64_t kCandidateAheadMs = 691'200'000;
constexpr size_t kCandidatesShown = 16;
constexpr size_t kCandidateDumpBytes = 4'096;
constexpr size_t kCountdownDumpBytes = 1'024;
constexpr size_t kCountdownShown = 20;

// A negative offset is refused before the cast, which would turn it into a huge unsigned position.
// Callers that dereference the result directly have already kept the offset at or below the size
// minus 8.
std::optional<int64_t> checked_i64_at(ByteView p, int64_t pos) {
    if (pos < 0) return std::nullopt;
    PayloadCursor c(p, static_cast<uint64_t>(pos));
    return c.read_i64_le();
}

std::optional<float> checked_f32_at(ByteView p, int64_t pos) {
    if (pos < 0) return std::nullopt;
    PayloadCursor c(p, static_cast<uint64_t>(pos));
    return c.read_f32_le();
}

// 00 00, a map id and an entry count, each in its range.
bool has_timer_table_head(ByteView p) {
    // Ten bytes cover the two zeros, the map id at 2..5, the count at 6, the first marker at 7 and
    // the start of the entries at 8.
    if (p.size() < 10 || p[0] != 0 || p[1] != 0) return false;
    const uint32_t map = peek_u32_le(p, 2);
    const uint8_t count = p[6];
    return map >= 1 && map <= kMaxMapId && count >= 1 && count <= kMaxCount;
}

// One place where a boss code was recognised: code_end is the offset just past the varint, marker
// the offset of the byte before it. The next candidate's marker ends this one's data.
struct TimerCandidate {
    int64_t code_end = 0;
    int64_t marker = 0;
    int32_t boss = 0;
};

// A spawn time inside the window, or 0 for "no time".
bool spawn_time_fits(int64_t v, int64_t now) {
    // The saturating sums keep the window's ends from wrapping for extreme values of now. Both
    // ends are exclusive.
    return v == 0 || (v > common::saturating_add<int64_t>(now, -kSpawnBackMs) && v < common::saturating_add<int64_t>(now, kSpawnAheadMs));
}

// The result has three meanings: nullopt when no live boss was seen, so the caller may try the
// sequential reading; an empty vector when one was seen but the table does not add up; otherwise
// the entries. Positions are collected first because the distance to the next candidate bounds an
// entry's data.
std::optional<std::vector<TimerEntry>> read_candidates(ByteView p, uint32_t map, uint8_t count, int64_t now,
                                                       bool global) {
    const int64_t n = static_cast<int64_t>(p.size());
    std::vector<TimerCandidate> candidates;
    for (int64_t pos = 8; pos < n; ++pos) {
        const uint8_t marker = p[static_cast<size_t>(pos - 1)];
        if (marker > 1) continue;
        const VarintRead code = peek_varint(p, pos);
        if (!code.ok()) continue;
        const auto boss = gamedata::field_boss_code_for_timer_code(code.value, global);
        // Requiring a boss of the table's own map drops bytes that merely happen to read as some
        // other boss's code.
        if (!boss || !gamedata::is_field_boss_of_map(*boss, static_cast<int32_t>(map), global)) continue;
        candidates.push_back(TimerCandidate{pos + code.length, pos - 1, *boss});
    }
    if (candidates.empty()) return std::nullopt;

    bool live = false;
    bool broken = false;
    std::vector<TimerEntry> entries;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const TimerCandidate& c = candidates[i];
        // Overlapping matches can put the next marker before code_end. With codes at 8 (three
        // bytes, so code_end 11) and at 10 (marker 9), the length would be -2; the clamp makes it
        // 0, which then counts as broken.
        const int64_t end = i + 1 < candidates.size() ? candidates[i + 1].marker : n;
        const int64_t len = std::max<int64_t>(end - c.code_end, 0);
        const ByteView data = p.subspan(static_cast<size_t>(std::min(c.code_end, n)), static_cast<size_t>(len));
        const uint32_t boss = static_cast<uint32_t>(c.boss);
        // A live entry needs marker 1, three floats as a position (12 bytes) and an 8-byte time,
        // hence 20 bytes; the time is tried at offsets 12, 13 and 14. Marker 1 without a fitting
        // time falls through to the spawn reading below.
        if (p[static_cast<size_t>(c.marker)] == 1 && len >= 20) {
            bool position_ok = true;
            for (int64_t k = 0; k < 12; k += 4) {
                const auto f = checked_f32_at(data, k);
                if (!f || !std::isfinite(*f) || !(std::fabs(*f) < kMaxTimerCoordinate)) position_ok = false;
            }
            bool found = false;
            for (int64_t k = 12; k <= 14 && k + 8 <= len && !found; ++k) {
                const auto t = checked_i64_at(data, k);
                found = t && *t >= common::saturating_add<int64_t>(now, -kLiveBackMs) && *t <= common::saturating_add<int64_t>(now, kLiveAheadMs);
            }
            if (found) {
                live = true;
                if (position_ok) {
                    // The time found in the packet only proves the boss live; the entry carries
                    // now as its spawn time.
                    entries.push_back(TimerEntry{boss, now});
                } else {
                    // live is already set, so a bad position rejects the whole table instead of
                    // sending it to the sequential reading.
                    broken = true;
                }
                continue;
            }
        }
        if (len < 8) {
            broken = true;
            continue;
        }
        bool hit = false;
        // The first offset whose 8 bytes read as 0 or as a time in the window wins, so the order
        // of the offsets matters.
        for (int64_t k = 0; k <= 24 && k + 8 <= len; ++k) {
            const int64_t v = *checked_i64_at(data, k);
            if (spawn_time_fits(v, now)) {
                entries.push_back(TimerEntry{boss, v});
                hit = true;
                break;
            }
        }
        // From 32 bytes up, offsets 0 to 24 have each been tried (24 + 8 = 32), and a candidate
        // without a time is just left out. A shorter one without a time spoils the table.
        if (!hit && len < 32) broken = true;
    }
    // Tested before the other verdicts, so that a broken reading without a live boss still leaves
    // the sequential reading its turn.
    if (!live) return std::nullopt;
    if (broken || candidates.size() != count) return std::vector<TimerEntry>{};
    // Two candidates for one boss mean that one was a chance match, and nothing tells which. The
    // count test above keeps this to 200 candidates, or 19,900 pairs.
    for (size_t i = 0; i < candidates.size(); ++i) {
        for (size_t j = i + 1; j < candidates.size(); ++j) {
            if (candidates[i].boss == candidates[j].boss) return std::vector<TimerEntry>{};
        }
    }
    return entries;
}

// Matches codes without looking at markers or at the map, so the handler has to filter by map
// afterwards. It stops at the reported count, at the end of the payload or at an unreadable
// varint, and returns what it has by then, possibly nothing.
std::vector<TimerEntry> read_sequential(ByteView p, uint8_t count, int64_t now, bool global) {
    const int64_t n = static_cast<int64_t>(p.size());
    std::vector<TimerEntry> entries;
    int64_t v = 8;
    while (v < n && entries.size() < count) {
        const VarintRead code = peek_varint(p, v);
        if (!code.ok()) break;
        const auto boss = gamedata::field_boss_code_for_timer_code(code.value, global);
        if (!boss) {
            // One byte, not the varint's length: a real code may start inside bytes that read as
            // an unknown one.
            v += 1;
            continue;
        }
        const int64_t j = v + code.length;
        // Eight zero bytes right after the code mean no time. With a three-byte code at 8, j is 11
        // and the walk goes on at 19.
        if (j + 8 <= n && *checked_i64_at(p, j) == 0) {
            entries.push_back(TimerEntry{static_cast<uint32_t>(*boss), 0});
            v = j + 8;
            continue;
        }
        bool hit = false;
        // The bound n - 8 is the last offset with 8 bytes left, which makes the dereference below
        // valid.
        for (int64_t k = j; k <= std::min(n - 8, j + 24); ++k) {
            if (k > j) {
                const VarintRead next = peek_varint(p, k);
                // A known code ends the probe, so that a time belonging to the next boss is not
                // credited to this one.
                if (next.ok() && gamedata::field_boss_code_for_timer_code(next.value, global)) break;
            }
            const int64_t value = *checked_i64_at(p, k);
            if (spawn_time_fits(value, now)) {
                entries.push_back(TimerEntry{static_cast<uint32_t>(*boss), value});
                v = k + 8;
                hit = true;
                break;
            }
        }
        // The boss gets no entry and the walk resumes right after its code, leaving the probed
        // bytes to be read again as codes.
        if (!hit) v = j;
    }
    return entries;
}

// Each byte is followed by a space, the last one included. Bytes past the limit are dropped
// without a mark.
std::string hex_list(ByteView bytes, size_t limit) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const size_t n = std::min(bytes.size(), limit);
    std::string out;
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
        out += ' ';
    }
    return out;
}

struct FrameOpcode {
    uint8_t first = 0;
    uint8_t second = 0;
    ByteView payload;
};

// Gives nullopt when there is no header length or fewer than two bytes follow the header. The
// payload is a view into the frame and must not outlive its bytes.
std::optional<FrameOpcode> frame_opcode(ByteView frame) {
    const int d = frame_header_length(frame);
    if (d == 0 || static_cast<int64_t>(frame.size()) < d + 2) return std::nullopt;
    return FrameOpcode{frame[static_cast<size_t>(d)], frame[static_cast<size_t>(d + 1)],
                       frame.subspan(static_cast<size_t>(d + 2))};
}

// Without a store, or while the server id is unknown, the answer is false.
bool global_server(store::StoreLock* store, std::optional<uint16_t>* server_out = nullptr) {
    if (!store) return false;
    const auto server = store::store_server_id(*store);
    if (server_out) *server_out = server;
    return server && gamedata::is_global_server_id(*server);
}

}  // namespace

// nullopt means that the head did not fit or that a table with a live boss failed its checks. A
// table with no entries is a possible result of the sequential reading, so callers must test for
// both.
std::optional<TimerTable> parse_field_boss_timer_packet(ByteView p, int64_t now_ms, bool global) {
    if (!has_timer_table_head(p)) return std::nullopt;
    const uint32_t map = peek_u32_le(p, 2);
    const uint8_t count = p[6];
    TimerTable table{count, map, {}};
    if (auto found = read_candidates(p, map, count, now_ms, global)) {
        // Any live entry makes the candidate reading final.
        if (found->empty()) return std::nullopt;
        table.entries = std::move(*found);
        return table;
    }
    table.entries = read_sequential(p, count, now_ms, global);
    return table;
}

namespace {

// A frame whose payload has a timer table's head, whatever its opcode.
[[gnu::noinline]] void handle_timer_table_frame(StreamProcessor& processor, const FrameOpcode& op) {
    const ByteView p = op.payload;
    const int64_t now = processor_now(processor);
    uint16_t timer_opcode = store::kDefaultFieldBossTimerOpcode;
    {
        // The lock ends with this block because the loop over the entries takes the same mutex
        // again.
        std::lock_guard lock(store::field_boss_timers_mutex());
        if (store::field_boss_timers().initialised) timer_opcode = store::field_boss_timers().timer_opcode;
    }
    store::StoreLock* store = processor.store.get();
    const uint16_t opcode = static_cast<uint16_t>(op.first << 8 | op.second);
    // Another opcode is taken for a table only when it is long enough.
    if (opcode != timer_opcode && p.size() < 24) return;
    const bool global = global_server(store);

    std::optional<TimerTable> table;
    if (opcode == timer_opcode) {
        table = parse_field_boss_timer_packet(p, now, global);
        if (!table) return;
        if (table->entries.empty()) {
            LOG_DEBUG(kFieldBossTimerLog, "[FIELD_BOSS_TIMER] map={} count={} \xE2\x80\x94 no entry parsed from {} bytes",
                      table->map_id, table->reported_count, p.size());
            return;
        }
    } else {
        table = parse_field_boss_timer_packet(p, now, global);
        if (!table) return;
        // An unexpected opcode is accepted on three different bosses of the table's map. Counting
        // distinct codes keeps one boss matched three times from passing.
        std::array<uint32_t, kMaxCount> zone_codes{};
        size_t distinct = 0;
        for (const auto& e : table->entries) {
            if (!gamedata::is_field_boss_of_map(static_cast<int32_t>(e.mob_code), static_cast<int32_t>(table->map_id),
                                                global)) {
                continue;
            }
            if (std::find(zone_codes.begin(), zone_codes.begin() + distinct, e.mob_code) ==
                zone_codes.begin() + distinct) {
                zone_codes[distinct++] = e.mob_code;
            }
        }
        if (distinct < 3 || table->entries.size() < 3) return;
        // Later frames with this opcode take the first branch, where neither the length test nor
        // the three-boss test applies.
        store::remember_field_boss_timer_opcode(opcode);
    }

    // Comes before the loop, which filters by the bound scope and looks timers up under its key.
    store::bind_field_boss_scope(store ? store::local_server_scope(*store) : std::nullopt);

    uint32_t changed = 0;
    uint32_t timed = 0;
    for (const auto& e : table->entries) {
        if (e.spawn_at_ms != 0) ++timed;
        std::lock_guard lock(store::field_boss_timers_mutex());
        auto& timers = store::field_boss_timers();
        timers.initialised = true;
        const auto code = static_cast<int32_t>(e.mob_code);
        const auto map = static_cast<int32_t>(table->map_id);
        // The bound scope's server decides which boss data applies here, not the flag used for
        // parsing. Without a bound scope this filter is skipped.
        if (timers.bound_scope &&
            !gamedata::is_field_boss_of_map(code, map, gamedata::is_global_server_id(timers.bound_scope->server_id))) {
            continue;
        }
        const auto key_it = timers.timers.find(store::timer_scope_key(timers));
        if (key_it != timers.timers.end()) {
            const auto held = key_it->second.find(code);
            // A timer seen later than now is kept, as can happen when the replay time lies behind
            // an earlier sighting. An equal time is overwritten.
            if (held != key_it->second.end() && held->second.seenAtMs > now) continue;
        }
        if (store::upsert_field_boss_timer(timers, code, store::BossTimer{map, e.spawn_at_ms, now, false})) ++changed;
        if (timers.bound_scope) {
            auto& sighting = timers.local_sightings[code];
            if (!(sighting.seenAtMs > now)) sighting = store::LocalSighting{e.spawn_at_ms, now, code, map};
        }
    }

    if (changed > 0 || logging::debug_logging_active()) {
        const size_t read = table->entries.size();
        // The test keeps the unsigned subtraction from wrapping. Five reported and three read give
        // two unread.
        const size_t unread = table->reported_count > read ? table->reported_count - read : 0;
        LOG_INFO(kFieldBossTimerLog,
                 "[FIELD_BOSS_TIMER] map={} reported {} boss(es), read {}, timed={}, no_time={}, unread={}, {} changed",
                 table->map_id, table->reported_count, read, timed, read - timed, unread, changed);
    }
    store::save_field_boss_timers(now);
}

}  // namespace

void handle_field_boss_timer_frame(StreamProcessor& processor, ByteView frame) {
    const int d = frame_header_length(frame);
    // Two opcode bytes and the ten bytes of a table's head.
    if (d == 0 || static_cast<int64_t>(frame.size()) < d + 12) return;
    const auto op = frame_opcode(frame);
    if (!op) return;
    // Nearly every frame is not shaped like a timer table (whatever its
    // opcode, the table's head must fit): turn those away before taking the
    // timers' lock.
    if (!has_timer_table_head(op->payload)) return;
    handle_timer_table_frame(processor, *op);
}

// --- Discovery logs ---

namespace {

// The discovery logs below run for every frame and nearly every frame is
// turned away by their first tests: the rest of each sits in a function of
// its own, so that the tests cost no more than themselves.
[[gnu::noinline]] void log_timer_candidates_of(StreamProcessor& processor, const FrameOpcode& op) {
    const ByteView p = op.payload;
    const int64_t n = static_cast<int64_t>(p.size());
    const int64_t now = processor_now(processor);
    const int64_t low = common::saturating_add<int64_t>(now, -kCandidateBackMs);
    const int64_t high = common::saturating_add<int64_t>(now, kCandidateAheadMs);

    struct Found {
        int64_t offset;
        char kind;
        int64_t ms;
    };
    std::array<Found, kCandidatesShown> shown{};
    size_t total = 0;
    const auto note = [&](int64_t offset, char kind, int64_t ms) {
        if (ms > low && ms < high) {
            // total keeps counting once the 16 slots are full, so the log gives the full number
            // beside the first 16 matches.
            if (total < shown.size()) shown[total] = Found{offset, kind, ms};
            ++total;
        }
    };
    // One pass in offset order, the 8-byte reading before the 4-byte one.
    for (int64_t o = 0; o < n - 4; ++o) {
        // Eight bytes are read as milliseconds (m), four as seconds (s). The seconds are widened
        // before the multiplication, which would overflow 32 bits.
        if (o < n - 8) note(o, 'm', *checked_i64_at(p, o));
        note(o, 's', static_cast<int64_t>(peek_u32_le(p, o)) * 1000);
    }
    if (total < 2) return;
    {
        // The quota per opcode keeps a frequent one from using up the total limit. It is charged
        // after the match test, so frames without candidates cost nothing.
        std::lock_guard lock(processor.timer_candidate_mutex);
        auto& count = processor.timer_candidate_log_counts[OpcodePair{op.first, op.second}];
        if (count >= kTimerCandidatePerOpcode) return;
        ++count;
    }
    processor.timer_candidate_log_count.fetch_add(1);

    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::string list = "[";
    for (size_t i = 0; i < std::min(total, shown.size()); ++i) {
        // Shifts the time to UTC+8 (28,800 s), then splits it into days and seconds of the day,
        // rounding down for negative values too. Day 0 of the Unix epoch was a Thursday, hence the
        // 4 below: 0 ms prints as Thu 08:00.
        const int64_t secs = shown[i].ms / 1000 + 28'800;
        const int64_t days = secs >= 0 ? secs / 86'400 : (secs - 86'399) / 86'400;
        const int64_t in_day = secs - days * 86'400;
        const int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);
        if (i > 0) list += ", ";
        list += fmt::format("\"@{}{}={} {:02}:{:02}\"", shown[i].offset, shown[i].kind, kDays[weekday], in_day / 3600,
                            in_day % 3600 / 60);
    }
    list += "]";
    LOG_INFO(kFieldBossTimerLog, "[TIMER_CANDIDATE] op={:02X}{:02X} len={} timestamps={} tw_time={} body={}{}", op.first,
             op.second, n, total, list, hex_list(p, kCandidateDumpBytes),
             p.size() > kCandidateDumpBytes ? " ...(truncated)" : "");
}

[[gnu::noinline]] void log_map_contents_of(StreamProcessor& processor, ByteView p) {
    if (p.size() < 16 || p[0] != 1 || p[1] != 1 || p[2] != 1) return;
    // fetch_add returns the earlier value, so 0 to 39 are logged. The shape test stands first so
    // that other payloads do not use up the limit.
    if (processor.map_contents_log_count.fetch_add(1) >= kMapContentsLogLimit) return;
    LOG_INFO(kFieldBossTimerLog, "[MAP_CONTENTS] len={} count={} body={}", p.size(), p[3], hex_list(p, p.size()));
}

// Looks for evenly spaced 32-bit values that could be seconds remaining. Six in-range readings
// with six different values are needed, so a repeated constant does not pass. The found array has
// no bounds test of its own and relies on log_countdown_table turning away frames over 4,096
// bytes.
[[gnu::noinline]] void log_countdown_table_of(StreamProcessor& processor, const FrameOpcode& op) {
    const ByteView p = op.payload;
    const int64_t n = static_cast<int64_t>(p.size());
    // From 30 seconds to 25 hours.
    const auto in_range = [](uint32_t v) { return v >= 30 && v <= 90'000; };

    // Each stride and start picks the readings at offsets start, start +
    // stride, ...: the in-range readings are found once, then each lands in
    // the class of every stride, in offset order as a walk per class would
    // meet them. Most frames have fewer than six and end here.
    // Left uninitialised (a trivial type): only the first found_count are
    // written and read, and zeroing 32 KiB cost more than the scan itself.
    struct Reading {
        uint32_t at;
        uint32_t value;
    };
    std::array<Reading, 4'096> found;  // frames are at most 4,096 bytes
    size_t found_count = 0;
    for (int64_t at = 0; at + 4 <= n; ++at) {
        const uint32_t v = peek_u32_le(p, at);
        if (in_range(v)) found[found_count++] = {static_cast<uint32_t>(at), v};
    }
    if (found_count < 6) return;

    struct Walk {
        int64_t count = 0;
        std::array<uint32_t, 6> distinct{};
        size_t distinct_count = 0;
    };
    int64_t best_count = 0, best_stride = 0, best_start = 0;
    std::array<Walk, 32> walks;
    for (int64_t stride = 4; stride <= 32; ++stride) {
        const int64_t starts = std::min(n, stride);
        std::fill(walks.begin(), walks.begin() + starts, Walk{});
        for (size_t i = 0; i < found_count; ++i) {
            const auto [at, v] = found[i];
            // The remainder names the start: at stride 12, offsets 5, 17 and 29 all land in class
            // 5.
            Walk& w = walks[at % static_cast<uint32_t>(stride)];
            ++w.count;
            const auto seen_end = w.distinct.begin() + static_cast<std::ptrdiff_t>(w.distinct_count);
            // Six different values settle the test below, so further ones are not kept.
            if (w.distinct_count < w.distinct.size() && std::find(w.distinct.begin(), seen_end, v) == seen_end) {
                w.distinct[w.distinct_count++] = v;
            }
        }
        for (int64_t start = 0; start < starts; ++start) {
            const Walk& w = walks[static_cast<size_t>(start)];
            // Strictly greater, so a tie stays with the smaller stride. A class of stride 8 lies
            // wholly inside one of stride 4, so evenly spaced 8-byte records are reported with
            // stride 4 or another stride that counts more.
            if (w.count >= 6 && w.distinct_count >= 6 && w.count > best_count) {
                best_count = w.count;
                best_stride = stride;
                best_start = start;
            }
        }
    }
    if (best_count == 0) return;
    processor.countdown_table_log_count.fetch_add(1);
    std::string list = "[";
    size_t shown = 0;
    // Walks the winning class again from the payload. Readings out of range are passed over and do
    // not count towards the 20 shown; 3,725 prints as 1h02m05s.
    for (int64_t at = best_start; at + 4 <= n && shown < kCountdownShown; at += best_stride) {
        const uint32_t v = peek_u32_le(p, at);
        if (!in_range(v)) continue;
        if (shown++ > 0) list += ", ";
        list += fmt::format("\"{}={}h{:02}m{:02}s\"", v, v / 3600, v % 3600 / 60, v % 60);
    }
    list += "]";
    LOG_INFO(kFieldBossTimerLog, "[COUNTDOWN_TABLE] op={:02X}{:02X} len={} stride={} start={} count={} vals={} body={}", op.first,
             op.second, n, best_stride, best_start, best_count, list, hex_list(p, kCountdownDumpBytes));
}

}  // namespace

void log_timer_candidates(StreamProcessor& processor, ByteView frame) {
    if (frame.size() < 24 || processor.timer_candidate_log_count.load() >= kTimerCandidateLogLimit) return;
    const auto op = frame_opcode(frame);
    // Opcodes that already have a name are left out, as the log is for finding unknown ones.
    if (!op || opcode_name(op->first, op->second)) return;
    log_timer_candidates_of(processor, *op);
}

void log_map_contents(StreamProcessor& processor, ByteView frame) {
    const auto op = frame_opcode(frame);
    if (!op || op->first != 0x8D || op->second != 0xE2) return;
    log_map_contents_of(processor, op->payload);
}

void log_countdown_table(StreamProcessor& processor, ByteView frame) {
    // The upper bound is a precondition of the scan, whose array holds 4,096 readings.
    if (frame.size() < 32 || frame.size() > 4'096) return;
    if (processor.countdown_table_log_count.load() >= kCountdownLogLimit) return;
    const auto op = frame_opcode(frame);
    if (!op) return;
    log_countdown_table_of(processor, *op);
}

}  // namespace protocol
