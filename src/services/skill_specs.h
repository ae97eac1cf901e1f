#pragma once
// The web service's skill specs document of one locale, kept as
// "skills_<locale>.json" in the data folder: a copy younger than 24 hours is
// used as is; otherwise the service is asked, and a reply that is no usable
// document leaves the old copy (of any age) standing in.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace services {

class HttpClient;

inline constexpr std::string_view kSkillSpecsFetchFailed = "skill specs fetch failed";
inline constexpr std::string_view kSkillSpecsTarget = "movrix_dps_lib";
// A document lists up to 5,000 skills with all their levels.
inline constexpr std::size_t kMaxSkillSpecsBytes = 64u << 20;
// The request's overall bound; a stalled transfer then counts as failed.
inline constexpr std::chrono::seconds kSkillSpecsTimeout{30};
inline constexpr std::chrono::hours kSkillSpecsFreshFor{24};

struct SkillSpecsSource {
    // Null, or an empty address: no request, as when the network is down.
    const HttpClient* client = nullptr;
    std::string base_url;
    std::filesystem::path data_folder;
};

// "<data folder>/skills_<locale>.json"; the locale as given, letter case
// included.
std::filesystem::path skill_cache_path(const std::filesystem::path& data_folder, std::string_view locale);

// Compact JSON with the members of every object in ascending byte order.
std::string encode_skill_cache_json(const common::json::Json& document);

// The document's text (never empty), or kSkillSpecsFetchFailed. Blocks on
// the file system and the network: call it from the blocking pool. The
// locale is already cleaned (letters, digits, "-", "_").
Result<std::string> fetch_skill_specs(const SkillSpecsSource& source, std::string_view locale);

}  // namespace services
