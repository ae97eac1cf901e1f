// links: overlay
// The tick's window rules run twice a second: a foreground classification,
// the meter's follow rule and the panel pass over ten open panels, each
// fitted, checked for click-through and kept on top. Measures one pass on a
// window host without a display, its posted steps run as the event loop would.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <unistd.h>

#include "../tests/overlay/fake_window_host.h"
#include "config/settings.h"
#include "overlay/window_rules.h"

namespace {

using overlay::testing::FakeWindowHost;

// Answers with constants, so a pass is timed without any window system calls. The foreground
// window belongs to pid 7, not to our own pid 1, and its 1600x900 frame is smaller than the
// monitor. The host pointer must be set before the click-through query is used.
struct BenchDesktop final : overlay::RulesDesktop {
    FakeWindowHost* host = nullptr;
    std::optional<uint64_t> foreground() override { return 1; }
    std::optional<uint32_t> window_pid(uint64_t) override { return 7; }
    std::optional<std::string> process_image(uint64_t) override { return std::string("aion2.exe"); }
    bool is_own_window(uint64_t) override { return false; }
    bool topmost(uint64_t) override { return false; }
    std::optional<platform::WindowRect> frame_rect(uint64_t) override { return platform::WindowRect{0, 0, 1600, 900}; }
    std::optional<platform::WindowRect> nearest_monitor(const platform::WindowRect&) override {
        return platform::WindowRect{0, 0, 1920, 1080};
    }
    std::optional<platform::WindowRect> game_window() override { return platform::WindowRect{0, 0, 1600, 900}; }
    bool game_foreground() override { return true; }
    // Reads the flag from the fake host's live windows, so a change made by a pass is seen by the
    // next query; an unknown id gives none.
    std::optional<bool> input_passes(uint64_t id) override {
        for (auto& [label, window] : host->windows) {
            if (window.id == id) return window.passes;
        }
        return std::nullopt;
    }
    // Time stands still at the clock's epoch, so no interval measured with it ever elapses between
    // passes.
    std::chrono::steady_clock::time_point now() override { return {}; }
    uint32_t own_pid() override { return 1; }
};

void BM_WindowRulesTenPanels(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / ("window_rules_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        config::Settings settings(folder / "settings.json");
        (void)settings.set_setting("assist.enabled", "true");
        (void)settings.set_setting("notify.overlay", "true");
        (void)settings.set_setting("vavUzuve.followGameWindow", "true");
        FakeWindowHost host;
        // Window ids stay distinct: 0x10 here, the panels from 0x100 up, and 1 for the foreground
        // window.
        host.open("main", 0x10).state.above = true;
        for (size_t i = 0; i < overlay::kAssistPanels.size(); ++i) {
            auto& panel = host.open(std::string(overlay::kAssistPanels[i].label), 0x100 + i);
            panel.passes = true;
            panel.state.above = true;
        }
        BenchDesktop desktop;
        desktop.host = &host;
        // Host, settings and desktop are declared before the hooks and so outlive them. The
        // desktop must point at this same host.
        overlay::WindowRuleHooks hooks{.host = host, .settings = &settings, .desktop = desktop};
        hooks.pvp_panel_enabled = [] { return false; };
        hooks.pvp_mode = [] { return false; };
        hooks.fit_panel = [](std::string_view, const platform::WindowRect&) {};
        hooks.has_content = [](std::string_view) { return false; };
        hooks.debug_file_active = [] { return false; };
        // Kept across iterations, as is the host, so later passes start from what earlier ones
        // left.
        overlay::OverlayRuleState rules;
        uint64_t tick = 20;
        for (auto _ : state) {
            // The tick is raised before the call, so the first pass gets 21.
            overlay::apply_overlay_window_rules(hooks, rules, ++tick);
            // Drained in each iteration, so the posted work is part of the time and does not pile
            // up.
            benchmark::DoNotOptimize(host.run_posted());
        }
    }
    // Runs after the inner block has destroyed the settings object, whose file lies in this
    // folder.
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WindowRulesTenPanels);

}  // namespace
