#pragma once
// The application handle without windows (meterctl, tests): events are
// recorded (and echoed when asked), main-thread jobs wait in a queue that the
// owner drains, and the exit request is only remembered.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"

namespace app {

class HeadlessApp final : public AppHandle {
public:
    struct Event {
        std::string label;  // empty: sent to every page
        std::string name;
        std::string payload_json;
    };

    // `event_echo`, when given, gets one line per event. `workers` sizes the
    // run time's task pool (0: one per core, at least two).
    explicit HeadlessApp(std::filesystem::path data_folder, std::FILE* event_echo = nullptr, std::size_t workers = 0);
    ~HeadlessApp() override;

    void emit(std::string_view event, std::string_view payload_json) override;
    void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override;
    void post_main(std::function<void()> job) override;
    void exit(int code) override;
    common::Runtime& runtime() override;

    // Runs main-thread jobs as they arrive until `done` holds; `done` is
    // checked before each job, so it should turn true only from a job.
    void run_main_until(const std::function<bool()>& done);
    // Runs the jobs queued now and answers how many ran.
    std::size_t drain_main();

    std::vector<Event> events() const;
    std::optional<int> exit_code() const;
    const std::filesystem::path& data_folder() const { return data_folder_; }

private:
    void record(Event event);

    std::filesystem::path data_folder_;
    std::FILE* event_echo_;
    mutable std::mutex mutex_;
    std::condition_variable job_ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<Event> events_;
    std::optional<int> exit_code_;
    // Last, so that it stops first: tasks it drops may still post answers.
    std::unique_ptr<common::Runtime> runtime_;
};

}  // namespace app
