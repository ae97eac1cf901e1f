/*
 * Chooses the start-up folders and reads the JSON files the program begins with. Failures do not
 * reach the caller as errors: they become an empty result or a fallback, mostly with a log line.
 * find_reference_data_folder yields the ReferenceData that load_dot_skill_ids and
 * load_skill_families read through, while load_boss_names_cache reads from the data folder. Each
 * file read has a size limit.
 */
#include "app/startup_files.h"

#include <unistd.h>

#include <string>
#include <system_error>

#include "app/data_folder.h"
#include "common/file_io.h"
#include "common/file_read.h"
#include "common/json.h"
#include "logging/logger.h"

namespace app {
namespace {

using common::json::Json;

constexpr std::size_t kMaxDotSkillIdsBytes = 1u << 20;
constexpr std::size_t kMaxSkillFamiliesBytes = 1u << 20;

// Uses the overload that does not throw; a path that cannot be examined, for example for lack of
// permission, counts as absent.
bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

void warn_ignored(const char* file, const std::string& why) {
    LOG_WARN(kRootTarget, "[STARTUP_FILE] {} ignored: {}", file, why);
}

// Low 32 bits of a JSON integer that fits 64 signed bits.
std::optional<uint32_t> family_code(const Json& v) {
    // Tested first because the JSON library's is_number_integer is also true for unsigned values.
    // 4294967301 is 2^32 + 5 and gives 5; anything above INT64_MAX is dropped.
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<uint32_t>(u);
    }
    // Only negative or signed values get here; -1 becomes 4294967295.
    if (v.is_number_integer()) return static_cast<uint32_t>(static_cast<uint64_t>(v.get<int64_t>()));
    return std::nullopt;
}

// Bad elements are skipped one by one and the rest kept, unlike the DOT list, where one bad
// element empties the set. A missing or non-array member gives an empty set.
std::unordered_set<uint32_t> family_set(const Json& document, const char* member) {
    std::unordered_set<uint32_t> out;
    auto it = document.find(member);
    if (it == document.end() || !it->is_array()) return out;
    for (const Json& v : *it) {
        if (auto code = family_code(v)) out.insert(*code);
    }
    return out;
}

}  // namespace

std::filesystem::path choose_data_folder() {
    auto base = user_app_data_folder();
    if (base) return *base / kDataFolderName;
    LOG_WARN(kRootTarget, "app_data_dir() failed ({}), falling back to %APPDATA%/temp", base.error());
    return temp_data_folder();
}

// On Linux this link names the running program's file, so the answer does not depend on the
// working folder.
std::optional<std::filesystem::path> executable_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

// The order is the priority. The plain "data" and "../data" entries are relative to the working
// folder, so their meaning changes with where the program was started.
std::vector<std::filesystem::path> reference_data_candidates(const std::filesystem::path& resource_folder) {
    return {
        resource_folder / "data",
        resource_folder / ".." / "share" / kDataFolderName,
        resource_folder / ".." / ".." / "data",
        "data",
        "../data",
        std::filesystem::path("/usr/share") / kDataFolderName,
    };
}

std::optional<common::ReferenceData> find_reference_data_folder(const std::filesystem::path& resource_folder,
                                                               const std::optional<common::ReferenceData>& built_in) {
    for (auto& candidate : reference_data_candidates(resource_folder)) {
        // Requiring i18n/skills keeps an unrelated folder that happens to be called "data" from
        // being chosen.
        if (!path_exists(candidate) || !path_exists(candidate / "i18n" / "skills")) continue;
        // Names from there end up in saved fights and on the pages: only a
        // folder no other user can change, nor anything in it, is read, and
        // only through the descriptor opened here.
        common::ReferenceData found(candidate);
        if (const auto& refused = found.refused()) {
            LOG_WARN(kRootTarget, "[STARTUP_FILE] reference-data folder {} skipped: {}",
                     logging::path_text_lossy(candidate), *refused);
            // A refused folder does not end the search; the next candidate still gets its turn.
            continue;
        }
        return found;
    }
    // The built-in data is the last resort: an accepted folder on disk wins over it.
    if (built_in) return built_in;
    LOG_WARN(kRootTarget, "Failed to find data directory!");
    return std::nullopt;
}

