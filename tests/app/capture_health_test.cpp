/*
 * Checks the lines that log_capture_health writes: which ones appear, in what order and with which
 * values. The fixture combines a fake game detection with real capture objects that are not
 * capturing, runs a report and compares the captured log as text. Reports depend on debug logging,
 * a switch shared by the whole process, so each test starts with it on and leaves it off. The last
 * test starts the report as a task on a Runtime instead of calling it directly.
 */
#include "app/capture_health.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "app/invoke_helper.h"
#include "app/ping_fixture.h"
#include "capture/combat_port_detector.h"
#include "capture/pcap_capturer.h"
#include "capture/ping_tracker.h"
#include "common/runtime.h"
#include "logging/logger.h"
#include "store/data_storage.h"

namespace app {
namespace {

// The first octet goes into the top byte, so ip(1, 2, 3, 4) is 0x01020304.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// A machine with the given game processes and their remote endpoints.
struct FakeGame {
    std::vector<uint32_t> pids;
    std::map<uint32_t, std::vector<platform::RemoteEndpoint>> endpoints;
    std::optional<std::string> title;
    // Holds the `details` argument of each process lookup, in order, so a test can see whether a
    // lookup took place and of which kind the first one was.
    std::vector<bool> detail_calls;

    // The callbacks hold `this` and read the fields at each call. A test may therefore change the
    // processes or endpoints between two reports, but the object must stay in place for as long as
    // the callbacks are used.
    GameDetection detection() {
        return {
            [this](bool details) {
                detail_calls.push_back(details);
                return pids;
            },
            [this] { return title; },
            [this](const std::vector<uint32_t>& wanted) {
                std::vector<platform::RemoteEndpoint> out;
                for (uint32_t pid : wanted) {
                    // A process without endpoints adds nothing. The result follows the order of
                    // the wanted processes, and the connections line shows it in that order.
                    auto it = endpoints.find(pid);
                    if (it != endpoints.end()) out.insert(out.end(), it->second.begin(), it->second.end());
                }
                return out;
            },
            [] { return false; },
        };
    }
};

class CaptureHealthTest : public ::testing::Test {
protected:
    void SetUp() override { set_debug_logging(true); }
    void TearDown() override { set_debug_logging(false); }

    // The ASSERTs leave only this helper. When a test body calls it and it fails, the rest of that
    // body still runs, with the test marked as failed.
    void set_debug_logging(bool on) {
        auto started = logging::start_debug_log_file(on, folder_.path(), folder_.path());
        ASSERT_TRUE(started) << started.error();
        ASSERT_EQ(logging::debug_logging_active(), on);
    }

    // Without the combat side the detector, ping tracker and store stay empty and the report
    // leaves out its ping and route lines. With no devices listed that makes three lines instead
    // of five.
    CaptureHealthInputs inputs(bool combat_side) {
        CaptureHealthInputs in;
        in.capturer = capturer_;
        in.capture_library_present = true;
        if (combat_side) {
            in.detector = detector_;
            in.ping = ping_;
            in.store = store_;
        }
        in.game = game_.detection();
        return in;
    }

    // The report's lines without the level and target.
    std::vector<std::string> report(bool combat_side) {
        logging::LogCapture capture{logging::Level::Info};
        log_capture_health(inputs(combat_side));
        std::vector<std::string> lines;
        const std::string prefix = "INFO movrix_dps_lib - ";
        for (const auto& line : capture.lines()) {
            // Lines of another level or target do not have this prefix and are left out.
            if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
        }
        return lines;
    }

