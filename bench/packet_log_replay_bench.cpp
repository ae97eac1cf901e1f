// links: app session_encoder
// own program: it reports the process's peak memory.
// Replaying an hour-long packet log the way the packet recording writes it:
// date-time stamps with an offset, upper-case hex, one segment a line on
// two stream keys, one damage frame in every third segment split over two
// lines. Lines per second and the process's peak memory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>

#include "app/packet_log_replay.h"
#include "session_encoder.h"
#include "store/data_storage.h"
#include "store/registry.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Writes a synthetic log to a temporary file, replays it once into a fresh store and reports the
// rate and memory. write_log builds each line from stamp and hex and returns the number of lines
// written, which the benchmark later turns into lines per second. The log is written before the
// timed loop, so only the replay and the store's creation and destruction are timed. The peak
// memory covers the process from its start, log writing included.
std::string hex(const Bytes& bytes, size_t from, size_t to) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = from; i < to; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string stamp(int64_t ms) {
    // 2026-01-05T21:00:00+09:00 plus ms.
    const int64_t s = ms / 1000;
    // The date is fixed and the hour stays within 21 to 23, so a stamp never passes midnight. For
    // ms = 61'020, s is 61 and the text ends in 21:01:01.020+09:00.
    char text[64];
    std::snprintf(text, sizeof text, "2026-01-05T%02lld:%02lld:%02lld.%03lld+09:00", static_cast<long long>(21 + s / 3600 % 3),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60), static_cast<long long>(ms % 1000));
    return text;
}

constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kLineEveryMs = 20;  // 50 segments a second

size_t write_log(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    out << "# Packet capture started at 2026-01-05T21:00:00.000+09:00\n# Format: TIMESTAMP|STREAMKEY|HEX_DATA\n\n";
    size_t lines = 0;
    // 180,000 steps of 20 ms. Every third one writes two lines, so the log has 240,000 lines.
    for (int64_t at = 0; at < kHourMs; at += kLineEveryMs) {
        const uint32_t actor = 1200 + static_cast<uint32_t>(at / kLineEveryMs % 6);
        const Bytes frame = session_encoder::damage(actor, 5000, 11'020'000, 1000 + static_cast<uint32_t>(at % 997));
        const char* key = at / kLineEveryMs % 2 ? "10.0.0.1:7777-10.0.0.2:50000" : "10.0.0.1:7777-10.0.0.2:50001";
        // Both halves carry the same stamp and key and follow each other directly, so the frame's
        // bytes stay in order within their stream. The cut at 7 needs a frame of at least that
        // length, as hex does no bounds check.
        if (at / kLineEveryMs % 3 == 0) {
            out << stamp(at) << '|' << key << '|' << hex(frame, 0, 7) << '\n';
            out << stamp(at) << '|' << key << '|' << hex(frame, 7, frame.size()) << '\n';
            lines += 2;
        } else {
            out << stamp(at) << '|' << key << '|' << hex(frame, 0, frame.size()) << '\n';
            ++lines;
        }
    }
    return lines;
}

double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The kernel gives this value in kB, so dividing by 1024 yields MiB. stod skips the
        // padding before the number and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void BM_ReplayHourLongPacketLog(benchmark::State& state) {
    const fs::path path = fs::temp_directory_path() / ("packet_log_bench_" + std::to_string(::getpid()) + ".log");
    const size_t lines = write_log(path);
    for (auto _ : state) {
        auto store = store::new_data_storage();
        auto answer = app::replay_packet_log(path, std::nullopt, store, nullptr, std::make_shared<store::NpcNameTable>());
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            break;
        }
        state.SetLabel(*answer);
    }
    // kIsRate divides by the elapsed time, so the line count is first multiplied by the iterations
    // run.
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Has to come before the remove below, since file_size throws when the file is gone.
    state.counters["log_MiB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    fs::remove(path);
}
BENCHMARK(BM_ReplayHourLongPacketLog)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
