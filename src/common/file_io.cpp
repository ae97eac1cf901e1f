/*
 * Opens folders under an ownership check, reads files below them, and replaces files whole. A
 * folder is walked from the root one descriptor at a time, its content is checked, and later reads
 * start from the descriptor kept. Writing goes to a temporary file beside the target, which is
 * synced and renamed over it; create, write and commit must run in that order, and a failed write
 * or commit removes the temporary file. Smaller helpers put a file aside, stamp its version and
 * sweep leftover temporary files.
 */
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
#include <climits>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace common {

std::string error_text(int err) { return std::system_category().message(err); }

Result<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
    auto kept = path;
    kept += ".corrupt-" + std::to_string(unix_time_ms());
    // When the name is taken the kernel answers EEXIST, which is passed on as a failure; only
    // EINVAL and ENOSYS lead to the plain rename below.
    int result = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE);
    // Some file systems cannot refuse to replace; a name with the current
    // millisecond is all but unique there.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) result = ::rename(path.c_str(), kept.c_str());
    if (result != 0) return fail(error_text(errno));
    return kept;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows links, so the stamp describes the file a link points to. Seconds and
    // nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

namespace {

// Closes on leaving scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    // The source is left with -1, so its destructor does not close the descriptor a second time.
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        // Without this test a self-move would close the descriptor and then keep its number.
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // The caller takes over closing the descriptor.
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// As many links as the kernel follows in one path.
constexpr int kMaxLinksOnTheWay = 40;

bool owned_by_user_or_root(const struct stat& info) { return info.st_uid == ::geteuid() || info.st_uid == 0; }

std::string mode_text(const struct stat& info) {
    char text[16];
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so 0100664 is
    // shown as 664.
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(info.st_mode & 07777));
    return text;
}

// Why another user could change the folder or file at `where`; none when only
// its owner, the user or root, can. Only an entry's owner or root may rename
// or remove it in a root-owned sticky folder, so one such folder may be
// passed through (but not read from).
std::optional<std::string> entry_open_to_others(const struct stat& info, const std::filesystem::path& where,
                                                bool passed_through) {
    if (!owned_by_user_or_root(info)) {
        return where.string() + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    }
    // This must come after the owner test and before the write-bit tests, which a folder of mode
    // 1777 would fail.
    if (passed_through && info.st_uid == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0) {
        return std::nullopt;
    }
    if ((info.st_mode & S_IWOTH) != 0) {
        return where.string() + " can be written by other users (mode " + mode_text(info) + ")";
    }
    if ((info.st_mode & S_IWGRP) != 0) {
        return where.string() + " can be written by its group (mode " + mode_text(info) + ")";
    }
    return std::nullopt;
}

std::string failure_at(const std::filesystem::path& where, int err) { return where.string() + ": " + error_text(err); }

