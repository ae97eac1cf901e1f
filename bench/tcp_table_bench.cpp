// links: platform
// One ownership refresh as the capture dispatcher runs it (process walk and
// TCP-table scan) over a fixture /proc tree of 500 processes, two of them
// the game holding 60 sockets in a table of 1,000 rows.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/process_ports.h"
#include "platform/tcp_diag.h"
#include "platform/window_detector.h"

namespace {

namespace fs = std::filesystem;

// The first two sizes drive the loops below. The socket count is for both game processes together,
// so each one gets 30.
constexpr int kProcesses = 500;
constexpr int kTableRows = 1000;
constexpr int kGameSockets = 60;
// Both pids must lie on the grid 1000 + i * 10 that the tree uses, or no process gets the game's
// command line: 4100 is i = 310 and 4200 is i = 320. Neither i divides by 7, so neither command
// line is cleared.
constexpr uint32_t kGamePids[] = {4100, 4200};

// Binary mode keeps the NUL bytes of a command line as they are. The stream is a temporary, so the
// file is flushed and closed when the statement ends.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class ProcTree {
public:
    // The process id in the name keeps parallel runs apart. A leftover tree under the same name is
    // removed first, since creating a symlink that already exists throws.
    ProcTree() : root_(fs::temp_directory_path() / ("movrix-bench-proc-" + std::to_string(getpid()))) {
        fs::remove_all(root_);
        write_file(root_ / "stat", "cpu  1 2 3 4\nbtime 1700000000\nprocesses 900\n");
        for (int i = 0; i < kProcesses; ++i) {
            uint32_t pid = 1000 + static_cast<uint32_t>(i) * 10;
            bool game = pid == kGamePids[0] || pid == kGamePids[1];
            fs::path dir = root_ / std::to_string(pid);
            // Arguments are separated by NUL, so the lengths are spelled out: 36 and 8 count the
            // embedded and the final NUL, where a plain literal would end at the first one. Change
            // a text and its count must follow.
            std::string cmdline = game ? std::string("C:\\Program Files\\AION2\\aion2.exe\0-x\0", 36)
                                       : "/usr/lib/program-" + std::to_string(i) + std::string("\0--flag\0", 8);
            if (i % 7 == 0) cmdline.clear();  // kernel threads have none
            write_file(dir / "cmdline", cmdline);
            write_file(dir / "comm", game ? "aion2.exe\n" : "kworker/" + std::to_string(i) + "\n");
            // The value after the fixed run is field 22, the start time in clock ticks. It differs
            // per process: pid 4100 has 5310.
            write_file(dir / "stat", std::to_string(pid) + " (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " +
                                         std::to_string(5000 + i) + " 1000 100 0 0 0 0\n");
            fs::create_directories(dir / "fd");
            for (int fd = 0; fd < 3; ++fd) fs::create_symlink("/dev/null", dir / "fd" / std::to_string(fd));
        }
        std::string tcp =
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
        for (int row = 0; row < kTableRows; ++row) {
            char line[200];
            // The test for 5 comes first: row 55 is TIME_WAIT (06) although it divides by 11, row
            // 11 is LISTEN (0A), row 1 is ESTABLISHED (01).
            int state = row % 5 == 0 ? 0x06 : (row % 11 == 0 ? 0x0A : 0x01);
            // Addresses, ports and state are hex, the inode decimal. A TIME_WAIT row has inode 0,
            // so no descriptor link can match it.
            std::snprintf(line, sizeof line,
                          "%4d: 0500000A:%04X %08X:%04X %02X 00000000:00000000 00:00000000 00000000  1000        0 "
                          "%d 1 0000000000000000 20 4 30 10 -1\n",
                          row, 30000 + row, 0x09079B2B + (row % 13), 1000 + row % 9000, state,
                          state == 0x06 ? 0 : 700000 + row);
            tcp += line;
        }
        for (uint32_t pid : kGamePids) {
            fs::path dir = root_ / std::to_string(pid);
            write_file(dir / "net" / "tcp", tcp);
            write_file(dir / "net" / "tcp6", "  sl  local_address remote_address\n");
            fs::create_directories(dir / "ns");
            // Both processes name one network namespace, in keeping with the identical table
            // written for each.
            fs::create_symlink("net:[4026531840]", dir / "ns" / "net");
            for (int s = 0; s < kGameSockets / 2; ++s) {
                // The first process links to rows 0 to 203 and the second to rows 500 to 703, so
                // no socket has two owners. Every fifth link falls on a TIME_WAIT row and finds no
                // inode: 48 of the 60 links match a row, 4 of them listeners.
                int inode = 700000 + (pid == kGamePids[0] ? s * 7 : 500 + s * 7);
                fs::create_symlink("socket:[" + std::to_string(inode) + "]", dir / "fd" / std::to_string(100 + s));
            }
        }
    }
    ~ProcTree() { fs::remove_all(root_); }

    std::string root() const { return root_.string(); }

private:
    fs::path root_;
};

void BM_OwnershipRefresh(benchmark::State& state) {
    ProcTree tree;
    size_t connections = 0;
    for (auto _ : state) {
        auto pids = platform::find_game_processes(false, tree.root());
        auto found = platform::scan_game_tcp_connections(pids, true, tree.root());
        // The rest of this iteration still runs after the skip, hence the check of the result on
        // the next line.
        if (!found) state.SkipWithError(found.error().c_str());
        connections = found ? found->size() : 0;
        benchmark::DoNotOptimize(found);
    }
    state.counters["connections"] = static_cast<double>(connections);
}
BENCHMARK(BM_OwnershipRefresh)->Unit(benchmark::kMicrosecond);

// Takes the pids as given, so the gap to the full refresh is the cost of the process walk.
void BM_TcpScanOnly(benchmark::State& state) {
    ProcTree tree;
    std::vector<uint32_t> pids(std::begin(kGamePids), std::end(kGamePids));
    for (auto _ : state) {
        auto found = platform::scan_game_tcp_connections(pids, true, tree.root());
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_TcpScanOnly)->Unit(benchmark::kMicrosecond);

// This process's own table on the live machine, read through socket
// diagnostics (arg 1) or through its /proc files (arg 0): what each costs
// is mostly the kernel's walk of its connection hash, sized by the
// machine's memory.
void BM_LiveOwnTable(benchmark::State& state) {
    std::vector<uint32_t> pids{static_cast<uint32_t>(getpid())};
    // Fails at once, so that with arg 0 diagnostics supply no rows.
    platform::OwnTcpTableReader files = []() -> Result<std::vector<platform::TcpTableRow>> { return fail("files"); };
    platform::OwnTcpTableReader diag = [] { return platform::read_tcp_table_diag(); };
    // The reader outlives this benchmark, so the previous one is kept and put back after the loop.
    platform::OwnTcpTableReader saved = platform::set_own_tcp_table_reader(state.range(0) != 0 ? diag : files);
    for (auto _ : state) {
        auto rows = platform::read_game_tcp_table(pids);
        if (!rows) state.SkipWithError(rows.error().c_str());
        benchmark::DoNotOptimize(rows);
    }
    platform::set_own_tcp_table_reader(saved);
}
BENCHMARK(BM_LiveOwnTable)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
