#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, one line). The decoder is
// strict: padding present and canonical, unused low bits zero, no other
// character anywhere.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common {

void append_base64(std::string& out, std::span<const uint8_t> bytes);

Result<std::vector<uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace common
