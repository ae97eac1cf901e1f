// Arbitrary text as a fight record file and as the history index: each is
// refused or read, and a record read writes a text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "history/fight_record.h"
#include "history/fight_summary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto index = history::parse_fight_index(text)) {
        const std::string written = common::json::to_text(*index);
        if (!history::parse_fight_index(written)) std::abort();
    }
    auto record = history::parse_fight_record(text);
    if (!record) return 0;
    const std::string compact = common::json::to_text(*record);
    auto again = history::parse_fight_record(common::json::to_text(*record, common::json::kPretty));
    if (!again) std::abort();
    const std::string second = common::json::to_text(*again);
    if (second != compact) std::abort();
    return 0;
}
