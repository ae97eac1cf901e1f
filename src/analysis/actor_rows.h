#pragma once
// One row per displayed player: summons credited to their owners, several
// entity ids of one player folded through the display name, and each row's
// nickname, class, server, damage and healing.

#include <string>

#include "analysis/dps_calculator.h"

namespace analysis {

// The display key of an entity: its nickname, else its root owner's, else
// the id in decimal as a signed 32-bit number.
std::string actor_identity_entry(store::EntityId id, const NameTable& names, const OwnerMap& summon_owners);

// Display key -> the entity id that stands for it: the first member whose
// own nickname is the key, else the member with the most damage.
store::HashMap<std::string, store::EntityId> group_actors_by_name(
    const store::HashMap<store::EntityId, int64_t>& damage, const NameTable& names, const OwnerMap& summon_owners);

// The class-name cache key: trimmed of Unicode white space and lower-cased.
std::string class_cache_key(std::string_view nickname);
// The cached class name; none for an empty key or the value "Unknown".
std::optional<std::string> cached_class_name(const DpsCalculator& calc, std::string_view nickname);
void remember_class_name(DpsCalculator& calc, std::string_view nickname, std::string_view job);

// The region a row's server tag is read in: the own server id's block when
// it is a valid global id, else the detected region code, else "TW".
std::string row_server_region(std::optional<store::ServerId> own_server, const std::optional<std::string>& region);

// Builds `pass.rows` from the filtered scope tables.
void build_actor_rows(DpsCalculator& calc, PassState& pass, std::optional<int64_t> local_player_id);

// What `build_actor_rows` leaves behind without the rows: the class-by-name
// cache's entries, written in the same order.
void remember_row_classes(DpsCalculator& calc, PassState& pass);

// Whether a row of the pass could be one the roster reconcile binds a name
// to: an actor's owner with no name, no owner and no mob code.
bool has_unnamed_row(DpsCalculator& calc, PassState& pass);

// Whether a pass that may end without a view can leave the display filter
// out: the local player's row is in it (the filter keeps it, so the view is
// not empty), and over every actor before the filter no row could be named
// and no entry would change the class cache, so none of those the filter
// keeps could either. Draws no hash seed.
bool filter_can_wait(DpsCalculator& calc, PassState& pass, std::optional<int64_t> local_player_id);

}  // namespace analysis
