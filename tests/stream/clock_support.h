#pragma once
// The instant the stream tests count from.

#include <chrono>

#include "stream/packet_alignmenter.h"

namespace stream::testing {

inline const MonotonicInstant t0{std::chrono::hours(1)};

}  // namespace stream::testing
