/*
 * Searches a spawn frame for the player name that follows the entity id and binds it to that
 * entity in the store. A name is a marker byte, a length byte and UTF-8 text, a shape that other
 * data can imitate, so distance from the id and a following class code decide how far a match is
 * trusted. find_candidate returns the first acceptable match, and scan_spawn_name then weighs it
 * against the name already stored. Strict mode demands the class code at any distance.
 */
#include "protocol/decoders/spawn_name.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "protocol/byte_util.h"
#include "protocol/decoders/damage.h"
#include "protocol/nickname.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"
#include "store/identities.h"

namespace protocol {
namespace {

constexpr const char* kSpawnNameLog = "protocol::spawn_name";

constexpr int64_t kWindow = 120;
constexpr int64_t kNearDistance = 25;
constexpr int64_t kSpawnNameMissDumpBytes = 80;
constexpr uint32_t kMinClassCode = 5;
constexpr uint32_t kMaxClassCode = 48;

struct NameCandidate {
    std::string name;
    int64_t position = 0;
    int64_t distance = 0;
};

bool class_code_follows(ByteView bytes, int64_t after_name) {
    // Four bytes must remain for the little-endian code; 0C 00 00 00 reads as 12 and passes, while
    // a name at the very end of the frame has no class code.
    if (after_name + 4 > static_cast<int64_t>(bytes.size())) return false;
    const uint32_t code = peek_u32_le(bytes, after_name);
    return code >= kMinClassCode && code <= kMaxClassCode;
}

std::optional<NameCandidate> find_candidate(ByteView bytes, int64_t start, int64_t end, bool strict, uint32_t entity) {
    const auto total = static_cast<int64_t>(bytes.size());
    // The whole window is searched for 0x17 before 0x07 is considered, so a distant 0x17 match
    // beats a nearer 0x07 one.
    for (const uint8_t marker : {uint8_t{0x17}, uint8_t{0x07}}) {
        for (int64_t p = start; p < end; ++p) {
            if (at(bytes, p) != marker) continue;
            if (p + 1 >= total) break;
            const int64_t n = at(bytes, p + 1);
            if (n < 1 || n > 36) continue;
            if (p + 2 + n > total) break;
            const ByteView raw = bytes.subspan(static_cast<size_t>(p + 2), static_cast<size_t>(n));
            if (!is_valid_utf8(raw)) continue;
            const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
            const int64_t distance = p - start;
            const int64_t after_name = p + 2 + n;
            if (strict && distance < kNearDistance) {
                // Strict matches close to the id go through normalize_nickname, and a failure
                // moves the scan on without trying the clean_nickname path below.
                auto name = normalize_nickname(text);
                if (!name || !class_code_follows(bytes, after_name)) continue;
                return NameCandidate{std::move(*name), p, distance};
            }
            auto name = clean_nickname(text);
            // The minimum of two counts bytes, not characters, so a single multi-byte character
            // passes.
            if (!name || name->size() < 2) continue;
            if (strict) {
                if (!class_code_follows(bytes, after_name)) continue;
            } else if (distance >= kNearDistance) {
                if (after_name + 4 > total) continue;
                if (!class_code_follows(bytes, after_name)) {
                    LOG_TRACE(kSpawnNameLog,
                              "[SPAWN44_FAR] actor={} reject '{}' at distance {} (no class code, likely a "
                              "neighbour's name)",
                              entity, *name, distance);
                    continue;
                }
            }
            return NameCandidate{std::move(*name), p, distance};
        }
    }
    return std::nullopt;
}

}  // namespace

void scan_spawn_name(StreamProcessor& processor, ByteView frame, int64_t payload_start, bool strict) {
    store::StoreLock* store = processor.store.get();
    if (!store) return;
    const VarintRead id = peek_varint(frame, payload_start);
    if (!id.ok()) return;
    const uint32_t entity = id.value;
    if (entity < 1 || entity > kMaxEntityId) return;
    const auto total = static_cast<int64_t>(frame.size());
    const int64_t start = payload_start + id.length;
    // The window is 120 bytes but stops two short of the frame's end, leaving room for marker,
    // length and one byte of text. From start 10, a 60-byte frame is searched up to 58 and a
    // 300-byte frame up to 130.
    const int64_t end = std::min(start + kWindow, total - 2);

    auto found = find_candidate(frame, start, end, strict, entity);
    if (!found) {
        if (logging::debug_logging_active()) {
            LOG_TRACE(kSpawnNameLog, "[SPAWN44-MISS] actor={} id_range=1..9999999 scan_start={} total={} bytes=[{}]", entity,
                      start, total, hex_dump(frame, start, std::min(start + kSpawnNameMissDumpBytes, total)));
        }
        return;
    }
    const NameCandidate& c = *found;
    // Only a near match in strict mode counts as validated. A far one also had its class code
    // checked, but may not override a stored name by that alone.
    const bool validated = strict && c.distance < kNearDistance;
    if (const auto old = store::player_name_of(*store, entity); old && !old->empty() && *old != c.name) {
        const bool new_known = store::is_roster_name(*store, c.name);
        const bool old_known = store::is_roster_name(*store, *old);
        // A validated name replaces a different stored name outright. Any other replaces it only
        // if the new name is on the roster and the old one is not; in the remaining cases the old
        // name stays and nothing is bound.
        if ((old_known || !new_known) && !validated) {
            LOG_TRACE(kSpawnNameLog, "[SPAWN44_SKIP] actor={} keep '{}' reject '{}' (offset={})", entity, *old, c.name,
                      c.position);
            return;
        }
        LOG_INFO(kSpawnNameLog, "[SPAWN44_OVERRIDE] actor={} replace '{}' with '{}' (offset={} class_validated={})", entity,
                 *old, c.name, c.position, validated);
    }
    if (c.distance >= kNearDistance) {
        LOG_INFO(kSpawnNameLog, "[SPAWN44_FAR_BIND] actor={} name='{}' offset={} distance={} (class-code validated)", entity,
                 c.name, c.position, c.distance);
    }
    LOG_TRACE(kSpawnNameLog, "[SPAWN44] actor={} name='{}' offset={} distance={}", entity, c.name, c.position, c.distance);
    // The store mutex is taken only for the write, after the name and roster lookups. An unchanged
    // name is bound again, together with its validated flag.
    std::unique_lock lock(store->mutex);
    store::bind_nickname(store->data, entity, c.name, validated, false);
}

}  // namespace protocol
