/*
 * Reads packet logs made of lines with a time, a stream key and hex data, tested from the smallest
 * part upwards. The first tests feed text to the parsers for times, hex, fields and whole packets.
 * The PacketLogFile tests then write real files and run them through the line reader and
 * check_packet_log, which combines both. A malformed line is ignored, whereas a packet with a time
 * out of range, invalid UTF-8 or an unreadable path is an error.
 */
#include "replay/packet_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

namespace replay {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kInstant = 1'767'616'496'500;  // 2026-01-05T12:34:56.5Z

TEST(PacketLogTime, FormsAndRefusals) {
    struct Case {
        std::string_view text;
        std::optional<int64_t> ms;
    };
    // A bare integer is taken as milliseconds since 1970; otherwise a date and a time with seconds
    // are needed, and no zone means UTC. Fractions are cut to milliseconds: .123456 is 123, which
    // is 377 less than the 500 in kInstant, and .12 is 120. Offsets are subtracted, so 21:34 at
    // +09:00 is 12:34, and an offset may be hours only. Times before 1970 are negative, with
    // 23:59:59.999 giving -1.
    const Case cases[] = {
        {"2026-01-05T12:34:56.5Z", kInstant},
        {"1767616496500", kInstant},
        {" +1767616496500 ", kInstant},
        {"-5", -5},
        {"2026-01-05T21:34:56.123456+09:00", kInstant - 377},
        {"2026-01-05T07:04:56-05:30", kInstant - 500},
        {"2026-01-05T12:34:56.12", kInstant - 380},
        {"2026-01-05T12:34:56+01", kInstant - 500 - 3'600'000},
        {"2026-01-05T12:34:56ZZ", kInstant - 500},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59.999Z", -1},
        {"2026-01-05T12:34", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"--5", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
        {"2026-01-05T12:34:56.", std::nullopt},
        {"2026-01-05T12:34:56.5x", std::nullopt},
        {"2026-01-05", std::nullopt},
        {"2026-01-05-1T12:34:56Z", std::nullopt},
        {"9223372036854775807-01-01T00:00:00Z", std::nullopt},  // overflow is no time
        {"2026-01-05T12:34:56.\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_packet_log_time(c.text), c.ms) << c.text;
}

TEST(PacketLogHex, WhiteSpaceAnywhereAndEvenDigitsOnly) {
    using Bytes = std::vector<uint8_t>;
    EXPECT_EQ(decode_packet_log_hex("0A1b"), (Bytes{0x0A, 0x1B}));
    // The three bytes are U+3000, a space outside ASCII. The literal is split after \x80 because
    // the compiler would otherwise read the "ff" as part of that escape.
    EXPECT_EQ(decode_packet_log_hex(" 0a 1b\t\xE3\x80\x80" "ff"), (Bytes{0x0A, 0x1B, 0xFF}));
    // A space may even stand between the two digits of one byte.
    EXPECT_EQ(decode_packet_log_hex("0 A"), (Bytes{0x0A}));
    // Empty text is a valid packet without bytes, not a failure.
    EXPECT_EQ(decode_packet_log_hex(""), Bytes{});
    EXPECT_FALSE(decode_packet_log_hex("0A1"));
    EXPECT_FALSE(decode_packet_log_hex("0G"));
    EXPECT_FALSE(decode_packet_log_hex("0x0A"));
}

TEST(PacketLogLines, ThreeFieldsOrNothing) {
    // White space is trimmed around the line and around the time, but spaces inside the hex field
    // stay for the hex decoder.
    auto line = split_packet_log_line("  2026-01-05T12:34:56.5Z |key|0a 1b  ");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->timestamp, "2026-01-05T12:34:56.5Z");
    EXPECT_EQ(line->stream_key, "key");
    EXPECT_EQ(line->hex, "0a 1b");
    auto empty_data = split_packet_log_line("5|k|");
    ASSERT_TRUE(empty_data);
    EXPECT_EQ(empty_data->hex, "");
    // Blank lines, comment lines and lines with too few or too many fields give nothing. The
    // second header has exactly three fields, so the leading # has to be checked as well.
    for (std::string_view ignored : {"", "   ", "# Packet capture started at 2026", "# Format: TIMESTAMP|STREAMKEY|HEX_DATA",
                                     "5|k", "5|k|00|x"}) {
        EXPECT_FALSE(split_packet_log_line(ignored)) << ignored;
    }
}

// A line's time counts only with its packet, and a packet's time must lie
// in the range: a corrupt or hand-edited line cannot set the clock to
// anything the replay's ticks cannot follow.
TEST(PacketLogPackets, TheTimeGoesWithItsPacketAndOutOfRangeTimesAreRefused) {
    // Three outcomes are told apart: a packet, a line that is skipped, and a refusal with its
    // message. When packet is true and at is empty, the packet has no time of its own.
    struct Case {
        std::string_view line;
        std::optional<int64_t> at;  // the packet's time
        bool packet;
        std::string_view refusal = {};
    };
    // The hex is judged before the range of the time, so a huge time with the data "0G" is skipped
    // and not refused. The valid range runs from 0 to 253402300799999, both included; the first
    // instant of the year 10000 is one millisecond too late.
    const Case cases[] = {
        {"2026-01-05T12:34:56.5Z|k|0a", kInstant, true},
        {"yesterday|k|0a", std::nullopt, true},                 // the time before goes on
        {"2026-01-05T12:34:56.5Z|k|0A1", std::nullopt, false},  // no packet, no time
        {"9223372036854775807|k|0G", std::nullopt, false},      // nor when the time is out of range
        {"0|k|", 0, true},
        {"253402300799999|k|00", 253'402'300'799'999, true},    // 9999-12-31T23:59:59.999Z
        {"# 9223372036854775807|k|00", std::nullopt, false},
        {"9223372036854775807|k|00", std::nullopt, false, "Packet log line 7: time 9223372036854775807 is out of range"},
        {"10000-01-01T00:00:00Z|k|00", std::nullopt, false, "Packet log line 7: time 253402300800000 is out of range"},
        {"-1|k|00", std::nullopt, false, "Packet log line 7: time -1 is out of range"},
    };
    for (const auto& c : cases) {
        auto packet = read_packet_log_packet(c.line, 7);
        if (!c.refusal.empty()) {
            // A packet accepted by mistake yields the words "a packet", so the failure message
            // reads clearly.
            EXPECT_EQ(packet ? "a packet" : packet.error(), c.refusal) << c.line;
            continue;
        }
        ASSERT_TRUE(packet) << c.line << ": " << packet.error();
        // The outer result holds an error or a value, and the value itself may be empty for a
        // skipped line. Both levels need a check before the packet is read.
        EXPECT_EQ(packet->has_value(), c.packet) << c.line;
        if (*packet) {
            EXPECT_EQ((*packet)->at_ms, c.at) << c.line;
        }
    }
    auto packet = read_packet_log_packet(" 5 |key| 0a 1B ", 1);
    ASSERT_TRUE(packet && *packet);
    EXPECT_EQ((*packet)->stream_key, "key");
    EXPECT_EQ((*packet)->bytes, (std::vector<uint8_t>{0x0A, 0x1B}));
}

// Gives each test a random path in the temporary folder. Nothing is created there up front,
// because the tests place a file, a directory or a pipe on it.
class PacketLogFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("packet_log_test_" + std::to_string(rd()) + std::to_string(rd()));
    }
    void TearDown() override {
        std::error_code ec;
        // The form with an error code does not throw, and a path that is already gone is fine.
        fs::remove_all(path_, ec);
    }
    // Binary mode keeps the line ends as given. The stream is a temporary, so the file is flushed
    // and closed when the statement ends, and each write replaces the earlier content.
    void write(std::string_view text) { std::ofstream(path_, std::ios::binary) << text; }
    Result<std::vector<std::string>> lines() {
        PacketLogReader reader;
        if (auto opened = reader.open(path_); !opened) return fail(opened.error());
        std::vector<std::string> out;
        std::string line;
        while (reader.next(line)) out.push_back(line);
        // The loop ends both at the end of the file and on a failure; only the error text tells
        // which it was.
        if (!reader.error().empty()) return fail(reader.error());
        return out;
    }
    fs::path path_;
};

TEST_F(PacketLogFile, LineEndsMarksAndTheLastLine) {
    write("\xEF\xBB\xBF\xEF\xBB\xBF# header\r\n\r\n1|k|00\n2|k|01\r\n3|k|02");
    auto got = lines();
    ASSERT_TRUE(got) << got.error();
    // Repeated byte order marks at the start vanish, as does the carriage return before a line
    // feed. A last line counts without a line feed, but a final line feed adds no empty line.
    EXPECT_EQ(*got, (std::vector<std::string>{"# header", "", "1|k|00", "2|k|01", "3|k|02"}));
    write("a\n");
    EXPECT_EQ(*lines(), std::vector<std::string>{"a"});
    write("");
    EXPECT_TRUE(lines()->empty());
}

TEST_F(PacketLogFile, LongLinesAcrossChunksAndOverlongLinesSkipped) {
    const std::string long_line = "1|k|" + std::string(3 * kPacketLogChunkBytes, 'a');
    // Two of them: one just over the bound, one that runs chunks past it
    // with characters cut by the chunk ends.
    std::string runs_on = "2|k|";
    while (runs_on.size() < 2 * kMaxPacketLogLineBytes) runs_on += "\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::string overlong = "2|k|" + std::string(kMaxPacketLogLineBytes + 10, 'b') + "\xC3\xA9\n" + runs_on;
    write(long_line + "\n" + overlong + "\n3|k|00\n");
    auto got = lines();
    ASSERT_TRUE(got) << got.error();
    // Four lines were written. The first spans several chunks but is within the bound, so it
    // arrives whole, while both overlong lines are dropped.
    ASSERT_EQ(got->size(), 2u);
    // Compared inside EXPECT_TRUE so that a failure prints the length and not the huge line.
    EXPECT_TRUE((*got)[0] == long_line) << (*got)[0].size();
    EXPECT_EQ((*got)[1], "3|k|00");
    EXPECT_TRUE(check_packet_log(path_));
}

// The check refuses a log at its first packet out of range, by the line's
// number in the file: the header, blank and skipped lines counted.
TEST_F(PacketLogFile, TheCheckNamesTheLineOfATimeOutOfRange) {
    const std::string overlong = "2|k|" + std::string(kMaxPacketLogLineBytes + 2, 'b');
    write("# Packet capture started at x\r\n# Format: TIMESTAMP|STREAMKEY|HEX_DATA\n\n1767616496500|k|00\n" + overlong +
          "\n-7|k|0G\n1767616496500|k|00\n-7|k|00\n99999999999999999|k|00\n");
    EXPECT_EQ(check_packet_log(path_).error(), "Packet log line 8: time -7 is out of range");
    PacketLogReader reader;
    ASSERT_TRUE(reader.open(path_));
    std::string line;
    std::vector<uint64_t> numbers;
    while (reader.next(line)) numbers.push_back(reader.line_number());
    // The number 5 is missing because the overlong line is not handed out, yet it still counts for
    // the lines after it.
    EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 4, 6, 7, 8, 9}));
    write("1767616496500|k|00\n1767616496600|k|00");
    EXPECT_TRUE(check_packet_log(path_));
}

