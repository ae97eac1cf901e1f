#pragma once
// The read-only reference data (name tables, skill lists): a folder found on
// disk, or else the copy of data/ compiled into the program. Every reader of
// reference data takes its files through here, so the program answers the
// same from any working folder.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/file_io.h"
#include "common/file_read.h"

namespace common {

class ReferenceData {
public:
    // The files of a folder on disk, and those only. The folder is opened
    // here, once, when no other user can change it or what it holds
    // (`open_folder_closed_to_others`), and every read goes through that
    // descriptor; otherwise `refused` says why and every read fails with it.
    ReferenceData(std::filesystem::path folder);  // NOLINT(google-explicit-constructor)

    // The copy compiled into the program (data/ of the source tree).
    static ReferenceData compiled_in() { return ReferenceData(); }

    // The folder, or none for the compiled-in copy.
    const std::optional<std::filesystem::path>& folder() const { return folder_; }

    // Why the folder is not read: the part another user could change.
    const std::optional<std::string>& refused() const { return refused_; }

    // A file given relative to the reference data, with "/" between its
    // parts ("i18n/skills/en.json"), when it is there and at most
    // `max_bytes` long.
    tl::expected<std::string, FileReadError> read(std::string_view relative, std::size_t max_bytes) const;

    // Where the file is read from, for log lines: its path, or its path in
    // the source tree with " (built in)".
    std::string place(std::string_view relative) const;

    // The same place (a folder by its path, or the compiled-in copy).
    bool operator==(const ReferenceData& other) const { return folder_ == other.folder_; }

private:
    ReferenceData() = default;
    std::optional<std::filesystem::path> folder_;
    std::optional<HeldFolder> held_;
    std::optional<std::string> refused_;
};

// The compiled-in copy when it holds the name tables ("i18n/skills/"), the
// test a folder on disk passes as well; none when the build left them out.
std::optional<ReferenceData> built_in_reference_data();

}  // namespace common
