/*
 * Exercises the packet recorder end to end: tests start a recording in a temporary folder, feed it
 * segments, then parse the file back and compare it with what was sent. The recorder is driven
 * through free functions, so its state is shared by the tests in one process, and the fixture
 * stops any running recording before deleting the folder. Small helpers read lines, split fields
 * and decode hex independently of the recorder, so a formatting mistake there cannot cancel itself
 * out here. The last tests cover the time stamp functions and switch the process time zone for the
 * length of a scope.
 */
#include "logging/packet_recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "logging/logger.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

// The fraction is absent or exactly 3, 6 or 9 digits, and the offset must be numeric: a trailing
// "Z" does not match.
const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d{2}:\d{2})");
// Every digit group has a fixed width, so sorting such names as text also sorts them by their
// stamps.
const std::regex kFileName(R"(packets_\d{8}_\d{6}_\d{9}\.txt)");

// A final newline yields no extra line, but an empty line in the middle is kept. Binary mode
// leaves the bytes untouched on every platform, so a stray carriage return would show up in the
// comparison.
std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Empty fields are kept, including one after a trailing separator: "T|Client:7777|" gives three
// fields, the last one empty. An empty payload depends on this to pass the three-field check.
std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        auto at = line.find(separator, start);
        // On the last field `at` is npos, so the count is huge and substr clamps it to the end of
        // the line.
        fields.push_back(line.substr(start, at - start));
        if (at == std::string::npos) return fields;
        start = at + 1;
    }
}

// Strict on purpose of the comparison: lowercase digits and odd lengths give nullopt, while empty
// text is valid and gives an empty vector.
std::optional<std::vector<uint8_t>> decode_upper_hex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The shift binds tighter than the or: "C3" is 12 << 4 | 3 = 195.
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return out;
}

struct Segment {
    uint16_t port;
    std::vector<uint8_t> payload;
};

// A recording read back as a replay reads it: header and empty lines skipped,
// every other line exactly three fields.
struct ReadBack {
    // Collects empty lines from anywhere in the file, so a stray blank line between segments
    // raises the size above the expected three.
    std::vector<std::string> header;
    std::vector<Segment> segments;
};

// Reports malformed lines with EXPECT because ASSERT macros need a function returning void.
// Parsing therefore continues after a failure.
ReadBack read_recording(const fs::path& path) {
    ReadBack out;
    for (const std::string& line : read_lines(path)) {
        if (line.empty() || line.starts_with("#")) {
            out.header.push_back(line);
            continue;
        }
        auto fields = split(line, '|');
        EXPECT_EQ(fields.size(), 3u) << line;
        // The expectation above does not stop the loop, so short lines must be skipped here before
        // fields[1] and fields[2] are read.
        if (fields.size() != 3) continue;
        EXPECT_TRUE(std::regex_match(fields[0], kTimestamp)) << fields[0];
        EXPECT_TRUE(fields[1].starts_with("Client:")) << line;
        auto bytes = decode_upper_hex(fields[2]);
        EXPECT_TRUE(bytes.has_value()) << line;
        // "Client:" is seven characters, so the digits start at index 7. The narrowing cast would
        // wrap a number above 65535, for example 65536 to 0.
        auto port = static_cast<uint16_t>(std::stoul(fields[1].substr(7)));
        // Undecodable hex still adds a segment with an empty payload, which keeps later segments
        // at their expected indices.
        out.segments.push_back({port, bytes.value_or(std::vector<uint8_t>{})});
    }
    return out;
}

// Directory iteration has no specified order; sorting the stamped names puts the earlier recording
// first, which tests indexing files[0] and files[1] rely on.
std::vector<fs::path> recordings_in(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

class PacketRecording : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array rather than
        // a pointer to a literal.
        char pattern[] = "/tmp/packet_recorder_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    // Runs even when an ASSERT ended the test early, so a recording left active cannot leak into
    // the next test. Stopping comes before the folder is removed.
    void TearDown() override {
        (void)set_packet_recording(false, root_);
        fs::remove_all(root_);
    }
    fs::path root_;
};

