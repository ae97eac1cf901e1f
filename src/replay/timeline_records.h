#pragma once
// The buff and heal timeline records: carried in a target's details, stored
// with a saved fight and copied into its replay. One codec for all of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common::json {
class Reader;
class Writer;
}  // namespace common::json

namespace replay {

// One buff or debuff held by one entity for a span of time. `end_ms` of a
// slot still open is 0 while its end lies ahead.
struct BuffRecord {
    std::optional<uint32_t> abnormal_id;
    std::optional<uint8_t> effect_level;
    int32_t entity_id = 0;
    uint32_t skill_code = 0;
    uint32_t slot = 0;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t caster_id = 0;
    bool is_toggle = false;
    bool operator==(const BuffRecord&) const = default;
};

// One heal and the part of it that the target's HP rise confirmed.
struct HealRecord {
    int32_t healer_id = 0;
    int32_t target_id = 0;
    int32_t skill_code = 0;
    int64_t amount = 0;
    int64_t eff = 0;
    int64_t ts_ms = 0;
    bool operator==(const HealRecord&) const = default;
};

// Written through the same field tables that read them; whole texts by
// common::json::to_text and from_text.
void write_value(common::json::Writer& w, const BuffRecord& record);
void write_value(common::json::Writer& w, const HealRecord& record);

// Field-name matching: the field's index in declaration order, or none for a
// key that is skipped.
std::optional<size_t> visit_buff_record_field(std::string_view key);
std::optional<size_t> visit_heal_record_field(std::string_view key);

// Readers in object or array form (Buff 7 to 9 elements, Heal exactly 6).
void read_value(common::json::Reader& reader, BuffRecord& record);
void read_value(common::json::Reader& reader, HealRecord& record);

}  // namespace replay