// All or nothing: an unreadable file, a document that is not an array or one unfit element gives
// an empty set.
DotSkillSet load_dot_skill_ids(const common::ReferenceData& reference_data) {
    DotSkillSet set;
    auto text = reference_data.read(kDotSkillIdsFileName, kMaxDotSkillIdsBytes);
    if (!text) {
        // A missing file is passed over silently; other read errors are logged.
        if (text.error().kind != common::FileReadError::Kind::Missing) {
            warn_ignored(kDotSkillIdsFileName, text.error().text);
        }
        return set;
    }
    auto parsed = common::json::parse_strict(*text, kMaxDotSkillIdsBytes);
    if (!parsed) {
        warn_ignored(kDotSkillIdsFileName, parsed.error());
        return set;
    }
    if (!parsed->is_array()) {
        warn_ignored(kDotSkillIdsFileName, "not a JSON array");
        return set;
    }
    for (const Json& v : *parsed) {
        // Unsigned values must be kept out of the second test: read as int64_t,
        // 18446744073709551615 would turn into -1 and seem to fit.
        const bool fits = (v.is_number_unsigned() && v.get<uint64_t>() <= INT32_MAX) ||
                          (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= INT32_MIN &&
                           v.get<int64_t>() <= INT32_MAX);
        if (!fits) {
            warn_ignored(kDotSkillIdsFileName, "element " + v.dump() + " is not a 32-bit integer");
            // Returns a fresh set, because the ids before the bad element are already in the other
            // one.
            return {};
        }
        // Negative ids keep their 32-bit pattern, so -1294967296 is stored as 3000000000. Written
        // as 3000000000 in the file, the same id would be rejected as above INT32_MAX.
        set.insert(static_cast<uint32_t>(static_cast<int32_t>(v.get<int64_t>())));
    }
    LOG_INFO(kRootTarget, "Loaded {} DOT skill IDs", set.size());
    return set;
}

// Here a missing file is logged too, unlike the DOT list.
SkillFamilies load_skill_families(const common::ReferenceData& reference_data) {
    auto text = reference_data.read(kSkillFamiliesFileName, kMaxSkillFamiliesBytes);
    if (!text) {
        LOG_WARN(kRootTarget, "heal_skill_families.json missing: {}", text.error().text);
        return {};
    }
    auto parsed = common::json::parse_strict(*text, kMaxSkillFamiliesBytes);
    if (!parsed) {
        LOG_WARN(kRootTarget, "heal_skill_families.json unreadable: {}", parsed.error());
        return {};
    }
    SkillFamilies families;
    // A valid document that is not an object leaves both sets empty and is still logged as loaded,
    // with zero counts.
    if (parsed->is_object()) {
        families.heal = family_set(*parsed, "heal");
        families.damage = family_set(*parsed, "damage");
    }
    LOG_INFO(kRootTarget, "Loaded skill families: {} heal, {} damage", families.heal.size(), families.damage.size());
    return families;
}

namespace {

// The first fetch would overwrite it: it stays beside, for a look later.
void keep_boss_names_aside(const std::filesystem::path& path) {
    // A failure to keep the file is only logged; loading goes on with no names.
    if (auto kept = common::keep_aside(path)) {
        LOG_WARN(kRootTarget, "[STARTUP_FILE] {} kept as {}", kBossNamesFileName, kept->filename().string());
    } else {
        LOG_WARN(kRootTarget, "[STARTUP_FILE] {} could not be kept aside: {}", kBossNamesFileName, kept.error());
    }
}

}  // namespace

CommunityNames load_boss_names_cache(const std::filesystem::path& data_folder) {
    const auto path = data_folder / kBossNamesFileName;
    auto text = common::read_file_bounded(path, kMaxBossNamesBytes);
    if (!text) {
        if (text.error().kind != common::FileReadError::Kind::Missing) {
            warn_ignored(kBossNamesFileName, text.error().text);
        }
        // Of the read errors, only an oversized file is set aside; after others, such as denied
        // access, it is left where it is.
        if (text.error().kind == common::FileReadError::Kind::TooLarge) keep_boss_names_aside(path);
        return {};
    }
    auto record = parse_community_names(*text);
    if (!record) {
        warn_ignored(kBossNamesFileName, record.error());
        // The text was read but not understood, so the file is set aside before empty names are
        // returned.
        keep_boss_names_aside(path);
        return {};
    }
    return std::move(*record);
}

}  // namespace app