TEST_F(PacketRecording, EverySegmentReadsBackByteForByte) {
    LogCapture log{Level::Info};
    // The fixed seed gives the same lengths, ports and bytes on each run, so a failure can be
    // reproduced.
    std::mt19937 random(7);
    std::vector<Segment> sent = {
        {7777, {}},
        {50000, {0x0A, 0xFF}},
        {0, {0x00}},
        {65535, std::vector<uint8_t>(20'000, 0xC3)},  // larger than the write buffer
    };
    std::vector<uint8_t> every_byte(256);
    for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<uint8_t>(i);
    sent.push_back({1, every_byte});
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> payload(random() % 1500);
        for (auto& b : payload) b = static_cast<uint8_t>(random());
        sent.push_back({static_cast<uint16_t>(random()), payload});
    }

    fs::path folder = root_ / "not" / "yet";  // created with its parents
    ASSERT_TRUE(set_packet_recording(true, folder));
    EXPECT_TRUE(packet_recording_active());
    for (const auto& s : sent) record_packet_line(s.port, s.payload);

    auto files = recordings_in(folder);
    ASSERT_EQ(files.size(), 1u);
    const fs::path file = files[0];
    EXPECT_TRUE(std::regex_match(file.filename().string(), kFileName)) << file;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Every line is flushed: the running summary sees the whole file.
    auto running = recording_summary();
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->active);
    EXPECT_EQ(running->path, file);
    EXPECT_EQ(running->packets, sent.size());
    // The byte count covers the whole file, header included, not just the payloads.
    EXPECT_EQ(running->bytes, fs::file_size(file));

    ASSERT_TRUE(set_packet_recording(false, folder));
    EXPECT_FALSE(packet_recording_active());
    record_packet_line(1, every_byte);  // after the stop: not written

    ReadBack back = read_recording(file);
    ASSERT_EQ(back.header.size(), 3u);
    EXPECT_TRUE(back.header[0].starts_with("# Packet capture started at "));
    // The fixed text before the stamp is 28 characters long, trailing space included.
    EXPECT_TRUE(std::regex_match(back.header[0].substr(28), kTimestamp)) << back.header[0];
    EXPECT_EQ(back.header[1], "# Format: TIMESTAMP|STREAMKEY|HEX_DATA");
    EXPECT_EQ(back.header[2], "");
    ASSERT_EQ(back.segments.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(back.segments[i].port, sent[i].port) << "line " << i;
        EXPECT_EQ(back.segments[i].payload, sent[i].payload) << "line " << i;
    }
    auto lines = read_lines(file);
    // Indices 0 to 2 are the header, so the first segment is at 3. An empty payload still leaves
    // its separator at the end of the line.
    EXPECT_TRUE(lines[3].ends_with("|Client:7777|")) << lines[3];
    EXPECT_TRUE(lines[4].ends_with("|Client:50000|0AFF")) << lines[4];

    auto stopped = recording_summary();
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->active);
    EXPECT_EQ(stopped->path, file);
    EXPECT_EQ(stopped->packets, sent.size());
    EXPECT_EQ(stopped->bytes, fs::file_size(file));

    // Comparing the whole vector also proves that nothing else with this text was logged and that
    // the start came first.
    EXPECT_EQ(log.matching("Raw packet logging"),
              (std::vector<std::string>{"INFO logging::logger - Raw packet logging started: " + file.string(),
                                        "INFO logging::logger - Raw packet logging stopped: " + file.string()}));
}

TEST_F(PacketRecording, EachStartAndStopGivesItsOwnFile) {
    LogCapture log{Level::Info};
    ASSERT_TRUE(set_packet_recording(true, root_));
    ASSERT_TRUE(set_packet_recording(true, root_));  // already running: same file, nothing logged
    record_packet_line(1, std::vector<uint8_t>{0x01});
    ASSERT_TRUE(set_packet_recording(false, root_));
    ASSERT_EQ(recordings_in(root_).size(), 1u);
    EXPECT_EQ(log.matching("started").size(), 1u);

    ASSERT_TRUE(set_packet_recording(true, root_));
    record_packet_line(2, std::vector<uint8_t>{0x02});
    record_packet_line(3, std::vector<uint8_t>{0x03});
    ASSERT_TRUE(set_packet_recording(false, root_));
    auto files = recordings_in(root_);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(read_recording(files[0]).segments.size(), 1u);
    EXPECT_EQ(read_recording(files[1]).segments.size(), 2u);

    // Stopping again changes nothing, and the slot keeps the last recording.
    ASSERT_TRUE(set_packet_recording(false, root_));
    auto last = recording_summary();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->path, files[1]);
    EXPECT_EQ(last->packets, 2u);
    EXPECT_FALSE(last->active);
    EXPECT_EQ(log.matching("stopped").size(), 2u);
}