// The parts of a path to walk, without "." and empty ones.
void push_parts_front(std::deque<std::string>& rest, const std::filesystem::path& path) {
    std::vector<std::string> parts;
    // relative_path drops the leading slash, so the caller has to deal with an absolute path
    // itself. A ".." is kept, since only the walk knows what it leads to.
    for (const auto& part : path.relative_path()) {
        if (!part.empty() && part != ".") parts.push_back(part.string());
    }
    // New parts go ahead of those left, so a link's target is walked before the rest of the path:
    // with "c" left, the target "a/./b" gives a, b, c.
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

// The link's target, read through a descriptor of the link itself.
Result<std::string> link_target(int link_fd) {
    std::string target(PATH_MAX, '\0');
    // With an empty path readlinkat reads the link the descriptor stands for, so the target comes
    // from the very link whose owner was checked.
    const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
    if (n < 0) return fail(error_text(errno));
    // readlinkat cuts a long target without an error, so a result that fills the buffer may be
    // incomplete and is refused.
    if (n == 0 || static_cast<std::size_t>(n) >= target.size()) return fail(error_text(ENAMETOOLONG));
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The first part below the open folder `folder_fd` (shown as `shown`) that
// another user could change, or that is a link.
std::optional<std::string> content_open_to_others(int folder_fd, const std::filesystem::path& shown) {
    struct Pending {
        Descriptor fd;
        std::filesystem::path shown;
    };
    // Folders still to be listed, the last one found first. Each carries its open descriptor, so
    // it is not looked up by path again, and no recursion is needed for deep trees.
    std::vector<Pending> pending;
    // A description of its own: listing moves its position.
    pending.push_back({Descriptor(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), shown});
    while (!pending.empty()) {
        Pending folder = std::move(pending.back());
        pending.pop_back();
        // Only the starting folder can get here without a descriptor; inner ones are tested before
        // they are added.
        if (!folder.fd) return failure_at(folder.shown, errno);
        std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(folder.fd.get()), ::closedir);
        if (!listing) return failure_at(folder.shown, errno);
        // Once fdopendir succeeds, closing the listing closes the descriptor, so `folder.fd` has
        // to give it up or it would be closed twice. The number stays usable through `at` while
        // the listing lives.
        const int at = folder.fd.release();
        for (;;) {
            // readdir returns null both at the end and on an error; only an errno cleared
            // beforehand tells the two apart.
            errno = 0;
            const dirent* entry = ::readdir(listing.get());
            if (entry == nullptr) {
                if (errno != 0) return failure_at(folder.shown, errno);
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const auto where = folder.shown / name;
            struct stat info {};
            // Looks at the entry itself and not at what it points to, without which the link test
            // below would never match.
            if (::fstatat(at, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return failure_at(where, errno);
            if (S_ISLNK(info.st_mode)) return where.string() + " is a link";
            if (auto open = entry_open_to_others(info, where, false)) return open;
            if (S_ISDIR(info.st_mode)) {
                // O_NOFOLLOW makes this fail if the name has become a link since it was looked at.
                Descriptor inner(::openat(at, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!inner) return failure_at(where, errno);
                pending.push_back({std::move(inner), where});
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// The descriptor's number lives on the heap so that a shared_ptr can count its holders; the
// deleter closes the descriptor and then frees the number.
HeldFolder::HeldFolder(std::filesystem::path path, int fd)
    : path_(std::move(path)), fd_(new int(fd), [](const int* held) {
          ::close(*held);
          delete held;
      }) {}

// Takes the parts in `rest` one by one, opening each from the folder reached before it, so the
// folder checked is the one the next step starts from. A link puts its target's parts back into
// `rest`, and the walk ends when none are left. Only then is the content below checked.
Result<HeldFolder> open_folder_closed_to_others(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(folder, ec);
    if (ec) return fail(folder.string() + ": " + ec.message());
    std::deque<std::string> rest;
    push_parts_front(rest, absolute);

    // `current` is the folder reached so far and `where` its path with every
    // link resolved.
    std::filesystem::path where = "/";
    Descriptor current;
    struct stat info {};
    // Whether the root counts as passed through depends on `rest`, so the parts to walk must be in
    // place before this is called.
    const auto enter_root = [&]() -> Status {
        where = "/";
        current = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current || ::fstat(current.get(), &info) != 0) return fail(failure_at(where, errno));
        if (auto open = entry_open_to_others(info, where, !rest.empty())) return fail(*open);
        return {};
    };
    if (auto entered = enter_root(); !entered) return fail(entered.error());
    int links = 0;
    while (!rest.empty()) {
        const std::string part = std::move(rest.front());
        rest.pop_front();
        // `where` holds no links, so dropping its last part gives the true parent; the parent of
        // "/" is "/" itself.
        const auto next_where = part == ".." ? where.parent_path() : where / part;
        // O_PATH needs no read permission on the folder, and together with O_NOFOLLOW it opens a
        // link itself, so fstat describes the link and link_target can read it.
        Descriptor next(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next || ::fstat(next.get(), &info) != 0) return fail(failure_at(next_where, errno));
        if (S_ISLNK(info.st_mode)) {
            // The owner of a link in a sticky folder may point it elsewhere
            // at any time.
            if (!owned_by_user_or_root(info)) {
                return fail(next_where.string() + " is a link of another user (uid " + std::to_string(info.st_uid) +
                            ")");
            }
            // Counted over the whole walk and not reset at the root, so links that point at each
            // other end with ELOOP at the 41st.
            if (++links > kMaxLinksOnTheWay) return fail(failure_at(folder, ELOOP));
            auto target = link_target(next.get());
            if (!target) return fail(next_where.string() + ": " + target.error());
            const std::filesystem::path target_path(*target);
            push_parts_front(rest, target_path);
            // An absolute target starts again from the root. A relative one goes on from
            // `current`, still the folder holding the link: if /srv/x links to ../opt/y, the parts
            // "..", "opt" and "y" are walked from /srv.
            if (target_path.is_absolute()) {
                if (auto entered = enter_root(); !entered) return fail(entered.error());
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode)) return fail(failure_at(next_where, ENOTDIR));
        // The last part gets no sticky exemption: for /tmp/app a /tmp of mode 1777 is passed
        // through, but asked for as the folder itself it is refused.
        if (auto open = entry_open_to_others(info, next_where, !rest.empty())) return fail(*open);
        current = std::move(next);
        where = next_where;
    }
    // An O_PATH descriptor cannot be listed, so the folder is opened for reading through itself as
    // ".", without looking up its path again.
    Descriptor opened(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return fail(failure_at(folder, errno));
    if (auto open = content_open_to_others(opened.get(), folder)) return fail(*open);
    return HeldFolder(folder, opened.release());
}

tl::expected<std::string, FileReadError> read_held_file(const HeldFolder& folder, std::string_view relative,
                                                        std::size_t max_bytes) {
    const auto failed = [](FileReadError::Kind kind, std::string text) {
        return tl::unexpected(FileReadError{kind, std::move(text)});
    };
    std::vector<std::string> parts;
    // Empty parts are kept on purpose: "/a", "a//b", "a/" and an empty name each yield one and are
    // refused below.
    for (std::size_t start = 0;;) {
        const std::size_t end = relative.find('/', start);
        parts.emplace_back(relative.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    for (const auto& part : parts) {
        if (part.empty() || part == "." || part == "..") {
            return failed(FileReadError::Kind::Failed, std::string(relative) + " is not a name below the folder");
        }
    }
    auto where = folder.path();
    Descriptor current;
    // The held folder's descriptor is only borrowed; `current` does not own it, so it stays open
    // after this call.
    int at = folder.descriptor();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        where /= parts[i];
        // O_NONBLOCK keeps the open of a pipe from waiting for a writer; the reader at the end
        // then refuses it as not a regular file.
        const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NOCTTY | O_NONBLOCK : O_DIRECTORY);
        Descriptor next(::openat(at, parts[i].c_str(), flags));
        if (!next) {
            // Saved first, because the fstatat below may overwrite errno.
            const int err = errno;
            struct stat link {};
            // A link opened with O_DIRECTORY can fail with ENOTDIR, which would be reported as a
            // missing file if the entry were not looked at here.
            if (::fstatat(at, parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
                return failed(FileReadError::Kind::Failed, where.string() + " is a link");
            }
            const auto kind = (err == ENOENT || err == ENOTDIR) ? FileReadError::Kind::Missing
                                                                : FileReadError::Kind::Failed;
            return failed(kind, error_text(err));
        }
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) return failed(FileReadError::Kind::Failed, failure_at(where, errno));
        if (auto open = entry_open_to_others(info, where, false)) return failed(FileReadError::Kind::Failed, *open);
        // This closes the previous part's descriptor, so `at` must be set again right after.
        current = std::move(next);
        at = current.get();
    }
    return read_open_file_bounded(current.get(), max_bytes);
}

Status write_all(int fd, const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (written < size) {
        // A write may take only part of the range: if 4 of 10 bytes are taken, the next call
        // starts at offset 4 with 6 left.
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error_text(errno));
        }
        // Treated as an error, since a write that takes nothing would otherwise repeat without
        // end.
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
    // Marker and random part make 11 characters, so a match needs at least 12: "a.tmp-AbC123"
    // passes and ".tmp-AbC123" does not.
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
    // Adding to the full path keeps the temporary file in the target's folder, and rename works
    // only within one file system. mkostemp writes the name it chose over the X characters in
    // `temp`.
    std::string temp = path.string() + std::string(kTempMarker) + std::string(kTempRandomChars, 'X');
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return fail(error_text(errno));
    return AtomicFileWriter(path, std::move(temp), fd);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
    // If the source kept the descriptor and name, its destructor would close and delete the file
    // now owned here.
    other.fd_ = -1;
    other.temp_.clear();
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

// Clears what it has released, so calling it again, as the destructor does, has no further effect.
// After a commit the name is already empty and nothing is removed.
void AtomicFileWriter::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

Status AtomicFileWriter::write(std::string_view text) {
    if (fd_ < 0) return fail(error_text(EBADF));
    // A failed write ends the writer: the temporary file is gone, and later calls to write or
    // commit answer EBADF.
    if (auto written = write_all(fd_, text.data(), text.size()); !written) {
        abandon();
        return written;
    }
    return {};
}

Status AtomicFileWriter::commit(const std::filesystem::path& target) {
    if (fd_ < 0) return fail(error_text(EBADF));
    // The errno is passed by value before abandon runs, whose close and unlink may change it.
    const auto failed = [this](int err) -> Status {
        abandon();
        return fail(error_text(err));
    };
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd_) != 0) return failed(errno);
    // Given up before closing, so that abandon does not close the same number again when close
    // reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return failed(errno);
    if (::rename(temp_.c_str(), target.c_str()) != 0) return failed(errno);
    temp_.clear();
    auto folder = target.parent_path();
    // A bare name such as "a.json" has an empty parent, which open would refuse.
    if (folder.empty()) folder = ".";
    // Syncing the folder makes the rename itself last through a crash. Its outcome does not change
    // the result, as the new file is already in place.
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
    // On success the stream owns `dir_fd`, which stays usable for the calls below until closedir
    // closes it; on failure it must be closed by hand.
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
        // Links were not followed above, so a link with a matching name is skipped here as not
        // regular.
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
        // Compared in whole seconds: with a minimum of 60, a file written at 1000 is kept at 1059
        // and removed at 1060. A time in the future gives a negative age and is kept.
        if (now.tv_sec - info.st_mtim.tv_sec < min_age.count()) continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

}  // namespace common
