// Arbitrary text as a replay file's JSON: the reader either refuses it or
// gives a record whose written text reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "replay/replay_data.h"
#include "common/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = common::json::from_text<replay::ReplayData>(text);
    if (!parsed) return 0;
    const std::string written = common::json::to_text(*parsed);
    auto again = common::json::from_text<replay::ReplayData>(written);
    if (!again || common::json::to_text(*again) != written) std::abort();
    return 0;
}
