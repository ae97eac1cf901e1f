/*
 * Keeps windows in a map by label and answers host calls from those records, so overlay code can
 * be tested without a screen. Most calls act at once and log what succeeded, but with_window only
 * queues its step. A test opens a window, calls the code under test, then calls run_posted to let
 * queued steps reach the FakeWindow. Queue entries hold the label instead of a pointer, so a
 * window may be erased while steps wait.
 */
#pragma once
// A window host without a display: windows are records, posted steps wait
// until the test runs them, scripts and switches are recorded.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/window_host.h"

namespace overlay::testing {

// Plain fields are the window's present condition; tests read or preset them directly, while
// setters go through result().
struct FakeWindow final : platform::NativeWindow {
    uint64_t id = 0x1000;
    bool passes = false;
    bool is_minimised = false;
    bool above = false;
    bool shown = true;
    std::string fail_with;  // every switch fails with this text when set
    std::vector<std::string> calls;
    // This is what window_state hands out. Visibility is mirrored here, but passes, above and
    // is_minimised are not.
    platform::WindowState state;

    // Logs the call before deciding its outcome, so a failed switch still shows in calls while its
    // field keeps the old value. With fail_with set, set_input_passes(true) adds "passes" and
    // leaves passes false.
    Status result(const char* call) {
        calls.emplace_back(call);
        if (!fail_with.empty()) return fail(fail_with);
        return {};
    }
    uint64_t native_id() override { return id; }
    bool input_passes() override { return passes; }
    Status set_input_passes(bool value) override {
        auto done = result(value ? "passes" : "takes");
        if (done) passes = value;
        return done;
    }
    bool minimised() override { return is_minimised; }
    Status deiconify_without_activation() override {
        auto done = result("deiconify");
        if (done) is_minimised = false;
        return done;
    }
    Status set_keep_above(bool value) override {
        auto done = result(value ? "above" : "not-above");
        if (done) above = value;
        return done;
    }
    Status show_without_activation() override {
        auto done = result("show");
        if (done) shown = state.visible = true;
        return done;
    }
    Status hide() override {
        auto done = result("hide");
        if (done) shown = state.visible = false;
        return done;
    }
};

class FakeWindowHost final : public platform::WindowHost {
public:
    // The transparent comparator lets find and contains take a string_view. Map nodes don't move,
    // so a reference from open() stays valid until that window is erased.
    std::map<std::string, FakeWindow, std::less<>> windows;
    std::vector<std::pair<std::string, std::string>> scripts;
    std::vector<platform::WindowSpec> created;
    std::vector<std::pair<std::string, platform::PhysicalPoint>> moves;
    std::vector<std::string> destroyed;
    std::vector<std::string> presented;
    std::string create_fails;  // create_window fails with this text when set
    bool post_fails = false;

    // Opening an existing label reuses its record: id and visibility are set again, while passes,
    // calls and the other fields keep their values.
    FakeWindow& open(const std::string& label, uint64_t id = 0x1000) {
        auto& window = windows[label];
        window.id = id;
        window.state.visible = true;
        window.state.native_id = id;
        return window;
    }

    std::vector<std::string> window_labels() override {
        std::vector<std::string> labels;
        for (const auto& [label, window] : windows) labels.push_back(label);
        return labels;
    }
    Status create_window(const platform::WindowSpec& spec) override {
        if (!create_fails.empty()) return fail(create_fails);
        if (windows.contains(spec.label)) return fail("window label in use: " + spec.label);
        created.push_back(spec);
        // The spec is already pushed, so the first created window gets id 0x2001 and the second
        // 0x2002.
        auto& window = open(spec.label, 0x2000 + created.size());
        window.state.visible = !spec.hidden;
        window.shown = !spec.hidden;
        window.state.inner_size = {static_cast<uint32_t>(spec.width), static_cast<uint32_t>(spec.height)};
        return {};
    }
    bool destroy_window(std::string_view label) override {
        auto it = windows.find(label);
        if (it == windows.end()) return false;
        windows.erase(it);
        destroyed.emplace_back(label);
        return true;
    }
    Status move_window(std::string_view label, platform::PhysicalPoint point) override {
        auto it = windows.find(label);
        if (it == windows.end()) return no_window(label);
        moves.emplace_back(std::string(label), point);
        // As the shell's record: the new place is known at once.
        it->second.state.outer_position = point;
        return {};
    }
    Status resize_window_logical(std::string_view label, int32_t width, int32_t height) override {
        auto it = windows.find(label);
        if (it == windows.end()) return no_window(label);
        const double scale = it->second.state.scale;
        // The stored size is physical, with fractions cut off: at scale 1.5, a width of 301 gives
        // 451.5 and is stored as 451.
        it->second.state.inner_size = {static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale)};
        return {};
    }
    Status present_window(std::string_view label) override {
        if (!windows.contains(label)) return no_window(label);
        presented.emplace_back(label);
        return {};
    }
    std::optional<platform::WindowState> window_state(std::string_view label) override {
        auto it = windows.find(label);
        if (it == windows.end()) return std::nullopt;
        return it->second.state;
    }
    // Success means only that the step was queued. A step that fails when it runs later can't
    // change this result.
    Status with_window(std::string_view label, std::function<void(platform::NativeWindow&)> step) override {
        if (post_fails) return fail("event loop ended");
        if (!windows.contains(label)) return no_window(label);
        pending_.emplace_back(std::string(label), std::move(step));
        return {};
    }
    Status evaluate_script(std::string_view label, std::string_view script) override {
        if (!windows.contains(label)) return no_window(label);
        scripts.emplace_back(std::string(label), std::string(script));
        return {};
    }

    // Runs the posted steps as the event loop would; a window closed since
    // skips its step.
    size_t run_posted() {
        size_t ran = 0;
        // The queue is checked afresh each round, so steps posted by a running step also run in
        // this call.
        while (!pending_.empty()) {
            // The entry is moved out and popped before the step runs, since the step may itself
            // add to the queue. Skipped steps don't count in the result.
            auto [label, step] = std::move(pending_.front());
            pending_.pop_front();
            auto it = windows.find(label);
            if (it == windows.end()) continue;
            step(it->second);
            ++ran;
        }
        return ran;
    }
    size_t pending() const { return pending_.size(); }

private:
    std::deque<std::pair<std::string, std::function<void(platform::NativeWindow&)>>> pending_;
};

}  // namespace overlay::testing
