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

// The times a replay takes: 1970 to the end of 9999, what the date form can
// write. Anything else comes from a corrupt or hand-edited line; the bound
// also keeps the replay clock's sums from overflowing.
inline constexpr int64_t kEarliestPacketLogMs = 0;
inline constexpr int64_t kLatestPacketLogMs = 253'402'300'799'999;

// A line's packet with its time. The time goes with the packet: a line
// whose data is not hex gives neither.
struct PacketLogPacket {
    std::optional<int64_t> at_ms;  // none: the time of the line before
    std::string_view stream_key;   // within the line
    std::vector<uint8_t> bytes;
};

// None for a line that gives no packet (blank, "#", not three fields, data
// not hex); "Packet log line N: time T is out of range" for a packet whose
// time lies outside the range.
Result<std::optional<PacketLogPacket>> read_packet_log_packet(std::string_view line, uint64_t line_number);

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
    // The number of the line `next` gave last, from 1, skipped lines counted.
    uint64_t line_number() const { return line_number_; }

private:
    bool fill();
    bool fail(std::string text);

    int fd_ = -1;
    std::string buffer_;
    size_t pos_ = 0;
    bool eof_ = false;
    bool started_ = false;
    uint64_t line_number_ = 0;
    std::string error_;
};

// Reads the whole file once without keeping it: readable, valid UTF-8, and
// no packet with a time out of range (the first such line refuses it).
Status check_packet_log(const std::filesystem::path& path);

}  // namespace replay
