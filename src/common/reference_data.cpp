/*
 * Serves reference files from one of two sources, fixed when the object is made: a held folder or
 * the data compiled in. A refused folder does not fall back to the compiled-in copy; its reads
 * fail with the stored reason.
 */
#include "common/reference_data.h"

#include <algorithm>
#include <string>

#include "common/embedded.h"

namespace common {
namespace {

constexpr std::string_view kCompiledInRoot = "data/";

// The root carries its own slash: "i18n/skills/en.json" becomes "data/i18n/skills/en.json".
std::string compiled_in_path(std::string_view relative) {
    std::string path(kCompiledInRoot);
    path += relative;
    return path;
}

}  // namespace

ReferenceData::ReferenceData(std::filesystem::path folder) : folder_(std::move(folder)) {
    auto held = open_folder_closed_to_others(*folder_);
    if (held) {
        held_ = std::move(*held);
    } else {
        refused_ = std::move(held.error());
    }
}

tl::expected<std::string, FileReadError> ReferenceData::read(std::string_view relative, std::size_t max_bytes) const {
    if (held_) return read_held_file(*held_, relative, max_bytes);
    // A folder without a held descriptor means the constructor stored a reason, so refused_ has a
    // value here.
    if (folder_) return tl::unexpected(FileReadError{FileReadError::Kind::Failed, *refused_});
    const auto text = embedded_file(compiled_in_path(relative));
    if (!text) return tl::unexpected(FileReadError{FileReadError::Kind::Missing, "not compiled in"});
    // A file of exactly max_bytes is accepted.
    if (text->size() > max_bytes) {
        return tl::unexpected(
            FileReadError{FileReadError::Kind::TooLarge, "larger than " + std::to_string(max_bytes) + " bytes"});
    }
    return std::string(*text);
}

std::string ReferenceData::place(std::string_view relative) const {
    if (folder_) return (*folder_ / relative).string();
    return compiled_in_path(relative) + " (built in)";
}

std::optional<ReferenceData> built_in_reference_data() {
    const std::string skills = compiled_in_path("i18n/skills/");
    const auto paths = embedded_paths();
    // The paths must be sorted. The first one not below the prefix then starts with it if any path
    // does, so a single check settles the answer.
    const auto first = std::lower_bound(paths.begin(), paths.end(), std::string_view(skills));
    if (first == paths.end() || !first->starts_with(skills)) return std::nullopt;
    return ReferenceData::compiled_in();
}

}  // namespace common
