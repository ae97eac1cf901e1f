/*
 * Turns the text of /proc files into process ids, image names and start times. The parsers work on
 * text alone, and the readers at the end fetch the files and chain the parsers. A start time joins
 * two sources: the ticks from the process's own stat and the boot time from the system-wide one.
 * If either is unusable, there is no start time at all.
 */
#include "platform/proc_files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

// An argv[0] longer than this is no path; reading more of a long command
// line would only cost time.
constexpr size_t kCmdlineReadLimit = 8192;
// A stat text cut at this limit before field 22 is complete yields no start time, not a shortened
// number.
constexpr size_t kStatReadLimit = 4096;

std::string_view last_path_element(std::string_view path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The whole text must be one number in range: "12a" stops short of the end, and 4294967296 is out
// of range for uint32_t, so both give none.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string proc_path(const std::string& root, uint32_t pid, std::string_view leaf) {
    std::string path = root;
    path += '/';
    path += std::to_string(pid);
    path += '/';
    path += leaf;
    return path;
}

uint64_t ticks_per_second() {
    // Asked of the system once and then kept. The fallback of 100 covers a failed sysconf, so
    // start_filetime does not get a zero rate from here.
    static const uint64_t value = [] {
        long ticks = sysconf(_SC_CLK_TCK);
        return ticks > 0 ? static_cast<uint64_t>(ticks) : uint64_t{100};
    }();
    return value;
}

// Length of the UTF-8 sequence starting at text[i], or 0 when it is invalid
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8_sequence_length(std::string_view text, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    size_t length;
    // Only the second byte has a narrowed range. After E0 it starts at A0 and after F0 at 90,
    // which shuts out overlong forms; after ED it ends at 9F, which shuts out surrogates; after F4
    // it ends at 8F, which stops at U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A character cut off by the end of the text is invalid; testing this first keeps the byte
    // reads below inside the text.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string image_name_from_cmdline(std::string_view cmdline) {
    std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
    return std::string(last_path_element(argv0));
}

std::string image_name_from_comm(std::string_view comm) {
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.remove_suffix(1);
    return std::string(comm);
}

std::optional<uint64_t> parse_stat_start_ticks(std::string_view stat) {
    // In "7 (a) b) S 1" the last ')' leaves " S 1", so S is counted as field 3 although the name
    // holds a parenthesis itself.
    size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Fields after the command name start at field 3; field 22 is the 20th.
    int field = 2;
    size_t pos = 0;
    while (pos < rest.size()) {
        while (pos < rest.size() && rest[pos] == ' ') ++pos;
        if (pos >= rest.size()) break;
        size_t end = rest.find_first_of(" \n", pos);
        if (end == std::string_view::npos) end = rest.size();
        ++field;
        if (field == 22) {
            // A field cut off by the end of the text is not trusted.
            if (end == rest.size()) return std::nullopt;
            return parse_decimal<uint64_t>(rest.substr(pos, end - pos));
        }
        // Only the first line is counted; fields of a later line must not be taken for field 22.
        if (end < rest.size() && rest[end] == '\n') break;
        pos = end;
    }
    return std::nullopt;
}

std::optional<uint64_t> parse_boot_time(std::string_view proc_stat) {
    size_t pos = 0;
    while (pos < proc_stat.size()) {
        size_t end = proc_stat.find('\n', pos);
        if (end == std::string_view::npos) end = proc_stat.size();
        std::string_view line = proc_stat.substr(pos, end - pos);
        // The blank belongs to the prefix, so a longer key that merely begins with the same
        // letters does not match.
        if (line.starts_with("btime ")) {
            std::string_view value = line.substr(6);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            return parse_decimal<uint64_t>(value);
        }
        pos = end + 1;
    }
    return std::nullopt;
}

