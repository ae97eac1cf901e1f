/*
 * Parses the field-boss catalogues compiled into the program and computes when a schedule next
 * starts. The regional and the Global catalogue are separate statics, each read on first use, and
 * the look-ups by map, timer code and region work on them. next_start_ms uses no catalogue: it
 * shifts the time to the server's wall clock, tries up to eight days, asks first_start_of_day
 * about each allowed weekday and shifts the answer back to UTC. Sums and products that overflow on
 * schedule values count as no start.
 */
#include "gamedata/field_boss.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/embedded.h"
#include "common/json.h"
#include "common/panic_hook.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

using common::json::Json;

constexpr const char* kFieldBossLog = "gamedata::field_boss";
constexpr std::string_view kFieldBossRegionalDocument = "data/field_boss_catalogue.json";
constexpr std::string_view kFieldBossGlobalDocument = "data/field_boss_catalogue_global.json";

// Converts only when the value fits T, checked before the cast. For uint8_t, 255 passes, while
// 256, -1 and 3.0 give none.
template <typename T>
std::optional<T> integer_of(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
        const auto i = v.get<int64_t>();
        // The lower bound is compared as signed and the upper as unsigned. The "i < 0" test keeps
        // a negative value, already known to fit, out of the unsigned comparison, where it would
        // look huge.
        if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            (i < 0 || static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
            return static_cast<T>(i);
        }
    }
    return std::nullopt;
}

// The first unfitting item fails the list and is quoted in the error, with "what" naming the list.
template <typename T>
Result<std::vector<T>> integer_list(const Json& value, std::string_view what) {
    if (!value.is_array()) return fail(fmt::format("{} is not an array", what));
    std::vector<T> out;
    for (const Json& item : value) {
        auto v = integer_of<T>(item);
        if (!v) return fail(fmt::format("{} holds {}, not a fitting integer", what, item.dump()));
        out.push_back(*v);
    }
    return out;
}

}  // namespace

Result<Schedule> parse_schedule(const Json& value, std::string_view context) {
    if (!value.is_object()) return fail(fmt::format("\"{}\" is not an object", context));
    Schedule s;
    common::json::ObjectReader reader(value, std::string(context));
    // All the time fields are optional, so a schedule without any time still parses; next_start_ms
    // then finds no start for it. A missing "fromSeconds" means the cycle begins at midnight.
    s.timeOfDaySeconds = reader.optional<int64_t>("timeOfDaySeconds");
    s.cycleMinutes = reader.optional<int64_t>("cycleMinutes");
    s.fromSeconds = reader.optional<int64_t>("fromSeconds").value_or(0);
    // The reader's errors are collected through finish, so the values read above count only once
    // it succeeds.
    if (auto done = reader.finish(); !done) return fail(done.error());
    if (const Json* days = reader.member("days")) {
        auto list = integer_list<uint8_t>(*days, "days");
        if (!list) return fail(list.error());
        s.days = std::move(*list);
    }
    if (const Json* times = reader.member("timesOfDaySeconds")) {
        auto list = integer_list<int64_t>(*times, "timesOfDaySeconds");
        if (!list) return fail(list.error());
        s.timesOfDaySeconds = std::move(*list);
    }
    return s;
}

