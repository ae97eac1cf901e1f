// The whole live chain on the loopback device: a process named like the game
// connects to a local server; capture threads, segment channel, dispatcher,
// router and accumulator must hand the server's bytes, complete and in
// order, to the decoder. Capturing needs root (or the capture capabilities).
#include "app/flow_wiring.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../capture/log_lines.h"
#include "../capture/pcap_writer.h"
#include "../stream/scripted_splitter.h"
#include "app/flow_wiring.h"
#include "capture/capture_library.h"
#include "capture/combat_port_detector.h"
#include "capture/pcap_capturer.h"
#include "capture/ping_tracker.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"
#include "stream/capture_file_feed.h"
#include "test_paths.h"

extern char** environ;

namespace app {
namespace {

using namespace stream;
using store::StoreHandle;

using stream::testing::Bytes;
using namespace std::chrono_literals;

const std::string kGameClient = test_paths::build_dir() + "/fixtures/aion2.exe";

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// What the server sends: a bundle first (it confirms the socket), then
// frames of mixed sizes with varied bytes.
Bytes server_stream() {
    std::mt19937 random(20261213);
    Bytes out = stream::testing::bundle_frame(64);
    for (int i = 0; i < 80; ++i) {
        const size_t size = 8 + random() % 4000;
        Bytes f = stream::testing::frame(size, 0);
        size_t prefix = 1;
        while (size + 4 - prefix >= (size_t{1} << (7 * prefix))) ++prefix;  // as frame() picks it
        for (size_t k = prefix; k < f.size(); ++k) f[k] = static_cast<uint8_t>(random());
        // Keep the scripted splitter from mistaking these for bundles.
        if (f.size() > prefix + 1 && f[prefix] == 0xFF) f[prefix] = 0x00;
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Frames the trusted decoder on the main store consumed; the dispatcher
// thread writes, the test reads.
struct Recorded {
    std::mutex mutex;
    Bytes bytes;

    Bytes copy() {
        std::lock_guard lock(mutex);
        return bytes;
    }
};

stream::FrameSplitter recording_splitter(stream::testing::ScriptedSplitter& script, StoreHandle main_store,
                                          Recorded& recorded) {
    auto inner = script.function();
    return [&script, main_store, &recorded, inner](stream::DecodeState& state, common::ByteView bytes) {
        auto& ctx = static_cast<protocol::StreamProcessor&>(state);
        const size_t before = script.frames.size();
        const uint64_t used = inner(ctx, bytes);
        if (ctx.store == main_store) {
            std::lock_guard lock(recorded.mutex);
            for (size_t i = before; i < script.frames.size(); ++i) {
                recorded.bytes.insert(recorded.bytes.end(), script.frames[i].begin(), script.frames[i].end());
            }
        }
        return used;
    };
}

struct Listener {
    int fd = -1;
    uint16_t port = 0;

    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) return;
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

pid_t start_game_client(uint16_t port) {
    const std::string port_text = std::to_string(port);
    char* argv[] = {const_cast<char*>(kGameClient.c_str()), const_cast<char*>(port_text.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, kGameClient.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

// Saves the exchange as the wire carried it, through a handle of its own,
// for the run of the same exchange from a file.
class RawRecorder {
public:
    RawRecorder(std::shared_ptr<const capture::CaptureLibrary> library, uint16_t port) : library_(std::move(library)) {
        auto opened = capture::open_capture_device(*library_, "lo");
        if (!opened) return;
        handle_ = opened->handle;
        char error[PCAP_ERRBUF_SIZE] = {};
        if (!capture::apply_capture_filter(*library_, handle_, "tcp port " + std::to_string(port)) ||
            library_->pcap_setnonblock(handle_, 1, error) != 0) {
            library_->pcap_close(handle_);
            handle_ = nullptr;
            return;
        }
        link_type_ = library_->pcap_datalink(handle_);
        thread_ = std::thread([this] { run(); });
    }
    ~RawRecorder() { stop(); }

    bool ready() const { return handle_ != nullptr; }
    int32_t link_type() const { return link_type_; }

    std::vector<capture::testing::PcapRecord> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (handle_) library_->pcap_close(handle_);
        handle_ = nullptr;
        return std::move(records_);
    }

private:
    void run() {
        while (!stop_) {
            pcap_pkthdr* header = nullptr;
            const u_char* data = nullptr;
            const int rc = library_->pcap_next_ex(handle_, &header, &data);
            if (rc == 1) {
                records_.push_back({header->ts.tv_sec, header->ts.tv_usec, Bytes(data, data + header->caplen),
                                    header->len});
            } else if (rc == 0) {
                std::this_thread::sleep_for(1ms);
            } else {
                return;
            }
        }
    }

    std::shared_ptr<const capture::CaptureLibrary> library_;
    pcap_t* handle_ = nullptr;
    int32_t link_type_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<capture::testing::PcapRecord> records_;
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LiveLoopback, ServerStreamReachesTheDecoderCompleteAndInOrder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    capture::testing::LogLines log;
    auto library = capture::load_capture_library();
    ASSERT_TRUE(library) << library.error();

    // The chain: a capture thread on "lo", the channel, the dispatcher task.
    auto channel = std::make_shared<capture::SegmentChannel>(capture::kSegmentChannelCapacity);
    auto detector = std::make_shared<capture::CombatPortDetector>();
    auto running = std::make_shared<capture::CaptureRunning>(true);
    const capture::CaptureDevice lo{"lo", "", true, true};
    auto stats = std::make_shared<capture::CaptureStats>(lo);
    capture::spawn_capture_worker(lo, *library, channel, running, stats, detector);

    store::StoreHandle store = store::new_data_storage();
    stream::testing::ScriptedSplitter script;
    Recorded recorded;
    DispatcherInputs inputs{store, nullptr, nullptr, detector, std::make_shared<capture::PingTracker>(), {}};
    stream::CaptureDispatcher dispatcher(new_flow_table(inputs, recording_splitter(script, store, recorded)),
                                 live_dispatcher_sources());
    std::thread task([&] { run_capture_dispatcher(*channel, dispatcher); });

    Listener listener;
    ASSERT_NE(listener.port, 0);
    RawRecorder raw(*library, listener.port);
    ASSERT_TRUE(raw.ready());
    // The handshake must be captured: wait until the capture thread has the
    // device open with its filter set (a loaded machine takes its time).
    ASSERT_TRUE(wait_until([&] { return stats->worker_active.load() && stats->filter_text.get().has_value(); }));
    std::this_thread::sleep_for(100ms);
    const pid_t client = start_game_client(listener.port);
    ASSERT_GT(client, 0);
    const int server = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(server, 0);

    const Bytes sent = server_stream();
    for (size_t offset = 0; offset < sent.size();) {
        const size_t piece = std::min<size_t>(sent.size() - offset, 1000 + offset % 7000);
        const ssize_t wrote = send(server, sent.data() + offset, piece, 0);
        ASSERT_GT(wrote, 0);
        offset += static_cast<size_t>(wrote);
        // A game server's pace: the capture thread reads the kernel's ring
        // between naps of 10 ms, and one burst of the whole stream over
        // loopback's 64 KiB packets could overrun it.
        std::this_thread::sleep_for(4ms);
    }
    const bool complete = wait_until([&] { return recorded.copy().size() >= sent.size(); });
    // Read the client's greeting so that the close is a clean FIN, not a reset.
    char greeting[12];
    EXPECT_EQ(recv(server, greeting, sizeof greeting, MSG_WAITALL), static_cast<ssize_t>(sizeof greeting));
    close(server);
    int status = 0;
    waitpid(client, &status, 0);

    running->stop_and_join();
    channel->close();
    task.join();
    // The closing handshake has been captured by now.
    std::this_thread::sleep_for(100ms);
    const std::vector<capture::testing::PcapRecord> records = raw.stop();

    EXPECT_TRUE(complete) << recorded.copy().size() << " of " << sent.size() << " bytes decoded";
    if (!complete) {
        for (const auto& line : log.lines()) std::cerr << line << "\n";
        std::cerr << "packets seen=" << stats->packets_seen << " parsed=" << stats->segments_parsed
                  << " kernel drops=" << stats->driver_drops << " channel drops=" << stats->channel_drops << "\n";
    }
    EXPECT_TRUE(recorded.copy() == sent);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The game socket was the active flow, confirmed on the loopback device.
    const auto confirmed = detector->confirmed_flow();
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->src_port, listener.port);
    EXPECT_EQ(confirmed->device, "lo");
    ASSERT_TRUE(detector->flow_process());
    EXPECT_EQ(detector->flow_process()->pid, static_cast<uint32_t>(client));

    // The same exchange from a file: the pipeline meterctl runs delivers the
    // same byte stream.
    const std::filesystem::path file =
        std::filesystem::path(::testing::TempDir()) / ("loopback_" + std::to_string(getpid()) + ".pcap");
    capture::testing::write_pcap_file(file, raw.link_type(), records);
    store::StoreHandle file_store = store::new_data_storage();
    stream::testing::ScriptedSplitter file_script;
    Recorded from_file;
    DispatcherInputs file_inputs{file_store, nullptr, nullptr, std::make_shared<capture::CombatPortDetector>(),
                                 std::make_shared<capture::PingTracker>(), {}};
    auto summary = stream::feed_capture_files({file}, new_flow_table(file_inputs, recording_splitter(file_script, file_store, from_file)));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->files[0].packets, records.size());
    EXPECT_TRUE(from_file.copy() == sent) << from_file.copy().size() << " of " << sent.size() << " bytes from the file";

    // And meterctl itself takes the file (it is not part of sanitizer builds).
    const std::string meterctl = test_paths::build_dir() + "/tools/meterctl/meterctl";
    if (std::filesystem::exists(meterctl)) {
        const std::filesystem::path data = std::filesystem::path(::testing::TempDir()) / ("meterctl_" + std::to_string(getpid()));
        const std::filesystem::path err = data.string() + ".err";
        const int rc = std::system((meterctl + " --data-dir " + data.string() + " --pcap " + file.string() +
                                    " get_app_version > /dev/null 2> " + err.string())
                                       .c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << read_text(err);
        EXPECT_NE(read_text(err).find("[PCAP] " + file.string() + ": packets=" + std::to_string(records.size())),
                  std::string::npos)
            << read_text(err);
        std::filesystem::remove_all(data);
        std::filesystem::remove(err);
    }
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace app
