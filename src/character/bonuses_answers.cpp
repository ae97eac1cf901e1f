/*
 * Builds the JSON text for the pet collection and for the hidden cubes. The pet answer renders a
 * finished snapshot in one pass. The cube answer takes two steps: the reader copies what it needs
 * out of the store under locks into a plain struct, and the answer function then renders that
 * struct without touching the store.
 */
#include "character/bonuses_answers.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "gamedata/hidden_cubes.h"
#include "store/cache_records.h"
#include "store/caches.h"

namespace character {
namespace {

using namespace common::json_text;

template <typename Write>
void append_written(std::string& out, Write write) {
    // The writer fills a string of its own that is then appended, so the commas and braces around
    // the value remain the caller's job.
    std::string part;
    common::json::Writer w(part);
    write(w);
    out += part;
}

}  // namespace

std::string pet_collection_answer(const store::PetMapSnapshot& snapshot) {
    std::string out = "{";
    append_key(out, "identity");
    store::append_pet_map_identity(out, snapshot.identity);
    out += ',';
    append_key(out, "petCount");
    append_uint(out, snapshot.pet_count);
    out += ',';
    append_key(out, "ownedPets");
    // An absent collection is written as null, which a page can tell apart from a collection that
    // is present but empty.
    if (snapshot.owned_pets) {
        append_written(out, [&](auto& w) { write_value(w, *snapshot.owned_pets); });
    } else {
        append_null(out);
    }
    out += ',';
    append_key(out, "petSouls");
    if (snapshot.pet_souls) {
        append_written(out, [&](auto& w) { write_value(w, *snapshot.pet_souls); });
    } else {
        append_null(out);
    }
    out += ',';
    append_key(out, "farmingPetIds");
    append_written(out, [&](auto& w) { write_value(w, snapshot.farming_pet_ids); });
    out += ',';
    append_key(out, "pendingIdentity");
    append_bool(out, snapshot.pending_identity);
    out += ',';
    append_key(out, "position");
    store::append_pet_map_position(out, snapshot.position);
    out += '}';
    return out;
}

HiddenCubeTracker read_hidden_cube_tracker(store::StoreLock& store, int64_t now_ms) {
    std::optional<store::HiddenCubeContext> context;
    {
        std::shared_lock lock(store.mutex);
        context = store::hidden_cube_context(store.data);
    }
    HiddenCubeTracker tracker;
    // Without a context the result stays not ready, with no cubes and generation 0.
    if (!context) return tracker;
    tracker.ready = true;
    {
        std::lock_guard lock(store.data.hidden_cube_session.mutex);
        const store::HiddenCubeSession& session = store.data.hidden_cube_session.value;
        // The context was copied under a lock that is already released, so the session may belong
        // to another visit by now. Differing keys then give an empty list that is still marked
        // ready.
        if (session.key == context->key) {
            tracker.cubes.reserve(session.sightings.size());
            for (const auto& [entity, sighting] : session.sightings) {
                const auto color = gamedata::hidden_cube_color(sighting.object_code);
                // Sightings whose object code has no known colour are left out, so the list can be
                // shorter than the space reserved.
                if (!color) continue;
                store::HiddenCubeMarker marker;
                marker.entity = entity;
                marker.object = sighting.object_code;
                marker.color = std::string(*color);
                marker.map_id = context->map_id;
                store::place_hidden_cube_marker(marker, sighting.x, sighting.y, context->position, now_ms);
                tracker.cubes.push_back(std::move(marker));
            }
        }
        tracker.appearance_generation = store.data.appearance_generation;
    }
    std::sort(tracker.cubes.begin(), tracker.cubes.end(), [](const auto& a, const auto& b) {
        constexpr uint32_t kFar = std::numeric_limits<uint32_t>::max();
        // A cube without a distance counts as the farthest possible, and the entity breaks ties.
        // Distances 5, none, 5 with entities 9, 2, 4 come out as entities 4, 9, 2.
        return std::make_tuple(a.distance.value_or(kFar), a.entity) < std::make_tuple(b.distance.value_or(kFar), b.entity);
    });
    return tracker;
}

std::string hidden_cube_tracker_answer(const HiddenCubeTracker& tracker) {
    std::string out = "{";
    append_key(out, "ready");
    append_bool(out, tracker.ready);
    out += ',';
    append_key(out, "cubes");
    out += '[';
    for (size_t i = 0; i < tracker.cubes.size(); ++i) {
        if (i) out += ',';
        store::append_map_marker(out, tracker.cubes[i]);
    }
    out += "],";
    append_key(out, "appearanceGeneration");
    append_uint(out, tracker.appearance_generation);
    out += '}';
    return out;
}

}  // namespace character