// Each start and stop that changed something is told once, and what the
// listener asks then is already the new state: a page asking for the status
// on hearing of a stop is offered the file just closed.
TEST_F(PacketRecording, ListenerHearsEachRealStartAndStopWithItsStateInPlace) {
    std::vector<std::optional<RecordingSummary>> heard;
    // The callback queries the recorder from inside the notification, so each entry is the state
    // at that moment. `watch` is declared after `heard` and so is destroyed first; otherwise the
    // stop in TearDown could call back into a dead vector after a failed assertion.
    auto watch = watch_recording_changes([&] { heard.push_back(recording_summary()); });
    struct Step {
        const char* name;
        bool enable;
        fs::path folder;
        size_t told;  // changes heard so far
    };
    // `told` is a running total: a step that repeats the value above it, such as the failed start,
    // must not notify.
    const Step steps[] = {
        {"start", true, root_, 1},
        {"start while running", true, root_, 1},
        {"stop", false, root_, 2},
        {"stop while stopped", false, root_, 2},
        {"failed start", true, "/proc/self", 2},
        {"start again", true, root_, 3},
        {"stop again", false, root_, 4},
    };
    for (const Step& step : steps) {
        (void)set_packet_recording(step.enable, step.folder);
        ASSERT_EQ(heard.size(), step.told) << step.name;
    }
    const auto files = recordings_in(root_);
    ASSERT_EQ(files.size(), 2u);
    for (size_t i = 0; i < heard.size(); ++i) {
        ASSERT_TRUE(heard[i]) << i;
        // Notifications alternate, so even indices are starts and odd ones stops, and each pair
        // shares a file: indices 2 and 3 both belong to files[1].
        EXPECT_EQ(heard[i]->active, i % 2 == 0) << i;
        EXPECT_EQ(heard[i]->path, files[i / 2]) << i;
    }
    watch.reset();
    ASSERT_TRUE(set_packet_recording(true, root_));
    ASSERT_TRUE(set_packet_recording(false, root_));
    EXPECT_EQ(heard.size(), 4u) << "heard after the watch was dropped";
}

TEST_F(PacketRecording, FailedStartsAnswerTheSystemErrorAndStayIdle) {
    std::ofstream(root_ / "plain-file") << "x";
    struct Case {
        const char* name;
        fs::path folder;
        std::string error;
    };
    const std::vector<Case> cases = {
        // A folder that cannot be created: the bare system text.
        {"folder under a plain file", root_ / "plain-file" / "sub", "Not a directory"},
        {"folder is a plain file", root_ / "plain-file", "File exists"},
        // A folder where no file can be created, even by root.
        {"file cannot be created", "/proc/self", "Could not start packet recording: No such file or directory"},
    };
    // An earlier test in the same process may have left a finished recording behind, so the cases
    // compare against this snapshot instead of expecting no summary.
    auto before = recording_summary();
    for (const auto& c : cases) {
        auto started = set_packet_recording(true, c.folder);
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.error(), c.error) << c.name;
        EXPECT_FALSE(packet_recording_active()) << c.name;
        record_packet_line(1, std::vector<uint8_t>{0x01});
        auto summary = recording_summary();
        EXPECT_EQ(summary.has_value(), before.has_value()) << c.name;
        if (summary && before) {
            EXPECT_EQ(summary->path, before->path) << c.name;
        }
    }
}

// Each thread uses its number as both port and payload byte, so mixed lines show up as a wrong
// field count, bad hex or a byte that differs from the port.
TEST_F(PacketRecording, ConcurrentWritersNeverInterleaveLines) {
    ASSERT_TRUE(set_packet_recording(true, root_));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the threads run.
        writers.emplace_back([t] {
            std::vector<uint8_t> payload(300, static_cast<uint8_t>(t));
            for (int i = 0; i < 250; ++i) record_packet_line(static_cast<uint16_t>(t), payload);
        });
    }
    // All writers must finish before the stop, since segments recorded after it are dropped and
    // the total would fall short of 4 * 250 = 1000.
    for (auto& w : writers) w.join();
    ASSERT_TRUE(set_packet_recording(false, root_));
    auto back = read_recording(recordings_in(root_).at(0));
    ASSERT_EQ(back.segments.size(), 1000u);
    for (const auto& s : back.segments) EXPECT_EQ(s.payload, std::vector<uint8_t>(300, static_cast<uint8_t>(s.port)));
    EXPECT_EQ(recording_summary()->packets, 1000u);
}

