/*
 * Reads a text log of packets, one `time|stream|hex` line each, and refuses times outside a fixed
 * range. PacketLogReader turns the file into checked UTF-8 lines: fill() appends chunks to
 * buffer_, and next() consumes them from pos_. The free functions split a line, parse its time and
 * decode its bytes. check_packet_log runs the two halves together over a whole file. A reader must
 * be opened before next() is called, and its first error is kept and ends the reading.
 */
#include "replay/packet_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace replay {
namespace {

constexpr std::string_view kReadFailure = "Failed to read file: ";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// An optional single sign, then one or more digits, in the signed 64-bit range.
std::optional<int64_t> parse_i64(std::string_view text) {
    size_t at = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        at = 1;
    }
    // Refuses both empty text and a lone sign.
    if (at == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
        if (__builtin_sub_overflow(value, digit, &value)) return std::nullopt;  // built negative: INT64_MIN fits
    }
    // The value was built negative, so "12" went -1, -12 and is turned to 12 here.
    // "9223372036854775808" has no positive counterpart and is refused, while the same digits
    // after a minus are accepted.
    if (!negative && __builtin_mul_overflow(value, -1, &value)) return std::nullopt;
    return value;
}

// The result has at least one part, even for empty text, so callers may index [0]. Empty parts are
// kept: "a||b" gives three.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Division in C++ rounds towards zero, which would put year -1 in era 0; this gives floor_div(-1,
// 400) = -1. The divisor must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Checked a * b + c.
bool mul_add(int64_t a, int64_t b, int64_t c, int64_t& out) {
    int64_t product = 0;
    return !__builtin_mul_overflow(a, b, &product) && !__builtin_add_overflow(product, c, &out);
}

