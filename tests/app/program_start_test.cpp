// The whole setup step without windows: the order of its steps, capture
// with and without the capture library, and the streaming page's switch.
#include "app/program_start.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/headless_app.h"
#include "capture/fake_pcap.h"
#include "capture/pcap_capturer.h"
#include "common/json.h"
#include "config/settings.h"
#include "logging/startup_fixture.h"
#include "platform/hotkeys.h"
#include "publish/obs_server.h"

namespace app {
namespace {

using namespace startup_test;
using Clock = std::chrono::steady_clock;

// No library can be loaded from this path, so a start with this list takes the branch without
// capture even on a machine that has libpcap installed.
const std::vector<std::string> kNoLibrary = {"/nonexistent/libpcap.so.0.8"};
// The whole logged line including its level, so that a match proves the wording and that it was
// logged as an error.
constexpr const char* kNpcapError = "ERROR movrix_dps_lib - Npcap is not installed — packet capture disabled";

// Polls for work done by the program's own threads. The condition is tested before the clock, so
// one that already holds returns at once, and one that came true during the last sleep still
// counts. False means that the time ran out.
template <typename Predicate>
bool wait_until(Predicate done, int max_ms = 10000) {
    // The steady clock does not jump when the system time is set, so the limit stays a true
    // duration.
    const auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Counts in one local copy of the event list, since both iterators must belong to the same
// container while the app's threads may go on adding events.
size_t count_events(const HeadlessApp& app, const std::string& name) {
    const auto events = app.events();
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.name == name; });
}

// The port of the streaming page, held by a socket of this test (as another
// program would).
class PortHolder {
public:
    // The port is taken for the lifetime of the object, so it has to be constructed before
    // start_program runs.
    explicit PortHolder(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        // Connections of earlier tests may linger in TIME_WAIT.
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Port and address go into the structure in network byte order. Only the loopback address
        // is bound.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Already held by someone else serves as well.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ::listen(fd_, 1);
    }
    ~PortHolder() { ::close(fd_); }

private:
    int fd_ = -1;
};

// Gives each test its own data folder and records what the window steps were called with, so that
// a start can be judged by its log, its events, its saved settings and these records.
class ProgramStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fresh_folder("program_start");
        // Kept because the working folder belongs to the whole process: TearDown must put it back
        // for the tests that follow.
        previous_cwd_ = fs::current_path();
        fs::current_path(root_);  // no reference data found by accident
        data_ = root_ / "user" / "movrix-dps-meter";
        fs::create_directories(root_ / "bin");
    }
    void TearDown() override { fs::current_path(previous_cwd_); }

    // The started program's threads are detached and keep their app for
    // the process's life, as in the program: so does each test's app, which
    // is never destroyed under a thread still using it.
    HeadlessApp& lasting_app() { return *new HeadlessApp(data_); }

    // Every value is written as a JSON string, so "true" is the text and not a JSON boolean. Call
    // it before start_program, which reads the file.
    void write_settings(const std::map<std::string, std::string>& values) {
        common::json::Json object = common::json::Json::object();
        for (const auto& [k, v] : values) object[k] = v;
        write_file(data_ / "settings.json", object.dump());
    }

    // Reads the file and not the settings in memory, so it shows what a later start would find. An
    // unparsable file gives nullopt just as a missing key does, because parsing is told not to
    // throw.
    std::optional<std::string> saved_setting(const std::string& key) {
        auto parsed = common::json::Json::parse(read_file(data_ / "settings.json"), nullptr, false);
        if (parsed.is_discarded() || !parsed.contains(key)) return std::nullopt;
        return parsed[key].get<std::string>();
    }

    // Replaces the window steps with recorders. They capture the fixture and not copies of its
    // fields, so tray_result_ is read when the tray step runs and the results land where the test
    // looks.
    ProgramOptions options(std::vector<std::string> library_names) {
        ProgramOptions o;
        o.setup.data_folder = data_;
        o.setup.resource_folder = root_ / "bin";
        o.capture_library_names = std::move(library_names);
        o.windows.build_tray_menu = [this](AppHandle&, std::optional<std::string_view> language) -> Status {
            // "(none)" means that the step ran without a stored language; a tray_language_ that is
            // still empty means that the step did not run.
            tray_language_ = language ? std::string(*language) : "(none)";
            return tray_result_;
        };
        o.windows.start_restore_listener = [](AppHandle&) -> Status { return {}; };
        o.windows.place_main_window = [this](AppHandle&, std::optional<std::string_view> x,
                                             std::optional<std::string_view> y) {
            // A missing coordinate becomes "-", so a position of which only x is stored would read
            // "120,-".
            placed_ = std::string(x.value_or("-")) + "," + std::string(y.value_or("-"));
        };
        return o;
    }

    fs::path root_;
    fs::path previous_cwd_;
    fs::path data_;
    // Left as constructed it counts as success; a test sets an error here to make the tray step
    // fail.
    Status tray_result_;
    std::optional<std::string> tray_language_;
    std::optional<std::string> placed_;
};