std::optional<uint64_t> start_filetime(uint64_t boot_time_s, uint64_t start_ticks, uint64_t ticks_per_second) {
    if (ticks_per_second == 0) return std::nullopt;
    // Multiplying before dividing keeps parts of a second: 250 ticks at 100 per second give
    // 25,000,000 units, not 20,000,000. The 128-bit type holds the products and the sum, so the
    // range check below sees the true value, not a wrapped one.
    unsigned __int128 units = static_cast<unsigned __int128>(boot_time_s) * 10'000'000u +
                              static_cast<unsigned __int128>(start_ticks) * 10'000'000u / ticks_per_second +
                              kFileTimeUnixEpoch;
    if (units > UINT64_MAX) return std::nullopt;
    return static_cast<uint64_t>(units);
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a bad byte is kept; a
            // broken sequence may therefore give several replacement marks.
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string truncate_utf16_units(std::string_view text, size_t max_units) {
    size_t units = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t length = utf8_sequence_length(text, i);
        if (length == 0) length = 1;
        // A four-byte character takes a surrogate pair in UTF-16. With 259 of 260 units used it no
        // longer fits, and the cut falls before it.
        size_t needed = length == 4 ? 2 : 1;
        if (units + needed > max_units) break;
        units += needed;
        i += length;
    }
    return std::string(text.substr(0, i));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

tl::expected<std::string, ProcReadError> read_proc_file(const std::string& path, size_t limit, bool stop_at_nul) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        return tl::unexpected(ProcReadError{path + ": " + std::strerror(error), error == ENOENT || error == ESRCH});
    }
    std::string text;
    char buffer[16384];
    while (text.size() < limit) {
        // Asks for no more than what is left of the limit. Reaching the limit returns the text
        // read so far as a success, so callers must cope with a cut text.
        ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            // Once the file is open, ESRCH means the process ended before the read, which callers
            // may treat like a file that was not there.
            return tl::unexpected(ProcReadError{path + ": " + std::strerror(error), error == ESRCH});
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
        // The chunk is kept whole, so text after the NUL can follow; image_name_from_cmdline cuts
        // it off.
        if (stop_at_nul && std::memchr(buffer, '\0', static_cast<size_t>(got)) != nullptr) break;
    }
    ::close(fd);
    return text;
}

Result<std::vector<uint32_t>> list_process_ids(const std::string& proc_root) {
    DIR* dir = ::opendir(proc_root.c_str());
    if (dir == nullptr) return fail(proc_root + ": " + std::strerror(errno));
    std::vector<uint32_t> pids;
    while (true) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        std::string_view name = entry->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        if (auto pid = parse_decimal<uint32_t>(name)) pids.push_back(*pid);
    }
    // Saved before closedir, which may change errno.
    int error = errno;
    ::closedir(dir);
    if (error != 0) return fail(proc_root + ": " + std::strerror(error));
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<std::string> process_image_name(uint32_t pid, const std::string& proc_root) {
    std::string name;
    if (auto cmdline = read_proc_file(proc_path(proc_root, pid, "cmdline"), kCmdlineReadLimit, true)) {
        name = image_name_from_cmdline(*cmdline);
    }
    // Reached when the command line is unreadable, when it is empty, as for kernel threads, and
    // when argv[0] ends in a separator.
    if (name.empty()) {
        if (auto comm = read_proc_file(proc_path(proc_root, pid, "comm"), 256)) name = image_name_from_comm(*comm);
    }
    if (name.empty()) return std::nullopt;
    // The repair comes first because the cut counts units by character and expects valid text.
    return truncate_utf16_units(valid_utf8(name), kMaxImageNameUnits);
}

std::optional<uint64_t> process_start_filetime(uint32_t pid, const std::string& proc_root) {
    auto stat = read_proc_file(proc_path(proc_root, pid, "stat"), kStatReadLimit);
    if (!stat) return std::nullopt;
    auto ticks = parse_stat_start_ticks(*stat);
    if (!ticks) return std::nullopt;
    auto system_stat = read_proc_file(proc_root + "/stat", 1u << 20);
    if (!system_stat) return std::nullopt;
    auto boot = parse_boot_time(*system_stat);
    if (!boot) return std::nullopt;
    return start_filetime(*boot, *ticks, ticks_per_second());
}

}  // namespace platform
