/*
 * Exercises the path from raw socket table text to the game's connection list, bottom up. Single
 * rows and fd links are parsed first. A fake proc tree then shows how socket inodes join table
 * rows to processes, and how the scans filter and order the result. The ownership history is
 * tested on hand-made rows, and live sockets confirm the same behaviour against the kernel. The
 * reader for the program's own namespace is process-wide state, so tests that replace it put the
 * earlier one back.
 */
#include "platform/process_ports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/tcp_diag.h"
#include "platform/window_detector.h"
#include "platform_support.h"

namespace platform {
namespace {

using namespace std::string_literals;
using testing::ProcFixture;
using testing::tcp_line;

// Packs the first octet into the highest byte, so ip(10, 0, 0, 5) is 0x0A000005. The table text
// shows the same address as 0500000A, with its bytes reversed, which is the conversion the parser
// has to make.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

// A row either parses completely or gives nullopt; no half-filled row comes back. Expected rows
// carry pid 0 because a table line names only an inode, and the owner is filled in later by the
// table reading.
TEST(ParseTcpLine, ReadsIpv4AndIpv4MappedRows) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<TcpTableRow> expected;
    };
    // Holds the columns from the queues to the timeout and ends in a space, so the inode can be
    // appended directly. Keeping it apart from the trailer lets a case change the inode or end the
    // line right after it.
    const std::string rest = " 00000000:00000000 00:00000000 00000000  1000        0 ";
    const std::string trailer = " 1 0000000000000000 20 4 30 10 -1";
    const Case cases[] = {
        {"established v4", "   0: 0500000A:C350 04030201:1E61 01" + rest + "4242" + trailer,
         TcpTableRow{5, ip(10, 0, 0, 5), 50000, ip(1, 2, 3, 4), 7777, 0, 4242}},
        {"listen v4", "   1: 0100007F:0CEA 00000000:0000 0A" + rest + "17" + trailer,
         TcpTableRow{2, ip(127, 0, 0, 1), 3306, 0, 0, 0, 17}},
        {"time wait has no inode", "   2: 0100007F:A1B2 0100007F:1F90 06" + rest + "0" + trailer,
         TcpTableRow{11, ip(127, 0, 0, 1), 0xA1B2, ip(127, 0, 0, 1), 8080, 0, 0}},
        {"lower-case hex", "   3: 0500000a:c350 04030201:1e61 0b" + rest + "9" + trailer,
         TcpTableRow{9, ip(10, 0, 0, 5), 50000, ip(1, 2, 3, 4), 7777, 0, 9}},
        {"request socket", "   4: 0100007F:1F90 0100007F:D431 0C" + rest + "0" + trailer,
         TcpTableRow{4, ip(127, 0, 0, 1), 8080, ip(127, 0, 0, 1), 0xD431, 0, 0}},
        {"v4-mapped v6",
         "   0: 0000000000000000FFFF00000500000A:C350 0000000000000000FFFF000004030201:1E61 01" + rest + "77" +
             trailer,
         TcpTableRow{5, ip(10, 0, 0, 5), 50000, ip(1, 2, 3, 4), 7777, 0, 77}},
        {"plain v6", "   0: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:D431 01" + rest +
                         "78" + trailer,
         std::nullopt},
        {"v6 any", "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A" + rest +
                       "79" + trailer,
         std::nullopt},
        {"header", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
         std::nullopt},
        {"unknown state", "   0: 0500000A:C350 04030201:1E61 0F" + rest + "4242" + trailer, std::nullopt},
        {"state zero", "   0: 0500000A:C350 04030201:1E61 00" + rest + "4242" + trailer, std::nullopt},
        {"cut after inode", "   0: 0500000A:C350 04030201:1E61 01" + rest + "4242", std::nullopt},
        {"cut in addresses", "   0: 0500000A:C350 0403", std::nullopt},
        {"short address", "   0: 500000A:C350 04030201:1E61 01" + rest + "1" + trailer, std::nullopt},
        {"short port", "   0: 0500000A:C35 04030201:1E61 01" + rest + "1" + trailer, std::nullopt},
        {"bad hex", "   0: 0500000G:C350 04030201:1E61 01" + rest + "1" + trailer, std::nullopt},
        {"bad inode", "   0: 0500000A:C350 04030201:1E61 01" + rest + "12x" + trailer, std::nullopt},
        {"no slot colon", "   0 0500000A:C350 04030201:1E61 01" + rest + "1" + trailer, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_tcp_line(c.line), c.expected) << c.name;
}

TEST(TcpStateFromLinux, UsesTheSharedNumbering) {
    // The mapping is not one to one: 0x03 and 0x0C both become 4. The values 0x00 and 0x0D lie
    // just outside the known range on either side and must give nullopt rather than a made-up
    // state.
    const std::pair<uint32_t, std::optional<uint32_t>> cases[] = {
        {0x01, 5}, {0x02, 3}, {0x03, 4},  {0x04, 6},  {0x05, 7},  {0x06, 11},          {0x07, 1},
        {0x08, 8}, {0x09, 10}, {0x0A, 2}, {0x0B, 9}, {0x0C, 4}, {0x00, std::nullopt}, {0x0D, std::nullopt},
    };
    for (auto [linux_state, expected] : cases) EXPECT_EQ(tcp_state_from_linux(linux_state), expected) << linux_state;
}

// The whole link text has to match: the socket prefix, at least one digit, nothing but digits, and
// the closing bracket. Other fd targets give nullopt, which lets a walk over an fd folder pass
// them by.
TEST(ParseSocketInode, AcceptsOnlySocketLinks) {
    EXPECT_EQ(parse_socket_inode("socket:[12345]"), 12345u);
    EXPECT_EQ(parse_socket_inode("socket:[]"), std::nullopt);
    EXPECT_EQ(parse_socket_inode("socket:[12a]"), std::nullopt);
    EXPECT_EQ(parse_socket_inode("pipe:[12345]"), std::nullopt);
    EXPECT_EQ(parse_socket_inode("/dev/null"), std::nullopt);
    EXPECT_EQ(parse_socket_inode("socket:[12345"), std::nullopt);
}

TEST(LogForms, ConnectionAndIdLists) {
    GameTcpConnection c{4321, 133'000'000'000'000'000ULL, ip(192, 168, 1, 20), 51000, ip(43, 155, 7, 9), 7777};
    EXPECT_EQ(to_debug_string(c),
              "GameTcpConnection { pid: 4321, process_started: Some(133000000000000000), local_ip: 192.168.1.20, "
              "local_port: 51000, remote_ip: 43.155.7.9, remote_port: 7777 }");
    // An absent start time is printed as None in the same position, so the field stays in the log
    // line instead of disappearing.
    c.process_started.reset();
    EXPECT_NE(to_debug_string(c).find("process_started: None,"), std::string::npos);
    EXPECT_EQ(format_id_list({}), "[]");
    EXPECT_EQ(format_id_list({7}), "[7]");
    EXPECT_EQ(format_id_list({7, 12, 3}), "[7, 12, 3]");
    EXPECT_EQ(format_ipv4(ip(255, 0, 10, 1)), "255.0.10.1");
}

// Two game processes (100, 101) in one network namespace, another process
// (300) whose sockets are not the game's.
class GameTableFixture : public ::testing::Test {
protected:
    void SetUp() override {
        proc.set_boot_time(1'700'000'000);
        // The s suffix keeps the NUL inside the string; a plain literal would end at it when
        // converted to std::string. The last argument is the start time in clock ticks, which
        // conn() repeats for its expected values.
        proc.add_process(100, "C:\\Games\\aion2.exe\0"s, "aion2.exe", 500);
        proc.add_process(101, "C:\\Games\\aion2.exe\0"s, "aion2.exe", 900);
        proc.add_process(300, "/usr/bin/firefox\0"s, "firefox", 10);
        // The last argument is the inode that ties an fd to a table row: 1001 here matches the row
        // with local port 50000 below. Change an inode in one place and the row loses its owner.
        proc.add_socket(100, 30, 1001);
        proc.add_socket(100, 31, 1002);
        proc.add_socket(100, 32, 1003);
        proc.add_socket(100, 33, 1004);
        proc.add_socket(100, 34, 1005);
        proc.add_socket(100, 35, 1006);
        proc.add_socket(100, 36, 1007);
        proc.add_socket(101, 40, 1101);
        proc.add_socket(101, 41, 1102);
        // Links that are not sockets sit among the socket fds to show that the ownership lookup
        // skips them without failing.
        proc.link("100/fd/0", "/dev/null");
        proc.link("100/fd/1", "pipe:[55]");
        proc.add_socket(300, 5, 3001);
        std::string tcp = testing::kTcpHeader;
        tcp += tcp_line(0, "10.0.0.5", 50000, "43.155.7.9", 7777, 0x01, 1001);  // taken
        tcp += tcp_line(1, "10.0.0.5", 50001, "43.155.7.9", 1024, 0x01, 1002);  // remote port 1024
        tcp += tcp_line(2, "10.0.0.5", 50002, "43.155.7.9", 1025, 0x01, 1003);  // 1025 is fine
        tcp += tcp_line(3, "10.0.0.5", 50003, "43.155.7.10", 7777, 0x02, 1004);  // SYN_SENT
        tcp += tcp_line(4, "10.0.0.5", 50004, "43.155.7.9", 7777, 0x06, 0);     // TIME_WAIT
        tcp += tcp_line(5, "0.0.0.0", 7000, "0.0.0.0", 0, 0x0A, 1005);           // LISTEN
        tcp += tcp_line(6, "10.0.0.5", 50006, "43.155.7.9", 7777, 0x08, 1006);  // CLOSE_WAIT
        tcp += tcp_line(7, "10.0.0.5", 40000, "8.8.8.8", 443, 0x01, 3001);      // not the game's
        tcp += tcp_line(8, "10.0.0.5", 50010, "43.155.7.11", 7777, 0x01, 1101);  // second game process
        // A truncated line must be dropped without spoiling the rows around it.
        tcp += "   9: 0500000A:C350 0403\n";                                       // cut line
        std::string tcp6 = "  sl  local_address                         remote_address ...\n";
        tcp6 += "   0: 0000000000000000FFFF00000500000A:C363 0000000000000000FFFF000009079B2B:1E61 01 "
                "00000000:00000000 00:00000000 00000000  1000        0 1007 1 0000000000000000 20 4 30 10 -1\n";
        // Plain IPv6 on both ends. Process 101 owns inode 1102, so the address form alone keeps
        // this row out of the results.
        tcp6 += "   1: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:D431 01 "
                "00000000:00000000 00:00000000 00000000  1000        0 1102 1 0000000000000000 20 4 30 10 -1\n";
        proc.set_tcp_tables(100, tcp, tcp6);
        // Both processes see identical text, so a reader that went through the table once per
        // process would list each connection twice. The expected lists below hold each one once.
        proc.set_tcp_tables(101, tcp, tcp6);  // same namespace: same table
    }

    // Builds an expected connection for process 100 or 101 only; any pid other than 100 gets 900
    // ticks. The start time is the boot time plus ticks divided by the clock rate: at 100 ticks
    // per second, process 100 starts 5 seconds after boot and process 101 starts 9 seconds after.
    GameTcpConnection conn(uint32_t pid, uint16_t local_port, uint32_t remote, uint16_t remote_port) const {
        uint64_t ticks = pid == 100 ? 500 : 900;
        return GameTcpConnection{pid, start_filetime(1'700'000'000, ticks, sysconf(_SC_CLK_TCK)), ip(10, 0, 0, 5),
                                 local_port, remote, remote_port};
    }

    // The test framework builds a new fixture object for each test, so a test may delete or
    // overwrite entries without affecting the next one.
    ProcFixture proc;
};

TEST_F(GameTableFixture, PlainModeListsEstablishedConnectionsToHighPorts) {
    auto found = scan_game_tcp_connections({100, 101}, false, proc.root());
    ASSERT_TRUE(found) << found.error();
    // Order matters in this comparison: rows follow the IPv4 table, then the IPv6 one. Local port
    // 50001 is absent because its remote port 1024 is not above the limit, while 1025 passes.
    // Ports 50003 and 50006 drop out by state.
    std::vector<GameTcpConnection> expected = {
        conn(100, 50000, ip(43, 155, 7, 9), 7777),
        conn(100, 50002, ip(43, 155, 7, 9), 1025),
        conn(101, 50010, ip(43, 155, 7, 11), 7777),
        conn(100, 50019, ip(43, 155, 7, 9), 7777),  // from tcp6, mapped
    };
    EXPECT_EQ(*found, expected);
}

TEST_F(GameTableFixture, OwnershipModeAddsHandshakeAndClosingStates) {
    auto found = scan_game_tcp_connections({100, 101}, true, proc.root());
    ASSERT_TRUE(found) << found.error();
    // Adds 50003 (SYN_SENT) and 50006 (CLOSE_WAIT) in table order. The remote port limit still
    // holds, so 50001 stays out, and so do the listener and the TIME_WAIT row, which has no owner.
    std::vector<GameTcpConnection> expected = {
        conn(100, 50000, ip(43, 155, 7, 9), 7777),   conn(100, 50002, ip(43, 155, 7, 9), 1025),
        conn(100, 50003, ip(43, 155, 7, 10), 7777),  conn(100, 50006, ip(43, 155, 7, 9), 7777),
        conn(101, 50010, ip(43, 155, 7, 11), 7777),  conn(100, 50019, ip(43, 155, 7, 9), 7777),
    };
    EXPECT_EQ(*found, expected);
}

TEST_F(GameTableFixture, OnlyTheGivenProcessesCount) {
    // A pid given twice must not double its connections.
    auto found = scan_game_tcp_connections({101, 101}, false, proc.root());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::vector<GameTcpConnection>{conn(101, 50010, ip(43, 155, 7, 11), 7777)});

    // No pids is a valid request with an empty answer, not an error. The same goes for a pid
    // without a folder, since processes may end at any moment.
    auto none = scan_game_tcp_connections({}, true, proc.root());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A process that ended between the process walk and the scan.
    auto gone = scan_game_tcp_connections({4000}, true, proc.root());
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->empty());
}

TEST_F(GameTableFixture, TableRowsCarryTheirGameOwner) {
    auto rows = read_game_tcp_table({100, 101}, proc.root());
    ASSERT_TRUE(rows);
    // Nine rows come from slots 0 to 8 and the tenth is the mapped IPv6 one. For the IPv4 rows the
    // index therefore equals the slot number, which the checks below rely on. Unlike the scans,
    // this reading keeps rows of every state and owner.
    ASSERT_EQ(rows->size(), 10u);  // the cut line and the plain IPv6 row are not rows
    EXPECT_EQ((*rows)[4].pid, 0u);  // TIME_WAIT: no socket behind it
    EXPECT_EQ((*rows)[4].state, tcp_state::kTimeWait);
    EXPECT_EQ((*rows)[7].pid, 0u);  // another program's socket
    EXPECT_EQ((*rows)[8].pid, 101u);
}

TEST_F(GameTableFixture, StartTimeThatCannotBeReadIsAbsent) {
    // Only the start time depends on this file. Its loss must not hide the connection, so the
    // field becomes nullopt and the rest of the entry stays.
    std::filesystem::remove(proc.root() + "/101/stat");
    auto found = scan_game_tcp_connections({101}, false, proc.root());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].process_started, std::nullopt);
    EXPECT_EQ((*found)[0].remote_port, 7777);
}