namespace {

Result<FieldBoss> parse_boss(const Json& value) {
    if (!value.is_object()) return fail("a boss is not an object");
    FieldBoss boss;
    common::json::ObjectReader reader(value, "boss");
    boss.code = reader.required<int32_t>("code");
    boss.timerCode = reader.optional<int32_t>("timerCode");
    boss.region = reader.optional<std::string>("region").value_or("");
    if (auto done = reader.finish(); !done) return fail(done.error());
    // A missing "spawn" and an explicit null are treated alike: the boss is kept without a parsed
    // schedule.
    if (const Json* spawn = reader.member("spawn"); spawn && !spawn->is_null()) {
        auto schedule = parse_schedule(*spawn);
        if (!schedule) return fail(schedule.error());
        boss.spawn = std::move(*schedule);
    }
    return boss;
}

Catalogue load_field_boss_document(std::string_view path, bool global) {
    auto text = common::embedded_file(path);
    auto parsed = text ? parse_field_boss_catalogue(*text) : Result<Catalogue>(fail("document not found"));
    if (parsed) return std::move(*parsed);
    // The two catalogues fail differently: an unreadable Global document goes to common::panic,
    // while an unreadable regional one is logged and replaced by an empty catalogue.
    if (global) common::panic("generated Global field-boss catalogue");
    LOG_WARN(kFieldBossLog, "[FIELD_BOSS] catalogue unreadable ({}) — field boss alerts disabled", parsed.error());
    return {};
}

constexpr int64_t kDaySeconds = 86'400;

// C++ division rounds towards zero, which would put times before 1970 on the wrong day. Here -1 /
// 86400 gives -1 instead of 0, while exact quotients such as -2000 / 1000 stay -2. The divisor
// must not be 0.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Signed overflow is undefined in C++, so this and the next two helpers use the compiler's checked
// operations and return none when the result does not fit.
std::optional<int64_t> checked_add(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

std::optional<int64_t> checked_sub(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
    return out;
}

std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// The first start of one server day after `local`, taking the day's times in
// the schedule's order. Times that overflow are no start.
std::optional<int64_t> first_start_of_day(const Schedule& s, int64_t day_start, int64_t local) {
    // Strictly later than "local": a start falling exactly on the current second counts as already
    // begun.
    const auto after = [&](int64_t t) -> std::optional<int64_t> {
        auto at = checked_add(day_start, t);
        return at && *at > local ? at : std::nullopt;
    };
    // A list of times takes precedence over the single time, and that over the cycle. Once a list
    // is present the others are ignored, even if none of its times is left today. The first listed
    // time past "local" wins, so an ascending list gives the nearest one.
    if (!s.timesOfDaySeconds.empty()) {
        for (int64_t t : s.timesOfDaySeconds) {
            if (auto at = after(t)) return at;
        }
        return std::nullopt;
    }
    if (s.timeOfDaySeconds) return after(*s.timeOfDaySeconds);
    // Without a positive cycle there is no start; this also keeps the modulo below from dividing
    // by zero.
    if (!s.cycleMinutes || *s.cycleMinutes <= 0) return std::nullopt;
    // The cycle runs from "fromSeconds" while it stays inside the day; its
    // first point past `local` is computed, not walked to.
    const auto first = checked_add(day_start, s.fromSeconds);
    const int64_t day_end = day_start + kDaySeconds;
    if (!first || *first >= day_end) return std::nullopt;
    // Before the first point of the day there is nothing to compute, and the subtraction below
    // relies on "first" not being later than "local".
    if (*first > local) return first;
    const auto step = checked_mul(*s.cycleMinutes, 60);
    if (!step) return std::nullopt;  // the second point lies past any day
    // local - first fits 64 unsigned bits whatever the two are.
    const uint64_t behind = static_cast<uint64_t>(local) - static_cast<uint64_t>(*first);
    // With a 90-minute cycle from midnight the step is 5400. At 10000 seconds into the day the
    // remainder is 4600, so the next point is 800 seconds away, at 10800 or 03:00. Exactly on a
    // point the remainder is 0 and a full step is added, which keeps the result strictly later.
    const uint64_t to_next = static_cast<uint64_t>(*step) - behind % static_cast<uint64_t>(*step);
    const auto at = checked_add(local, static_cast<int64_t>(to_next));
    // The cycle does not run over midnight; the next day begins again at "fromSeconds".
    return at && *at < day_end ? at : std::nullopt;
}

}  // namespace

// Both "bosses" and "regions" may be absent, giving empty parts, but one bad row in either fails
// the whole catalogue. Missing translations become empty strings, which field_boss_region_name
// handles.
Result<Catalogue> parse_field_boss_catalogue(std::string_view text) {
    auto parsed = common::json::parse_strict(text);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail("not a JSON object");
    Catalogue catalogue;
    if (auto it = parsed->find("bosses"); it != parsed->end()) {
        if (!it->is_array()) return fail("\"bosses\" is not an array");
        for (const Json& row : *it) {
            auto boss = parse_boss(row);
            if (!boss) return fail(boss.error());
            catalogue.bosses.push_back(std::move(*boss));
        }
    }
    if (auto it = parsed->find("regions"); it != parsed->end()) {
        if (!it->is_object()) return fail("\"regions\" is not an object");
        for (const auto& [key, value] : it->items()) {
            if (!value.is_object()) return fail("region " + key + " is not an object");
            common::json::ObjectReader reader(value, "region " + key);
            RegionInfo info{reader.optional<std::string>("en").value_or(""),
                            reader.optional<std::string>("ko").value_or(""),
                            reader.optional<std::string>("zh").value_or("")};
            if (auto done = reader.finish(); !done) return fail(done.error());
            catalogue.regions.emplace(key, std::move(info));
        }
    }
    return catalogue;
}

const Catalogue& load_field_boss_catalogue() {
    static const Catalogue catalogue = load_field_boss_document(kFieldBossRegionalDocument, false);
    return catalogue;
}

// Kept apart from the regional catalogue so that the Global document is read, and can fail, only
// when it is asked for.
const Catalogue& load_global_field_boss_catalogue() {
    static const Catalogue catalogue = load_field_boss_document(kFieldBossGlobalDocument, true);
    return catalogue;
}

const Catalogue& field_boss_catalogue(bool global) {
    return global ? load_global_field_boss_catalogue() : load_field_boss_catalogue();
}

// The keys must match the "region" text of the catalogue's bosses exactly, because
// is_field_boss_of_map compares the two.
std::optional<std::string_view> zone_key_for_map(int32_t map_id) {
    switch (map_id) {
        case 20: return "abyssLower";
        case 22: return "abyssMiddle";
        case 1010: return "verteron";
        case 1011: return "eltnen";
        case 1110: return "altgard";
        case 1111: return "morheim";
        default: return std::nullopt;
    }
}

// The boss code alone is not enough: the boss must also belong to the map's zone. A map without a
// zone key is answered before any catalogue is loaded.
bool is_field_boss_of_map(int32_t code, int32_t map_id, bool global) {
    auto key = zone_key_for_map(map_id);
    if (!key) return false;
    for (const FieldBoss& boss : field_boss_catalogue(global).bosses) {
        if (boss.code == code && boss.region == *key) return true;
    }
    return false;
}

std::optional<int32_t> field_boss_code_for_timer_code(uint32_t timer_code, bool global) {
    for (const FieldBoss& boss : field_boss_catalogue(global).bosses) {
        // The stored code is signed and the argument unsigned, so they are compared as 32-bit
        // patterns: a stored -1 matches 4294967295. Bosses without a timer code are skipped, and
        // the first match wins.
        if (boss.timerCode && static_cast<uint32_t>(*boss.timerCode) == timer_code) return boss.code;
    }
    return std::nullopt;
}

// This overload reads names from the regional catalogue; pass a catalogue to the other one to use
// the Global names.
std::string field_boss_region_name(std::string_view zone_key, std::string_view language) {
    return field_boss_region_name(load_field_boss_catalogue(), zone_key, language);
}

// An unknown zone gives its key back. Languages other than Chinese and Korean get English, which
// also fills in for an empty translation; if English is empty too, so is the result.
std::string field_boss_region_name(const Catalogue& catalogue, std::string_view zone_key, std::string_view language) {
    const auto& regions = catalogue.regions;
    const auto it = regions.find(std::string(zone_key));
    if (it == regions.end()) return std::string(zone_key);
    const RegionInfo& info = it->second;
    const std::string* picked = &info.en;
    if (language == "zh-Hans" || language == "zh-Hant" || language == "zh") {
        picked = &info.zh;
    } else if (language == "ko") {
        picked = &info.ko;
    }
    return picked->empty() ? info.en : *picked;
}

// Returns UTC milliseconds. With now_ms 0 and an offset of 540 minutes, local time is 32400, or
// 09:00 on a Thursday. A Thursday start at 36000 lies ahead, and 36000 - 32400 = 3600 seconds
// gives 3600000.
std::optional<int64_t> next_start_ms(const Schedule& schedule, int64_t now_ms, int32_t offset_minutes) {
    if (schedule.days.empty()) return std::nullopt;
    const int64_t offset_s = int64_t{offset_minutes} * 60;
    // Server wall-clock seconds; floor division keeps times before 1970 on
    // the right day.
    const int64_t local = offset_s + floor_div(now_ms, 1000);
    const int64_t day = floor_div(local, kDaySeconds);
    // Eight days, not seven: if today's only weekly start has passed, the next one is on the same
    // weekday at k = 7.
    for (int64_t k = 0; k < 8; ++k) {
        // Sunday is 0, so day 0 gives 4. The added 7 keeps days before 1970 in range: day -10
        // gives -6 from the first modulo and 1, a Monday, in the end.
        const int64_t weekday = ((day + k + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
        if (std::find(schedule.days.begin(), schedule.days.end(), weekday) == schedule.days.end()) continue;
        if (auto at = first_start_of_day(schedule, (day + k) * kDaySeconds, local)) {
            const auto utc = checked_sub(*at, offset_s);
            return utc ? checked_mul(*utc, 1000) : std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace gamedata
