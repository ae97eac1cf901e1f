/*
 * Tests the reading of process names and start times from /proc, and the text repairs that go with
 * it. The parsers and converters are first fed literal values, with an empty optional for input
 * they refuse. The process readers then run over a ProcFixture folder, so that names and times are
 * known in advance, and the last test reads the live /proc entry of the test program itself.
 */
#include "platform/proc_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform_support.h"

namespace platform {
namespace {

using namespace std::string_literals;

TEST(ImageNameFromCmdline, TakesLastPathElementOfArgvZero) {
    struct Case {
        std::string cmdline;
        std::string expected;
    };
    // The s suffix keeps the literal's full length, so embedded NULs reach the function. Both
    // slash and backslash separate path elements, and a path ending in a separator gives an empty
    // name.
    const Case cases[] = {
        {"C:\\Program Files\\AION2\\aion2.exe\0-launch\0"s, "aion2.exe"},
        {"/usr/bin/wine64-preloader\0/opt/game/aion2.exe\0"s, "wine64-preloader"},
        {"Z:/mixed\\path/Aion2.EXE\0"s, "Aion2.EXE"},
        {"aion2.exe"s, "aion2.exe"},  // no NUL at all
        {"sleep\0 30\0"s, "sleep"},
        {"nginx: worker process"s, "nginx: worker process"},  // argv rewritten in place
        {"/usr/bin/\0"s, ""},
        {""s, ""},
        {"\0second\0"s, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(image_name_from_cmdline(c.cmdline), c.expected) << c.cmdline;
}

TEST(ImageNameFromComm, DropsLineEnd) {
    EXPECT_EQ(image_name_from_comm("aion2.exe\n"), "aion2.exe");
    // A slash in comm is part of the name, not a path separator.
    EXPECT_EQ(image_name_from_comm("kworker/0:1\n"), "kworker/0:1");
    EXPECT_EQ(image_name_from_comm(""), "");
}

// The name may itself hold blanks and parentheses, so the fields are counted from the last ')' in
// the line.
TEST(ParseStatStartTicks, CountsFieldsAfterTheCommandName) {
    // head_fields ends with field 15 and tail begins with field 16, which makes 8123456, its
    // seventh value, field 22.
    const std::string tail = " 0 0 20 0 1 0 8123456 1000 100 18446744073709551615 1 1 0\n";
    const std::string head_fields = " S 1 1 1 0 -1 4194560 100 0 0 0 1 2";
    struct Case {
        std::string stat;
        std::optional<uint64_t> expected;
    };
    // A number that runs to the end of the text is refused even if it parses: 8123 may be the
    // start of 8123456.
    const Case cases[] = {
        {"42 (sleep)" + head_fields + tail, 8123456},
        {"42 (a b) c))" + head_fields + tail, 8123456},   // blanks and ')' in the name
        {"42 (x (1) y)" + head_fields + tail, 8123456},
        {"42 ()" + head_fields + tail, 8123456},
        {"42 (sleep)" + head_fields + " 0 0 20 0 1 0 8123", std::nullopt},  // cut inside field 22
        {"42 (sleep)" + head_fields + " 0 0 20 0\n", std::nullopt},         // too few fields
        {"42 (sleep)" + head_fields + " 0 0 20 0 1 0 -5 1000\n", std::nullopt},
        {"42 (sleep)" + head_fields + " 0 0 20 0 1 0 99999999999999999999999 1\n", std::nullopt},
        {"42 sleep S 1 1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_stat_start_ticks(c.stat), c.expected) << c.stat;
}

TEST(ParseBootTime, FindsTheBtimeLine) {
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000u);
    EXPECT_EQ(parse_boot_time("btime 17\n"), 17u);
    EXPECT_EQ(parse_boot_time("cpu 1\nbtime\nprocesses 5\n"), std::nullopt);
    EXPECT_EQ(parse_boot_time("cpu 1\nbtime x12\n"), std::nullopt);
    // The key has to begin its line; a name that merely ends in btime does not count.
    EXPECT_EQ(parse_boot_time("cpu 1\nxbtime 12\n"), std::nullopt);
    EXPECT_EQ(parse_boot_time(""), std::nullopt);
}

TEST(StartFileTime, AddsTicksToBootTimeInFileTimeUnits) {
    // Boot at 2023-11-14T22:13:20Z, started 2.5 s later at 100 ticks per second.
    EXPECT_EQ(start_filetime(1'700'000'000, 250, 100), 1'700'000'002'500ULL * 10'000 + kFileTimeUnixEpoch);
    EXPECT_EQ(start_filetime(0, 0, 100), kFileTimeUnixEpoch);
    // One tick at 3 per second is 10,000,000 / 3 units of 100 ns, rounded down to 3,333,333.
    EXPECT_EQ(start_filetime(0, 1, 3), kFileTimeUnixEpoch + 3'333'333);
    EXPECT_EQ(start_filetime(1, 1, 0), std::nullopt);
    // Values too large for the 64-bit result give nothing instead of wrapping round.
    EXPECT_EQ(start_filetime(UINT64_MAX, 0, 100), std::nullopt);
    EXPECT_EQ(start_filetime(0, UINT64_MAX, 1), std::nullopt);
}

TEST(ValidUtf8, ReplacesEveryInvalidSequence) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Each byte of these bad sequences gets its own U+FFFD, so the three-byte surrogate yields
    // three. The literal "\xFF" "b" is split because b is a hex digit and would otherwise join the
    // escape.
    const Case cases[] = {
        {"aion2.exe", "aion2.exe"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                          // cut sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.in), c.out);
}

TEST(TruncateUtf16Units, CountsUnitsAndNeverSplitsACharacter) {
    EXPECT_EQ(truncate_utf16_units("abcdef", 4), "abcd");
    EXPECT_EQ(truncate_utf16_units("abc", 4), "abc");
    // Each of these characters is two bytes but one unit, so a limit of 2 keeps four bytes.
    EXPECT_EQ(truncate_utf16_units("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    // A character past U+FFFF takes two units: it does not fit in the last one.
    EXPECT_EQ(truncate_utf16_units("ab\xF0\x9F\x8E\xAE", 3), "ab");
    EXPECT_EQ(truncate_utf16_units("ab\xF0\x9F\x8E\xAE", 4), "ab\xF0\x9F\x8E\xAE");
    EXPECT_EQ(truncate_utf16_units("abc", 0), "");
}

TEST(ProcessReaders, ReadNamesAndStartTimesFromAProcTree) {
    testing::ProcFixture proc;
    proc.set_boot_time(1'700'000'000);
    proc.add_process(10, "C:\\Games\\aion2.exe\0"s, "aion2.exe", 250);
    proc.add_process(11, "", "kthreadd", 5);  // kernel thread: no command line
    proc.add_process(12, "\xFF" "bad\0"s, "bad", 5);
    proc.write("13/comm", "");  // vanished half-way: nothing readable
    // Folders whose names are not numbers must be left out of the process list.
    proc.write("self/comm", "x\n");
    proc.write("net/tcp", "");

    auto pids = list_process_ids(proc.root());
    ASSERT_TRUE(pids);
    // 13 is listed although its name cannot be read, because listing goes by the folder name.
    EXPECT_EQ(*pids, (std::vector<uint32_t>{10, 11, 12, 13}));

    EXPECT_EQ(process_image_name(10, proc.root()), "aion2.exe");
    // With an empty command line the name comes from comm.
    EXPECT_EQ(process_image_name(11, proc.root()), "kthreadd");
    EXPECT_EQ(process_image_name(12, proc.root()), "\xEF\xBF\xBD" "bad");
    EXPECT_EQ(process_image_name(13, proc.root()), std::nullopt);
    EXPECT_EQ(process_image_name(99, proc.root()), std::nullopt);

    // Uses the system's tick rate, as a fixed 100 would tie the expected value to one
    // configuration.
    uint64_t tick_rate = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    EXPECT_EQ(process_start_filetime(10, proc.root()), start_filetime(1'700'000'000, 250, tick_rate));
    EXPECT_EQ(process_start_filetime(13, proc.root()), std::nullopt);  // no stat

    proc.write("stat", "cpu 1\n");  // no boot time
    // Process 10 still has its own stat, so the missing boot time alone leaves the start unknown.
    EXPECT_EQ(process_start_filetime(10, proc.root()), std::nullopt);

    // A root that cannot be opened is a failure, not an empty list.
    EXPECT_FALSE(list_process_ids(proc.root() + "/missing"));
}

TEST(ProcessReaders, LongImageNamesAreCutToTheirBufferSize) {
    testing::ProcFixture proc;
    proc.add_process(20, "/opt/" + std::string(300, 'a') + "\0"s, "aaaa", 1);
    auto name = process_image_name(20, proc.root());
    ASSERT_TRUE(name);
    // The name is plain ASCII, so its byte count equals its UTF-16 units.
    EXPECT_EQ(name->size(), kMaxImageNameUnits);
}

TEST(ProcessReaders, LiveProcessStartsBeforeNow) {
    auto started = process_start_filetime(static_cast<uint32_t>(getpid()));
    ASSERT_TRUE(started);
    uint64_t now = static_cast<uint64_t>(time(nullptr)) * 10'000'000 + kFileTimeUnixEpoch;
    // Allows two seconds, 20,000,000 units of 100 ns, because time() also drops the fraction of a
    // second.
    EXPECT_LE(*started, now + 20'000'000);  // boot time is whole seconds
    EXPECT_GT(*started, kFileTimeUnixEpoch);
}

}  // namespace
}  // namespace platform