TEST_F(GameTableFixture, ProcessesInOtherNamespacesHaveTheirOwnTables) {
    std::string tcp = testing::kTcpHeader;
    tcp += tcp_line(0, "172.17.0.2", 41000, "43.155.7.12", 7777, 0x01, 1101);
    proc.set_tcp_tables(101, tcp, "", "net:[4026532000]");
    auto found = scan_game_tcp_connections({100, 101}, false, proc.root());
    ASSERT_TRUE(found);
    // Four connections come from the table of process 100, which still lists inode 1101 of process
    // 101, and one comes from the new namespace. Tables are read in the order of the given pids,
    // so the new one is last.
    ASSERT_EQ(found->size(), 5u);
    EXPECT_EQ(found->back().local_ip, ip(172, 17, 0, 2));
    EXPECT_EQ(found->back().pid, 101u);
}

TEST_F(GameTableFixture, UnreadableTablesFailTheScan) {
    std::filesystem::remove(proc.root() + "/100/net/tcp");
    // The regular file has to be removed first, because a directory cannot be created over it. The
    // path then exists but cannot be read, which is an error and not an empty table.
    std::filesystem::create_directories(proc.root() + "/100/net/tcp");  // reads fail with EISDIR
    auto found = scan_game_tcp_connections({100}, false, proc.root());
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with("TCP table read failed: ")) << found.error();
    EXPECT_NE(found.error().find("/100/net/tcp"), std::string::npos);
    // The endpoint list has no error channel: a failed read gives an empty list, the same answer
    // as a game without connections.
    EXPECT_TRUE(game_remote_endpoints({100}, proc.root()).empty());
}

