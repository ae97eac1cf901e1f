#pragma once
// The document every fight upload sends: a saved fight regrouped by actor,
// with rates, servers, merged buff intervals and the own character's
// bonuses. Computed from the stored record each time, never stored.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "history/fight_record.h"
#include "i18n/lookup.h"

namespace services {

inline constexpr std::string_view kUploadPayloadFileName = "debug_upload_payload.json";

// An object whose members sort by name (byte order). Never fails.
common::json::Json build_upload_payload(const history::FightRecord& record, const i18n::NameTables& name_tables);

// Compact text; invalid UTF-8 in names is replaced, so the text is never empty.
std::string upload_payload_text(const common::json::Json& payload);

// A buff name like "AB SKILL 12": a name table's stand-in, not a name.
bool is_placeholder_buff_name(std::string_view name);

// Writes the pretty document of `record` to "debug_upload_payload.json" in
// `data_folder`, replacing any earlier one; answers the file's path.
Result<std::filesystem::path> export_upload_payload(const history::FightRecord& record,
                                                    const i18n::NameTables& name_tables,
                                                    const std::filesystem::path& data_folder);

}  // namespace services
