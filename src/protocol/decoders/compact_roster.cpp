/*
 * Scans a payload byte by byte for party members instead of following a fixed layout. One pass
 * looks for a server id, a length-prefixed name and a job byte, adds each accepted name to the
 * caller's set and records its class. The other looks for a marker followed by a plausible combat
 * power, then searches backwards for the name it belongs to. Neither calls the other; both return
 * at once when the processor has no store. Chance bytes can resemble a record, so the range and
 * text checks decide what is kept.
 */
#include "protocol/decoders/compact_roster.h"

#include <algorithm>
#include <optional>

#include "common/unicode_text.h"
#include "logging/logger.h"
#include "protocol/byte_util.h"
#include "protocol/nickname.h"
#include "protocol/stream_processor.h"
#include "store/classify.h"
#include "store/identities.h"

namespace protocol {
namespace {

constexpr const char* kCompactRosterLog = "protocol::compact_roster";
constexpr uint32_t kMinRosterPower = 10'000;
constexpr uint32_t kMaxRosterPower = 999'999;
constexpr int64_t kMarkerAndValue = 7;

// At least two characters, none a control character.
bool plain_name(ByteView bytes) {
    // Checked first, so the walk below decodes only well-formed text.
    if (!is_valid_utf8(bytes)) return false;
    const std::string_view text = text_of(bytes);
    int64_t at = 0;
    int count = 0;
    while (at < static_cast<int64_t>(text.size())) {
        const int32_t cp = common::next_code_point(text, at);
        // A candidate that starts at a wrong offset tends to take in binary bytes such as another
        // length, and those below 32 rule it out here.
        if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
        ++count;
    }
    return count >= 2;
}

}  // namespace

void parse_compact_names(StreamProcessor& processor, ByteView payload, uint32_t group_id, MemberNames& names) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const auto n = static_cast<int64_t>(payload.size());
    auto u8 = [&](int64_t at) { return payload[static_cast<size_t>(at)]; };
    std::optional<bool> global;
    // p stands on the length byte with the little-endian server id just before it, hence the start
    // at 2. For E9 03 04 "Abcd" 05 the id is 1001, the job byte is at 7 and the scan resumes at 8.
    int64_t p = 2;
    while (p < n) {
        int64_t next = p + 1;
        const auto sid = static_cast<uint16_t>(u8(p - 2) | (u8(p - 1) << 8));
        const int64_t len = u8(p);
        if (is_party_server_id(sid, *store, global) && len >= 2 && len <= 36 && p + 1 + len <= n) {
            const ByteView raw = payload.subspan(static_cast<size_t>(p + 1), static_cast<size_t>(len));
            std::optional<std::string> name;
            if (is_valid_utf8(raw)) name = clean_nickname(text_of(raw));
            const int64_t job_at = p + 1 + len;
            // A name already in the set is not recorded again, and the scan then advances by a
            // single byte.
            if (name && name->size() >= 2 && !names.contains(*name) && job_at < n && u8(job_at) >= 1 &&
                u8(job_at) <= 40) {
                const uint8_t job = u8(job_at);
                names.insert(*name);
                // An unknown job leaves the class unrecorded, but the name still counts as found.
                if (const store::ClassIndex cls = store::class_of_job_id(job); cls != store::kUnknownClass) {
                    store::record_class_by_name(*store, *name, cls, false);
                }
                LOG_INFO(kCompactRosterLog, "[COMPACT_NAME] name='{}' job_byte={} server={} (group={})", *name, job, sid,
                         group_id);
                next = job_at + 1;
            }
        }
        // At most two bytes remain from next on, too few for a length, a two-byte name and a job
        // byte.
        if (next + 2 >= n) break;
        p = next;
    }
}

void parse_compact_combat_power(StreamProcessor& processor, ByteView payload, uint32_t group_id) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const auto n = static_cast<int64_t>(payload.size());
    auto u8 = [&](int64_t at) { return payload[static_cast<size_t>(at)]; };
    bool found = false;
    // The bound keeps the three marker bytes and four value bytes readable.
    for (int64_t m = 0; m + 6 < n;) {
        if (u8(m) != 0xAF || u8(m + 1) != 0x0F || u8(m + 2) != 0x04) {
            ++m;
            continue;
        }
        std::optional<uint32_t> power;
        if (m + 7 <= n) {
            const uint32_t wide = peek_u32_le(payload, m + 3);
            if (wide >= kMinRosterPower && wide <= kMaxRosterPower) power = wide;
        }
        if (!power) {
            // Covers a value whose fourth byte belongs to something else: 40 E2 01 05 reads as
            // 84,009,536 in four bytes, out of range, but as 123,456 in three.
            const uint32_t narrow = u8(m + 3) | (u8(m + 4) << 8) | (u8(m + 5) << 16);
            if (narrow >= kMinRosterPower && narrow <= kMaxRosterPower) power = narrow;
        }
        if (!power) {
            ++m;
            continue;
        }
        std::optional<ByteView> raw;
        // Tries length bytes from m - 4 back to m - 59, never offset 0. The first fit wins, so the
        // name starting closest to the marker is taken; it may end before the marker but not run
        // into it.
        for (int64_t j = std::max<int64_t>(m - 4, 0); j > std::max<int64_t>(m - 60, 0) && !raw; --j) {
            const int64_t len = u8(j);
            if (len < 2 || len > 36 || j + 1 + len > m) continue;
            const ByteView bytes = payload.subspan(static_cast<size_t>(j + 1), static_cast<size_t>(len));
            if (plain_name(bytes)) raw = bytes;
        }
        if (!raw) {
            m += kMarkerAndValue;
            continue;
        }
        if (auto name = clean_nickname(text_of(*raw)); name && name->size() >= 2) {
            LOG_INFO(kCompactRosterLog, "[COMPACT_CP] name='{}' cp={} (AF0F04 marker, group={})", *name, *power, group_id);
            if (const auto entity = store::player_id_by_name(*store, *name)) {
                store::record_combat_power(*store, *entity, *power);
            } else {
                store::record_combat_power_by_name(*store, *name, *power);
            }
        }
        // Set even if the cleaned name was rejected; it only controls the closing log line.
        found = true;
        m += kMarkerAndValue;
    }
    if (found) {
        LOG_INFO(kCompactRosterLog, "[COMPACT_ROSTER] group_id={} — extracted CP via AF0F04 marker fallback", group_id);
    }
}

}  // namespace protocol