TEST_F(GameTableFixture, UnreadableFdFolderFailsTheScan) {
    std::filesystem::remove_all(proc.root() + "/100/fd");
    // A process that has gone is skipped, but an fd entry that exists and cannot be listed makes
    // ownership unknown, so the scan reports an error instead of an incomplete list.
    proc.write("100/fd", "");  // not a folder
    auto found = scan_game_tcp_connections({100}, true, proc.root());
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("/100/fd"), std::string::npos);
}

TEST_F(GameTableFixture, RemoteEndpointsByUseThenAddressThenPort) {
    std::string tcp = testing::kTcpHeader;
    tcp += tcp_line(0, "10.0.0.5", 50000, "43.155.7.9", 7777, 0x01, 1001);
    tcp += tcp_line(1, "10.0.0.5", 50001, "9.9.9.9", 2000, 0x01, 1002);
    tcp += tcp_line(2, "10.0.0.5", 50002, "43.155.7.9", 7777, 0x01, 1003);
    tcp += tcp_line(3, "10.0.0.5", 50003, "9.9.9.9", 1999, 0x01, 1004);
    tcp += tcp_line(4, "10.0.0.5", 50004, "100.1.1.1", 1999, 0x01, 1005);
    tcp += tcp_line(5, "10.0.0.5", 50005, "43.155.7.9", 7777, 0x08, 1006);  // not established
    proc.set_tcp_tables(100, tcp, "");
    std::vector<RemoteEndpoint> expected = {
        {ip(43, 155, 7, 9), 7777},
        {ip(9, 9, 9, 9), 1999},
        {ip(9, 9, 9, 9), 2000},
        {ip(100, 1, 1, 1), 1999},
    };
    EXPECT_EQ(game_remote_endpoints({100}, proc.root()), expected);
    EXPECT_TRUE(game_remote_endpoints({}, proc.root()).empty());
}

