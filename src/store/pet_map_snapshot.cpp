/*
 * Copies the own character's identity, pet collection and position out of the store, and appends
 * values of that kind to a string as JSON. The DataStorage overload of pet_map_snapshot does the
 * choosing, and the StoreLock overload runs it under the shared lock. The writers take the copied
 * values, not the store, so they can run after the lock is released. The pet collection is copied
 * into the snapshot but does not appear in the serialized text.
 */
#include "store/pet_map_snapshot.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/number_format.h"
#include "store/cache_records.h"
#include "store/data_storage.h"

namespace store {
namespace {

// JSON has no form for NaN or infinity, so such a value becomes null and the text stays parseable.
void append_float(std::string& out, float value) {
    if (std::isfinite(value)) {
        common::append_shortest(out, value);
    } else {
        common::json_text::append_null(out);
    }
}

}  // namespace

PetMapSnapshot pet_map_snapshot(const DataStorage& s) {
    PetMapSnapshot snapshot;
    // Returning before anything is copied leaves the pet fields at their defaults too, not just
    // the identity and the position.
    if (s.pending_login_bonuses) {
        snapshot.pending_identity = true;
        return snapshot;
    }
    if (s.own_identity) {
        snapshot.identity = s.own_identity;
    } else if (s.cached_own_identity) {
        snapshot.identity = s.cached_own_identity;
    }
    if (snapshot.identity) {
        const LocalPlayerBonuses* source = nullptr;
        // The own bonuses count only when they belong to the chosen identity, which may be the
        // cached one. Otherwise the cache is asked by the stable key; with no key or no entry,
        // source stays null and the pet fields keep their defaults. The pointer leads into the
        // store, so it must not outlive the caller's lock.
        if (s.own_bonuses && same_character(s.own_bonuses->identity, *snapshot.identity)) {
            source = &*s.own_bonuses;
        } else if (auto key = stable_character_key(*snapshot.identity)) {
            if (auto entry = s.bonuses_by_character.find(*key); entry != s.bonuses_by_character.end()) {
                source = &entry->second;
            }
        }
        if (source) {
            snapshot.pet_count = source->pet_count;
            snapshot.owned_pets = source->owned_pets;
            snapshot.pet_souls = source->pet_souls;
            snapshot.farming_pet_ids = source->farming_pet_ids;
        }
    }
    // Coordinates mean nothing without their map, so one missing part leaves the whole position
    // absent.
    if (s.own_position.present && s.current_map) {
        const auto& p = s.own_position;
        snapshot.position = PetMapPosition{*s.current_map, p.x, p.y, p.z, p.time_ms, p.source};
    }
    return snapshot;
}

PetMapSnapshot pet_map_snapshot(const StoreLock& store) {
    // The result is a value and stays usable after the lock ends. A caller that already holds the
    // lock passes the DataStorage instead.
    std::shared_lock lock(store.mutex);
    return pet_map_snapshot(store.data);
}

void append_pet_map_identity(std::string& out, const std::optional<CharIdentity>& identity) {
    if (identity) {
        common::json::Writer w(out);
        write_value(w, *identity);
    } else {
        common::json_text::append_null(out);
    }
}

void append_pet_map_position(std::string& out, const std::optional<PetMapPosition>& position) {
    if (!position) {
        common::json_text::append_null(out);
        return;
    }
    out += '{';
    common::json_text::append_key(out, "mapId");
    common::json_text::append_uint(out, position->map_id);
    out += ',';
    common::json_text::append_key(out, "x");
    append_float(out, position->x);
    out += ',';
    common::json_text::append_key(out, "y");
    append_float(out, position->y);
    out += ',';
    common::json_text::append_key(out, "z");
    append_float(out, position->z);
    out += ',';
    common::json_text::append_key(out, "seenAtMs");
    common::json_text::append_int(out, position->seen_at_ms);
    out += ',';
    common::json_text::append_key(out, "source");
    common::json_text::append_string(out, position_source_text(position->source));
    out += '}';
}

void append_map_marker(std::string& out, const HiddenCubeMarker& marker) {
    out += '{';
    common::json_text::append_key(out, "entity");
    common::json_text::append_uint(out, marker.entity);
    out += ',';
    common::json_text::append_key(out, "object");
    common::json_text::append_uint(out, marker.object);
    out += ',';
    common::json_text::append_key(out, "color");
    common::json_text::append_string(out, marker.color);
    out += ',';
    common::json_text::append_key(out, "mapId");
    common::json_text::append_uint(out, marker.map_id);
    out += ',';
    common::json_text::append_key(out, "distance");
    common::json_text::append_optional_int(out, marker.distance);
    out += ',';
    common::json_text::append_key(out, "bearingDegrees");
    // An absent bearing is handled here; one that is present but not finite becomes null inside
    // append_float.
    if (marker.bearing_degrees) {
        append_float(out, *marker.bearing_degrees);
    } else {
        common::json_text::append_null(out);
    }
    out += '}';
}

std::string serialize_pet_map_snapshot(const PetMapSnapshot& snapshot) {
    std::string out;
    out.reserve(192);
    out += '{';
    common::json_text::append_key(out, "identity");
    append_pet_map_identity(out, snapshot.identity);
    out += ',';
    common::json_text::append_key(out, "pendingIdentity");
    common::json_text::append_bool(out, snapshot.pending_identity);
    out += ',';
    common::json_text::append_key(out, "position");
    append_pet_map_position(out, snapshot.position);
    out += '}';
    return out;
}

}  // namespace store
