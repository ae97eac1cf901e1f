/*
 * Turns fight records into JSON and back, driven by field tables that pair each JSON key with a
 * struct member. One table serves both write_value and read_value of its type, so a key changed
 * there changes what is written and what is accepted together. Both parse entry points go through
 * parse_with, which checks the size before any reading starts. Apart from the tables,
 * copy_json_value passes a value of any shape from a reader to a writer without a struct in
 * between.
 */
#include "history/fight_record.h"

#include "common/json_reader.h"
#include "history/fight_header_fields.h"
#include "common/json_writer.h"
#include "store/cache_records.h"

namespace history {

using common::json::defaulted;
using common::json::Field;
using common::json::omitted;
using common::json::optional;
using common::json::Reader;
using common::json::required;
using common::json::Token;
using common::json::Writer;

namespace {

constexpr Field<ReplayInfo> kReplayInfoFields[] = {
    required<&ReplayInfo::version>("version"), required<&ReplayInfo::file>("file"),
    required<&ReplayInfo::complete>("complete"), required<&ReplayInfo::frames>("frames"),
    required<&ReplayInfo::events>("events"),
};

constexpr Field<SpiritstoneEvent> kSpiritstoneFields[] = {
    required<&SpiritstoneEvent::actor_id>("actorId"),
    required<&SpiritstoneEvent::at_ms>("atMs"),
    optional<&SpiritstoneEvent::death_at_ms>("deathAtMs"),
};

using F = FightRecord;
// The shared header fields come first, then these. The array size must follow the list: with 14
// declared, a fifteenth entry does not compile. The captured replay has no entry here; only the
// replay reference goes through this list.
constexpr auto kRecordFields = common::json::join_fields(fight_header_fields<F>(), std::array<Field<F>, 14>{
    required<&F::details>("details"),
    required<&F::actors>("actors"),
    omitted<&F::replay>("replay"),
    omitted<&F::spiritstone_events>("spiritstoneEvents"),
    omitted<&F::map_visit>("mapVisit"),
    defaulted<&F::is_train>("isTrain"),
    defaulted<&F::app_version>("appVersion"),
    defaulted<&F::mob_code>("mobCode"),
    defaulted<&F::is_final>("isFinal"),
    defaulted<&F::server_id>("serverId"),
    defaulted<&F::region>("region"),
    defaulted<&F::upload_status>("uploadStatus"),
    omitted<&F::own_bonuses>("ownBonuses"),
    omitted<&F::boss_adds>("bossAdds"),
});

// The limit counts bytes of text, and a text of exactly kMaxRecordTextBytes still passes.
Result<FightRecord> parse_with(std::string_view text, bool positions) {
    if (text.size() > kMaxRecordTextBytes) return fail("Record text exceeds size limit");
    return common::json::parse_text<FightRecord>(
        text, [](Reader& r, FightRecord& f) { read_value(r, f); }, positions);
}

}  // namespace

// Errors stay in the reader, and a container that fails midway is left open in the writer, so the
// caller must check the reader and discard the output on failure.
void copy_json_value(Reader& r, Writer& w) {
    switch (r.peek()) {
        case Token::Null:
            if (r.take_null()) w.null();
            return;
        case Token::Bool:
            if (auto v = r.read_bool()) w.value(*v);
            return;
        case Token::Number: {
            std::string_view token;
            bool integer = true;
            // The number's own text is copied, so no digits are lost through a conversion to
            // double.
            if (r.scan_integer_token(token, integer)) w.raw(token);
            return;
        }
        case Token::String:
            if (auto v = r.read_string()) w.value(*v);
            return;
        case Token::Array:
            if (!r.begin_array("a sequence") || !r.enter()) return;
            w.begin_array();
            while (r.next_element()) {
                copy_json_value(r, w);
                if (r.failed()) break;
            }
            r.leave();
            if (!r.failed()) w.end_array();
            return;
        case Token::Object: {
            // The entries are located first, then each value is visited by offset. For
            // {"a":1,"b":[2]} at offset 0, the values start at 5 and 11 and the end is 15.
            std::vector<Reader::Entry> entries;
            if (!r.read_entries(entries, "a map")) return;
            const size_t end = r.offset();
            if (!r.enter()) return;
            w.begin_object();
            for (const auto& entry : entries) {
                r.seek(entry.value_offset);
                w.key(entry.key);
                copy_json_value(r, w);
                if (r.failed()) break;
            }
            r.leave();
            // The last seek stopped inside the object, so the reader is moved past it for whatever
            // follows.
            r.seek(end);
            if (!r.failed()) w.end_object();
            return;
        }
        default: r.fail_type("a value"); return;
    }
}

// A plain copy would share the captured replay through its pointer; giving the copy its own lets
// either be changed without affecting the other. A null one stays null.
FightRecord clone_fight_record(const FightRecord& record) {
    FightRecord copy = record;
    if (record.captured_replay) copy.captured_replay = std::make_shared<replay::ReplayData>(*record.captured_replay);
    return copy;
}

void write_value(Writer& w, const ReplayInfo& info) { common::json::write_object(w, info, kReplayInfoFields); }

void write_value(Writer& w, const SpiritstoneEvent& event) {
    common::json::write_object(w, event, kSpiritstoneFields);
}

void write_value(Writer& w, const FightRecord& record) { common::json::write_object(w, record, kRecordFields); }

void read_value(Reader& r, ReplayInfo& info) {
    common::json::read_object(r, info, kReplayInfoFields, "struct ReplayInfo");
}

void read_value(Reader& r, SpiritstoneEvent& event) {
    common::json::read_object(r, event, kSpiritstoneFields, "struct SpiritstoneEvent");
}

void read_value(Reader& r, FightRecord& record) {
    common::json::read_object(r, record, kRecordFields, "struct FightRecord");
}

Result<FightRecord> parse_fight_record(std::string_view text) { return parse_with(text, true); }

// Invalid UTF-8 in a string is replaced during the dump instead of throwing, and the size limit
// applies to the compact dumped text.
Result<FightRecord> parse_fight_record_value(const common::json::Json& value) {
    // The value is written out and read by the same rules; its repeated keys
    // have already collapsed, so only the positions differ.
    return parse_with(value.dump(-1, ' ', false, common::json::Json::error_handler_t::replace), false);
}

}  // namespace history