TEST(TcpOwnershipHistory, ReportsEachLostSocketOnce) {
    TcpOwnershipHistory history;
    // The two connections differ only in local port, so a match on remote address and port alone
    // would confuse them.
    const GameTcpConnection a{100, 5, ip(10, 0, 0, 5), 50000, ip(43, 155, 7, 9), 7777};
    const GameTcpConnection b{100, 5, ip(10, 0, 0, 5), 50001, ip(43, 155, 7, 9), 7777};
    auto row = [](uint32_t pid, uint32_t state, uint16_t local_port) {
        return TcpTableRow{state, ip(10, 0, 0, 5), local_port, ip(43, 155, 7, 9), 7777, pid, 1};
    };

    // The first report only stores the connections, since there is nothing earlier to compare
    // with. Repeating the same list loses nothing, so it is silent too.
    EXPECT_TRUE(history.report({100}, {a, b}, {row(100, 5, 50000), row(100, 5, 50001)}).empty());
    EXPECT_TRUE(history.report({100}, {a, b}, {row(100, 5, 50000), row(100, 5, 50001)}).empty());

    // a's socket now belongs to no game process, and its tuple shows up in
    // more rows than are reported.
    std::vector<TcpTableRow> rows = {row(0, 5, 50000), row(100, 5, 50001), row(0, 11, 50000),
                                     row(7, 4, 50000), row(8, 8, 50000),   row(9, 9, 50000)};
    // Connection a was in the previous list and is not in this one. Five rows carry its tuple, and
    // the line shows the first four in table order, leaving out (9, 9). The row with port 50001
    // belongs to b and is not counted.
    auto lines = history.report({100, 101}, {b}, rows);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "[TCP_OWNERSHIP_MISSING] socket=GameTcpConnection { pid: 100, process_started: Some(5), local_ip: "
              "10.0.0.5, local_port: 50000, remote_ip: 43.155.7.9, remote_port: 7777 } game_pids=[100, 101] "
              "same_tuple_pid_state=[(0, 5), (0, 11), (7, 4), (8, 8)] state5=ESTABLISHED");
    // The previous call replaced the stored list with b alone, so a is no longer there to be
    // reported a second time.
    EXPECT_TRUE(history.report({100, 101}, {b}, rows).empty());

    // b left the states that are listed; nothing else carries its tuple.
    lines = history.report({}, {}, {});
    // An empty current list makes everything stored count as lost. With no rows to match, both
    // lists in the line print as empty brackets.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("local_port: 50001"), std::string::npos);
    EXPECT_NE(lines[0].find("game_pids=[] same_tuple_pid_state=[] state5"), std::string::npos);
    EXPECT_TRUE(history.report({}, {}, {}).empty());
}

