#include "protocol/frame_splitter.h"

#include <utility>

#include "common/clock.h"
#include "logging/logger.h"
#include "protocol/bundle.h"
#include "protocol/opcode_dispatch.h"
#include "protocol/raw_scanners.h"
#include "store/data_storage.h"

namespace protocol {
namespace {

constexpr const char* kStreamProcessorLog = "protocol::stream_processor";
constexpr uint32_t kOversizeLogLimit = 8;

}  // namespace

namespace {

// Offset of the first FF of a bundle marker at `a` (after the prefix), with
// one optional flag byte F0..FE before it; `end` bounds the bytes that may
// hold the marker. Answers -1 when there is no marker.
struct BundleMarker {
    int64_t first_ff = -1;
    bool flagged = false;
};

BundleMarker find_bundle_marker(ByteView bytes, int64_t a, int64_t end) {
    const auto n = static_cast<int64_t>(bytes.size());
    const bool flagged = a < n && is_flag_byte(bytes[static_cast<size_t>(a)]);
    const int64_t at = a + (flagged ? 1 : 0);
    if (at + 1 < end && bytes[static_cast<size_t>(at)] == 0xFF && bytes[static_cast<size_t>(at + 1)] == 0xFF) {
        return {at, flagged};
    }
    return {};
}

// Whether the bytes after a prefix, as far as the buffer holds them, begin
// with a bundle marker (optional flag byte, then FF FF).
enum class MarkerSeen : uint8_t { Yes, No, Undecided };

MarkerSeen marker_seen_so_far(ByteView bytes, int64_t a) {
    const auto n = static_cast<int64_t>(bytes.size());
    int64_t at = a;
    if (at < n && is_flag_byte(bytes[static_cast<size_t>(at)])) ++at;
    for (int64_t i = at; i < at + 2; ++i) {
        if (i >= n) return MarkerSeen::Undecided;
        if (bytes[static_cast<size_t>(i)] != 0xFF) return MarkerSeen::No;
    }
    return MarkerSeen::Yes;
}

void run_raw_scanners(StreamProcessor& processor, ByteView consumed) {
    if (processor.split_observer) processor.split_observer->on_raw_scan(consumed);
    scan_raw_summon_owner(processor, consumed);
    // Every record the other scans look for has 36 as its second opcode byte:
    // most spans hold no 36 at all and have nothing for them.
    if (find_byte(consumed, 0, 0x36) < 0) return;
    scan_raw_own_character(processor, consumed);
    scan_raw_local_player_id(processor, consumed);
    scan_raw_id_samples(processor, consumed);
    scan_raw_embedded_spawn(processor, consumed);
    scan_raw_gear_score(processor, consumed);
}

}  // namespace

uint64_t split_frames(StreamProcessor& processor, ByteView bytes) {
    // Every decoder "now" during this call reads the packet's time; the
    // thread's previous override comes back on every return path.
    common::NowOverride now_scope(processor.replay_now);
    // The frames of one call read and write the store under one write lock;
    // the decoders' own store calls inside it cost no further locking.
    common::WriteBatch store_batch(processor.store ? &processor.store->mutex : nullptr);
    struct BatchMark {
        bool& held;
        bool before;
        ~BatchMark() { held = before; }
    } batch_mark{processor.store_batch_held, std::exchange(processor.store_batch_held, processor.store != nullptr)};

    const auto n = static_cast<int64_t>(bytes.size());
    int64_t pos = 0;
    while (pos < n) {
        if (bytes[static_cast<size_t>(pos)] == 0x00) {
            ++pos;  // padding
            continue;
        }
        const FramePrefix prefix = read_frame_prefix(bytes, pos);
        if (prefix.kind == FramePrefix::Kind::Truncated) break;
        if (prefix.kind == FramePrefix::Kind::Overlong) {
            ++pos;
            continue;
        }
        if (static_cast<int32_t>(prefix.value) <= 0) {
            if (n - pos < 5) break;
            ++pos;
            continue;
        }
        // In 64 bits: a 31-bit value plus the width cannot overflow.
        const int64_t length = prefix.frame_length();
        if (length <= 0) {
            ++pos;
            continue;
        }
        if (length > kMaxFrameLength) {
            if (processor.oversize_log_count < kOversizeLogLimit) {
                ++processor.oversize_log_count;
                LOG_DEBUG(kStreamProcessorLog, "[OVERSIZE_FRAME] length varint claims {} bytes (>65535 cap) at offset {}", length,
                          pos);
            }
            ++pos;
            continue;
        }
        const int64_t a = pos + prefix.width;
        if (length <= n - pos) {
            const int64_t end = pos + length;
            const BundleMarker marker = find_bundle_marker(bytes, a, end);
            if (marker.first_ff >= 0) {
                if (marker.flagged && logging::debug_logging_active()) {
                    LOG_DEBUG(kStreamProcessorLog, "[BUNDLE_FLAG] frame flag 0x{:02x} before FF FF (now decompressed)",
                              bytes[static_cast<size_t>(a)]);
                }
                ByteView bundle = bytes.subspan(static_cast<size_t>(marker.first_ff),
                                                static_cast<size_t>(end - marker.first_ff));
                ByteView following = bytes.subspan(static_cast<size_t>(end));
                if (processor.split_observer) processor.split_observer->on_bundle(bundle, following);
                decode_bundle(processor, bundle, following);
            } else {
                ByteView frame = bytes.subspan(static_cast<size_t>(pos), static_cast<size_t>(length));
                if (processor.split_observer) processor.split_observer->on_frame(frame);
                dispatch_frame(processor, frame);
                scan_embedded_party_frames(processor, frame);
            }
            pos = end;
            continue;
        }
        // Incomplete: plain frames are waited for up to 16,384 bytes; a longer
        // one is waited for only when the bytes so far show a bundle marker.
        if (length <= kMaxAwaitedPlainFrame) break;
        const MarkerSeen seen = marker_seen_so_far(bytes, a);
        if (seen == MarkerSeen::No) {
            ++pos;
            continue;
        }
        // A segment may end between the prefix and the marker: skipping the
        // prefix then would lose the whole bundle, so wait for the bytes that
        // decide it.
        if (seen == MarkerSeen::Undecided) break;
        if (logging::debug_logging_active()) {
            LOG_DEBUG(kStreamProcessorLog, "[BIG_FRAME] waiting for {}-byte bundle, have {} (offset {})", length, n - pos, pos);
        }
        break;
    }

    if (pos > 3) run_raw_scanners(processor, bytes.first(static_cast<size_t>(pos)));
    return static_cast<uint64_t>(pos);
}

namespace {

constexpr int64_t kMinArrivingBundleHeader = 12;  // V + d

}  // namespace

bool bundle_still_arriving(ByteView buffer) {
    const FramePrefix prefix = read_frame_prefix(buffer, 0);
    if (prefix.kind != FramePrefix::Kind::Ok) return false;
    // A fifth prefix byte counts whole: anything above 0x0F puts V past 32 bits.
    if (prefix.width == 5 && buffer[4] > 0x0F) return false;
    const int64_t header = static_cast<int64_t>(prefix.value) + prefix.width;
    if (header < kMinArrivingBundleHeader) return false;
    const int64_t length = header - 4;
    const auto n = static_cast<int64_t>(buffer.size());
    if (length > kMaxFrameLength || n >= length) return false;
    int64_t o = prefix.width;
    if (o < n && is_flag_byte(buffer[static_cast<size_t>(o)])) ++o;
    if (n < o + 6) return false;
    if (buffer[static_cast<size_t>(o)] != 0xFF || buffer[static_cast<size_t>(o + 1)] != 0xFF) return false;
    const uint32_t size = peek_u32_le(buffer, o + 2);
    return size >= 1 && size <= kMaxBundleSize;
}

}  // namespace protocol
