#pragma once
// Small POSIX file helpers shared by every module that writes its own files.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/file_read.h"
#include "common/result.h"

namespace common {

// The system's text for an errno value.
std::string error_text(int err);

// Renames a file that could not be loaded to "<path>.corrupt-<ms>" (the wall
// clock), so that no later save replaces it; an existing file of that name is
// never replaced. The new path, or the system's text; the caller logs.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path);

// What tells one version of a file from another where each write renames a
// new file into place (device, inode, size and both times to the
// nanosecond); nothing when the file cannot be looked at.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// A folder opened once, to read what it holds through that descriptor alone
// (never through its path again); copies share it, the last one closes it.
class HeldFolder {
public:
    // The path it was opened by, for messages.
    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return *fd_; }

private:
    friend Result<HeldFolder> open_folder_closed_to_others(const std::filesystem::path& folder);
    HeldFolder(std::filesystem::path path, int fd);
    std::filesystem::path path_;
    std::shared_ptr<const int> fd_;
};

// Opens `folder` when no other user can change it or what it holds. Its path
// is walked from the root one part at a time, links followed here and not by
// the kernel: every folder entered and the folder itself must belong to the
// user or root and be writable by its owner alone (a root-owned sticky folder
// on the way, as /tmp, is fine: there only an entry's owner may replace it),
// and every link on the way must belong to the user or root. Below it every
// folder and file is held to the same rule and a link is refused. The error
// names the first part that fails and why.
Result<HeldFolder> open_folder_closed_to_others(const std::filesystem::path& folder);

// The file `relative` ("i18n/skills/en.json") below a held folder when it is
// a regular file of at most `max_bytes` bytes: each part is opened from the
// folder's descriptor without following a link and held to the same rule.
tl::expected<std::string, FileReadError> read_held_file(const HeldFolder& folder, std::string_view relative,
                                                        std::size_t max_bytes);

// Writes the whole range, retrying on interruption; `written` tells how far
// it got when it fails.
Status write_all(int fd, const char* data, std::size_t size, std::size_t& written);
Status write_all(int fd, const char* data, std::size_t size);

// Writes `text` to a temporary file (0600) in the target's folder, syncs it
// and renames it over `path`, so readers see the old or the new text whole.
// The error is the system's text.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view text);

// A file written piece by piece under a fresh temporary name (0600) in the
// folder of `path`, then synced and renamed into place by `commit`; dropped
// without a commit, the temporary file is removed.
class AtomicFileWriter {
public:
    static Result<AtomicFileWriter> create(const std::filesystem::path& path);
    ~AtomicFileWriter();
    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    Status write(std::string_view text);
    // Renames onto `target` (by default the path given at creation), which
    // must be in the same folder.
    Status commit(const std::filesystem::path& target);
    Status commit() { return commit(path_); }

private:
    AtomicFileWriter(std::filesystem::path path, std::string temp, int fd)
        : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
    void abandon();

    std::filesystem::path path_;
    std::string temp_;
    int fd_ = -1;
};

// A process killed between creating that temporary file and the rename
// leaves "<name>.tmp-XXXXXX" behind. Removes those directly in `folder`:
// regular files of this user, named by that pattern, last written at least
// `min_age` ago (a younger one may be another process's save in progress).
// Called where a folder the program writes is opened; answers the count.
inline constexpr std::chrono::seconds kStaleTempFileAge{60};
std::size_t remove_stale_temp_files(const std::filesystem::path& folder,
                                    std::chrono::seconds min_age = kStaleTempFileAge);

}  // namespace common
