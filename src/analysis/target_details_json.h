#pragma once
// The details records as JSON values, for documents that embed them (fight
// records, the details context). Keys keep the declaration order.

#include <nlohmann/json.hpp>

#include "analysis/target_details.h"

namespace analysis {

using OrderedJson = nlohmann::ordered_json;

OrderedJson target_details_to_json(const TargetDetailsResponse& details);
OrderedJson actor_summary_to_json(const DetailsActorSummary& actor);
OrderedJson skill_entry_to_json(const DetailSkillEntry& entry);

// Values read with the strict reader (duplicates already refused).
Result<TargetDetailsResponse> target_details_from_json(const nlohmann::json& value);
Result<DetailsActorSummary> actor_summary_from_json(const nlohmann::json& value);
Result<DetailSkillEntry> skill_entry_from_json(const nlohmann::json& value);

// Compact or indented (two spaces) text of a value; invalid UTF-8 in names
// is replaced rather than failing the write.
std::string dump_json(const OrderedJson& value, JsonStyle style);

}  // namespace analysis
