/*
 * Converts buff and heal records to and from JSON, driven by one constant field table for each
 * record type. The writers, the readers and the key lookups share that table, so a changed row
 * reaches all of them at once.
 */
#include "replay/timeline_records.h"

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace replay {

using common::json::defaulted;
using common::json::Field;
using common::json::optional;
using common::json::Reader;
using common::json::required;
using common::json::Writer;

namespace {

// Row order matters: it is the index that visit_buff_record_field returns and the element order of
// the array form. The two defaulted rows stay last so that a shorter array can leave them off.
constexpr Field<BuffRecord> kBuffFields[] = {
    optional<&BuffRecord::abnormal_id>("abnormalId"), optional<&BuffRecord::effect_level>("effectLevel"),
    required<&BuffRecord::entity_id>("entityId"),     required<&BuffRecord::skill_code>("skillCode"),
    required<&BuffRecord::slot>("slot"),              required<&BuffRecord::start_ms>("startMs"),
    required<&BuffRecord::end_ms>("endMs"),           defaulted<&BuffRecord::caster_id>("casterId"),
    defaulted<&BuffRecord::is_toggle>("isToggle"),
};

constexpr Field<HealRecord> kHealFields[] = {
    required<&HealRecord::healer_id>("healerId"), required<&HealRecord::target_id>("targetId"),
    required<&HealRecord::skill_code>("skillCode"), required<&HealRecord::amount>("amount"),
    required<&HealRecord::eff>("eff"),             required<&HealRecord::ts_ms>("tsMs"),
};

// Matches the whole key with case, by scanning the rows in order. In the buff table "slot" gives
// 4, while "Slot" gives no index.
template <typename Record, size_t N>
std::optional<size_t> field_index(const Field<Record> (&fields)[N], std::string_view key) {
    for (size_t i = 0; i < N; ++i) {
        if (fields[i].key == key) return i;
    }
    return std::nullopt;
}

}  // namespace

void write_value(Writer& w, const BuffRecord& r) { common::json::write_object(w, r, kBuffFields); }
void write_value(Writer& w, const HealRecord& r) { common::json::write_object(w, r, kHealFields); }

std::optional<size_t> visit_buff_record_field(std::string_view key) { return field_index(kBuffFields, key); }
std::optional<size_t> visit_heal_record_field(std::string_view key) { return field_index(kHealFields, key); }

void read_value(Reader& r, BuffRecord& record) {
    // The closing 7 is the shortest array accepted: nine rows less the two defaulted ones at the
    // end. It has to change along with the table and the count in the message.
    common::json::read_record(r, record, kBuffFields, "struct BuffRecord", "struct BuffRecord with 9 elements", 7);
}

void read_value(Reader& r, HealRecord& record) {
    common::json::read_record(r, record, kHealFields, "struct HealRecord", "struct HealRecord with 6 elements");
}

}  // namespace replay
