#pragma once
// What the native side needs of the window shell, with or without windows:
// events to the pages, jobs on the main thread, the exit of the event loop,
// the task run time and state managed by type. The GTK shell implements it;
// the headless core (meterctl, tests) has its own.

#include <functional>
#include <memory>
#include <mutex>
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