    testing::TempFolder folder_;
    std::shared_ptr<capture::CombatPortDetector> detector_ = std::make_shared<capture::CombatPortDetector>();
    // The capturer is given detector_, so it must be declared after it: members are initialised in
    // the order of their declaration.
    std::shared_ptr<capture::PcapCapturer> capturer_ =
        std::make_shared<capture::PcapCapturer>(std::make_shared<capture::SegmentChannel>(4), detector_);
    std::shared_ptr<capture::PingTracker> ping_ = std::make_shared<capture::PingTracker>();
    std::shared_ptr<store::StoreLock> store_ = std::make_shared<store::StoreLock>();
    FakeGame game_;
};

// The empty detail_calls shows that the process lookup itself is skipped, not just its output. The
// five lines after switching on prove that the setting, and not the inputs, kept the report
// silent.
TEST_F(CaptureHealthTest, NothingIsWrittenWhileDebugLoggingIsOff) {
    set_debug_logging(false);
    logging::LogCapture capture{logging::Level::Trace};
    log_capture_health(inputs(true));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(game_.detail_calls.empty());

    set_debug_logging(true);
    EXPECT_EQ(report(true).size(), 5u);
}

// Sets the form of absent values: None for a single one and [] for the list. Values that are
// present appear inside Some(...) in the tests below.
TEST_F(CaptureHealthTest, QuietMachineWithoutDevicesOrGame) {
    EXPECT_EQ(report(true), (std::vector<std::string>{
                                "[CAPTURE_HEALTH] running=false devices=0 startup_error=None",
                                "[GAME_DETECTION] npcap_dll=true admin=false window_title=None process_pid=None",
                                "[GAME_CONNECTIONS] ipv4_established=[]",
                                "[PING_STATUS] displayed_ms=None heartbeat_ms=None",
                                "[CAPTURE_ROUTE] port=None device=None preferred=None owner=None",
                            }));
    // The game-process lookup with details runs once per report.
    ASSERT_FALSE(game_.detail_calls.empty());
    EXPECT_TRUE(game_.detail_calls.front());
}

TEST_F(CaptureHealthTest, DeviceCountersAndTexts) {
    // This device has no description, so its name appears in both fields of its line. The second
    // one shows its description as `device`, with the inner quotes escaped, and "lo" as `name`.
    auto eth0 = std::make_shared<capture::CaptureStats>(capture::CaptureDevice{"eth0", "", true, false});
    auto lo = std::make_shared<capture::CaptureStats>(capture::CaptureDevice{"lo", "Loopback \"lo\"", true, true});
    eth0->worker_active = true;
    eth0->packets_seen = 12;
    eth0->segments_parsed = 10;
    eth0->channel_drops = 2;
    eth0->stats_available = true;
    eth0->driver_received = 30;
    eth0->driver_drops = 1;
    eth0->interface_drops = 0;
    eth0->filter_text.set("tcp port 7777");
    lo->last_error.set("read failed");
    lo->stats_error.set("statistics unsupported");
    {
        // The counters go straight into the capturer's list, so no real device is needed. The
        // inner block gives the lock back before the report reads them.
        auto list = capturer_->stats_list();
        std::lock_guard lock(list->mutex);
        list->items = {eth0, lo};
    }
    auto lines = report(false);
    // One health line, two lines for each of the two devices, then detection and connections.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "[CAPTURE_HEALTH] running=false devices=2 startup_error=None");
    EXPECT_EQ(lines[1],
              "[CAPTURE_DEVICE] device=\"eth0\" name=\"eth0\" active=true frames=12 tcp_payloads=10 queue_drops=2 "
              "error=None");
    EXPECT_EQ(lines[2],
              "[CAPTURE_STATS] device=\"eth0\" available=true received=30 driver_drops=1 interface_drops=0 "
              "filter=Some(\"tcp port 7777\") error=None");
    EXPECT_EQ(lines[3],
              "[CAPTURE_DEVICE] device=\"Loopback \\\"lo\\\"\" name=\"lo\" active=false frames=0 tcp_payloads=0 "
              "queue_drops=0 error=Some(\"read failed\")");
    EXPECT_EQ(lines[4],
              "[CAPTURE_STATS] device=\"Loopback \\\"lo\\\"\" available=false received=0 driver_drops=0 "
              "interface_drops=0 filter=None error=Some(\"statistics unsupported\")");
}

TEST_F(CaptureHealthTest, GameConnectionProcessPrefersTheLockedPort) {
    game_.pids = {100, 200, 300};
    game_.endpoints[100] = {{ip(5, 6, 7, 8), 443}};
    game_.endpoints[200] = {{ip(1, 2, 3, 4), 7777}, {ip(9, 9, 9, 9), 8080}};
    game_.title = "AION2";
    // Locks the server port 7777, which belongs to an endpoint of process 200. Process 100 comes
    // first and has an endpoint too, so only the locked port can make the report choose 200.
    capture::confirm_flow(*detector_, capture::FlowKey{"1.2.3.4", "10.0.0.5", 7777, 50000, "eth0"});
    detector_->set_manual_device("eth0");
    store_->data.local_player_id = 4242;
    // Gives the displayed ping a value while the heartbeat has none, so the two fields cannot be
    // mixed up unnoticed.
    testing::feed_round_trip(*ping_, 40);

    EXPECT_EQ(report(true), (std::vector<std::string>{
                                "[CAPTURE_HEALTH] running=false devices=0 startup_error=None",
                                "[GAME_DETECTION] npcap_dll=true admin=false window_title=Some(\"AION2\") "
                                "process_pid=Some(200)",
                                "[GAME_CONNECTIONS] ipv4_established=[(5.6.7.8, 443), (1.2.3.4, 7777), (9.9.9.9, 8080)]",
                                "[PING_STATUS] displayed_ms=Some(40) heartbeat_ms=None",
                                "[CAPTURE_ROUTE] port=Some(7777) device=Some(\"eth0\") preferred=Some(\"eth0\") "
                                "owner=Some(4242)",
                            }));

    // Without the combat side there is no locked port: the first process
    // with any endpoint, and the report ends with the connections.
    auto lines = report(false);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "[GAME_DETECTION] npcap_dll=true admin=false window_title=Some(\"AION2\") process_pid=Some(100)");

