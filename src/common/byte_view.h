#pragma once
// A read-only view of bytes, the one form every stage passes payloads in.

#include <cstdint>
#include <span>
#include <string_view>

namespace common {

using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace common