TEST_F(PacketLogFile, InvalidUtf8AndUnreadablePathsFail) {
    write("1|k|00\n2|k|\xFF\n");
    EXPECT_EQ(check_packet_log(path_).error(), "Failed to read file: stream did not contain valid UTF-8");
    // The bad byte lies ten chunks beyond the length bound, so the text of a skipped line must
    // still be checked as UTF-8.
    write("2|k|" + std::string(kMaxPacketLogLineBytes + 10 * kPacketLogChunkBytes, 'b') + "\xFF" + std::string(10, 'b'));
    EXPECT_FALSE(check_packet_log(path_));
    fs::remove(path_);
    // rfind with position 0 tests for a prefix; what follows the system's message is left open.
    EXPECT_EQ(check_packet_log(path_).error().rfind("Failed to read file: No such file or directory", 0), 0u);
    fs::create_directory(path_);
    EXPECT_EQ(check_packet_log(path_).error().rfind("Failed to read file: Is a directory", 0), 0u);
    // A pipe cannot be made on a name that is taken, so the directory goes first.
    fs::remove(path_);
    // No end, or no writer: refused when opened, before any read.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // Reading /dev/zero would never end, and a plain open of a pipe for reading waits for a
    // writer. The type of the path has to be settled before either can happen.
    for (const fs::path& path : {fs::path("/dev/zero"), fs::path("/dev/null"), path_}) {
        PacketLogReader reader;
        EXPECT_EQ(reader.open(path).error(), "Failed to read file: not a regular file") << path;
    }
}

}  // namespace
}  // namespace replay
