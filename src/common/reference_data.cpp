#include "common/reference_data.h"

#include <algorithm>
#include <string>

#include "common/embedded.h"

namespace common {
namespace {

constexpr std::string_view kCompiledInRoot = "data/";

std::string compiled_in_path(std::string_view relative) {
    std::string path(kCompiledInRoot);
    path += relative;
    return path;
}

}  // namespace

tl::expected<std::string, FileReadError> ReferenceData::read(std::string_view relative, std::size_t max_bytes) const {
    if (folder_) return read_file_bounded(*folder_ / relative, max_bytes);
    const auto text = embedded_file(compiled_in_path(relative));
    if (!text) return tl::unexpected(FileReadError{FileReadError::Kind::Missing, "not compiled in"});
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
    const auto first = std::lower_bound(paths.begin(), paths.end(), std::string_view(skills));
    if (first == paths.end() || !first->starts_with(skills)) return std::nullopt;
    return ReferenceData::compiled_in();
}

}  // namespace common