TEST_F(PacketRecording, CommandStoresTheSettingOnlyAfterASuccessfulSwitch) {
    std::map<std::string, std::string> stored;
    // Backs the settings with a plain map, so the test can see exactly what was stored and when.
    SettingsAccess settings{
        .get = [&](std::string_view key) -> std::optional<std::string> {
            auto it = stored.find(std::string(key));
            return it == stored.end() ? std::nullopt : std::optional(it->second);
        },
        .set = [&](std::string_view key, const std::string& value) { stored[std::string(key)] = value; },
    };
    ASSERT_TRUE(set_packet_logging(settings, root_, true));
    EXPECT_EQ(stored["vavUzuve.saveRawPackets"], "true");
    EXPECT_TRUE(packet_recording_active());
    ASSERT_TRUE(set_packet_logging(settings, root_, false));
    EXPECT_EQ(stored["vavUzuve.saveRawPackets"], "false");

    // The stored value is "false" at this point, so writing the setting before the switch
    // succeeded would be visible as "true".
    auto failed = set_packet_logging(settings, "/proc/self", true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Could not start packet recording: No such file or directory");
    EXPECT_EQ(stored["vavUzuve.saveRawPackets"], "false");
}

// --- Time stamps ---

class LocalZone {
public:
    // Copies the old value before setenv, which may invalidate the pointer from getenv. tzset
    // makes the C library pick up the new zone. The environment belongs to the whole process, so
    // no other thread should be using it meanwhile.
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            // An unset TZ differs from an empty one, so the variable is removed rather than set to
            // "".
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> previous_;
};

TEST(Rfc3339Local, FractionOnlyWhenNeededAndOffsetWithColon) {
    constexpr int64_t kSecond = 1'793'358'572;  // 2026-10-30 11:09:32 UTC
    struct Case {
        const char* zone;
        uint32_t nanos;
        const char* expected;
    };
    // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 120'000 ns is a
    // whole number of microseconds and gives .000120, while 123'456'700 is not and needs all nine.
    // POSIX zone strings count hours west of UTC, so "CET-1" means +01:00 and "NST3:30" means
    // -03:30.
    const std::vector<Case> cases = {
        {"UTC0", 0, "2026-10-30T11:09:32+00:00"},
        {"UTC0", 500'000'000, "2026-10-30T11:09:32.500+00:00"},
        {"UTC0", 1'000'000, "2026-10-30T11:09:32.001+00:00"},
        {"UTC0", 120'000, "2026-10-30T11:09:32.000120+00:00"},
        {"UTC0", 123'456'700, "2026-10-30T11:09:32.123456700+00:00"},
        {"UTC0", 1, "2026-10-30T11:09:32.000000001+00:00"},
        {"CET-1", 123'456'700, "2026-10-30T12:09:32.123456700+01:00"},
        {"IST-5:30", 0, "2026-10-30T16:39:32+05:30"},
        {"NST3:30", 0, "2026-10-30T07:39:32-03:30"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so the previous zone is restored before the next one is set.
        LocalZone zone(c.zone);
        EXPECT_EQ(rfc3339_local(kSecond, c.nanos), c.expected) << c.zone << " " << c.nanos;
    }
}

// The support report's export time is UTC whatever the local zone; file name
// stamps are local.
TEST(Rfc3339Utc, IgnoresTheLocalZoneWhileFileStampsFollowIt) {
    constexpr int64_t kSecond = 1'793'358'572;  // 2026-10-30 11:09:32 UTC
    LocalZone zone("IST-5:30");
    EXPECT_EQ(rfc3339_utc(kSecond, 0), "2026-10-30T11:09:32+00:00");
    EXPECT_EQ(rfc3339_utc(kSecond, 120'000), "2026-10-30T11:09:32.000120+00:00");
    // 11:09:32 plus 5:30 is 16:39:32, and the 7 nanoseconds are padded to nine digits.
    EXPECT_EQ(file_time_stamp(kSecond, 7), "20261030_163932_000000007");
}

}  // namespace
}  // namespace logging
