/*
 * The logging facade is tested from the gate that lets a line through to the bytes in debug.log,
 * along with rotation, flushing, folder choice, the settings behind it and the console filter. The
 * facade is installed once for the whole test program, so the open file, the trace switches and
 * the clock are shared by the tests, and the DebugLog fixture has to put them back after each one.
 * Lines go into a buffer first. A test therefore flushes, or stops the log, before it reads the
 * file, unless the flushing itself is under test.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/panic_hook.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kBuildSeconds = 1793358572;  // 2026-10-30 11:09:32 UTC
// The rotation limit, 15 x 1024 x 1024 bytes. A file of exactly this size is not rotated yet.
constexpr uint64_t kRotateAbove = 15'728'640;

// The whole test program runs with the facade installed, as the program does.
class InstalledLogging : public ::testing::Environment {
public:
    void SetUp() override {
        // The expected lines hold UTC times such as 11:09:32, so the zone is set before logging is
        // installed, whatever the machine uses.
        setenv("TZ", "UTC", 1);
        tzset();
        init_logging({"1.1.55", kBuildSeconds});
    }
};
// This runs during static initialisation, ahead of the tests. GoogleTest owns the environment from
// here on, so it must not be deleted.
const auto* const kInstalled = ::testing::AddGlobalTestEnvironment(new InstalledLogging);

// Atomic, because some tests log or start the log from a second thread while the clock is in
// place.
std::atomic<int64_t> g_fake_now{0};
int64_t fake_now() { return g_fake_now.load(); }

// A missing file reads as empty text. A check that something is absent would then pass too, so it
// needs a check beside it for a line that is present.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Counts what has reached the disk, without lines still in the buffer, and answers 0 for a missing
// file. The flush and rotation tests rest on that difference.
uint64_t size_on_disk(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// A last line without a line break is returned as well, and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Strips "HH:MM:SS.mmm " so lines compare without the clock.
std::string without_time(const std::string& line) { return line.size() > 13 ? line.substr(13) : line; }

// The whole rest of the line must match, not a part of it. The build header begins with a date as
// well, so it cannot be found this way.
bool contains_line(const std::string& text, const std::string& expected) {
    for (const auto& line : split_lines(text)) {
        if (without_time(line) == expected) return true;
    }
    return false;
}

const char* const kCategories[] = {"npc", "boss", "damage", "packets", "network"};

// Gives a test its own folder, a clock that it moves by hand and settings kept in a map. The
// folder serves both as the usual log folder and as the default to fall back to.
class DebugLog : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before a log is started, so that no real time slips into the one-second flush rule.
        set_debug_log_clock(fake_now);
        g_fake_now = 0;
        // The process id and the test name keep runs at the same time out of each other's folders.
        dir_ = fs::path(::testing::TempDir()) /
               ("logging_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // An absent key gives nullopt, which is not the same as a stored empty text. Both
        // callbacks capture the fixture and must not outlive it.
        settings_access_.get = [this](std::string_view key) -> std::optional<std::string> {
            auto it = settings_.find(std::string(key));
            if (it == settings_.end()) return std::nullopt;
            return it->second;
        };
        settings_access_.set = [this](std::string_view key, const std::string& value) {
            settings_[std::string(key)] = value;
        };
    }

    void TearDown() override {
        // The log is stopped first, so that the file is closed before its folder is removed below.
        ASSERT_TRUE(start_debug_log_file(false, dir_, dir_));
        // The switches belong to the process and not to the fixture; one left on would change the
        // gate for the next test.
        for (const char* name : kCategories) enable_trace_category(name, false);
        set_debug_log_clock(nullptr);
        fs::remove_all(dir_);
    }

    // This also passes when the log fell back to dir_, so a test that cares about the folder has
    // to look at the file or the returned path. A failed assertion leaves this helper, not the
    // test that called it.
    void start_in(const fs::path& folder) {
        auto used = start_debug_log_file(true, folder, dir_);
        ASSERT_TRUE(used) << used.error();
    }

    std::string log_text() {
        // Up to 255 lines may be waiting in the buffer, so reading without this step would miss
        // the latest ones.
        flush_debug_log_file();
        return read_file(dir_ / "debug.log");
    }

    // A path that cannot be created, even by root: its parent is a file.
    fs::path blocked_folder(const std::string& name) {
        // The plain file in the parent's place produces the "Not a directory" that the tests
        // expect in messages.
        std::ofstream(dir_ / (name + ".file")) << "x";
        return dir_ / (name + ".file") / "logs";
    }

    fs::path dir_;
    std::map<std::string, std::string> settings_;
    SettingsAccess settings_access_;
};

// --- The gate ---

TEST_F(DebugLog, GateByLevelDebugFlagCategoryAndTarget) {
    struct Case {
        Level level;
        bool debug;
        const char* category;  // switched on, or nullptr
        const char* target;
        bool passes;
    };
    // Warnings and errors pass with everything off, info and debug need the debug flag, and trace
    // needs the flag plus the category that covers its target. A leading "movrix_dps_lib::" makes
    // no difference for packets. The npc category matches the bare target "npc_events" but not
    // "combat::npc_events".
    const Case cases[] = {
        {Level::Warn, false, nullptr, "combat::rdps", true},
        {Level::Error, false, nullptr, "protocol::stream_processor", true},
        {Level::Info, false, nullptr, "protocol::stream_processor", false},
        {Level::Debug, false, "packets", "protocol::stream_processor", false},
        {Level::Trace, false, "packets", "protocol::stream_processor", false},
        {Level::Info, true, nullptr, "combat::rdps", true},
        {Level::Debug, true, nullptr, "combat::combat_assist", true},
        {Level::Trace, true, nullptr, "protocol::stream_processor", false},
        {Level::Trace, true, "packets", "protocol::stream_processor", true},
        {Level::Trace, true, "packets", "movrix_dps_lib::protocol::stream_processor", true},
        {Level::Trace, true, "packets", "combat::combat_assist", false},
        {Level::Trace, true, "damage", "store::data_storage", true},
        {Level::Trace, true, "boss", "analysis::dps_calculator", true},
        {Level::Trace, true, "network", "platform::process_ports", true},
        {Level::Trace, true, "boss", "store::data_storage", false},
        {Level::Trace, true, "npc", "npc_events", true},
        {Level::Trace, true, "packets", "npc_events", false},
        {Level::Trace, true, "npc", "combat::npc_events", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " category=" + (c.category ? c.category : "-") +
                     " debug=" + (c.debug ? "on" : "off") + " level=" + std::to_string(int(c.level)));
        ASSERT_TRUE(start_debug_log_file(c.debug, dir_, dir_));
        // Clears the category of the previous row, which would otherwise stay on.
        for (const char* name : kCategories) enable_trace_category(name, false);
        if (c.category) enable_trace_category(c.category, true);
        EXPECT_EQ(trace_category_enabled(c.level, c.target), c.passes);
    }
}

TEST_F(DebugLog, EveryCategoryOnStillLetsThroughOnlyMatchingTargets) {
    start_in(dir_);
    for (const char* name : kCategories) enable_trace_category(name, true);
    // With each category on, a trace line still needs a target that belongs to one of them; an
    // empty target belongs to none.
    EXPECT_FALSE(trace_category_enabled(Level::Trace, "combat::npc_events"));
    EXPECT_FALSE(trace_category_enabled(Level::Trace, "combat::rdps"));
    EXPECT_FALSE(trace_category_enabled(Level::Trace, ""));
    EXPECT_EQ(trace_category_for_target("npc_events"), TraceCategory::Npc);
    EXPECT_EQ(trace_category_for_target("x::stream_processor"), TraceCategory::Packets);
    // This target could fit two categories, and its last part decides.
    EXPECT_EQ(trace_category_for_target("npc_events::stream_processor"), TraceCategory::Packets);
}

TEST_F(DebugLog, FileReceivesWhatTheGatePasses) {
    start_in(dir_);
    enable_trace_category("packets", true);
    LOG_INFO("combat::rdps", "info line");
    // Debug lines need the debug switch but no category.
    LOG_DEBUG("capture::pcap_capturer", "debug line");
    LOG_TRACE("protocol::stream_processor", "packet trace");
    LOG_TRACE("combat::combat_assist", "assist trace");
    // Stopping writes out the buffer, which is why the file is read below without a flush.
    ASSERT_TRUE(start_debug_log_file(false, dir_, dir_));
    LOG_INFO("combat::rdps", "info while off");
    LOG_TRACE("protocol::stream_processor", "trace while off");
    // A warning passes the gate even now, but there is no file for it to go to.
    LOG_WARN("combat::rdps", "warn while off");

    std::string text = read_file(dir_ / "debug.log");
    EXPECT_TRUE(contains_line(text, "INFO rdps - info line"));
    EXPECT_TRUE(contains_line(text, "DEBUG pcap_capturer - debug line"));
    EXPECT_TRUE(contains_line(text, "TRACE stream_processor - packet trace"));
    EXPECT_EQ(text.find("assist trace"), std::string::npos);
    EXPECT_EQ(text.find("while off"), std::string::npos);
}

TEST_F(DebugLog, CallSiteFirstHitWhileOffWritesOnceDebugLoggingStarts) {
    // A lambda makes both calls go through the same logging statement. If that statement
    // remembered its first "off", the second call would write nothing.
    auto call_site = [] { LOG_INFO("combat::rdps", "from one call site"); };
    call_site();
    EXPECT_FALSE(enabled(Level::Info, "combat::rdps"));
    start_in(dir_);
    call_site();
    EXPECT_TRUE(contains_line(log_text(), "INFO rdps - from one call site"));
}

TEST_F(DebugLog, TraceCategoryNamesAreExactAndLogged) {
    start_in(dir_);
    // Wrong case or a leading blank makes a name unknown: nothing is switched on and nothing is
    // logged.
    enable_trace_category("Packets", true);
    enable_trace_category(" packets", true);
    EXPECT_FALSE(trace_category_on(TraceCategory::Packets));
    enable_trace_category("packets", true);
    EXPECT_TRUE(trace_category_on(TraceCategory::Packets));
    // Switching a category off is logged even though this test had not switched it on.
    enable_trace_category("npc", false);

    std::string text = log_text();
    EXPECT_TRUE(contains_line(text, "INFO logger - Trace category 'packets' enabled"));
    EXPECT_TRUE(contains_line(text, "INFO logger - Trace category 'npc' disabled"));
    EXPECT_EQ(text.find("'Packets'"), std::string::npos);
    EXPECT_EQ(text.find("' packets'"), std::string::npos);
}

// --- Line format, cut rule, header ---

TEST(DebugLine, CutRule) {
    // Up to 240 bytes a message stays whole. A longer one keeps at most 237 bytes and gets three
    // dots, so it ends up at 240 or less.
    const std::string a240(240, 'a');
    const std::string a241(241, 'a');
    // 8 bytes of tag and 292 of text make 300, well past the limit, to show that a known tag at
    // the very start exempts a message.
    const std::string upload300 = "[UPLOAD]" + std::string(292, 'u');
    // The character fills bytes 235 to 237, and a cut after 237 bytes would leave two thirds of
    // it. The cut moves back to 235.
    const std::string three_byte = std::string(235, 'a') + "\xED\x95\x9C" + std::string(10, 'b');  // 235..237
    // One byte earlier the character ends exactly at the cut and is kept.
    const std::string ends_at_237 = std::string(234, 'a') + "\xED\x95\x9C" + std::string(10, 'b');  // 234..236
    // Starting at byte 236, this one would keep a single byte of its four, so the cut moves back
    // to 236.
    const std::string four_byte = std::string(236, 'a') + "\xF0\x9F\x98\x80" + std::string(10, 'b');  // 236..239
    struct Case {
        std::string name;
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {"240 bytes whole", a240, a240},
        {"241 bytes cut to 240", a241, std::string(237, 'a') + "..."},
        {"tagged message whole", upload300, upload300},
        {"last tag of the table", "[BUFF_HEARTBEAT]" + std::string(300, 'h'), "[BUFF_HEARTBEAT]" + std::string(300, 'h')},
        {"blank before the tag", " " + upload300, (" " + upload300).substr(0, 237) + "..."},
        {"tag letter case matters", "[upload]" + std::string(292, 'u'), "[upload]" + std::string(229, 'u') + "..."},
        {"cut inside a 3-byte character", three_byte, std::string(235, 'a') + "..."},
        {"character ending at 237 kept", ends_at_237, ends_at_237.substr(0, 237) + "..."},
        {"cut inside a 4-byte character", four_byte, std::string(236, 'a') + "..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cut_message(c.message), c.expected) << c.name;
    }
}

TEST(DebugLine, Format) {
    // Seconds times 1000, plus 7 milliseconds, which must appear padded as ".007".
    const int64_t at = kBuildSeconds * 1000 + 7;  // TZ is UTC in this program
    struct Case {
        Level level;
        std::string target;
        std::string expected;
    };
    // Just the part of the target after the last "::" is written. An empty target leaves its place
    // empty, hence the two blanks before the dash.
    const Case cases[] = {
        {Level::Info, "protocol::stream_processor", "11:09:32.007 INFO stream_processor - m\n"},
        {Level::Trace, "movrix_dps_lib::protocol::stream_processor", "11:09:32.007 TRACE stream_processor - m\n"},
        {Level::Warn, "movrix_dps_lib", "11:09:32.007 WARN movrix_dps_lib - m\n"},
        {Level::Error, "hyper::client::pool", "11:09:32.007 ERROR pool - m\n"},
        {Level::Debug, "", "11:09:32.007 DEBUG  - m\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_debug_line(at, c.level, c.target, "m"), c.expected) << c.target;
    }
    // The 240-byte limit applies to the message alone; time, level and target come on top.
    EXPECT_EQ(format_debug_line(at, Level::Info, "x", std::string(241, 'z')),
              "11:09:32.007 INFO x - " + std::string(237, 'z') + "...\n");
}

TEST(DebugLine, BuildHeader) {
    // The header carries the date, which ordinary lines leave out. The build time appears both as
    // UTC text and as the plain number.
    EXPECT_EQ(build_header_line(1'800'000'000'123, "1.1.55", kBuildSeconds),
              "2027-01-15 08:00:00.123 INFO logger - [BUILD] v1.1.55 built 2026-10-30 11:09:32 UTC "
              "(unix 1793358572)\n");
}

TEST_F(DebugLog, FileStartsWithHeaderAndIsTruncatedAtStart) {
    // Leftover text from an earlier run, which must be gone once the log has started.
    std::ofstream(dir_ / "debug.log") << "an earlier run\n";
    start_in(dir_);
    auto lines = split_lines(log_text());
    ASSERT_GE(lines.size(), 2u);
    // Date, blank and time take 10 + 1 + 12 = 23 characters.
    EXPECT_EQ(lines[0].substr(23), " INFO logger - [BUILD] v1.1.55 built 2026-10-30 11:09:32 UTC (unix 1793358572)");
    EXPECT_EQ(without_time(lines[1]), "INFO logger - Debug file logging started: " + (dir_ / "debug.log").string());
    // Exactly two lines, so nothing of the earlier run is left in front of or behind them.
    EXPECT_EQ(lines.size(), 2u);

    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "debug.log").c_str(), &st), 0);
    // Open to its owner alone, although the file already lying there was created with default
    // rights.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugLog, LongMessagesAreCutInTheFile) {
    start_in(dir_);
    LOG_INFO("combat::rdps", "{}", std::string(300, 'q'));
    LOG_INFO("combat::rdps", "[UPLOAD] {}", std::string(300, 'u'));
    std::string text = log_text();
    EXPECT_TRUE(contains_line(text, "INFO rdps - " + std::string(237, 'q') + "..."));
    EXPECT_TRUE(contains_line(text, "INFO rdps - [UPLOAD] " + std::string(300, 'u')));
}

// --- Rotation and flushing ---

TEST_F(DebugLog, RotatesOnTheFirstLineAfterPassingTheLimit) {
    start_in(dir_);
    const fs::path log = dir_ / "debug.log";
    flush_debug_log_file();
    // The header and the start line already count towards the limit, and their length depends on
    // the folder's path, so the size is measured.
    const uint64_t start_size = size_on_disk(log);

    // One tagged (uncut) line that brings the count to the limit exactly.
    const std::string prefix = "[UPLOAD]";
    // The time has a fixed width, so a sample line gives the bytes around a message, line break
    // included.
    const std::size_t line_overhead = std::string("00:00:00.000 INFO t - \n").size();
    // Chosen so that the file ends at exactly 15,728,640 bytes once this line is written.
    const std::size_t fill = kRotateAbove - start_size - line_overhead - prefix.size();
    LOG_INFO("t", "{}{}", prefix, std::string(fill, 'f'));
    flush_debug_log_file();
    ASSERT_EQ(size_on_disk(log), kRotateAbove);

    LOG_INFO("t", "at the limit");  // equal does not rotate
    flush_debug_log_file();
    EXPECT_FALSE(fs::exists(dir_ / "debug.log.1"));
    const uint64_t before_rotation = size_on_disk(log);
    EXPECT_GT(before_rotation, kRotateAbove);

    // The size is looked at before a line is written: this one finds the file above the limit,
    // causes the rotation and becomes the first line of the fresh file.
    LOG_INFO("t", "first of the fresh file");
    std::string fresh = log_text();
    auto lines = split_lines(fresh);
    // A rotated file starts without a build header; the header stays in the backup.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(without_time(lines[0]), "INFO t - first of the fresh file");

    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "debug.log.1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string old = read_file(dir_ / "debug.log.1");
    // The backup holds the old file to the last byte, with the line that went past the limit.
    EXPECT_EQ(old.size(), before_rotation);
    EXPECT_NE(old.find("[BUILD]"), std::string::npos);
    // That last line takes 13 + 21 + 1 = 35 bytes, so 40 bytes from the end hold it whole.
    EXPECT_TRUE(contains_line(old.substr(old.size() - 40), "INFO t - at the limit"));
}

// Brings the open file past the rotation limit with one uncut line.
void pass_rotation_limit(const fs::path& log) {
    // Without this the size on disk would leave out buffered lines and the fill would come out too
    // long.
    flush_debug_log_file();
    const std::size_t line_overhead = std::string("00:00:00.000 INFO t - \n").size();
    // One byte above the limit, so the next line logged is the one that rotates.
    const std::size_t fill = kRotateAbove + 1 - size_on_disk(log) - line_overhead - std::string("[UPLOAD]").size();
    LOG_INFO("t", "[UPLOAD]{}", std::string(fill, 'f'));
    flush_debug_log_file();
    ASSERT_GT(size_on_disk(log), kRotateAbove);
}

// Another user's links in the folder: the backup never writes through one,
// and a swapped "debug.log" is never read through one.
TEST_F(DebugLog, RotationNeverFollowsLinks) {
    const fs::path log = dir_ / "debug.log";
    const fs::path backup = dir_ / "debug.log.1";
    const fs::path victim = dir_ / "victim.txt";
    const fs::path secret = dir_ / "secret.txt";
    // Text and rights are both set to known values, since following the link could change either.
    std::ofstream(victim) << "the meter user's own file\n";
    ::chmod(victim.c_str(), 0644);
    std::ofstream(secret) << "only the meter user may read this\n";

    start_in(dir_);
    LOG_INFO("t", "before the swap");
    // Takes the backup's name before the rotation needs it.
    fs::create_symlink(victim, backup);
    pass_rotation_limit(log);
    // The open file swapped for a link to the secret one.
    fs::rename(log, dir_ / "moved.log");
    // The program still has the renamed file open, while the name "debug.log" now leads to the
    // other file.
    fs::create_symlink(secret, log);
    LOG_INFO("t", "rotates now");
    flush_debug_log_file();

    EXPECT_EQ(read_file(victim), "the meter user's own file\n");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    // The 0600 given to a backup must not reach the link's target either.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(secret), "only the meter user may read this\n");

    // lstat looks at the name itself; stat would follow a link and report on its target.
    ASSERT_EQ(::lstat(backup.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string old = read_file(backup);
    // The backup holds what was in the open file, so it was not read through the swapped name.
    EXPECT_TRUE(contains_line(old, "INFO t - before the swap"));
    EXPECT_EQ(old.find("only the meter user"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(log));
    // Writing goes on in the file that was open, whatever it is called now.
    EXPECT_TRUE(contains_line(read_file(dir_ / "moved.log"), "INFO t - rotates now"));
}

TEST_F(DebugLog, FlushesEvery256LinesOrAfterOneSecond) {
    const fs::path log = dir_ / "debug.log";
    g_fake_now = 10'000;
    start_in(dir_);  // header and the "started" line are flushed: one line counted
    const uint64_t flushed = size_on_disk(log);

    // 999 ms after the start, just short of the second that would flush by time.
    g_fake_now = 10'999;
    // 254 lines, which with the start line already counted make 255.
    for (int i = 2; i <= 255; ++i) LOG_INFO("t", "l{:03}", i);
    EXPECT_EQ(size_on_disk(log), flushed) << "255 lines within a second stay buffered";

    // The 256th line flushes by count, with the clock unchanged.
    LOG_INFO("t", "l256");
    const uint64_t after_256 = size_on_disk(log);
    EXPECT_GT(after_256, flushed);
    EXPECT_TRUE(contains_line(read_file(log), "INFO t - l256"));

    struct Step {
        int64_t now;
        bool flushed;
    };
    // The 256th line flushed at 10'999.
    const Step steps[] = {{11'500, false}, {11'998, false}, {11'999, true}, {12'500, false}, {14'500, true}};
    uint64_t on_disk = after_256;
    for (const Step& step : steps) {
        g_fake_now = step.now;
        LOG_INFO("t", "at {}", step.now);
        uint64_t size = size_on_disk(log);
        // 11'999 is exactly 1000 ms after the last flush and is enough; 12'500 is then 501 ms on
        // and waits, and 14'500 is well past the second.
        EXPECT_EQ(size > on_disk, step.flushed) << "line at " << step.now;
        // Taken over after each step, so growth is measured against the previous line and not
        // against the start.
        on_disk = size;
    }
}

// --- Contention ---

TEST_F(DebugLog, LineWrittenWhileTheFileIsLockedIsDroppedWithoutWaiting) {
    start_in(dir_);
    {
        // Holds the debug file's lock until the end of this block.
        DebugFileLock hold;
        EXPECT_EQ(hold.open_file(), dir_ / "debug.log");
        // If the writer waited for the lock, this join would never return.
        std::thread writer([] { LOG_WARN("protocol::stream_processor", "while locked"); });
        writer.join();
    }
    LOG_WARN("protocol::stream_processor", "after release");
    std::string text = log_text();
    // The line is lost for good; it is not kept back and written after the release.
    EXPECT_EQ(text.find("while locked"), std::string::npos);
    EXPECT_TRUE(contains_line(text, "WARN stream_processor - after release"));
}

// --- Starting, moving, stopping ---

TEST_F(DebugLog, FolderThatCannotBeCreatedFallsBackToTheDefault) {
    const fs::path bad = blocked_folder("given");
    settings_["vavUzuve.debugLogDir"] = bad.string();
    auto used = apply_debug_logging_settings(settings_access_, dir_, true);
    ASSERT_TRUE(used) << used.error();
    // The folder really used is returned, and the stored setting is changed to match it.
    EXPECT_EQ(*used, dir_);
    EXPECT_EQ(settings_["vavUzuve.debugLogDir"], dir_.string());
    EXPECT_EQ(settings_["vavUzuve.debugLoggingEnabled"], "true");

    auto lines = split_lines(log_text());
    // The header, the warning about the move and the start line, in that order. The warning has to
    // come after the file is open to be in it at all.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[BUILD]"), std::string::npos);
    // Cut as any long message is, with a long temporary folder.
    EXPECT_EQ(without_time(lines[1]), "WARN logger - " + cut_message("Debug logging moved to " + dir_.string() + ": " +
                                                                     (bad / "debug.log").string() + ": Not a directory"));
    EXPECT_EQ(without_time(lines[2]),
              "INFO logger - " + cut_message("Debug file logging started: " + (dir_ / "debug.log").string()));
}

TEST_F(DebugLog, FailedStartAnswersEveryFailureAndChangesNothing) {
    // A log is already running, so that the failures below have something they could spoil.
    start_in(dir_);
    LOG_INFO("t", "still here");
    const fs::path bad_default = blocked_folder("default");
    const fs::path bad_given = blocked_folder("given");
    struct Case {
        fs::path folder;
        fs::path default_folder;
        std::string error;
    };
    // Both folders are named in the message when they differ. When they are the same, even with a
    // slash at the end, the failure is reported once.
    const Case cases[] = {
        {bad_default, bad_default,
         "Could not start debug logging: " + (bad_default / "debug.log").string() + ": Not a directory"},
        {bad_default.string() + "/", bad_default,
         "Could not start debug logging: " + (bad_default / "debug.log").string() + ": Not a directory"},
        {bad_given, bad_default,
         "Could not start debug logging: " + (bad_given / "debug.log").string() + ": Not a directory; " +
             (bad_default / "debug.log").string() + ": Not a directory"},
    };
    for (const Case& c : cases) {
        auto used = start_debug_log_file(true, c.folder, c.default_folder);
        ASSERT_FALSE(used);
        EXPECT_EQ(used.error(), c.error);
    }

    settings_["vavUzuve.debugLogDir"] = bad_default.string();
    auto applied = apply_debug_logging_settings(settings_access_, bad_default, true);
    ASSERT_FALSE(applied);
    // The switch is not stored when the start fails, and the folder setting keeps its value.
    EXPECT_EQ(settings_.count("vavUzuve.debugLoggingEnabled"), 0u);
    EXPECT_EQ(settings_["vavUzuve.debugLogDir"], bad_default.string());

    // The earlier file is still open and goes on taking lines.
    EXPECT_TRUE(debug_logging_active());
    LOG_INFO("t", "after the failures");
    std::string text = log_text();
    EXPECT_TRUE(contains_line(text, "INFO t - still here"));
    EXPECT_TRUE(contains_line(text, "INFO t - after the failures"));
}

// A folder another user can write is refused; the log goes to the default.
TEST_F(DebugLog, FolderOthersCanWriteIsRefused) {
    struct Case {
        const char* name;
        mode_t mode;
        bool other_owner;
    };
    // The sticky bit does not make a shared folder acceptable. With mode 0755 the group and others
    // cannot write, but the owner can, so another owner is refused as well.
    const Case cases[] = {
        {"world", 0777, false},
        {"sticky", 01777, false},
        {"owned_by_another", 0755, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a folder away
        const fs::path shared = dir_ / c.name;
        fs::create_directories(shared);
        // Set explicitly, because the process's umask may take rights away when a folder is
        // created.
        ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
        if (c.other_owner) {
            ASSERT_EQ(::chown(shared.c_str(), 4242, 4242), 0);
        }
        settings_["vavUzuve.debugLogDir"] = shared.string();
        auto used = apply_debug_logging_settings(settings_access_, dir_, true);
        ASSERT_TRUE(used) << used.error();
        EXPECT_EQ(*used, dir_);
        EXPECT_EQ(settings_["vavUzuve.debugLogDir"], dir_.string());
        // The refusal comes before anything is created in the shared folder.
        EXPECT_FALSE(fs::exists(shared / "debug.log"));
        const std::string warned = "Debug logging moved to " + dir_.string() + ": " + (shared / "debug.log").string() +
                                   ": the folder can be written by other users";
        EXPECT_TRUE(contains_line(log_text(), "WARN logger - " + cut_message(warned)));
        // Stopped so that the next case starts a fresh file and finds its own warning there.
        ASSERT_TRUE(start_debug_log_file(false, dir_, dir_));
    }
}

// A FIFO or another non-regular "debug.log" is refused at once, not waited on.
TEST_F(DebugLog, LogPathThatIsNotARegularFileIsRefusedWithoutBlocking) {
    const fs::path given = dir_ / "given";
    fs::create_directories(given);
    const fs::path fifo = given / "debug.log";
    // Opening a FIFO for writing normally waits until a reader comes, and here none does.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Started on another thread, so that a blocked open shows up as a timeout and does not hang
    // the test program.
    auto started = std::async(std::launch::async, [&] { return start_debug_log_file(true, given, dir_); });
    if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the blocked open so the test can end.
        int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        // The thread has to finish before the test returns: it uses local variables, and the
        // future's destructor would wait for it anyway.
        started.wait();
        if (reader >= 0) ::close(reader);
        FAIL() << "opening a FIFO as the debug log blocked";
    }
    auto used = started.get();
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(*used, dir_);
    EXPECT_TRUE(contains_line(log_text(), "WARN logger - " + cut_message("Debug logging moved to " + dir_.string() +
                                                                         ": " + fifo.string() +
                                                                         ": not a regular file")));
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    // The FIFO is refused but left where it was, not replaced by a regular file.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(DebugLog, StartingTwiceWithTheSameFolderKeepsTheFile) {
    start_in(dir_);
    LOG_INFO("t", "before the second start");
    // The extra slashes must not make this a different folder, or the file would be started anew
    // and its lines lost.
    start_in(dir_.string() + "//");
    std::string text = log_text();
    EXPECT_TRUE(contains_line(text, "INFO t - before the second start"));
    size_t headers = 0, starts = 0;
    for (const auto& line : split_lines(text)) {
        headers += line.find("[BUILD]") != std::string::npos;
        starts += line.find("Debug file logging started") != std::string::npos;
    }
    EXPECT_EQ(headers, 1u);
    // The second start writes its own start line but no second header, because the file was kept.
    EXPECT_EQ(starts, 2u);
}

TEST_F(DebugLog, MovingToAnotherFolderKeepsTheOldFileAndStartsAFreshOne) {
    start_in(dir_);
    LOG_INFO("t", "in the first folder");
    // Two levels that do not exist yet, so the start has to create both.
    const fs::path other = dir_ / "nested" / "logs";
    start_in(other);
    LOG_INFO("t", "in the second folder");

    // Read without a flush: moving away has already written out the old file's buffer.
    std::string first = read_file(dir_ / "debug.log");
    EXPECT_TRUE(contains_line(first, "INFO t - in the first folder"));
    EXPECT_EQ(first.find("in the second folder"), std::string::npos);
    flush_debug_log_file();
    std::string second = read_file(other / "debug.log");
    // The header, the start line and the one message, with nothing carried over from the first
    // file.
    EXPECT_EQ(split_lines(second).size(), 3u);
    EXPECT_TRUE(contains_line(second, "INFO t - in the second folder"));

    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "nested").c_str(), &st), 0);
    // The folder in between is closed to other users too, not just the last one.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DebugLog, StoppingClosesTheFileAndStoresTheSwitch) {
    // No folder is stored yet, so the default one is used, returned and written to the settings.
    auto used = set_debug_logging(settings_access_, dir_, true);
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(*used, dir_.string());
    EXPECT_TRUE(debug_logging_active());

    LOG_INFO("t", "buffered before stop");
    auto stopped = set_debug_logging(settings_access_, dir_, false);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, dir_.string());
    EXPECT_FALSE(debug_logging_active());
    EXPECT_EQ(settings_["vavUzuve.debugLoggingEnabled"], "false");
    EXPECT_EQ(settings_["vavUzuve.debugLogDir"], dir_.string());
    // Stopping writes the buffer to disk, since nothing here flushes it.
    EXPECT_TRUE(contains_line(read_file(dir_ / "debug.log"), "INFO t - buffered before stop"));
    DebugFileLock hold;
    // A stopped log has no open file to name.
    EXPECT_FALSE(hold.open_file());
}

TEST_F(DebugLog, EffectiveLogDir) {
    EXPECT_EQ(effective_log_dir(settings_access_, dir_), dir_);
    settings_["vavUzuve.debugLogDir"] = "";
    EXPECT_EQ(effective_log_dir(settings_access_, dir_), dir_);
    settings_["vavUzuve.debugLogDir"] = " /some/where ";
    // The text is taken as it stands, blanks included. It is not checked for existence here.
    EXPECT_EQ(effective_log_dir(settings_access_, dir_), fs::path(" /some/where "));
}

TEST_F(DebugLog, SetDebugLogDir) {
    // While debug logging is off only the setting changes, unchanged.
    for (std::string dir : {std::string("/not/created"), std::string()}) {
        auto answer = set_debug_log_dir(settings_access_, dir_, dir);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, dir);
        EXPECT_EQ(settings_["vavUzuve.debugLogDir"], dir);
        // While logging is off the folder is not created, just stored.
        EXPECT_FALSE(fs::exists("/not/created"));
    }

    start_in(dir_);
    const fs::path moved = dir_ / "moved";
    auto answer = set_debug_log_dir(settings_access_, dir_, moved.string());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, moved.string());
    EXPECT_EQ(settings_["vavUzuve.debugLogDir"], moved.string());
    // While logging runs, the change takes effect at once: the file is opened in the new folder.
    EXPECT_TRUE(fs::exists(moved / "debug.log"));

    answer = set_debug_log_dir(settings_access_, dir_, "");  // empty: back to the data folder
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, dir_.string());
    EXPECT_EQ(settings_["vavUzuve.debugLogDir"], dir_.string());

    // Neither the new folder nor the default can be created, so the call fails and the stored
    // folder stays as it was.
    auto failed = set_debug_log_dir(settings_access_, blocked_folder("x"), blocked_folder("y").string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(settings_["vavUzuve.debugLogDir"], dir_.string());
}

TEST_F(DebugLog, SetTraceCategoryStoresAnyName) {
    set_trace_category(settings_access_, "damage", true);
    // "Damage" is stored under its own key but is no known category, so it does not switch
    // "damage" off again.
    set_trace_category(settings_access_, "Damage", false);
    EXPECT_TRUE(trace_category_on(TraceCategory::Damage));
    EXPECT_EQ(settings_["vavUzuve.trace.damage"], "true");
    EXPECT_EQ(settings_["vavUzuve.trace.Damage"], "false");
}

// --- Panic path and library records ---

TEST_F(DebugLog, PanicLineReachesTheDiskAtOnce) {
    start_in(dir_);
    common::log_panic({}, {std::string("src/f.cpp:12"), std::string("it broke")});
    // No explicit flush: the panic path writes the buffer out itself.
    EXPECT_TRUE(contains_line(read_file(dir_ / "debug.log"), "ERROR movrix_dps_lib - PANIC at src/f.cpp:12: it broke"));
}

TEST_F(DebugLog, BufferedLinesReachTheDiskAtOrderlyExit) {
    // The fast style forks the running test, so the child works in this same dir_. The other style
    // would run the program again, and its folder would carry another process id.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child neither flushes nor stops the log. std::exit still runs exit handlers and static
    // destructors, and the line must be written by then.
    EXPECT_EXIT(
        {
            start_in(dir_);
            LOG_INFO("t", "last words");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The parent reads the file that the child left in the shared folder.
    EXPECT_TRUE(contains_line(read_file(dir_ / "debug.log"), "INFO t - last words"));
}

TEST_F(DebugLog, RecordsLoggedThroughSpdlogJoinThePipeline) {
    start_in(dir_);
    spdlog::info("library says {}", 42);
    spdlog::trace("library trace");
    std::string text = log_text();
    // The record has no target, which leaves its place in the line empty. For the same reason the
    // trace record below belongs to no category and is left out.
    EXPECT_TRUE(contains_line(text, "INFO  - library says 42"));
    EXPECT_EQ(text.find("library trace"), std::string::npos);
}

TEST(InitLogging, SecondInstallPanics) {
    // The test environment has already installed logging, so even this single call is the second
    // one.
    EXPECT_THROW(init_logging(), common::Panic);
}

// --- Console filter ---

TEST(ConsoleFilter, ParsesDirectives) {
    struct Case {
        const char* variable;
        Level level;
        const char* target;
        bool passes;
    };
    // Unset, or with an unreadable part anywhere, the variable counts as "warn": in
    // "debug,capture=oops" the debug part is lost too. An empty text or "off" lets nothing
    // through. "capture=trace" covers "capture" and what lies below "capture::", but not
    // "capturex". A directive for a target wins over the general level, and blanks around
    // directives are ignored.
    const Case cases[] = {
        {nullptr, Level::Warn, "combat::rdps", true},
        {nullptr, Level::Info, "combat::rdps", false},
        {"info", Level::Info, "a", true},
        {"info", Level::Debug, "a", false},
        {"DEBUG", Level::Debug, "a", true},
        {"bogus", Level::Info, "a", false},
        {"bogus", Level::Warn, "a", true},
        {"", Level::Error, "a", false},
        {"off", Level::Error, "a", false},
        {"warn,capture=trace", Level::Trace, "capture::pcap_capturer", true},
        {"warn,capture=trace", Level::Trace, "capture", true},
        {"warn,capture=trace", Level::Trace, "capturex::y", false},
        {"warn,capture=trace", Level::Info, "combat::rdps", false},
        {"debug,capture=oops", Level::Info, "a", false},
        {"debug,=info", Level::Info, "a", false},
        {"error, capture=info , protocol::stream_processor=debug", Level::Debug, "protocol::stream_processor", true},
        {"error, capture=info , protocol::stream_processor=debug", Level::Debug, "capture::pcap_capturer", false},
        {"error, capture=info , protocol::stream_processor=debug", Level::Info, "capture::pcap_capturer", true},
        {"error, capture=info , protocol::stream_processor=debug", Level::Warn, "combat::rdps", false},
    };
    for (const Case& c : cases) {
        auto filter = ConsoleFilter::parse(c.variable);
        EXPECT_EQ(filter.accepts(c.level, c.target), c.passes)
            << (c.variable ? c.variable : "(unset)") << " / " << c.target << " / " << int(c.level);
    }
    // The lowest level that some directive lets through, here trace for capture, although the
    // general level is error.
    EXPECT_EQ(ConsoleFilter::parse("error,capture=trace").min_level(), uint8_t(Level::Trace));
}

// --- Paths as text ---

TEST(PathText, InvalidSequencesAreReplaced) {
    struct Case {
        std::string raw;
        std::string expected;
    };
    // Valid UTF-8 passes unchanged, and a broken sequence becomes the replacement character EF BF
    // BD. An incomplete E2 82 gives one for both bytes, while ED A0 80, an encoded surrogate,
    // gives one for each of its three bytes. The literals are split before "b", which would
    // otherwise be read as another hex digit.
    const Case cases[] = {
        {"/home/a/logs", "/home/a/logs"},
        {"/d\xC3\xA9j\xC3\xA0", "/d\xC3\xA9j\xC3\xA0"},
        {"/a\xFF" "b", "/a\xEF\xBF\xBD" "b"},
        {"/a\xE2\x82", "/a\xEF\xBF\xBD"},
        {"/\xED\xA0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"/\xF0\x9F\x98\x80", "/\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(path_text_lossy(fs::path(c.raw)), c.expected);
}

}  // namespace
}  // namespace logging
