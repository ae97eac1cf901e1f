/*
 * Unpacks LZ4 bundles found in the protocol stream and feeds their contents to the decoders.
 * decode_bundle() checks the header, inflates the block, and on failure tries a length one byte
 * off and then a cut at an inner marker. What inflates goes to dispatch_bundle(), which walks the
 * frames inside and then runs the raw scanners over the same bytes. A frame that is itself a
 * bundle leads back into decode_bundle(), bounded by a depth counter per thread. Log budget,
 * pending skill and the once-only dump flag live in the processor.
 */
#include "protocol/bundle.h"

#include <lz4.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "logging/logger.h"
#include "protocol/decoders/damage.h"
#include "protocol/decoders/genus_pets.h"
#include "protocol/decoders/live_status.h"
#include "protocol/opcode_dispatch.h"
#include "protocol/raw_scanners.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"

namespace protocol {
namespace {

constexpr const char* kBundleLog = "protocol::bundle";
constexpr uint32_t kBundleLogLimit = 12;
constexpr int kMaxBadStarts = 15;
constexpr int64_t kGenusLargeMin = 3'000;
constexpr int64_t kGenusLargeMax = 262'144;
constexpr int64_t kGenusSmallMin = 16;

// Nesting depth of decode_bundle on this thread (a processor is used by one
// thread at a time).
thread_local int bundle_depth = 0;

// Ties the counter to the scope, so each return from decode_bundle lowers it again.
struct DepthGuard {
    DepthGuard() { ++bundle_depth; }
    ~DepthGuard() { --bundle_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

struct Inflated {
    std::vector<uint8_t> bytes;
    int error = 0;  // LZ4's negative answer when inflation failed
    bool ok() const { return error == 0; }
};

// `capacity` is an upper limit, not the exact size: a block that yields fewer bytes succeeds and
// the buffer is cut to what was produced.
Inflated inflate(ByteView compressed, uint32_t capacity) {
    Inflated out;
    out.bytes.resize(capacity);
    // LZ4 takes its lengths as int, so a larger input would turn into a wrong or negative length
    // in the cast below.
    if (compressed.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        out.error = -1;
        return out;
    }
    const int produced =
        LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()), reinterpret_cast<char*>(out.bytes.data()),
                            static_cast<int>(compressed.size()), static_cast<int>(capacity));
    if (produced < 0) {
        out.error = produced;
        std::vector<uint8_t>().swap(out.bytes);  // give the capacity back
        return out;
    }
    out.bytes.resize(static_cast<size_t>(produced));
    return out;
}

std::string inflate_error_text(int error) {
    // LZ4 reports a failure at input position p as -p - 1, so an answer of -43 is shown as byte
    // 42.
    return "malformed LZ4 block or output over capacity (error at input byte " + std::to_string(-error - 1) + ")";
}

// First offset j with C[j] = C[j + 1] = FF.
int64_t find_inner_marker(ByteView c) {
    for (size_t j = 0; j + 1 < c.size(); ++j) {
        if (c[j] == 0xFF && c[j + 1] == 0xFF) return static_cast<int64_t>(j);
    }
    return -1;
}

// Spends one unit of the processor's log budget, which the repair and failure messages share;
// after twelve of them both stay silent.
bool take_bundle_log(StreamProcessor& processor) {
    if (processor.bundle_log_count >= kBundleLogLimit) return false;
    ++processor.bundle_log_count;
    return true;
}



// Arms the pending skill from an embedded 08 3B/3D 38 00 00 record of one
// frame body (the bytes after the prefix).
void scan_pending_skill(StreamProcessor& processor, ByteView body) {
    // Signed, so that differences such as m - 2 go below zero on a short body instead of wrapping.
    const auto m = static_cast<int64_t>(body.size());
    auto at = [&](int64_t i) { return body[static_cast<size_t>(i)]; };
    // The record's 38 is searched for (00 bytes are everywhere in a frame),
    // the two zero bytes after it and the two bytes before it checked.
    int64_t k = -1;
    // Starts at 2 because the two bytes before the hit are read. A body that begins 08 3B 38 00 00
    // hits at t = 2 and gives k = 0.
    for (int64_t t = find_byte(body, 2, 0x38); t >= 0 && t + 2 < m; t = find_byte(body, t + 1, 0x38)) {
        if (at(t + 1) == 0x00 && at(t + 2) == 0x00 && at(t - 2) == 0x08 && (at(t - 1) == 0x3B || at(t - 1) == 0x3D)) {
            k = t - 2;
            break;
        }
    }
    if (k < 0) return;
    // The next 38 after the five-byte record leads to the actor: a varint follows it, then one
    // byte that is skipped, then the skill code.
    const int64_t q = find_byte(body, k + 5, 0x38);
    if (q < 0 || q >= m - 2) return;
    const VarintRead actor = peek_varint(body, q + 1);
    // The signed cast refuses zero as well as values with the top bit of 32 set.
    if (!actor.ok() || static_cast<int32_t>(actor.value) < 1) return;
    const int64_t p = q + 1 + actor.length;
    if (p >= m || p + 4 > m) return;
    uint32_t candidates[2];
    int count = 0;
    // The code's width is not known, so four bytes are tried first and three second. Bytes 40 E2
    // 01 05 read as 84,009,536, then as 123,456; the first one that is a valid skill code wins.
    // With only three bytes left there is just the second reading.
    if (p + 5 <= m) candidates[count++] = peek_u32_le(body, p + 1);
    candidates[count++] = static_cast<uint32_t>(at(p + 1)) | static_cast<uint32_t>(at(p + 2)) << 8 |
                          static_cast<uint32_t>(at(p + 3)) << 16;
    for (int i = 0; i < count; ++i) {
        if (is_valid_skill_code(processor, candidates[i])) {
            processor.pending_skill = PendingSkill{1, actor.value, normalize_skill_code(processor, candidates[i])};
            return;
        }
    }
}

// Steps through the block frame by frame and, after a bad start, moves on by one byte to find the
// next frame.
void walk_frames(StreamProcessor& processor, ByteView block) {
    const auto n = static_cast<int64_t>(block.size());
    int64_t pos = 0;
    int bad = 0;
    while (pos < n) {
        // Zero bytes between frames are padding: they neither count as bad starts nor reset the
        // count.
        if (block[static_cast<size_t>(pos)] == 0x00) {
            ++pos;
            continue;
        }
        const FramePrefix prefix = read_frame_prefix(block, pos);
        const int64_t length = prefix.frame_length();
        if (prefix.kind != FramePrefix::Kind::Ok || static_cast<int32_t>(prefix.value) <= 0 ||
            static_cast<int32_t>(length) <= 0 || length <= 0 || length > n - pos) {
            // Fifteen bad starts since the last good frame are tolerated; the sixteenth gives up
            // the rest of the block.
            if (++bad > kMaxBadStarts) break;
            ++pos;
            continue;
        }
        bad = 0;
        const ByteView frame = block.subspan(static_cast<size_t>(pos), static_cast<size_t>(length));
        // The frame begins with its length prefix, and an optional flag byte may follow. With a
        // one-byte prefix and a flag, the marker is looked for at offsets 2 and 3.
        const int64_t a = prefix.width;
        const int64_t at = a + ((a < length && is_flag_byte(frame[static_cast<size_t>(a)])) ? 1 : 0);
        if (at + 1 < length && frame[static_cast<size_t>(at)] == 0xFF && frame[static_cast<size_t>(at + 1)] == 0xFF) {
            // No following byte is passed on, so a nested bundle can be repaired by dropping a
            // byte but not by adding one.
            decode_bundle(processor, frame.subspan(static_cast<size_t>(at)), {});
        } else {
            // Runs before the dispatch, so a skill armed by this frame is already in place when
            // the frame's own handlers run. Five bytes is the length of the shortest record.
            if (length - a >= 5) scan_pending_skill(processor, frame.subspan(static_cast<size_t>(a)));
            dispatch_frame(processor, frame);
        }
        pos += length;
    }
}

void offer_genus_pets(StreamProcessor& processor, ByteView block) {
    const auto n = static_cast<int64_t>(block.size());
    // The size alone picks the parser: 2,999 bytes go to the small one, 3,000 to the large one,
    // and blocks under 16 or over 262,144 bytes to neither.
    if (n >= kGenusLargeMin && n <= kGenusLargeMax) {
        report_arm(processor.split_observer, "parse_genus_pets_bundle");
        if (const auto capture = parse_genus_pets_bundle(block)) {
            if (logging::debug_logging_active()) {
                LOG_DEBUG(kBundleLog,
                          "[GENUS_PETS] captured local bonuses: {} genus slots, {} pets, {} owned effects, {} wings "
                          "(equipped={})",
                          capture->genus.size(), capture->pet_count, capture->pet_effects.size(),
                          capture->wings.size(), capture->equipped_wing_id);
            }
            hold_pending_bonuses(processor, std::move(*capture));
        }
    } else if (n >= kGenusSmallMin && n < kGenusLargeMin) {
        report_arm(processor.split_observer, "parse_genus_pets_small");
        if (const auto wing = parse_genus_pets_small(block)) {
            if (logging::debug_logging_active()) LOG_DEBUG(kBundleLog, "[WINGS] equipped wing id={}", *wing);
            // An id of 0 is logged but not recorded.
            if (*wing != 0) record_equipped_wing(processor, *wing);
        }
    }
}

}  // namespace

// Returns true only when the file was replaced; without a store or a data folder nothing is
// written.
bool write_debug_dump(const store::StoreLock* store, const std::string& file_name, ByteView bytes) {
    // Only a plain name: the dump stays in the data folder, and a fixed name
    // replaced on every write keeps the number of dump files fixed too.
    if (store == nullptr || file_name.empty() || file_name == "." || file_name == ".." ||
        file_name.find('/') != std::string::npos || file_name.find('\0') != std::string::npos) {
        return false;
    }
    std::optional<std::string> folder;
    {
        // The lock covers just the copy of the path and is released before the disk is touched.
        std::shared_lock lock(store->data.data_dir.mutex);
        folder = store->data.data_dir.value;
    }
    if (!folder || folder->empty()) return false;
    // A longer input is cut to its first kMaxDebugDumpBytes, and that still counts as success.
    const size_t size = std::min(bytes.size(), kMaxDebugDumpBytes);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), size);
    return common::replace_file_atomically(std::filesystem::path(*folder) / file_name, text).has_value();
}

