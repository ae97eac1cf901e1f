#pragma once
// The JSON form of the records the store keeps on disk about the own
// character and the merchant skins, one field table per record for both
// directions. Each record reads from an object (keys in any order, unknown
// keys skipped, a known key given twice refused) or from an array in field
// order; a reader returns the whole record or an error text. Errors read
// from text end with the line and column. Written with keys in table order,
// "ownedPets"/"petSouls" only when present, "farmingPetIds" only when not
// empty, text maps in byte order, number-keyed maps in numeric order; the
// writer's style decides compact or pretty.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/result.h"
#include "store/bonuses.h"
#include "store/merchant_state.h"

namespace store {

using SavedSkinsMap = std::map<std::string, SavedSkins>;

// "merchant_skins_v1.json".
struct SkinCache {
    uint8_t v = 0;
    SavedSkinsMap chars;
};

// Record texts above this size are refused before parsing.
inline constexpr size_t kMaxCacheRecordTextBytes = 16u * 1024u * 1024u;

Result<CharIdentity> deserialize_char_identity(std::string_view text);
Result<LocalPlayerBonuses> deserialize_local_player_bonuses(std::string_view text);
// The same rules over a value parsed before (repeated keys already
// collapsed); messages carry no position.
Result<LocalPlayerBonuses> parse_local_player_bonuses_value(const common::json::Json& value);
Result<SavedSkinsMap> deserialize_saved_skins_map(std::string_view text);

// The cache files' envelopes: {"v":…,"chars":{…}} or [v, {…}].
Result<BonusesCacheFile> deserialize_bonuses_cache_file(std::string_view text);
// The older bonuses cache: a bare object from key to bonuses.
Result<BonusesMap> deserialize_bonuses_map(std::string_view text);
Result<SkinCache> deserialize_skin_cache(std::string_view text);

void write_value(common::json::Writer& w, const CharIdentity& v);
void write_value(common::json::Writer& w, const GenusSlot& v);
void write_value(common::json::Writer& w, const OwnedPet& v);
void write_value(common::json::Writer& w, const WingEntry& v);
void write_value(common::json::Writer& w, const LocalPlayerBonuses& v);
void write_value(common::json::Writer& w, const SavedSkins& v);
void write_value(common::json::Writer& w, const BonusesCacheFile& v);
void write_value(common::json::Writer& w, const SkinCache& v);

// Readers for records held inside other records (fight records).
void read_value(common::json::Reader& r, CharIdentity& out);
void read_value(common::json::Reader& r, GenusSlot& out);
void read_value(common::json::Reader& r, OwnedPet& out);
void read_value(common::json::Reader& r, WingEntry& out);
void read_value(common::json::Reader& r, LocalPlayerBonuses& out);
void read_value(common::json::Reader& r, SavedSkins& out);

}  // namespace store
