#pragma once
// What the native side needs of the window shell, with or without windows:
// events to the pages, jobs on the main thread, the exit of the event loop,
// the task run time and state managed by type. The GTK shell implements it;
// the headless core (meterctl, tests) has its own.

#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app/window_geometry.h"
#include "platform/window_host.h"

namespace common {
class Runtime;
}

namespace app {

// What the window calls answer when no window has the label.
inline constexpr std::string_view kNoWindowError = "no window";

// The window questions and operations come from platform::WindowHost.
class AppHandle : public platform::WindowHost {
public:
    virtual ~AppHandle() = default;

    // Sends an event with a JSON payload (text) to every page.
    virtual void emit(std::string_view event, std::string_view payload_json) = 0;
    // Sends an event to the page of one window label only.
    virtual void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) = 0;
    // Runs `job` on the main (event-loop) thread; callable from any thread.
    virtual void post_main(std::function<void()> job) = 0;
    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;
    virtual common::Runtime& runtime() = 0;
    // The outer rectangle (frame included) of the window of the label, in
    // screen pixels; fails with kNoWindowError when there is no such window,
    // or with the shell's text when it cannot be read.
    virtual Result<WindowRect> window_outer_rect(std::string_view label) {
        (void)label;
        return tl::unexpected(std::string(kNoWindowError));
    }
    // Puts a text on the system clipboard; the program owns it from then on.
    virtual Status set_clipboard_text(std::string text) {
        (void)text;
        return tl::unexpected(std::string("no clipboard"));
    }
    // Puts an RGBA picture (rows top to bottom) on the system clipboard.
    virtual Status set_clipboard_image(std::vector<uint8_t> rgba, uint32_t width, uint32_t height) {
        (void)rgba, (void)width, (void)height;
        return tl::unexpected(std::string("no clipboard"));
    }
    // The desktop's folder chooser opened at `initial_dir` (when not empty),
    // modal; none when it was cancelled or cannot be shown.
    virtual std::optional<std::string> choose_folder(std::string_view initial_dir) {
        (void)initial_dir;
        return std::nullopt;
    }
    // The desktop's file chooser for opening a file, opened at
    // `initial_dir` (when not empty) with `initial_file` chosen (when not
    // empty), modal; none when it was cancelled or cannot be shown.
    virtual std::optional<std::string> choose_open_file(std::string_view initial_dir, std::string_view initial_file) {
        (void)initial_dir, (void)initial_file;
        return std::nullopt;
    }
    // The desktop's save dialog, modal, opened at `initial_dir` with
    // `suggested_name`; it asks before an existing file is replaced. The
    // chosen path, none when cancelled, or an error when no dialog can be
    // shown.
    virtual Result<std::optional<std::string>> choose_save_file(std::string_view suggested_name,
                                                                std::string_view initial_dir) {
        (void)suggested_name, (void)initial_dir;
        return tl::unexpected(std::string("No save dialog can be shown here"));
    }

    // State managed by type, set once at start and reached from anywhere.
    template <typename T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        states_[std::type_index(typeid(T))] = std::move(value);
    }

    template <typename T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace app