// `bundle` starts at its two marker bytes; the inflated size follows as four little-endian bytes
// and the LZ4 block begins at offset 6. Fewer than 7 bytes therefore leave nothing to inflate.
// `following` is what the stream holds after the frame and may be empty.
void decode_bundle(StreamProcessor& processor, ByteView bundle, ByteView following) {
    if (bundle.size() < 7) return;
    const uint32_t declared = peek_u32_le(bundle, 2);
    if (declared < 1 || declared > kMaxBundleSize) return;
    // Each level can inflate to far more than it takes up, so the depth is checked before any
    // memory is reserved.
    if (bundle_depth >= kMaxBundleDepth) {
        LOG_DEBUG(kBundleLog, "[BUNDLE_DEPTH] nested bundle dropped at depth {} (declared {})", bundle_depth, declared);
        return;
    }
    DepthGuard depth;
    const ByteView c = bundle.subspan(6);
    const auto count = static_cast<int64_t>(c.size());

    const Inflated first = inflate(c, declared);
    if (first.ok()) {
        dispatch_bundle(processor, first.bytes);
        return;
    }

    // Recovery by length: the frame may have been cut one byte short (the
    // next stream byte completes it) or carry one stray byte.
    int k = 0;
    Inflated repaired;
    if (!following.empty()) {
        // Copied, because LZ4 needs the borrowed byte directly behind the block in memory.
        std::vector<uint8_t> longer(c.begin(), c.end());
        longer.push_back(following[0]);
        repaired = inflate(longer, declared);
        if (repaired.ok()) k = 1;
    }
    if (k == 0 && count >= 2) {
        repaired = inflate(c.first(c.size() - 1), declared);
        if (repaired.ok()) k = -1;
    }
    if (k != 0) {
        if (take_bundle_log(processor)) {
            LOG_INFO(kBundleLog, "[BUNDLE_RELEN] frame length off by {}: recovered {} bytes (declared {}, given {})", k,
                     repaired.bytes.size(), declared, count);
        }
        dispatch_bundle(processor, repaired.bytes);
        return;
    }

    // FF FF can also be ordinary compressed data, so this offset is only a candidate that
    // inflating the part before it has to confirm.
    const int64_t inner = count >= 2 ? find_inner_marker(c) : -1;
    // Looks at the log budget without spending it; the failure message further down does that.
    if (processor.bundle_log_count < kBundleLogLimit && logging::debug_logging_active()) {
        const auto following_count = static_cast<int64_t>(following.size());
        LOG_DEBUG(kBundleLog,
                  "[BUNDLE_FAIL_DETAIL] err={} want={} have={} inner_ffff={} head=[{}] tail=[{}] next{}=[{}]",
                  inflate_error_text(first.error), declared, count,
                  inner >= 0 ? "Some(" + std::to_string(inner) + ")" : std::string("None"),
                  hex_dump(c, 0, std::min<int64_t>(count, 24)), hex_dump(c, count - std::min<int64_t>(count, 8), count),
                  following_count, hex_dump(following, 0, std::min<int64_t>(following_count, 24)));
    }

    // Two bundles glued into one frame: the inner marker starts the second.
    if (inner >= 0) {
        const Inflated head = inflate(c.first(static_cast<size_t>(inner)), declared);
        if (head.ok()) {
            if (processor.bundle_log_count < kBundleLogLimit && logging::debug_logging_active()) {
                LOG_DEBUG(kBundleLog,
                          "[BUNDLE_SPLIT] recovered first sub-bundle ({} bytes) by cutting at inner FF FF (offset {})",
                          head.bytes.size(), inner);
            }
            dispatch_bundle(processor, head.bytes);
            // The second bundle comes after the first has been dispatched, which keeps the
            // stream's order. The slice starts at the marker, as decode_bundle expects, and counts
            // as one level deeper because this call's guard is still held.
            decode_bundle(processor, c.subspan(static_cast<size_t>(inner)), {});
            return;
        }
    }

    if (take_bundle_log(processor)) {
        LOG_INFO(kBundleLog, "[BUNDLE_FAIL] decompress failed: decompressed_size={} compressed_len={}", declared, count);
    }
    if (!processor.dump_written && logging::debug_logging_active()) {
        // Set before writing, so a failed write is not repeated for each later bundle.
        processor.dump_written = true;
        const bool bundle_ok = write_debug_dump(processor.store.get(), "bundle_fail.bin", c);
        const bool next_ok = write_debug_dump(processor.store.get(), "bundle_fail_next.bin", following);
        LOG_INFO(kBundleLog, "[BUNDLE_FAIL_DUMP] declared_size={} bundle_fail.bin={}B(ok={}) bundle_fail_next.bin={}B(ok={})",
                 declared, count, bundle_ok, following.size(), next_ok);
    }
}

