/*
 * Checks the detector that remembers which network flow carries the combat traffic, which process
 * owns it and which sockets are known to be owned. Confirming a flow sets its port and device, and
 * a socket noted afterwards can add the process if it belongs to that flow. A reset clears what
 * the flow brought but keeps what was set by hand. Changes that matter to the capture filters
 * raise a counter and call listeners, and the tests follow both along with the log lines.
 */
#include "capture/combat_port_detector.h"

#include <gtest/gtest.h>

#include "log_lines.h"

namespace capture {
namespace {

// The flow is seen in the direction from server to client, so the server is the source and the
// local port 50000 is the destination.
FlowKey server_flow(uint16_t server_port, std::optional<std::string> device = "eth0") {
    return FlowKey{"1.2.3.4", "10.0.0.5", server_port, 50000, std::move(device)};
}

SocketKey owning_socket(uint16_t server_port) {
    return SocketKey{77, 133'000'000'000'000'000ull, 0x0A000005, 50000, 0x01020304, server_port};
}

// Each change the capture filters follow, and each reset, counts once and
// calls the listeners; writes that change nothing call no one.
TEST(CombatPortDetector, ChangesCountAndCallListenersOnlyWhenSomethingChanged) {
    CombatPortDetector detector;
    testing::LogLines logs;
    int heard = 0;
    const uint64_t id = detector.add_change_listener([&heard] { ++heard; });
    const std::vector<SocketKey> one = {owning_socket(7777)};
    const std::vector<SocketKey> two = {owning_socket(7777), owning_socket(8888)};
    struct Step {
        const char* what;
        std::function<void()> write;
        bool changes;
    };
    // The steps share one detector and build on each other, so their order matters. Setting the
    // same list is silent only because an earlier step stored it, and the flow reset counts only
    // because a flow was confirmed before it.
    const std::vector<Step> steps = {
        {"first owned list", [&] { detector.replace_owned_sockets(one); }, true},
        {"same list again", [&] { detector.replace_owned_sockets(one); }, false},
        {"same list set", [&] { detector.set_owned_sockets(one); }, false},
        {"longer list", [&] { detector.replace_owned_sockets(two); }, true},
        {"list withdrawn", [&] { detector.set_owned_sockets(std::nullopt); }, true},
        {"reset with nothing confirmed", [&] { reset_port_detector(detector); }, false},
        {"flow confirmed", [&] { confirm_flow(detector, server_flow(7777)); }, true},
        {"process noted", [&] { note_flow_process(detector, owning_socket(7777)); }, false},
        {"manual device", [&] { detector.set_manual_device("eth1"); }, false},
        {"reset of the flow", [&] { reset_port_detector(detector); }, true},
        {"reset of automatic detection", [&] { detector.bump_reset_generation(); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Counts are compared with the value just before the step, so one wrong step does not make
        // the later ones fail.
        const uint64_t count = detector.change_count();
        const int before = heard;
        step.write();
        EXPECT_EQ(detector.change_count(), count + (step.changes ? 1 : 0));
        EXPECT_EQ(heard, before + (step.changes ? 1 : 0));
    }
    detector.remove_change_listener(id);
    detector.bump_reset_generation();
    // Six of the steps above are marked as changes. The bump after the listener was removed must
    // not add a seventh.
    EXPECT_EQ(heard, 6);
}

TEST(CombatPortDetector, ConfirmingAgainReplacesFlowPortDeviceAndProcess) {
    CombatPortDetector detector;
    testing::LogLines logs;
    confirm_flow(detector, server_flow(7777));
    note_flow_process(detector, owning_socket(7777));
    EXPECT_EQ(detector.flow_process(), (FlowProcess{77, 133'000'000'000'000'000ull}));

    // The new flow has no device, so the earlier eth0 must be cleared and not carried over. The
    // process noted for port 7777 must go as well, since it was matched to the old flow.
    confirm_flow(detector, server_flow(8888, std::nullopt));
    EXPECT_EQ(detector.confirmed_flow(), server_flow(8888, std::nullopt));
    EXPECT_EQ(detector.locked_port(), 8888);
    EXPECT_EQ(detector.device(), std::nullopt);
    EXPECT_EQ(detector.flow_process(), std::nullopt);

    auto confirmed = logs.matching("[FLOW_CONFIRMED]");
    ASSERT_EQ(confirmed.size(), 2u);
    EXPECT_NE(confirmed[1].find("[FLOW_CONFIRMED] FlowKey { src_ip: Some(\"1.2.3.4\"), dst_ip: Some(\"10.0.0.5\"), "
                                "src_port: 8888, dst_port: 50000, device: None }"),
              std::string::npos);
}

TEST(CombatPortDetector, NoteFlowProcessMatchesOnlyTheConfirmedSocket) {
    CombatPortDetector detector;
    testing::LogLines logs;
    note_flow_process(detector, owning_socket(7777));  // nothing confirmed yet
    EXPECT_EQ(detector.flow_process(), std::nullopt);

    confirm_flow(detector, server_flow(7777));
    SocketKey swapped = owning_socket(7777);
    // Addresses still fit but the ports are on the wrong sides, so a match that ignored direction
    // would wrongly accept this socket.
    std::swap(swapped.local_port, swapped.remote_port);
    note_flow_process(detector, swapped);
    SocketKey other_server = owning_socket(7777);
    // Here both ports fit and only the server address differs, by its last part.
    other_server.remote = 0x01020305;
    note_flow_process(detector, other_server);
    EXPECT_EQ(detector.flow_process(), std::nullopt);

    SocketKey without_start = owning_socket(7777);
    // A socket without a start time still names the process. A later matching call then fills in
    // the start.
    without_start.start.reset();
    note_flow_process(detector, without_start);
    EXPECT_EQ(detector.flow_process(), (FlowProcess{77, std::nullopt}));
    note_flow_process(detector, owning_socket(7777));
    EXPECT_EQ(detector.flow_process(), (FlowProcess{77, 133'000'000'000'000'000ull}));

    auto lines = logs.matching("[FLOW_PROCESS]");
    ASSERT_EQ(lines.size(), 2u);  // once per matching call
    EXPECT_NE(lines[0].find("[FLOW_PROCESS] pid=77 started=None"), std::string::npos);
    EXPECT_NE(lines[1].find("[FLOW_PROCESS] pid=77 started=Some(133000000000000000)"), std::string::npos);
}

TEST(CombatPortDetector, FlowWithoutAddressesMatchesByPorts) {
    CombatPortDetector detector;
    confirm_flow(detector, FlowKey{std::nullopt, std::nullopt, 7777, 50000, std::nullopt});
    SocketKey anywhere = owning_socket(7777);
    // The flow has no addresses to compare, so a socket to a different remote is still accepted on
    // its two ports.
    anywhere.remote = 0x08080808;
    note_flow_process(detector, anywhere);
    EXPECT_TRUE(detector.flow_process());
}

TEST(CombatPortDetector, ResetLogsOnlyWhenLockedAndKeepsManualDeviceAndSockets) {
    CombatPortDetector detector;
    detector.set_manual_device("eth0");
    detector.set_owned_sockets(std::vector<SocketKey>{owning_socket(7777)});
    testing::LogLines logs;
    reset_port_detector(detector);  // unlocked: silent
    confirm_flow(detector, server_flow(7777));
    note_flow_process(detector, owning_socket(7777));
    reset_port_detector(detector);
    reset_port_detector(detector);  // second in a row: silent
    // Of the three resets only the middle one had a lock to clear.
    EXPECT_EQ(logs.matching("Combat port lock cleared").size(), 1u);

    EXPECT_EQ(detector.confirmed_flow(), std::nullopt);
    EXPECT_EQ(detector.locked_port(), std::nullopt);
    EXPECT_EQ(detector.device(), std::nullopt);
    EXPECT_EQ(detector.flow_process(), std::nullopt);
    // The manual device and the owned sockets do not come from the flow, so they outlive its
    // reset.
    EXPECT_EQ(detector.manual_device(), "eth0");
    ASSERT_TRUE(detector.owned_sockets());
    EXPECT_EQ(detector.owned_sockets()->size(), 1u);
}

TEST(CombatPortDetector, ResetGenerationOnlyGrows) {
    CombatPortDetector detector;
    EXPECT_EQ(detector.reset_generation(), 0u);
    detector.bump_reset_generation();
    reset_port_detector(detector);
    // Only the bump counts: reset_port_detector, called here with nothing locked, leaves the
    // generation at 1.
    EXPECT_EQ(detector.reset_generation(), 1u);
}

}  // namespace
}  // namespace capture