// A capture refresh can still report while the program's statics are torn
// down at exit: the process-wide history must still hold what it stored.
// The exit handler below is registered before the history exists, so it
// runs after every static made later is destroyed.
TEST(TcpOwnershipHistory, TheProcessWideHistoryOutlivesTheExit) {
    // The check needs a real process exit, so it runs in a child and the test program itself goes
    // on.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static const GameTcpConnection kKept{4242, 99, ip(10, 0, 0, 5), 50000, ip(43, 155, 7, 9), 7777};
        std::atexit([] {
            // Reporting empty lists turns whatever is still stored into a lost connection, so the
            // returned line shows whether the stored values survived. The handler then ends the
            // child with 0 if they did and 3 if not.
            const auto lines = tcp_ownership_history().report({}, {}, {});
            const bool intact = lines.size() == 1 && lines[0].find("pid: 4242, process_started: Some(99)") !=
                                                         std::string::npos &&
                                lines[0].find("remote_ip: 43.155.7.9, remote_port: 7777") != std::string::npos;
            ::_exit(intact ? 0 : 3);
        });
        (void)tcp_ownership_history().report({4242}, {kKept}, {});
        // This has to be std::exit: it runs the exit handlers and destroys the statics, which
        // _exit would skip.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal, for instance while touching destroyed memory, fails here; one
    // that read wrong contents fails on the exit code below.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TcpOwnershipHistory, ANewProcessStartOnTheSameSocketCountsAsMissing) {
    TcpOwnershipHistory history;
    GameTcpConnection old_process{100, 5, ip(10, 0, 0, 5), 50000, ip(43, 155, 7, 9), 7777};
    GameTcpConnection new_process = old_process;
    // Pid, addresses and ports stay equal and only the start time goes from 5 to 6, as when a pid
    // is reused. The start time is part of what identifies a connection, so the old one counts as
    // lost.
    new_process.process_started = 6;
    history.report({100}, {old_process}, {});
    EXPECT_EQ(history.report({100}, {new_process}, {}).size(), 1u);
    EXPECT_TRUE(history.report({100}, {new_process}, {}).empty());
}

