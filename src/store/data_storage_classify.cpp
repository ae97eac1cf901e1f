// The classification and PvP steps inside record_hit. Until they are built
// each one lets the hit through unchanged.

#include "store/data_storage.h"

namespace store {

bool hold_pvp_hit(DataStorage&, HitPacket&) { return false; }
void log_pvp_hit(DataStorage&, const HitPacket&, EntityId) {}
bool link_spirit_hit(DataStorage&, const HitPacket&, EntityId) { return false; }
bool record_mob_hit_on_player(DataStorage&, const HitPacket&, EntityId) { return false; }
void classify_hit_actor(DataStorage&, const HitPacket&, EntityId) {}
void check_damage_hit(DataStorage&, const HitPacket&, EntityId) {}
void learn_class_from_hit(DataStorage&, const HitPacket&, EntityId) {}
void attribute_spirit_skill(DataStorage&, const HitPacket&, EntityId) {}
bool starts_new_attempt(DataStorage&, const HitPacket&) { return false; }
void infer_after_hit(DataStorage&, const HitPacket&, EntityId) {}

}  // namespace store
