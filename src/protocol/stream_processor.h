#pragma once
// The decoding context of one game byte stream. Whoever owns a stream (a
// capture flow direction, a replayed packet log, a merchant session) builds
// one processor and feeds it through split_frames (frame_splitter.h); it is
// used by one thread at a time.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "protocol/wire.h"
#include "stream/frame_decoder.h"

namespace store {
struct StoreLock;
struct NpcNameTable;
using StoreHandle = std::shared_ptr<StoreLock>;
}  // namespace store
namespace i18n {
struct SkillNameTable;
}

namespace protocol {

// (first opcode byte, second opcode byte), in wire order.
using OpcodePair = std::pair<uint8_t, uint8_t>;

inline constexpr uint64_t kEmbeddedDamageKeyLimit = 16'384;

// Armed by the bundle walk, consumed by the damage decoder.
struct PendingSkill {
    uint32_t armed = 0;  // 0 or 1
    uint32_t actor = 0;
    uint32_t skill = 0;
};

// Lets a test see what the splitter hands on, without touching decoding.
class SplitObserver {
public:
    virtual ~SplitObserver() = default;
    virtual void on_frame(ByteView frame) = 0;
    // `bundle` runs from the first FF to the end of the frame.
    virtual void on_bundle(ByteView bundle, ByteView following) = 0;
    virtual void on_raw_scan(ByteView consumed) = 0;
    // Every frame the dispatcher looks at (3 bytes or more), also from
    // inside bundles.
    virtual void on_dispatch(ByteView /*frame*/) {}
    // Each arm the dispatcher or the bundle walk runs, by name, in order.
    virtual void on_arm(std::string_view /*arm*/) {}
    // Each inflated block the bundle walk receives.
    virtual void on_inflated(ByteView /*block*/) {}
};

// A skill code, what it normalises to and whether it is a valid one, under
// one revision of the skill names (`tag` is the revision plus one; 0 is an
// empty slot).
struct SkillCodeCacheEntry {
    uint64_t tag = 0;
    uint32_t code = 0;
    uint32_t normalized = 0;
    bool valid = false;
};
inline constexpr size_t kSkillCodeCacheSlots = 256;

// The replay time, progress count and own-character fields the streams
// read come from DecodeState.
struct StreamProcessor : stream::DecodeState {
    // Keys of embedded damage records already decoded, oldest first.
    std::deque<std::string> recent_embedded_damage_keys;
    uint64_t embedded_damage_key_limit = kEmbeddedDamageKeyLimit;
    store::StoreHandle store;
    std::shared_ptr<i18n::SkillNameTable> skill_name_table;
    // Every damage record normalises its skill code and every buff checks
    // its own: the answers are kept here, so a hit takes no lock and no
    // table look-up.
    mutable std::array<SkillCodeCacheEntry, kSkillCodeCacheSlots> skill_code_cache{};
    std::shared_ptr<store::NpcNameTable> entity_name_table;
    std::unordered_set<uint32_t> dot_skill_ids;
    std::unordered_map<uint32_t, uint32_t> dot_skill_by_actor;
    std::unordered_map<uint32_t, uint32_t> dot_source_by_target;
    std::unordered_map<uint32_t, uint32_t> dot_target_by_actor;
    std::map<OpcodePair, uint32_t> unknown_opcode_log_counts;
    std::mutex timer_candidate_mutex;  // guards timer_candidate_log_counts
    std::map<OpcodePair, uint32_t> timer_candidate_log_counts;
    uint64_t store_generation_seen = 0;
    PendingSkill pending_skill;
    uint32_t observed_npc = 0;
    uint32_t bundle_log_count = 0;
    uint32_t oversize_log_count = 0;
    std::atomic<uint32_t> resource_miss_log_count{0};
    std::atomic<uint32_t> timer_candidate_log_count{0};
    std::atomic<uint32_t> map_contents_log_count{0};
    std::atomic<uint32_t> countdown_table_log_count{0};
    bool dump_written = false;
    // Set while split_frames holds the store's write batch: the decoders
    // below it then take neither a nested batch nor a nested lock per frame.
    bool store_batch_held = false;

    SplitObserver* split_observer = nullptr;
};

// Tells the split observer, if any, that the arm named `arm` runs. The
// dispatcher reads the processor's observer once per frame (no arm sets it)
// and passes that.
inline void report_arm(SplitObserver* observer, std::string_view arm) {
    if (observer) observer->on_arm(arm);
}

// A processor on these shared handles with empty maps, zero counters, no
// replay time and the embedded damage key limit at 16,384.
std::unique_ptr<StreamProcessor> create_stream_processor(store::StoreHandle store,
                                                         std::shared_ptr<i18n::SkillNameTable> skill_name_table,
                                                         std::shared_ptr<store::NpcNameTable> entity_name_table);

// Adapts the processor to the store's current generation: when it differs
// from the one last seen, the per-session decoding state (DOT links, the
// pending skill, the observed NPC, the embedded damage keys) is cleared.
// The DOT skill list, log budgets, counters and the replay time stay.
void apply_store_generation(StreamProcessor& processor, uint64_t generation);

// Result of reading a frame's length prefix at a position.
struct FramePrefix {
    enum class Kind : uint8_t {
        Ok,         // value and width are valid
        Truncated,  // the buffer ends inside the varint
        Overlong,   // a fifth byte with bit 7 set
    };
    Kind kind = Kind::Truncated;
    uint32_t value = 0;
    int width = 0;
    // Frame length counted from the prefix's first byte: V + d - 4.
    int64_t frame_length() const { return static_cast<int64_t>(value) + width - 4; }
};

// Read at least twice per frame: defined here so that it inlines.
inline FramePrefix read_frame_prefix(ByteView bytes, int64_t pos) {
    FramePrefix prefix;
    if (const VarintRead length = peek_varint(bytes, pos); length.ok()) {
        prefix.kind = FramePrefix::Kind::Ok;
        prefix.value = length.value;
        prefix.width = length.length;
    } else if (pos >= 0 && static_cast<int64_t>(bytes.size()) - pos >= 5) {
        // All five bytes are there and none ends the varint.
        prefix.kind = FramePrefix::Kind::Overlong;
    }
    return prefix;
}

}  // namespace protocol
