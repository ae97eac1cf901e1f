/*
 * Turns a MapVisit into JSON and back through one field table, and gives position sources their
 * text names.
 */
#include "store/position_state.h"

#include "common/json_reader.h"

namespace store {
namespace {

// The writer and both readers share this table, so renaming a key here changes both directions.
constexpr common::json::Field<MapVisit> kMapVisitFields[] = {
    common::json::required<&MapVisit::map_id>("mapId"),
    common::json::required<&MapVisit::entered_at_ms>("enteredAtMs"),
};

}  // namespace

void write_value(common::json::Writer& w, const MapVisit& visit) {
    common::json::write_object(w, visit, kMapVisitFields);
}

void read_value(common::json::Reader& reader, MapVisit& visit) {
    common::json::read_object(reader, visit, kMapVisitFields, "struct MapVisit");
}

Result<MapVisit> map_visit_from_json(std::string_view text) {
    return common::json::parse_text<MapVisit>(text, [](common::json::Reader& r, MapVisit& visit) {
        common::json::read_record(r, visit, kMapVisitFields, "struct MapVisit", "struct MapVisit with 2 elements");
    });
}

std::string_view position_source_text(PositionSource source) {
    // Any value but ViewEdge reads as "exact", so a new source needs its own case here.
    return source == PositionSource::ViewEdge ? "viewEdge" : "exact";
}

}  // namespace store
