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

template <typename Record, size_t N>
std::optional<size_t> field_index(const Field<Record> (&fields)[N], std::string_view key) {
    for (size_t i = 0; i < N; ++i) {
        if (fields[i].key == key) return i;
    }
    return std::nullopt;
}

template <typename Record, typename WriteOne>
void write_list(Writer& w, const std::vector<Record>& records, WriteOne write_one) {
    w.begin_array();
    for (const auto& record : records) write_one(w, record);
    w.end_array();
}

}  // namespace

void write_buff_record(Writer& w, const BuffRecord& r) {
    w.begin_object();
    w.field("abnormalId", r.abnormal_id);
    w.field("effectLevel", r.effect_level);
    w.field("entityId", r.entity_id);
    w.field("skillCode", r.skill_code);
    w.field("slot", r.slot);
    w.field("startMs", r.start_ms);
    w.field("endMs", r.end_ms);
    w.field("casterId", r.caster_id);
    w.field("isToggle", r.is_toggle);
    w.end_object();
}

void write_heal_record(Writer& w, const HealRecord& r) {
    w.begin_object();
    w.field("healerId", r.healer_id);
    w.field("targetId", r.target_id);
    w.field("skillCode", r.skill_code);
    w.field("amount", r.amount);
    w.field("eff", r.eff);
    w.field("tsMs", r.ts_ms);
    w.end_object();
}

void write_buff_records(Writer& w, const std::vector<BuffRecord>& records) {
    write_list(w, records, write_buff_record);
}

void write_heal_records(Writer& w, const std::vector<HealRecord>& records) {
    write_list(w, records, write_heal_record);
}

void serialize_buff_records(const std::vector<BuffRecord>& records, std::string& out) {
    Writer w(out);
    write_buff_records(w, records);
}

void serialize_buff_records_pretty(const std::vector<BuffRecord>& records, std::string& out) {
    Writer w(out, Writer::Style::Pretty);
    write_buff_records(w, records);
}

void serialize_heal_records_pretty(const std::vector<HealRecord>& records, std::string& out) {
    Writer w(out, Writer::Style::Pretty);
    write_heal_records(w, records);
}

std::optional<size_t> visit_buff_record_field(std::string_view key) { return field_index(kBuffFields, key); }
std::optional<size_t> visit_heal_record_field(std::string_view key) { return field_index(kHealFields, key); }

void read_value(Reader& r, BuffRecord& record) {
    common::json::read_record(r, record, kBuffFields, "struct BuffRecord", "struct BuffRecord with 9 elements", 7);
}

void read_value(Reader& r, HealRecord& record) {
    common::json::read_record(r, record, kHealFields, "struct HealRecord", "struct HealRecord with 6 elements");
}

Result<std::vector<BuffRecord>> parse_buff_records(std::string_view text) {
    return common::json::parse_text<std::vector<BuffRecord>>(
        text, [](Reader& r, std::vector<BuffRecord>& v) { common::json::read_value(r, v); });
}

Result<std::vector<HealRecord>> parse_heal_records(std::string_view text) {
    return common::json::parse_text<std::vector<HealRecord>>(
        text, [](Reader& r, std::vector<HealRecord>& v) { common::json::read_value(r, v); });
}

}  // namespace replay