// The step lines that must appear, in this order.
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& milestones) {
    size_t at = 0;
    for (const auto& milestone : milestones) {
        auto found = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
                                  [&](const std::string& line) { return line.find(milestone) != std::string::npos; });
        ASSERT_NE(found, lines.end()) << "missing, or out of order: " << milestone;
        // Moving past the hit keeps one line from serving two milestones.
        at = static_cast<size_t>(found - lines.begin()) + 1;
    }
}

TEST_F(ProgramStartTest, TheStepsRunInTheirOrderWithCaptureBeforeItsHealthTask) {
    write_settings({{"vavUzuve.language", "de"},
                    {"window.x", "120"},
                    {"window.y", "-80"},
                    {"vavUzuve.hotkey", "Alt+F5"},
                    {"vavUzuve.pauseHotkey", "P"}});
    (void)platform::take_pending_hotkey_bindings();
    // With a display the hotkey thread may take the start-up bindings before
    // this test reads them; without one they stay published.
    const char* display = std::getenv("DISPLAY");
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // variable is removed.
    const std::optional<std::string> saved_display = display ? std::optional<std::string>(display) : std::nullopt;
    unsetenv("DISPLAY");
    // A destructor puts the variable back even when an ASSERT leaves the test early. It refers to
    // saved_display, which is declared first and so outlives it. If DISPLAY was not set, it stays
    // unset.
    struct RestoreDisplay {
        const std::optional<std::string>& value;
        ~RestoreDisplay() {
            if (value) setenv("DISPLAY", value->c_str(), 1);
        }
    } restore_display{saved_display};
    // Opened before the start so that the first step lines are caught too.
    LogCapture log(root_);
    HeadlessApp& app = lasting_app();
    ASSERT_TRUE(start_program(app, options(capture::testing::fake_pcap_names("full"))));

    const auto lines = log.lines();
    expect_in_order(lines, {
                               "[SETUP] application state assembled",
                               "[SETUP] streaming page off",
                               "[SETUP] application state handed to the shell",
                               "[SETUP] tray built",
                               "[SETUP] restore listener started",
                               "[SETUP] pet-map overlay task started",
                               "[SETUP] performance profile applied",
                               "[SETUP] performance profile loop started",
                               "[SETUP] overlay restore task started",
                               "[SETUP] tool dock task started",
                               "[SETUP] merchant window thread started",
                               "[SETUP] panel tracker thread started",
                               "[SETUP] clock synchronisation task started",
                               "[SETUP] boss-name refresher started",
                               "[SETUP] main window placed (window.x=120 window.y=-80)",
                               "[SETUP] capture library present",
                               "[SETUP] capture started: ",
                               "[SETUP] capture health task started (library present: true)",
                               "[SETUP] merchant runtime thread started",
                               "[SETUP] capture dispatcher started",
                               "[SETUP] hotkeys published",
                               "[SETUP] upload retry task started",
                               "[SETUP] shared boss schedules task started",
                               "[SETUP] tick loop started",
                               "[SETUP] fight save task started",
                               "[SETUP] start-up complete",
                           });
    // The capture threads (lo and tun0 at once) run before the health task starts.
    auto started = log.matching("[SETUP] capture started: ");
    ASSERT_EQ(started.size(), 1u);
    // The number right after the colon is the count of started threads. A count of 10 would still
    // pass, since its "0 " does not directly follow the colon and space.
    EXPECT_EQ(started[0].find("[SETUP] capture started: 0 "), std::string::npos) << started[0];
    EXPECT_NE(started[0].find("segment channel of 4096"), std::string::npos) << started[0];
    EXPECT_TRUE(log.matching("Npcap is not installed").empty());

    // The window steps got the stored language and position.
    EXPECT_EQ(tray_language_, "de");
    // Both numbers arrive as the stored text, and the negative y of a screen above the main one
    // keeps its sign.
    EXPECT_EQ(placed_, "120,-80");

    auto capturer = app.state<capture::PcapCapturer>();
    ASSERT_TRUE(capturer);
    // The real channel must have the size that the log line announced.
    EXPECT_EQ(capturer->sender()->capacity(), 4096u);
    EXPECT_TRUE(capturer->running()->is_running());
    ASSERT_TRUE(app.state<AppState>());

    // The start-up bindings wait for the hotkey thread.
    auto published = platform::take_pending_hotkey_bindings();
    ASSERT_TRUE(published);
    // The stored Alt+F5 arrives as this pair. The stored pause text "P" has no modifier, yet the
    // pair expected below has a non-zero first number; the minimap toggle gets a binding although
    // the test stored none for it.
    EXPECT_EQ(published->second.reload, (platform::HotkeyBinding{1, 116}));
    EXPECT_EQ(published->second.pause, (platform::HotkeyBinding{2, 0x51}));
    EXPECT_EQ(published->second.minimap_toggle, (platform::HotkeyBinding{6, 0x4D}));

    // The tick loop pushes the meter (again only when it changes).
    EXPECT_TRUE(wait_until([&] { return count_events(app, "dps-update") >= 1; }));
}

