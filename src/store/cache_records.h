#pragma once
// Strict readers of the records the store keeps on disk about the own
// character and the merchant skins. Each record reads from an object (keys
// in any order, unknown keys skipped) or from an array in field order; a
// reader returns the whole record or an error text.

#include <map>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "store/data_storage.h"

namespace store {

using SavedSkinsMap = std::map<std::string, SavedSkins>;

Result<CharIdentity> deserialize_char_identity(std::string_view text);
Result<CharIdentity> parse_char_identity_value(const common::json::Json& value);
Result<SavedSkinsMap> deserialize_saved_skins_map(std::string_view text);
Result<SavedSkinsMap> parse_saved_skins_map_value(const common::json::Json& value);
// The merchant skin cache's version: an unsigned 8-bit number.
Result<uint8_t> deserialize_skin_cache_version(const common::json::Json& value);

}  // namespace store
