/*
 * Turns replay events into JSON and back, using a field table for each kind and a tag list in the
 * order of the variant's alternatives. Writing picks the table by the type the event holds.
 * Reading finds the tag first, turns it into a variant index, and walks the alternatives until one
 * matches that index. The array form has its tag in front, while the object form is scanned once
 * to locate it. A failure is recorded in the reader and leaves the target event as it was.
 */
#include "replay/replay_event.h"

#include <utility>

#include "common/json_reader.h"

namespace replay {

using common::json::Field;
using common::json::optional;
using common::json::Reader;
using common::json::required;
using common::json::Token;
using common::json::Writer;

namespace {

// These three lists follow the order of their enums, because a position here is cast to the enum
// value and back: "move" at index 1 is PositionSource::Move. A new enum value needs its text at
// the same place.
constexpr std::string_view kPositionSources[] = {"arrival", "move", "spawn"};
constexpr std::string_view kReviveSources[] = {"hp", "ownAction"};
constexpr std::string_view kGaugeStates[] = {"broken", "locked", "open", "unknown"};

// Builds the tail of an unknown-variant message; for kReviveSources it gives "expected one of
// `hp`, `ownAction`".
template <size_t N>
std::string expected_one_of(const std::string_view (&names)[N]) {
    std::string text = "expected one of ";
    for (size_t i = 0; i < N; ++i) {
        if (i) text += ", ";
        text += '`';
        text += names[i];
        text += '`';
    }
    return text;
}

// Reads a fixed text into its enum value; another text is an unknown variant.
template <typename Enum, size_t N>
void read_fixed_text(Reader& r, Enum& out, const std::string_view (&names)[N]) {
    // Remembered so that an unknown text is reported at its own place, after the string has been
    // consumed. The match is exact, case included, and `out` keeps its value when nothing matches.
    const size_t at = r.offset();
    auto text = r.read_string("variant identifier");
    if (!text) return;
    for (size_t i = 0; i < N; ++i) {
        if (*text == names[i]) {
            out = static_cast<Enum>(i);
            return;
        }
    }
    r.fail_at(at, "unknown variant `" + *text + "`, " + expected_one_of(names));
}

// --- Reading ----------------------------------------------------------------

template <typename E>
struct Kind;

// Rows follow the text form, not the struct: "amount" stands before "damageType" here, while the
// struct orders its members to avoid padding. The count in `length` must match the number of rows.
template <>
struct Kind<HitEvent> {
    static constexpr std::string_view length = "struct variant Event::Hit with 14 elements";
    static constexpr Field<HitEvent> fields[] = {
        required<&HitEvent::at_ms>("atMs"),
        required<&HitEvent::actor>("actor"),
        required<&HitEvent::target>("target"),
        required<&HitEvent::skill>("skill"),
        required<&HitEvent::amount>("amount"),
        required<&HitEvent::damage_type>("damageType"),
        required<&HitEvent::dot>("dot"),
        required<&HitEvent::multi_hits>("multiHits"),
        required<&HitEvent::multi_damage>("multiDamage"),
        required<&HitEvent::heal>("heal"),
        required<&HitEvent::resource_kind>("resourceKind"),
        required<&HitEvent::critical>("critical"),
        required<&HitEvent::owner_hint>("ownerHint"),
        required<&HitEvent::flags>("flags"),
    };
};
template <>
struct Kind<PositionEvent> {
    static constexpr std::string_view length = "struct variant Event::Position with 5 elements";
    static constexpr Field<PositionEvent> fields[] = {
        required<&PositionEvent::at_ms>("atMs"),
        required<&PositionEvent::actor>("actor"),
        required<&PositionEvent::xyz>("xyz"),
        optional<&PositionEvent::facing>("facing"),
        required<&PositionEvent::source>("source"),
    };
};
template <>
struct Kind<HpEvent> {
    static constexpr std::string_view length = "struct variant Event::Hp with 4 elements";
    static constexpr Field<HpEvent> fields[] = {
        required<&HpEvent::at_ms>("atMs"),
        required<&HpEvent::actor>("actor"),
        optional<&HpEvent::hp>("hp"),
        optional<&HpEvent::max_hp>("maxHp"),
    };
};
template <>
struct Kind<CastEvent> {
    static constexpr std::string_view length = "struct variant Event::Cast with 7 elements";
    static constexpr Field<CastEvent> fields[] = {
        required<&CastEvent::at_ms>("atMs"),     required<&CastEvent::actor>("actor"),
        required<&CastEvent::target>("target"),  required<&CastEvent::skill>("skill"),
        required<&CastEvent::cast_ms>("castMs"), required<&CastEvent::aim_xyz>("aimXyz"),
        required<&CastEvent::facing>("facing"),
    };
};
// Close to a cast without its "castMs", but the point is keyed "xyz" here and "aimXyz" there.
template <>
struct Kind<AimEvent> {
    static constexpr std::string_view length = "struct variant Event::Aim with 6 elements";
    static constexpr Field<AimEvent> fields[] = {
        required<&AimEvent::at_ms>("atMs"),   required<&AimEvent::actor>("actor"), required<&AimEvent::target>("target"),
        required<&AimEvent::skill>("skill"),  required<&AimEvent::xyz>("xyz"),     required<&AimEvent::facing>("facing"),
    };
};
template <>
struct Kind<DeathEvent> {
    static constexpr std::string_view length = "struct variant Event::Death with 2 elements";
    static constexpr Field<DeathEvent> fields[] = {
        required<&DeathEvent::at_ms>("atMs"),
        required<&DeathEvent::actor>("actor"),
    };
};
template <>
struct Kind<ReviveEvent> {
    static constexpr std::string_view length = "struct variant Event::Revive with 3 elements";
    static constexpr Field<ReviveEvent> fields[] = {
        required<&ReviveEvent::at_ms>("atMs"),
        required<&ReviveEvent::actor>("actor"),
        required<&ReviveEvent::source>("source"),
    };
};
template <>
struct Kind<SpiritstoneEvent> {
    static constexpr std::string_view length = "struct variant Event::Spiritstone with 3 elements";
    static constexpr Field<SpiritstoneEvent> fields[] = {
        required<&SpiritstoneEvent::at_ms>("atMs"),
        required<&SpiritstoneEvent::actor>("actor"),
        optional<&SpiritstoneEvent::death_at_ms>("deathAtMs"),
    };
};
template <>
struct Kind<MapEvent> {
    static constexpr std::string_view length = "struct variant Event::Map with 2 elements";
    static constexpr Field<MapEvent> fields[] = {
        required<&MapEvent::at_ms>("atMs"),
        required<&MapEvent::map_id>("mapId"),
    };
};
// Value and maximum are optional because the recorder's decoder gives a broken gauge neither of
// them.
template <>
struct Kind<GaugeEvent> {
    static constexpr std::string_view length = "struct variant Event::Gauge with 5 elements";
    static constexpr Field<GaugeEvent> fields[] = {
        required<&GaugeEvent::at_ms>("atMs"),       required<&GaugeEvent::actor>("actor"),
        optional<&GaugeEvent::value>("value"),      optional<&GaugeEvent::maximum>("maximum"),
        required<&GaugeEvent::state>("state"),
    };
};
// A missing target is meaningful: the recorder's decoder leaves it absent when the frame names
// target 0.
template <>
struct Kind<BossTargetEvent> {
    static constexpr std::string_view length = "struct variant Event::BossTarget with 2 elements";
    static constexpr Field<BossTargetEvent> fields[] = {
        required<&BossTargetEvent::at_ms>("atMs"),
        optional<&BossTargetEvent::target>("target"),
    };
};

// Must stay in the order of the Event alternatives, since index() selects the tag when writing and
// the tag's place selects the type when reading.
constexpr std::string_view kTags[] = {"hit",   "position",    "hp",  "cast",  "aim",       "death",
                                      "revive", "spiritstone", "map", "gauge", "bossTarget"};
// Stops the build when a kind is added without a tag or the reverse. It compares counts only, so
// the order has to be kept by hand.
static_assert(std::size(kTags) == std::variant_size_v<Event>);

// The variant index of the tag at the cursor, or none (failure recorded).
std::optional<size_t> read_tag(Reader& r) {
    const size_t at = r.offset();
    auto tag = r.read_string("variant identifier");
    if (!tag) return std::nullopt;
    for (size_t i = 0; i < std::size(kTags); ++i) {
        if (*tag == kTags[i]) return i;
    }
    r.fail_at(at, "unknown variant `" + *tag + "`, " + expected_one_of(kTags));
    return std::nullopt;
}

template <size_t I = 0>
void read_variant_fields(Reader& r, size_t index, Event& event, const std::vector<Reader::Entry>* entries,
                         size_t end) {
    if constexpr (I < std::variant_size_v<Event>) {
        if (index != I) {
            read_variant_fields<I + 1>(r, index, event, entries, end);
            return;
        }
        using E = std::variant_alternative_t<I, Event>;
        // Read into a fresh value and assigned only on success, so the caller's event is never
        // left half filled.
        E value{};
        const bool ok = entries ? common::json::read_fields(r, value, Kind<E>::fields, *entries, end)
                                : common::json::read_elements(r, value, Kind<E>::fields, Kind<E>::length);
        if (ok) event = value;
    }
}

}  // namespace

void read_value(Reader& r, PositionSource& out) { read_fixed_text(r, out, kPositionSources); }
void read_value(Reader& r, ReviveSource& out) { read_fixed_text(r, out, kReviveSources); }
void read_value(Reader& r, GaugeState& out) { read_fixed_text(r, out, kGaugeStates); }

// The enum value indexes the list without a range check, so it must be one of the named values.
std::string_view position_source_text(PositionSource source) { return kPositionSources[size_t(source)]; }
std::string_view revive_source_text(ReviveSource source) { return kReviveSources[size_t(source)]; }
std::string_view gauge_state_text(GaugeState state) { return kGaugeStates[size_t(state)]; }

// Every kind needs an `at_ms` of the same type, or the visit does not compile.
int64_t event_time_ms(const Event& event) {
    return std::visit([](const auto& e) { return e.at_ms; }, event);
}

std::string_view event_kind(const Event& event) { return kTags[event.index()]; }

void write_value(Writer& w, PositionSource source) { w.value(position_source_text(source)); }
void write_value(Writer& w, ReviveSource source) { w.value(revive_source_text(source)); }
void write_value(Writer& w, GaugeState state) { w.value(gauge_state_text(state)); }

void write_value(Writer& w, const Event& event) {
    w.begin_object();
    w.field("kind", event_kind(event));
    // The visitor sees a const reference; decay_t strips it to the plain type for which Kind is
    // specialized.
    std::visit([&](const auto& e) { common::json::write_fields(w, e, Kind<std::decay_t<decltype(e)>>::fields); }, event);
    w.end_object();
}

void read_value(Reader& r, Event& event) {
    const Token next = r.peek();
    if (next == Token::Array) {
        if (!r.begin_array("internally tagged enum Event")) return;
        // No element can mean an empty array or a failed read. Only the empty array gets the
        // missing-field message; a failure already recorded is left as it is.
        if (!r.next_element()) {
            if (!r.failed()) r.fail("missing field `kind`");
            return;
        }
        const auto index = read_tag(r);
        if (!index) return;
        read_variant_fields(r, *index, event, nullptr, 0);
        return;
    }
    if (next != Token::Object) {
        r.fail_type("internally tagged enum Event");
        return;
    }
    // The kind may stand behind other fields, and their types are unknown until it is read. So the
    // entries are collected first and their values are visited by offset: in
    // {"atMs":5,"kind":"death","actor":7} the tag is read before either number.
    std::vector<Reader::Entry> entries;
    if (!r.read_entries(entries, "internally tagged enum Event")) return;
    // Kept because the seeks below move the cursor; it is also where a missing kind is reported.
    const size_t end = r.offset();
    const Reader::Entry* kind = nullptr;
    for (const auto& entry : entries) {
        if (entry.key != "kind") continue;
        // The whole list is walked even after a match, so that a second "kind" is refused at its
        // own key instead of one of the two winning silently.
        if (kind) {
            r.fail_at(entry.key_offset, "duplicate field `kind`");
            return;
        }
        kind = &entry;
    }
    if (!kind) {
        r.fail_at(end, "missing field `kind`");
        return;
    }
    r.seek(kind->value_offset);
    const auto index = read_tag(r);
    if (!index) return;
    read_variant_fields(r, *index, event, &entries, end);
    // The fields were read out of order, so the cursor is put back behind the object for whatever
    // follows it, such as the next event of an array.
    r.seek(end);
}

// The JSON text serves as the identity, so inserting a repeated event changes nothing. The text
// includes "atMs": the same gauge reading at two times makes two entries.
void note_saved_boss_event(std::set<std::string>& seen, const Event& event) {
    if (!std::holds_alternative<GaugeEvent>(event) && !std::holds_alternative<BossTargetEvent>(event)) return;
    seen.insert(common::json::to_text(event));
}

}  // namespace replay
