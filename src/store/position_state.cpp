#include "store/position_state.h"

#include "common/json.h"
#include "common/json_reader.h"

namespace store {

std::string map_visit_to_json(const MapVisit& visit) {
    return "{\"mapId\":" + std::to_string(visit.map_id) + ",\"enteredAtMs\":" + std::to_string(visit.entered_at_ms) +
           "}";
}

Result<MapVisit> map_visit_from_json(std::string_view text) {
    using common::json::Json;
    auto parsed = common::json::parse_strict(text);
    if (!parsed) return fail(parsed.error());
    const Json& value = *parsed;
    if (value.is_array()) {
        if (value.size() != 2) {
            return fail("invalid length " + std::to_string(value.size()) + ", expected struct MapVisit with 2 elements");
        }
        Json object{{"mapId", value[0]}, {"enteredAtMs", value[1]}};
        common::json::ObjectReader reader(object, "MapVisit");
        MapVisit visit{reader.required<uint32_t>("mapId"), reader.required<int64_t>("enteredAtMs")};
        if (auto done = reader.finish(); !done) return fail(done.error());
        return visit;
    }
    if (!value.is_object()) return fail("invalid type, expected struct MapVisit");
    common::json::ObjectReader reader(value, "MapVisit");
    MapVisit visit;
    visit.map_id = reader.required<uint32_t>("mapId");
    visit.entered_at_ms = reader.required<int64_t>("enteredAtMs");
    if (auto done = reader.finish(); !done) return fail(done.error());
    return visit;
}

void deserialize_map_visit(common::json::Reader& reader, MapVisit& visit) {
    static constexpr common::json::Field<MapVisit> kFields[] = {
        common::json::required<&MapVisit::map_id>("mapId"),
        common::json::required<&MapVisit::entered_at_ms>("enteredAtMs"),
    };
    common::json::read_object(reader, visit, kFields, "struct MapVisit");
}

std::string_view position_source_text(PositionSource source) {
    return source == PositionSource::ViewEdge ? "viewEdge" : "exact";
}

}  // namespace store
