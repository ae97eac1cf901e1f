#pragma once
// Passive abnormals: buff ids that the buff decoding keeps out of the buff
// table and the combat assist. The servers shared by "TW" and "KR" and those
// of the global service have lists of their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "common/result.h"

namespace gamedata {

// The name of the compiled-in document, and of a fuller list that may be put
// in the reference-data folder in its place.
inline constexpr const char* kPassiveAbnormalsFileName = "passive_abnormals.json";

struct PassiveCatalogue {
    std::unordered_set<uint32_t> tw;
    std::unordered_set<uint32_t> global;
};

// Reads the document: "tw" and "global" arrays of unsigned 32-bit ids.
Result<PassiveCatalogue> parse_passive_catalogue(std::string_view json_text);

// The list in `reference_folder` when it has one, else the compiled-in list.
Result<PassiveCatalogue> load_passive_catalogue(const std::optional<std::filesystem::path>& reference_folder);

// Built on the first call, from `reference_folder` when that call names one
// (a list there that cannot be read gives way to the compiled-in one); later
// calls return the same catalogue. Empty when nothing can be read.
const PassiveCatalogue& passive_catalogue(const std::optional<std::filesystem::path>& reference_folder = std::nullopt);

// `server_known`/`server_id`: the local game server as the store holds it.
bool is_passive_abnormal(uint32_t abnormal_id, bool server_known, uint16_t server_id);

}  // namespace gamedata