// A missing library is no start-up failure: start_program succeeds, the later steps still run, and
// the pages get one delayed notice.
TEST_F(ProgramStartTest, WithoutTheCaptureLibraryThePagesAreToldAndTheRestRuns) {
    LogCapture log(root_);
    HeadlessApp& app = lasting_app();
    // Taken before start_program, so the time measured below includes the start-up itself.
    const auto start = Clock::now();
    ASSERT_TRUE(start_program(app, options(kNoLibrary)));

    // Together the two counts say that the phrase was logged once, and that this one line is the
    // full error line.
    EXPECT_EQ(log.matching("Npcap is not installed").size(), 1u);
    EXPECT_EQ(log.matching(kNpcapError).size(), 1u);
    expect_in_order(log.lines(), {
                                     "[SETUP] capture library missing",
                                     "[SETUP] capture not started, segment channel of 4096",
                                     "[SETUP] capture health task started (library present: false)",
                                     "[SETUP] capture dispatcher started",
                                     "[SETUP] tick loop started",
                                     "[SETUP] start-up complete",
                                 });
    // The capturer is managed even though nothing captures, so code that asks the app for it still
    // finds one.
    auto capturer = app.state<capture::PcapCapturer>();
    ASSERT_TRUE(capturer);
    EXPECT_FALSE(capturer->running()->is_running()) << "no capture thread runs";
    // Must be checked right after the start, before the notice is due.
    EXPECT_EQ(count_events(app, "npcap-missing"), 0u) << "the notice waits";

    ASSERT_TRUE(wait_until([&] { return count_events(app, "npcap-missing") == 1; }));
    const auto waited = Clock::now() - start;
    // A lower bound a little under two seconds: the notice has to be held back, not merely sent
    // after start_program returned.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    for (const auto& event : app.events()) {
        if (event.name != "npcap-missing") continue;
        // An empty label marks an event that is not addressed to a single window.
        EXPECT_EQ(event.label, "") << "to every page";
        EXPECT_EQ(event.payload_json, "null");
    }

    // The program keeps running: the tick goes on (a changed view is pushed),
    // the notice and the error come once.
    const size_t ticks = count_events(app, "dps-update");
    // Shared with the running program, so a change made here is seen by its tick loop.
    auto state = app.state<AppState>();
    ASSERT_TRUE(state);
    {
        // The program's threads are running, so the calculator may be touched only under its
        // mutex. The block ends before the wait below; holding the lock any longer would stall a
        // thread that needs the calculator.
        std::lock_guard lock(state->calculator.mutex);
        ASSERT_TRUE(state->calculator.value);
        // Both fields change under one lock, so no other holder of the mutex sees the first
        // without the second.
        state->calculator.value->override_mode = static_cast<uint8_t>(analysis::TargetMode::PvpTargets);
        state->calculator.value->seen_damage_gen = -1;
    }
    EXPECT_TRUE(wait_until([&] { return count_events(app, "dps-update") > ticks; }));
    EXPECT_EQ(count_events(app, "npcap-missing"), 1u);
    EXPECT_EQ(log.matching("Npcap is not installed").size(), 1u);
}

