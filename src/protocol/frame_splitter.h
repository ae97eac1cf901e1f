#pragma once
// The frame splitter: the entry operation of a stream processor. It cuts the
// stream into frames and hands each to the bundle decoder or the opcode
// dispatcher.

#include <cstdint>

#include "protocol/stream_processor.h"
#include "protocol/wire.h"

namespace protocol {

inline constexpr int64_t kMaxFrameLength = 65'535;
inline constexpr int64_t kMaxAwaitedPlainFrame = 16'384;

// Walks `bytes` from offset 0: hands each complete frame to the bundle
// decoder or the opcode dispatcher, skips padding and garbage, and answers
// how many leading bytes are finished with. The caller keeps the rest and
// calls again with more. While it runs, the thread's "now" is the
// processor's replay time when it has one.
uint64_t split_frames(StreamProcessor& processor, ByteView bytes);

// The head of `buffer` is an incomplete compressed bundle of plausible size:
// its bytes are still arriving, so a long wait is no sign of a lost boundary.
bool bundle_still_arriving(ByteView buffer);

}  // namespace protocol
