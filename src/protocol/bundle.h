#pragma once
// Compressed bundles: inflating one (with repairs for the common length
// defects) and walking the frames inside.
//
// Bundle layout from the first FF: FF FF, the inflated size as a 32-bit
// little-endian value (1..1,000,000), then one LZ4 block.

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/wire.h"

namespace store {
struct StoreLock;
}

namespace protocol {

struct StreamProcessor;

inline constexpr uint32_t kMaxBundleSize = 1'000'000;
// Bundles inside bundles, and bundles split off glued ones, nest at most
// this deep; deeper ones are dropped.
inline constexpr int kMaxBundleDepth = 8;

// `bundle` runs from the first FF to the end of its frame; `following` is
// what the caller's buffer holds after that frame (empty when nothing).
void decode_bundle(StreamProcessor& processor, ByteView bundle, ByteView following);

// Walks an inflated block frame by frame, then offers the whole block to the
// raw scanners, the live-status decoder and the genus-pets parsers.
void dispatch_bundle(StreamProcessor& processor, ByteView inflated);

// A dump keeps at most this many bytes (a whole frame; the bytes after it
// are only wanted for their start).
inline constexpr size_t kMaxDebugDumpBytes = 65'536;

// Writes `bytes` (at most kMaxDebugDumpBytes of them) to `file_name`, a plain
// file name, in the store's data folder, replacing the file, mode 0600; false
// when no folder is known, the name is not plain or the write failed.
bool write_debug_dump(const store::StoreLock* store, const std::string& file_name, ByteView bytes);

}  // namespace protocol