// The program's own namespace goes through the own-table reader; any failure
// of it falls back to the namespace's files.
class OwnNamespaceTable : public GameTableFixture {
protected:
    void SetUp() override {
        GameTableFixture::SetUp();
        // Names the network namespace of the program itself. Processes 100 and 101 have to be in
        // this same namespace for the reader to answer for them; a process in another one is read
        // from its files.
        proc.link("self/ns/net", "net:[4026531840]");
    }
    // The reader is shared by the whole process, so leaving the replacement in place would change
    // later tests.
    void TearDown() override { set_own_tcp_table_reader(saved); }

    static Result<std::vector<TcpTableRow>> failing() { return fail("sock_diag socket: denied"); }

    // Runs when the fixture is constructed, before SetUp: it installs the failing reader and keeps
    // the one it replaced. Each test here therefore starts on the fallback path.
    OwnTcpTableReader saved = set_own_tcp_table_reader(&failing);
};

TEST_F(OwnNamespaceTable, ReaderAnswersAndItsFailureFallsBackToTheFiles) {
    // A lambda without captures converts to the plain function pointer that the reader setting
    // takes.
    static constexpr auto kOneRow = []() -> Result<std::vector<TcpTableRow>> {
        TcpTableRow row;
        row.state = tcp_state::kEstablished;
        row.local_ip = (10u << 24) | 5;
        row.local_port = 50100;
        row.remote_ip = (43u << 24) | (155u << 16) | (7u << 8) | 9;
        row.remote_port = 7777;
        // The reader leaves the pid unset and the scan finds the owner by inode: 1002 belongs to
        // process 100. No file row uses local port 50100, so that port shows which source
        // answered.
        row.inode = 1002;
        return std::vector<TcpTableRow>{row};
    };
    auto files = scan_game_tcp_connections({100, 101}, false, proc.root());
    ASSERT_TRUE(files) << files.error();
    // The reader fails here, yet the scan succeeds with the same four connections as plain mode
    // gets from the files.
    EXPECT_EQ(files->size(), 4u);
    EXPECT_EQ(files->front(), conn(100, 50000, ip(43, 155, 7, 9), 7777));

    set_own_tcp_table_reader(kOneRow);
    auto own = scan_game_tcp_connections({100, 101}, false, proc.root());
    ASSERT_TRUE(own) << own.error();
    // One connection and no more: when the reader answers, rows from the files of the same
    // namespace are not mixed in.
    EXPECT_EQ(*own, std::vector<GameTcpConnection>{conn(100, 50100, ip(43, 155, 7, 9), 7777)});

    // A game process in another namespace is still read from its files.
    std::string tcp = testing::kTcpHeader;
    tcp += tcp_line(0, "172.17.0.2", 41000, "43.155.7.12", 7777, 0x01, 1101);
    proc.set_tcp_tables(101, tcp, "", "net:[4026532000]");
    auto mixed = scan_game_tcp_connections({100, 101}, false, proc.root());
    ASSERT_TRUE(mixed) << mixed.error();
    // One connection from the reader for process 100 and one from the files of process 101.
    ASSERT_EQ(mixed->size(), 2u);
    EXPECT_EQ(mixed->back().local_ip, ip(172, 17, 0, 2));
}

// A live socket held by a child process that runs as "aion2.exe".
class LiveSocket : public ::testing::Test {
protected:
    // The order of steps matters. Both ends of the connection must exist before the child starts,
    // because it gets its socket by inheritance, and this process closes its own copy only after
    // that.
    void SetUp() override {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero, so the kernel picks a free one; getsockname then tells which.
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        listen_port = ntohs(address.sin_port);

        int client = socket(AF_INET, SOCK_STREAM, 0);  // inherited by the child
        // The kernel completes the handshake from the listen backlog, so this returns before
        // accept4 is called in the same thread.
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sockaddr_in local{};
        length = sizeof local;
        getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
        client_port = ntohs(local.sin_port);
        // Close-on-exec keeps the server end out of the child. If the child held a copy, closing
        // it in the test would not end the connection and CLOSE_WAIT would not come.
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(server, 0);

        child = std::make_unique<testing::RenamedChild>("/bin/sleep", "C:\\Games\\aion2.exe",
                                                        std::vector<std::string>{"60"});
        close(client);  // the child holds the only copy now
    }

