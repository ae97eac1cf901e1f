/*
 * Stands in for a windowed application by storing what would reach the pages and the main thread.
 * Events and the exit code are kept for later inspection, and posted jobs wait in a queue until
 * the owner calls run_main_until or drain_main. One mutex guards events, jobs and exit code, and
 * jobs run outside it, so they may emit, post or exit themselves.
 */
#include "app/headless_app.h"

#include "app/overlay_startup.h"
#include "app/settings_commands.h"
#include "common/runtime.h"
#include "overlay/activity_watcher.h"
#include "overlay/alt_click_listener.h"

namespace app {

HeadlessApp::HeadlessApp(std::filesystem::path data_folder, std::FILE* event_echo, std::size_t workers)
    : data_folder_(std::move(data_folder)),
      event_echo_(event_echo),
      runtime_(std::make_unique<common::Runtime>(workers)) {}

HeadlessApp::~HeadlessApp() {
    // The meter's lock watcher asks this handle every 80 ms.
    overlay::stop_overlay_activity_watcher(*this);
    overlay::stop_alt_click_listener(*this);
    stop_panel_tracker(*this);
    stop_announcing_settings_written(*this);
    // Stop the tasks while the queue they answer into still exists.
    runtime_.reset();
}

// Echo and storage happen under one lock, so the printed lines have the same order as the list
// events() returns.
void HeadlessApp::record(Event event) {
    std::lock_guard lock(mutex_);
    if (event_echo_) {
        if (event.label.empty()) {
            std::fprintf(event_echo_, "event %s %s\n", event.name.c_str(), event.payload_json.c_str());
        } else {
            std::fprintf(event_echo_, "event %s to %s %s\n", event.name.c_str(), event.label.c_str(),
                         event.payload_json.c_str());
        }
        std::fflush(event_echo_);
    }
    events_.push_back(std::move(event));
}

void HeadlessApp::emit(std::string_view event, std::string_view payload_json) {
    record({std::string(), std::string(event), std::string(payload_json)});
}

void HeadlessApp::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
    record({std::string(label), std::string(event), std::string(payload_json)});
}

void HeadlessApp::post_main(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    job_ready_.notify_one();
}

void HeadlessApp::exit(int code) {
    std::lock_guard lock(mutex_);
    // The first request wins: exit(2) followed by exit(0) leaves 2.
    if (!exit_code_) exit_code_ = code;
}

common::Runtime& HeadlessApp::runtime() { return *runtime_; }

void HeadlessApp::run_main_until(const std::function<bool()>& done) {
    while (!done()) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // There is no timeout. A condition that turns true without a job being posted goes
            // unnoticed while this waits.
            job_ready_.wait(lock, [this] { return !jobs_.empty(); });
            // Taken out of the queue before the lock is released, so the job can call post_main
            // without deadlocking on the mutex.
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

std::size_t HeadlessApp::drain_main() {
    std::deque<std::function<void()>> ready;
    {
        std::lock_guard lock(mutex_);
        // Swapping fixes the batch: if one of three queued jobs posts a fourth, this call runs and
        // reports three, and the fourth waits for the next call.
        ready.swap(jobs_);
    }
    for (auto& job : ready) job();
    return ready.size();
}

std::vector<HeadlessApp::Event> HeadlessApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<int> HeadlessApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

}  // namespace app
