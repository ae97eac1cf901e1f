/*
 * Produces the list of upcoming world events, ordered by start time. Each catalogue is parsed from
 * its compiled-in document on first use and then shared. For a given moment and server offset, the
 * next start of each scheduled event is computed, events defined in code are added, and a
 * separately known artifact-war time may replace a computed one. The rows can then be written out
 * as JSON.
 */
#include "gamedata/world_events.h"

#include <algorithm>

#include "common/embedded.h"
#include "common/json.h"
#include "common/panic_hook.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

using common::json::Json;

constexpr const char* kWorldEventsLog = "gamedata::world_event";
constexpr std::string_view kWorldEventsRegionalDocument = "data/world_events.json";
constexpr std::string_view kWorldEventsGlobalDocument = "data/world_events_global.json";

Result<WorldEvent> parse_event(const Json& value) {
    if (!value.is_object()) return fail("an event is not an object");
    common::json::ObjectReader reader(value, "event");
    WorldEvent event;
    event.kind = reader.required<std::string>("kind");
    if (auto done = reader.finish(); !done) return fail(done.error());
    // The schedule keys sit beside "kind" in the same object, so the whole value is passed on.
    // Reading the kind first lets schedule errors name the event.
    auto schedule = parse_schedule(value, "event " + event.kind);
    if (!schedule) return fail(schedule.error());
    event.schedule = std::move(*schedule);
    return event;
}

std::vector<WorldEvent> load_world_events_document(std::string_view path, bool global) {
    auto text = common::embedded_file(path);
    auto parsed = text ? parse_world_event_schedule(*text)
                       : Result<std::vector<WorldEvent>>(fail("document not found"));
    if (parsed) return std::move(*parsed);
    // The two documents fail differently: the Global one goes to the panic handler, while the
    // regional one only logs and leaves the list empty.
    if (global) common::panic("generated Global event catalogue");
    LOG_WARN(kWorldEventsLog, "[WORLD_EVENT] schedule unreadable ({}) \xE2\x80\x94 event alerts disabled",
             parsed.error());
    return {};
}

Schedule every_day() {
    Schedule s;
    s.days = {0, 1, 2, 3, 4, 5, 6};
    return s;
}

// Every three hours from 02:00 server time.
Schedule global_rift_portals() {
    Schedule s = every_day();
    // 7200 seconds is 02:00 and 10800 is three hours, so the eight entries run from 02:00 to 23:00
    // (82800) and stay within one day.
    for (int64_t i = 0; i < 8; ++i) s.timesOfDaySeconds.push_back(7'200 + 10'800 * i);
    return s;
}

// Every full hour of server time.
Schedule black_cloud_merchant() {
    Schedule s = every_day();
    s.cycleMinutes = 60;
    s.fromSeconds = 0;
    return s;
}

// Stability matters because world_event_starts sorts again after each addition: a row appended
// later stays behind rows with the same start.
void sort_by_start(std::vector<WorldEventStart>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const WorldEventStart& a, const WorldEventStart& b) { return a.startsAtMs < b.startsAtMs; });
}

}  // namespace

Result<std::vector<WorldEvent>> parse_world_event_schedule(std::string_view text) {
    auto parsed = common::json::parse_strict(text);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail("not a JSON object");
    std::vector<WorldEvent> events;
    // A document without "events" is valid and gives an empty list; only a value that is not an
    // array is an error.
    if (auto it = parsed->find("events"); it != parsed->end()) {
        if (!it->is_array()) return fail("\"events\" is not an array");
        for (const Json& row : *it) {
            auto event = parse_event(row);
            if (!event) return fail(event.error());
            events.push_back(std::move(*event));
        }
    }
    return events;
}

// The static keeps the first result, including the empty list after a failure, and its reference
// stays valid for the rest of the run.
const std::vector<WorldEvent>& load_world_event_schedule() {
    static const std::vector<WorldEvent> events = load_world_events_document(kWorldEventsRegionalDocument, false);
    return events;
}

const std::vector<WorldEvent>& load_global_world_event_schedule() {
    static const std::vector<WorldEvent> events = load_world_events_document(kWorldEventsGlobalDocument, true);
    return events;
}

std::vector<WorldEventStart> world_event_starts(const std::vector<WorldEvent>& catalogue, bool global, int64_t now_ms,
                                                int32_t offset_minutes, std::optional<int64_t> artifact_war_start) {
    std::vector<WorldEventStart> rows;
    for (const WorldEvent& event : catalogue) {
        // An event with no upcoming start is left out instead of getting a placeholder time.
        if (auto start = next_start_ms(event.schedule, now_ms, offset_minutes)) rows.push_back({event.kind, *start});
    }
    sort_by_start(rows);
    if (global) {
        if (auto start = next_start_ms(global_rift_portals(), now_ms, offset_minutes)) {
            rows.push_back({"riftPortal", *start});
            sort_by_start(rows);
        }
    }
    if (auto start = next_start_ms(black_cloud_merchant(), now_ms, offset_minutes)) {
        rows.push_back({"blackCloudMerchant", *start});
        sort_by_start(rows);
    }
    if (artifact_war_start) {
        // The rows are already sorted, so the first match is the earliest artifact war; later ones
        // keep their computed starts.
        auto war = std::find_if(rows.begin(), rows.end(),
                                [](const WorldEventStart& row) { return row.kind == "artifactWar"; });
        if (war != rows.end()) {
            // The given start is taken as it is, without comparing it with now_ms, and the row may
            // have to move, hence the new sort.
            war->startsAtMs = *artifact_war_start;
            sort_by_start(rows);
        }
    }
    return rows;
}

std::string serialize_world_event_starts(const std::vector<WorldEventStart>& rows) {
    Json out = Json::array();
    for (const auto& row : rows) {
        Json item = Json::object();
        item["kind"] = row.kind;
        item["startsAtMs"] = row.startsAtMs;
        out.push_back(std::move(item));
    }
    // An indent of -1 gives compact output on one line. The replace handler substitutes U+FFFD for
    // invalid UTF-8 in a kind, where the default handler would throw.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace gamedata