// Turns a local date and time with an optional offset into UTC milliseconds since 1970. For
// 1970-01-02T01:00:00.5+01:00 the day gives 86400 s, the hour adds 3600, the offset takes 3600
// away, and the fraction makes it 86400500. Arithmetic that could overflow is checked and answers
// none.
std::optional<int64_t> parse_date_time(std::string_view text) {
    const size_t t = text.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    const auto date = split(text.substr(0, t), '-');
    std::string_view time = text.substr(t + 1);
    if (date.size() != 3) return std::nullopt;
    const auto year = parse_i64(date[0]);
    const auto month = parse_i64(date[1]);
    const auto day = parse_i64(date[2]);
    if (!year || !month || !day) return std::nullopt;

    int64_t offset_minutes = 0;
    size_t sign_at = std::string_view::npos;
    bool minus = false;
    const size_t plus = time.rfind('+');
    if (plus != std::string_view::npos) {
        // An offset's sign can follow the shortest full time, such as "1:02:03", at index 7 at the
        // earliest.
        if (plus >= 7) sign_at = plus;
    } else {
        const size_t dash = time.rfind('-');
        if (dash != std::string_view::npos && dash >= 7) {
            sign_at = dash;
            minus = true;
        }
    }
    if (sign_at != std::string_view::npos) {
        const auto pieces = split(time.substr(sign_at + 1), ':');
        const auto hours = parse_i64(pieces[0]);
        if (!hours) return std::nullopt;
        int64_t minutes = 0;
        if (pieces.size() > 1) {
            if (auto m = parse_i64(pieces[1])) minutes = *m;
        }
        // The sign is applied after hours and minutes are joined, so "-05:30" is -330 minutes and
        // not -270. An offset of hours alone, "+02", counts as 120.
        if (!mul_add(*hours, 60, minutes, offset_minutes)) return std::nullopt;
        if (minus && __builtin_mul_overflow(offset_minutes, -1, &offset_minutes)) return std::nullopt;
        time = time.substr(0, sign_at);
    } else if (time.find('+') == std::string_view::npos && time.find('-') == std::string_view::npos) {
        while (!time.empty() && time.back() == 'Z') time.remove_suffix(1);
    }

    const auto fields = split(time, ':');
    if (fields.size() < 3) return std::nullopt;
    const auto hours = parse_i64(fields[0]);
    const auto minutes = parse_i64(fields[1]);
    if (!hours || !minutes) return std::nullopt;
    const auto second_parts = split(fields[2], '.');
    const auto seconds = parse_i64(second_parts[0]);
    if (!seconds) return std::nullopt;
    int64_t fraction_ms = 0;
    if (second_parts.size() > 1) {
        // Digits past the third are cut off, not rounded: "1239" is 123 ms. Shorter fractions are
        // scaled up, so "5" is 500 ms and "05" is 50 ms. A point with nothing after it refuses the
        // time.
        const std::string_view digits = second_parts[1].substr(0, 3);
        const auto fraction = parse_i64(digits);
        if (!fraction) return std::nullopt;
        const int64_t scale = digits.size() == 1 ? 100 : digits.size() == 2 ? 10 : 1;
        if (__builtin_mul_overflow(*fraction, scale, &fraction_ms)) return std::nullopt;
    }

    // Days from 1970-01-01, proleptic Gregorian calendar.
    int64_t y = *year;
    // Years are counted from March so that a leap day falls at the end; January and February
    // belong to the year before.
    if (*month <= 2 && __builtin_sub_overflow(y, 1, &y)) return std::nullopt;
    const int64_t era = floor_div(y, 400);
    int64_t yoe = 0;
    if (!mul_add(era, -400, y, yoe)) return std::nullopt;
    int64_t month_index = 0;
    if (__builtin_add_overflow(*month, *month > 2 ? -3 : 9, &month_index)) return std::nullopt;
    int64_t doy = 0;
    // Gives the days before the month, counted from March: index 0 gives 0, April (1) gives 155 /
    // 5 = 31, May (2) gives 308 / 5 = 61.
    if (!mul_add(153, month_index, 2, doy)) return std::nullopt;
    doy /= 5;
    if (__builtin_add_overflow(doy, *day - 1, &doy)) return std::nullopt;
    if (*day == INT64_MIN) return std::nullopt;
    int64_t days = 0;
    // 400 years have 146097 days. For 1970-01-01 the year is 1969, era 4, yoe 369 and doy 306:
    // 584388 + 134685 + 92 - 3 + 306 = 719468, so the subtraction below gives day 0.
    if (!mul_add(era, 146'097, yoe * 365 + yoe / 4 - yoe / 100, days)) return std::nullopt;
    if (__builtin_add_overflow(days, doy, &days) || __builtin_sub_overflow(days, 719'468, &days)) return std::nullopt;

    int64_t total = 0;
    int64_t part = 0;
    if (!mul_add(days, 86'400, 0, total)) return std::nullopt;
    if (!mul_add(*hours, 3'600, 0, part) || __builtin_add_overflow(total, part, &total)) return std::nullopt;
    if (!mul_add(*minutes, 60, 0, part) || __builtin_add_overflow(total, part, &total)) return std::nullopt;
    if (__builtin_add_overflow(total, *seconds, &total)) return std::nullopt;
    // Local time is ahead of UTC by the offset, so the offset is subtracted.
    if (!mul_add(offset_minutes, 60, 0, part) || __builtin_sub_overflow(total, part, &total)) return std::nullopt;
    if (!mul_add(total, 1'000, fraction_ms, total)) return std::nullopt;
    return total;
}

int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Answers the refusal's text, or none for an accepted time; both limits are themselves accepted.
std::optional<std::string> time_refusal(int64_t at_ms, uint64_t line_number) {
    if (at_ms >= kEarliestPacketLogMs && at_ms <= kLatestPacketLogMs) return std::nullopt;
    return "Packet log line " + std::to_string(line_number) + ": time " + std::to_string(at_ms) + " is out of range";
}

std::string os_error(int error) { return std::strerror(error) + std::string(" (os error ") + std::to_string(error) + ")"; }

}  // namespace

// A plain integer is taken as milliseconds as it stands. A date cannot be mistaken for one, since
// it needs a 'T'.
std::optional<int64_t> parse_packet_log_time(std::string_view text) {
    text = common::trim_unicode_space(text);
    if (auto ms = parse_i64(text)) return ms;
    return parse_date_time(text);
}

// White space is skipped even inside a pair, so "4 8 69" gives 0x48 0x69. An empty field is a
// packet of no bytes, not a failure; any other character refuses the whole field.
std::optional<std::vector<uint8_t>> decode_packet_log_hex(std::string_view field) {
    std::vector<uint8_t> out;
    out.reserve(field.size() / 2);
    int high = -1;
    for (size_t at = 0; at < field.size();) {
        char32_t cp = 0;
        const size_t length = common::decode_utf8(field, at, cp);
        if (length == 0) return std::nullopt;
        at += length;
        if (common::is_unicode_space(cp)) continue;
        const int v = hex_value(cp);
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A digit without its partner is left over.
    if (high >= 0) return std::nullopt;
    return out;
}

std::optional<PacketLogLine> split_packet_log_line(std::string_view line) {
    line = common::trim_unicode_space(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    const auto fields = split(line, '|');
    // Exactly two separators are needed; a further '|' makes the line no packet line.
    if (fields.size() != 3) return std::nullopt;
    return PacketLogLine{common::trim_unicode_space(fields[0]), fields[1], fields[2]};
}

// Has three outcomes: an empty optional for a line that is no packet, a packet, or a failure for a
// time out of range. The hex is decoded first, so a line with bad hex is passed over whatever its
// time. An unreadable time still gives a packet, with at_ms empty.
Result<std::optional<PacketLogPacket>> read_packet_log_packet(std::string_view text, uint64_t line_number) {
    const auto line = split_packet_log_line(text);
    if (!line) return std::optional<PacketLogPacket>{};
    auto bytes = decode_packet_log_hex(line->hex);
    if (!bytes) return std::optional<PacketLogPacket>{};
    PacketLogPacket packet{parse_packet_log_time(line->timestamp), line->stream_key, std::move(*bytes)};
    if (packet.at_ms) {
        if (auto refused = time_refusal(*packet.at_ms, line_number)) return ::fail(std::move(*refused));
    }
    return std::optional<PacketLogPacket>(std::move(packet));
}

PacketLogReader::~PacketLogReader() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns false so that a reader method can record the error and leave in one statement. The
// global ::fail, by contrast, builds a failed result.
bool PacketLogReader::fail(std::string text) {
    error_ = std::string(kReadFailure) + text;
    return false;
}

Status PacketLogReader::open(const std::filesystem::path& path) {
    // Not blocking: opening a FIFO without a writer would wait for one.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        fail(os_error(errno));
        return ::fail(error_);
    }
    // Only a regular file has an end: a device or a pipe could be read for ever.
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        fail(os_error(errno));
    } else if (!S_ISREG(info.st_mode)) {
        // Opening a directory for reading succeeds, so its usual error text is supplied here.
        fail(S_ISDIR(info.st_mode) ? os_error(EISDIR) : std::string("not a regular file"));
    } else {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        return {};
    }
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time, when its number may belong
    // to another file.
    fd_ = -1;
    return ::fail(error_);
}

// Appends the next chunk; false at the end or on a failure.
bool PacketLogReader::fill() {
    if (eof_ || fd_ < 0) return false;
    // Drops the consumed bytes, so offsets and views into buffer_ taken before a fill no longer
    // hold after it.
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    const size_t old = buffer_.size();
    buffer_.resize(old + kPacketLogChunkBytes);
    ssize_t n = 0;
    do {
        n = ::read(fd_, buffer_.data() + old, kPacketLogChunkBytes);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        buffer_.resize(old);
        return fail(os_error(errno));
    }
    buffer_.resize(old + static_cast<size_t>(n));
    // Only a read of zero bytes is the end; a short read is not.
    if (n == 0) eof_ = true;
    return n > 0;
}

// Gives the next line without its ending. False means the end or a failure, which error() tells
// apart. Overlong lines are passed over but still counted.
bool PacketLogReader::next(std::string& line) {
    if (!error_.empty()) return false;
    if (!started_) {
        // One or more byte-order marks at the very start.
        for (;;) {
            // The mark may be split between reads, so three bytes are gathered first; a shorter
            // file simply fails the comparison.
            while (buffer_.size() - pos_ < kBom.size() && fill()) {
            }
            if (!error_.empty()) return false;
            if (std::string_view(buffer_).substr(pos_, kBom.size()) != kBom) break;
            pos_ += kBom.size();
        }
        started_ = true;
    }
    for (;;) {
        size_t scanned = pos_;
        size_t end = std::string::npos;
        bool overlong = false;
        for (;;) {
            end = buffer_.find('\n', scanned);
            if (end != std::string::npos) break;
            // Tested before each further fill, so an endless line can grow the buffer only to the
            // limit plus one chunk.
            if (buffer_.size() - pos_ > kMaxPacketLogLineBytes) {
                overlong = true;
                break;
            }
            // A fill moves the unread bytes to the front.
            const size_t seen = buffer_.size() - pos_;
            if (!fill()) break;
            // The search resumes behind the bytes already scanned instead of starting over with
            // each chunk.
            scanned = pos_ + seen;
        }
        if (!error_.empty()) return false;
        if (overlong) {
            // Skip to the line's end, checking the bytes as they pass; an
            // unfinished code point is kept for the next chunk.
            for (;;) {
                end = buffer_.find('\n', pos_);
                const size_t stop = end == std::string::npos ? buffer_.size() : end;
                size_t cut = stop;
                if (end == std::string::npos) {
                    // Steps back over up to three continuation bytes and then their lead byte.
                    // With a chunk ending in E2 82, both bytes stay unread until the next fill
                    // brings the third.
                    size_t back = 0;
                    while (back < 3 && cut > pos_ && (static_cast<uint8_t>(buffer_[cut - 1]) & 0xC0) == 0x80) --cut, ++back;
                    if (cut > pos_ && static_cast<uint8_t>(buffer_[cut - 1]) >= 0xC0) --cut;
                }
                if (!common::valid_utf8(std::string_view(buffer_).substr(pos_, cut - pos_))) {
                    return fail("stream did not contain valid UTF-8");
                }
                // Checked bytes count as consumed, so the next fill discards them and the buffer
                // stays small.
                pos_ = cut;
                if (end != std::string::npos) {
                    pos_ = end + 1;
                    // Counting the skipped line keeps later line numbers equal to those in the
                    // file.
                    ++line_number_;
                    break;
                }
                if (!fill()) {
                    if (!error_.empty()) return false;
                    if (pos_ < buffer_.size()) return fail("stream did not contain valid UTF-8");
                    return false;
                }
            }
            continue;
        }
        if (end == std::string::npos) {
            // A newline at the very end of the file does not produce another, empty line.
            if (pos_ >= buffer_.size()) return false;
            end = buffer_.size();
        }
        std::string_view text = std::string_view(buffer_).substr(pos_, end - pos_);
        // A last line without a newline ends at the buffer's end, where end + 1 would be past it.
        pos_ = std::min(end + 1, buffer_.size());
        ++line_number_;
        if (!common::valid_utf8(text)) return fail("stream did not contain valid UTF-8");
        // Catches an overlong line whose newline was already in the buffer, which the search loop
        // above does not. A '\r' counts towards the limit.
        if (text.size() > kMaxPacketLogLineBytes) continue;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        // The text is a view into buffer_, which the next fill changes, so the caller gets a copy.
        line.assign(text);
        return true;
    }
}

Status check_packet_log(const std::filesystem::path& path) {
    PacketLogReader reader;
    if (auto opened = reader.open(path); !opened) return opened;
    std::string line;
    while (reader.next(line)) {
        // The data is decoded only for a time out of range: most lines pass
        // on their time alone.
        const auto fields = split_packet_log_line(line);
        if (!fields) continue;
        const auto at = parse_packet_log_time(fields->timestamp);
        // Only whether the time is refused matters here, so the line number is a dummy; the call
        // below builds the real message.
        if (!at || !time_refusal(*at, 0)) continue;
        // The line may still pass: with undecodable hex it is no packet, and its time does not
        // matter.
        if (auto packet = read_packet_log_packet(line, reader.line_number()); !packet) return ::fail(packet.error());
    }
    // The loop also ends when reading fails, so the error must be looked at before the log is
    // accepted.
    if (!reader.error().empty()) return ::fail(reader.error());
    return {};
}

}  // namespace replay