// The streaming page is optional: when its port is taken the start goes on, but the setting is
// turned off and the reason is logged.
TEST_F(ProgramStartTest, AHeldStreamingPagePortSwitchesTheSettingOff) {
    write_settings({{"vavUzuve.obsEnabled", "true"}});
    PortHolder holder(publish::kObsPort);
    LogCapture log(root_);
    HeadlessApp& app = lasting_app();
    ASSERT_TRUE(start_program(app, options(kNoLibrary)));

    const auto warnings = log.matching("[OBS_SOURCE] startup: ");
    ASSERT_EQ(warnings.size(), 1u);
    // The text after the port number is left open, as it gives the cause; it is printed if the
    // beginning does not match.
    EXPECT_TRUE(warnings[0].starts_with("WARN movrix_dps_lib - [OBS_SOURCE] startup: OBS port 18747: "))
        << warnings[0];
    // The file and the settings in memory must agree. Were only the copy in memory changed, the
    // next start would read "true" again.
    EXPECT_EQ(saved_setting("vavUzuve.obsEnabled"), "false");
    EXPECT_EQ(app_state(app)->settings->get_setting("vavUzuve.obsEnabled"), "false");
    expect_in_order(log.lines(), {"[SETUP] streaming page off", "[SETUP] tray built", "[SETUP] start-up complete"});
}

// The comparison ignores neither case nor blanks. The values run through one start each, with a
// new app and a new log, so the counts below belong to a single value.
TEST_F(ProgramStartTest, OnlyTheExactTextTrueSwitchesTheStreamingPageOn) {
    // The port is held: a start attempt would show as a warning.
    PortHolder holder(publish::kObsPort);
    for (const char* value : {"TRUE", " true", "true ", "1", "", "yes"}) {
        write_settings({{"vavUzuve.obsEnabled", value}});
        LogCapture log(root_);
        HeadlessApp& app = lasting_app();
        ASSERT_TRUE(start_program(app, options(kNoLibrary))) << '"' << value << '"';
        EXPECT_TRUE(log.matching("[OBS_SOURCE]").empty()) << '"' << value << '"';
        EXPECT_EQ(log.matching("[SETUP] streaming page off").size(), 1u) << '"' << value << '"';
        // A value that does not switch the page on is left as the user wrote it, unlike the "true"
        // with a held port, which is rewritten to "false".
        EXPECT_EQ(saved_setting("vavUzuve.obsEnabled"), value) << "unchanged";
    }
}

// A failed tray step is the error of the whole start. What was done before it stays, and nothing
// after it runs.
TEST_F(ProgramStartTest, ATrayErrorEndsTheStartBeforeAnyThreadOrTask) {
    tray_result_ = fail("could not create the tray icon");
    LogCapture log(root_);
    HeadlessApp& app = lasting_app();
    auto started = start_program(app, options(kNoLibrary));
    ASSERT_FALSE(started);
    // The step's own text comes back unchanged.
    EXPECT_EQ(started.error(), "could not create the tray icon");
    EXPECT_TRUE(app.state<AppState>()) << "handed over before the tray";
    // Capture is set up after the tray, so no capturer has been managed yet. The library is
    // missing here as well, and the absent error line checked below shows that the start ended
    // before looking for it.
    EXPECT_FALSE(app.state<capture::PcapCapturer>());
    EXPECT_TRUE(log.matching("[SETUP] restore listener").empty());
    EXPECT_TRUE(log.matching("[SETUP] pet-map overlay").empty());
    EXPECT_TRUE(log.matching("Npcap is not installed").empty());
}

}  // namespace
}  // namespace app