// Order matters here: the pending skill is cleared, the frames are walked, and only then do the
// scanners search the block as a whole, without regard to frame borders. Nested bundles pass
// through here during the walk, before the outer block's scanners run.
void dispatch_bundle(StreamProcessor& processor, ByteView inflated) {
    if (processor.split_observer) processor.split_observer->on_inflated(inflated);
    const auto n = static_cast<int64_t>(inflated.size());
    if (n > 0) {
        // Stops at the maximum instead of wrapping to zero.
        if (processor.useful_frames != std::numeric_limits<uint64_t>::max()) ++processor.useful_frames;
        if (logging::debug_logging_active() && n >= 2) {
            for (int64_t i = 0; i + 1 < n; ++i) {
                if (inflated[static_cast<size_t>(i)] == 0x02 && inflated[static_cast<size_t>(i + 1)] == 0x97) {
                    LOG_TRACE(kBundleLog, "[BUNDLE] {} bytes decompressed, contains 02 97 party-list opcode", n);
                    break;
                }
            }
        }
    }
    // A skill armed by an earlier block must not be applied to this one. A nested bundle clears it
    // too, so frames after it in the outer block start without one.
    processor.pending_skill.armed = 0;

    walk_frames(processor, inflated);

    scan_raw_summon_owner(processor, inflated);
    scan_raw_embedded_spawn(processor, inflated);
    scan_embedded_party_frames(processor, inflated);
    scan_raw_own_character(processor, inflated);
    scan_raw_local_player_id(processor, inflated);
    LiveStatusScan live_status(processor, inflated);
    // Every k whose next byte is E2 or 97, in order: two searches merged.
    int64_t next_e2 = find_byte(inflated, 1, 0xE2);
    int64_t next_97 = find_byte(inflated, 1, 0x97);
    while (next_e2 >= 0 || next_97 >= 0) {
        // Takes the smaller of the two offsets. With 97 at 2 and 9 and E2 at 4, the hits come as
        // 2, 4, 9 and decode() gets 1, 3, 8. Both searches start at 1, so q - 1 is never negative.
        const bool e2_first = next_97 < 0 || (next_e2 >= 0 && next_e2 < next_97);
        const int64_t q = e2_first ? next_e2 : next_97;
        live_status.decode(q - 1);
        if (e2_first) {
            next_e2 = find_byte(inflated, q + 1, 0xE2);
        } else {
            next_97 = find_byte(inflated, q + 1, 0x97);
        }
    }
    scan_raw_id_samples(processor, inflated);
    scan_raw_gear_score(processor, inflated);

    offer_genus_pets(processor, inflated);
    // Disarmed again, so nothing handled after this block picks up its skill.
    processor.pending_skill.armed = 0;
}

}  // namespace protocol
