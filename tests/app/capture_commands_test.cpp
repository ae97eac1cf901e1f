/*
 * Runs the capture commands by name on a headless core and compares their JSON answers with the
 * state of the objects behind them. The port detector, ping tracker and combat store are shared
 * between fixture and core, so a test can change them directly and see the effect in the next
 * answer, or run a command and inspect them afterwards. They must be managed by the core before a
 * command that needs them is called. The device list and the window title are tested as plain
 * functions, without the core.
 */
#include "app/capture_commands.h"

#include <gtest/gtest.h>

#include "app/headless_app.h"
#include "app/invoke_helper.h"
#include "app/ping_fixture.h"
#include "capture/captured_segment.h"
#include "capture/combat_port_detector.h"
#include "capture/fake_pcap.h"
#include "capture/ping_tracker.h"
#include "logging/logger.h"
#include "store/data_storage.h"

namespace app {
namespace {

using testing::invoke;
using testing::TempFolder;

class CaptureCommandsTest : public ::testing::Test {
protected:
    // Kept out of the constructor so that a test can also run commands on a core that lacks these
    // objects.
    void manage_all() {
        core_.manage<capture::CombatPortDetector>(detector_);
        core_.manage<capture::PingTracker>(ping_);
        core_.manage<store::StoreLock>(store_);
    }
    // Folds the outcomes into one text: "(no answer)", "error: " with the message, or the JSON
    // answer. The outer optional is checked before the result inside it is read.
    std::string answer_of(const std::string& command, const std::string& payload = "{}") {
        auto invoked = invoke(core_, command, payload);
        EXPECT_TRUE(invoked.dispatched) << command;
        if (!invoked.answer) return "(no answer)";
        if (!*invoked.answer) return "error: " + invoked.answer->error();
        return **invoked.answer;
    }

    TempFolder folder_;
    HeadlessApp core_{folder_.path()};
    std::shared_ptr<capture::CombatPortDetector> detector_ = std::make_shared<capture::CombatPortDetector>();
    std::shared_ptr<capture::PingTracker> ping_ = std::make_shared<capture::PingTracker>();
    std::shared_ptr<store::StoreLock> store_ = std::make_shared<store::StoreLock>();
};

TEST_F(CaptureCommandsTest, CaptureStatusBeforeAndAfterAFlowIsConfirmed) {
    manage_all();
    EXPECT_EQ(answer_of("get_capture_status"),
              R"({"device":"","ip":"127.0.0.1","localPlayerId":null,"locked":false,"port":null})");

    capture::confirm_flow(*detector_, capture::FlowKey{"1.2.3.4", "10.0.0.5", 7777, 50000, "Ethernet adapter"});
    store_->data.local_player_id = -5;
    EXPECT_EQ(answer_of("get_capture_status"),
              R"({"device":"Ethernet adapter","ip":"Ethernet adapter","localPlayerId":-5,"locked":true,"port":7777})");

    // A confirmed flow without a device text still reads as locked.
    capture::confirm_flow(*detector_, capture::FlowKey{"1.2.3.4", "10.0.0.5", 7777, 50000, std::nullopt});
    EXPECT_EQ(answer_of("get_capture_status"),
              R"({"device":"","ip":"127.0.0.1","localPlayerId":-5,"locked":true,"port":7777})");
}

TEST_F(CaptureCommandsTest, CommandsThatNeedStateRefuseWithoutIt) {
    for (const std::string command : {"get_capture_status", "reset_auto_detection"}) {
        EXPECT_EQ(answer_of(command), "error: invalid args `state` for command `" + command + "`: state not managed");
    }
    // The argument is valid, so the missing state is the only possible cause of the error.
    EXPECT_EQ(answer_of("set_manual_device", R"({"device":"eth0"})"),
              "error: invalid args `state` for command `set_manual_device`: state not managed");
}

TEST_F(CaptureCommandsTest, ManualDeviceIsTrimmedAndBlankMeansAutomatic) {
    manage_all();
    struct Case {
        std::string device;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {"  eth0\t", "eth0"},
        {"  ", std::nullopt},
        {"Loopback device", "Loopback device"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // An earlier choice is set each time, so the blank cases show that it is cleared and not
        // merely absent.
        detector_->set_manual_device("earlier");
        // Built with the JSON library because the tab in the first case has to be escaped.
        nlohmann::json payload = {{"device", c.device}};
        EXPECT_EQ(answer_of("set_manual_device", payload.dump()), "null") << c.device;
        EXPECT_EQ(detector_->manual_device(), c.stored) << '"' << c.device << '"';
    }

    // A missing or mistyped argument changes nothing.
    detector_->set_manual_device("kept");
    // null is refused like any other wrong type; only a blank string selects the automatic choice.
    for (const std::string payload : {"{}", R"({"device":5})", R"({"device":null})"}) {
        EXPECT_TRUE(answer_of("set_manual_device", payload).starts_with("error: invalid args `device`")) << payload;
        EXPECT_EQ(detector_->manual_device(), "kept") << payload;
    }
}

TEST_F(CaptureCommandsTest, ResetForgetsTheFlowAndThePingOnce) {
    manage_all();
    capture::confirm_flow(*detector_, capture::FlowKey{"1.2.3.4", "10.0.0.5", 7777, 50000, "eth0"});
    testing::feed_round_trip(*ping_, 40);
    ASSERT_EQ(ping_->history().size(), 1u);
    const uint64_t generation = detector_->reset_generation();
    // Starts after the flow is confirmed, so it holds just the lines logged by the resets.
    logging::LogCapture capture{logging::Level::Info};
    EXPECT_EQ(answer_of("reset_auto_detection"), "null");
    EXPECT_EQ(answer_of("reset_auto_detection"), "null");
    // The second reset finds no lock to clear and logs nothing, but it still raises the
    // generation, hence the + 2 below.
    EXPECT_EQ(capture.matching("Combat port lock cleared").size(), 1u);
    EXPECT_EQ(detector_->reset_generation(), generation + 2);
    EXPECT_FALSE(detector_->locked_port());
    EXPECT_TRUE(ping_->history().empty());
    EXPECT_FALSE(ping_->current_ping());
}

// A library that cannot be loaded, or an empty list of paths, gives an empty device list rather
// than an error.
TEST_F(CaptureCommandsTest, DeviceListWithoutTheLibraryIsEmpty) {
    EXPECT_TRUE(get_available_devices({"/nonexistent/libpcap-missing.so"}).empty());
    EXPECT_TRUE(get_available_devices({}).empty());
}

TEST_F(CaptureCommandsTest, DeviceListShowsDevicesWithAddressesByDisplayName) {
    const std::string path = capture::testing::fake_pcap_path("full");
    auto names = get_available_devices({path});
    // "any" has no address; "bad\xff" has an empty description, so its name
    // shows, made valid text.
    EXPECT_EQ(names, (std::vector<std::string>{"eth0", "Loopback device", "tun0", "bad\xEF\xBF\xBD"}));
    // The library is unloaded again before the call returns, so the names must be copies that do
    // not point into it.
    EXPECT_FALSE(capture::testing::library_loaded(path));
}

// The title is passed in, so no window is needed. Quotes are escaped, and a byte that is not UTF-8
// becomes U+FFFD, which keeps the answer valid JSON.
TEST(CaptureCommandAnswers, WindowTitleIsTextOrNull) {
    EXPECT_EQ(get_aion2_window_title(std::nullopt), "null");
    EXPECT_EQ(get_aion2_window_title("AION2 \"main\""), R"("AION2 \"main\"")");
    EXPECT_EQ(get_aion2_window_title(std::string("bad\xff")), "\"bad\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace app