    void TearDown() override {
        child.reset();
        if (server >= 0) close(server);
        if (listener >= 0) close(listener);
    }

    // A value of -1 means there is nothing to close. TearDown also runs when an assertion in SetUp
    // stopped it halfway, so it depends on these defaults.
    int listener = -1;
    int server = -1;
    uint16_t listen_port = 0;
    uint16_t client_port = 0;
    std::unique_ptr<testing::RenamedChild> child;
};

TEST_F(LiveSocket, TheGameProcessAndItsConnectionAreFound) {
    uint32_t pid = static_cast<uint32_t>(child->pid());
    auto game_pids = find_game_processes(false);
    // Looks for the pid among the results instead of comparing the whole list, since other
    // matching processes may be running on the machine.
    ASSERT_NE(std::find(game_pids.begin(), game_pids.end(), pid), game_pids.end());

    auto found = scan_game_tcp_connections({pid}, false);
    ASSERT_TRUE(found) << found.error();
    // Exactly one, because the listener and the server end are closed in the child when it starts
    // its program.
    ASSERT_EQ(found->size(), 1u);
    const GameTcpConnection& c = (*found)[0];
    EXPECT_EQ(c.pid, pid);
    EXPECT_EQ(c.local_ip, ip(127, 0, 0, 1));
    EXPECT_EQ(c.local_port, client_port);
    EXPECT_EQ(c.remote_ip, ip(127, 0, 0, 1));
    EXPECT_EQ(c.remote_port, listen_port);
    EXPECT_EQ(c.process_started, process_start_filetime(pid));
    // Needed beside the comparison above, which would also hold if both start times were absent.
    EXPECT_TRUE(c.process_started.has_value());

    auto rows = read_game_tcp_table({pid});
    ASSERT_TRUE(rows);
    // The table covers every socket in the namespace, including the server end of this same
    // connection, so the row is picked by owner, state and local port.
    auto owned = std::count_if(rows->begin(), rows->end(), [&](const TcpTableRow& row) {
        return row.pid == pid && row.state == tcp_state::kEstablished && row.local_port == client_port;
    });
    EXPECT_EQ(owned, 1);

    EXPECT_EQ(game_remote_endpoints({pid}), (std::vector<RemoteEndpoint>{{ip(127, 0, 0, 1), listen_port}}));

    // The server closes: the game's side waits in CLOSE_WAIT, which only
    // ownership mode lists.
    close(server);
    // Stops TearDown from closing the same number again, which might by then belong to another
    // file.
    server = -1;
    bool close_wait = false;
    // Polls for up to 200 rounds of 10 ms, about 2 seconds, since the state change is not tied to
    // the return of close.
    for (int attempt = 0; attempt < 200 && !close_wait; ++attempt) {
        auto now = read_game_tcp_table({pid});
        ASSERT_TRUE(now);
        close_wait = std::any_of(now->begin(), now->end(), [&](const TcpTableRow& row) {
            return row.pid == pid && row.state == tcp_state::kCloseWait;
        });
        if (!close_wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(close_wait);
    auto plain = scan_game_tcp_connections({pid}, false);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty());
    auto ownership = scan_game_tcp_connections({pid}, true);
    ASSERT_TRUE(ownership);
    ASSERT_EQ(ownership->size(), 1u);
    EXPECT_EQ((*ownership)[0].local_port, client_port);
}


// Sockets of this process read through netlink and through the files give
// the same rows: an IPv4 listener, an IPv4-mapped IPv6 one, a loopback pair
// and a plain IPv6 listener that neither reading lists.
TEST(OwnTableReaders, NetlinkAndFilesGiveTheSameRows) {
    // The inode links a descriptor to its table row, and listed tells whether both readings should
    // contain that row.
    struct Socket {
        int fd = -1;
        uint64_t inode = 0;
        bool listed = true;
    };
    std::vector<Socket> sockets;
    // Holds a reference to the vector, so sockets added later are closed too, also when an
    // assertion leaves the test early.
    struct Close {
        std::vector<Socket>& sockets;
        ~Close() {
            for (const Socket& s : sockets) close(s.fd);
        }
    } close_all{sockets};
    // The inode from fstat is the number the socket tables show. The order of calls matters: the
    // checks at the end use index 0 for the IPv4 listener and index 1 for its client.
    auto keep = [&](int fd, bool listed) {
        struct stat info{};
        ASSERT_EQ(fstat(fd, &info), 0);
        sockets.push_back({fd, info.st_ino, listed});
    };
    int v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(v4, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(v4, 4), 0);
    socklen_t length = sizeof address;
    getsockname(v4, reinterpret_cast<sockaddr*>(&address), &length);
    keep(v4, true);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    keep(client, true);
    int server = accept4(v4, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    keep(server, true);

    // IPv6 rows are kept only when both ends are IPv4-mapped: a connection
    // made from an IPv6 socket to the IPv4 listener, not a listener (its
    // remote end is "::") nor a plain IPv6 address.
    int mapped_client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without IPv6 support the socket call fails, and the test goes on with the IPv4 sockets
    // alone.
    if (mapped_client >= 0) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        // Copied without conversion, as both fields are in network byte order.
        v6.sin6_port = address.sin_port;
        ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr), 1);
        ASSERT_EQ(connect(mapped_client, reinterpret_cast<sockaddr*>(&v6), sizeof v6), 0);
        keep(mapped_client, true);
        int mapped_listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        v6.sin6_port = 0;
        ASSERT_EQ(bind(mapped_listener, reinterpret_cast<sockaddr*>(&v6), sizeof v6), 0);
        ASSERT_EQ(listen(mapped_listener, 4), 0);
        keep(mapped_listener, false);
        int plain = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        v6.sin6_addr = in6addr_loopback;
        // The IPv6 loopback address may be unavailable, so failure is accepted here. The socket is
        // then closed at once, because only kept ones are closed at the end.
        if (bind(plain, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0 && listen(plain, 4) == 0) keep(plain, false);
        else close(plain);
    }

    auto pid = static_cast<uint32_t>(getpid());
    // Creating the object installs a reader that fails, which forces the next reading through the
    // files. Its destructor puts the earlier reader back however the test ends.
    struct Restore {
        OwnTcpTableReader saved;
        ~Restore() { set_own_tcp_table_reader(saved); }
    } restore{set_own_tcp_table_reader([]() -> Result<std::vector<TcpTableRow>> { return fail("forced"); })};
    auto files = read_game_tcp_table({pid});
    ASSERT_TRUE(files) << files.error();
    // Calls netlink directly first. The table reading falls back to the files when its reader
    // fails, so without these checks the comparison could end up setting the files against
    // themselves.
    ASSERT_TRUE(read_tcp_table_diag()) << "netlink unavailable";
    ASSERT_TRUE(read_tcp_table_diag(DiagDumps::kPerFamily)) << "netlink unavailable";
    const std::pair<const char*, OwnTcpTableReader> kReaders[] = {
        {"one dump", [] { return read_tcp_table_diag(DiagDumps::kOneForBoth); }},
        {"per family", [] { return read_tcp_table_diag(DiagDumps::kPerFamily); }},
    };
    for (const auto& [form, reader] : kReaders) {
        SCOPED_TRACE(form);
        set_own_tcp_table_reader(reader);
        auto netlink = read_game_tcp_table({pid});
        ASSERT_TRUE(netlink) << netlink.error();

        // Compares only rows of the test's own inodes, since other sockets in the namespace may
        // come and go between the two readings.
        auto rows_of = [](const std::vector<TcpTableRow>& rows, uint64_t inode) {
            std::vector<TcpTableRow> found;
            for (const TcpTableRow& row : rows) {
                if (row.inode == inode) found.push_back(row);
            }
            return found;
        };
        for (const Socket& s : sockets) {
            auto from_netlink = rows_of(*netlink, s.inode);
            EXPECT_EQ(from_netlink, rows_of(*files, s.inode)) << "inode " << s.inode;
            // Two empty results would pass the comparison above, so the count is checked as well:
            // one row for a listed socket, none for the others. It also has to come before the
            // access to the first row.
            ASSERT_EQ(from_netlink.size(), s.listed ? 1u : 0u) << "socket " << (&s - sockets.data());
            if (s.listed) {
                EXPECT_EQ(from_netlink[0].pid, pid);
                EXPECT_EQ(from_netlink[0].local_ip, ip(127, 0, 0, 1));
            }
        }
        EXPECT_EQ(rows_of(*netlink, sockets[1].inode)[0].state, tcp_state::kEstablished);
        EXPECT_EQ(rows_of(*netlink, sockets[1].inode)[0].remote_port, ntohs(address.sin_port));
        EXPECT_EQ(rows_of(*netlink, sockets[0].inode)[0].state, tcp_state::kListen);
    }
}

}  // namespace
}  // namespace platform
