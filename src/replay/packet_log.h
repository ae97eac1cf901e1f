#pragma once
// Reading the raw packet logs that the packet recording writes: one packet
// a line, "TIMESTAMP|STREAMKEY|HEX_DATA", after a "#" header. Pure parsers
// for the line, its time and its data, and a reader that streams the file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace replay {

// Milliseconds since 1970 UTC: a whole number of ms, or
// YYYY-MM-DDThh:mm:ss[.fff…][Z|±hh[:mm]]. None when the text has neither
// form or the arithmetic overflows.
std::optional<int64_t> parse_packet_log_time(std::string_view text);

// The bytes of a data field: white space anywhere is removed, the rest must
// be an even number of hex digits. None otherwise.
std::optional<std::vector<uint8_t>> decode_packet_log_hex(std::string_view field);

struct PacketLogLine {
    std::string_view timestamp;  // trimmed
    std::string_view stream_key;
    std::string_view hex;
};

// None for a blank line, a "#" line and a line that is not three fields.
std::optional<PacketLogLine> split_packet_log_line(std::string_view line);

inline constexpr size_t kPacketLogChunkBytes = 64 * 1024;
// Longer lines are skipped (still checked for UTF-8): no packet is that long.
inline constexpr size_t kMaxPacketLogLineBytes = 4 * 1024 * 1024;

// Streams a log line by line: leading U+FEFF dropped, "\r\n" and "\n" ends,
// a last line without an end counts. Failures read "Failed to read file: …".
class PacketLogReader {
public:
    PacketLogReader() = default;
    ~PacketLogReader();
    PacketLogReader(const PacketLogReader&) = delete;
    PacketLogReader& operator=(const PacketLogReader&) = delete;

    // Refuses what is not a regular file (devices, FIFOs, folders).
    Status open(const std::filesystem::path& path);
    // The next line without its end; false at the end of the file or on a
    // failure (then `error()` is set).
    bool next(std::string& line);
    const std::string& error() const { return error_; }

private:
    bool fill();
    bool fail(std::string text);

    int fd_ = -1;
    std::string buffer_;
    size_t pos_ = 0;
    bool eof_ = false;
    bool started_ = false;
    std::string error_;
};

// Reads the whole file once without keeping it: readable and valid UTF-8.
Status check_packet_log(const std::filesystem::path& path);

}  // namespace replay
