#include "common/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "common/clock.h"

namespace common {

std::string error_text(int err) { return std::system_category().message(err); }

Result<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
    auto kept = path;
    kept += ".corrupt-" + std::to_string(unix_time_ms());
    int result = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE);
    // Some file systems cannot refuse to replace; a name with the current
    // millisecond is all but unique there.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) result = ::rename(path.c_str(), kept.c_str());
    if (result != 0) return fail(error_text(errno));
    return kept;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

namespace {

// The first folder from `folder` up to the root that another user could
// change. A link is not a folder: the one holding it is looked at next.
std::optional<std::string> open_folder_on_the_way(const std::filesystem::path& folder) {
    const uid_t self = ::geteuid();
    for (auto path = folder;; path = path.parent_path()) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return path.string() + ": " + error_text(errno);
        if (!S_ISLNK(info.st_mode)) {
            if (info.st_uid != self && info.st_uid != 0) {
                return path.string() + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
            }
            // Only an entry's owner or root may rename or remove it in a
            // root-owned sticky folder.
            const bool sticky_above = path != folder && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
            if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_above) {
                return path.string() + " can be written by other users";
            }
        }
        if (path == path.parent_path()) return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> folder_open_to_others(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto given = std::filesystem::absolute(folder, ec).lexically_normal();
    if (ec) return folder.string() + ": " + ec.message();
    const auto resolved = std::filesystem::canonical(folder, ec);
    if (ec) return folder.string() + ": " + ec.message();
    if (auto open = open_folder_on_the_way(resolved)) return open;
    if (given == resolved) return std::nullopt;
    return open_folder_on_the_way(given);
}

Status write_all(int fd, const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error_text(errno));
        }
        if (n == 0) return fail(error_text(EIO));
        written += static_cast<std::size_t>(n);
    }
    return {};
}

Status write_all(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    return write_all(fd, data, size, written);
}

namespace {

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempRandomChars = 6;  // the XXXXXX that mkostemp fills

// "<name>.tmp-" and six letters or digits, with a name before the marker.
bool is_temp_file_name(std::string_view name) {
    if (name.size() <= kTempMarker.size() + kTempRandomChars) return false;
    const std::string_view tail = name.substr(name.size() - kTempMarker.size() - kTempRandomChars);
    if (!tail.starts_with(kTempMarker)) return false;
    const std::string_view random = tail.substr(kTempMarker.size());
    return std::all_of(random.begin(), random.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

}  // namespace

Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& path) {
    std::string temp = path.string() + std::string(kTempMarker) + std::string(kTempRandomChars, 'X');
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return fail(error_text(errno));
    return AtomicFileWriter(path, std::move(temp), fd);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
    other.fd_ = -1;
    other.temp_.clear();
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

void AtomicFileWriter::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

Status AtomicFileWriter::write(std::string_view text) {
    if (fd_ < 0) return fail(error_text(EBADF));
    if (auto written = write_all(fd_, text.data(), text.size()); !written) {
        abandon();
        return written;
    }
    return {};
}

Status AtomicFileWriter::commit(const std::filesystem::path& target) {
    if (fd_ < 0) return fail(error_text(EBADF));
    const auto failed = [this](int err) -> Status {
        abandon();
        return fail(error_text(err));
    };
    if (::fsync(fd_) != 0) return failed(errno);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return failed(errno);
    if (::rename(temp_.c_str(), target.c_str()) != 0) return failed(errno);
    temp_.clear();
    auto folder = target.parent_path();
    if (folder.empty()) folder = ".";
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Status replace_file_atomically(const std::filesystem::path& path, std::string_view text) {
    auto writer = AtomicFileWriter::create(path);
    if (!writer) return fail(writer.error());
    if (auto written = writer->write(text); !written) return written;
    return writer->commit();
}

std::size_t remove_stale_temp_files(const std::filesystem::path& folder, std::chrono::seconds min_age) {
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return 0;
    }
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temp_file_name(entry->d_name)) continue;
        struct stat info {};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
        if (now.tv_sec - info.st_mtim.tv_sec < min_age.count()) continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

}  // namespace common