    // No process with an endpoint: the first game process.
    game_.endpoints.clear();
    lines = report(true);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "[GAME_DETECTION] npcap_dll=true admin=false window_title=Some(\"AION2\") process_pid=Some(100)");
    EXPECT_EQ(lines[2], "[GAME_CONNECTIONS] ipv4_established=[]");
}

// The game processes have no endpoints here, so the lookup lists their ids and then says that it
// found nothing. These lines are at trace level and would not show up in report(), which captures
// from Info on.
TEST_F(CaptureHealthTest, EndpointTraceLinesCarryThePortsTarget) {
    game_.pids = {100, 200};
    logging::LogCapture capture{logging::Level::Trace};
    log_capture_health(inputs(true));
    EXPECT_EQ(capture.matching("platform::process_ports"),
              (std::vector<std::string>{
                  "TRACE platform::process_ports - process_ports: AION2 PIDs = [100, 200]",
                  "TRACE platform::process_ports - process_ports: no ESTABLISHED remote connections found for PIDs "
                  "[100, 200]",
              }));
}

TEST_F(CaptureHealthTest, TaskWritesItsFirstReportAtOnce) {
    logging::LogCapture capture{logging::Level::Info};
    {
        common::Runtime runtime{1, 1};
        run_capture_health(runtime, inputs(true));
        // Bounded so that a fault fails the test instead of hanging it.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The route line is the last of a report, so once it is there the lines before it have
        // been written too.
        while (capture.matching("[CAPTURE_ROUTE]").empty() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The task is stopped before the lines are counted. One of each means that the first
        // report was not followed at once by another.
        runtime.shutdown();
    }
    EXPECT_EQ(capture.matching("[CAPTURE_HEALTH]").size(), 1u);
    EXPECT_EQ(capture.matching("[CAPTURE_ROUTE]").size(), 1u);
}

}  // namespace
}  // namespace app
