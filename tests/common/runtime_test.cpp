/*
 * Checks that Runtime runs coroutines, timers, blocking jobs and writing jobs on named threads,
 * and that one failing task does not stop the rest. The tasks report back through promises owned
 * by the test, which waits on the futures before those promises go out of scope.
 */
#include "common/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>

namespace common {
namespace {

// Coroutines take what they use as parameters: a capturing lambda coroutine
// would outlive its captures.
asio::awaitable<void> timed_sleep(std::promise<long>* done) {
    auto start = std::chrono::steady_clock::now();
    co_await sleep_ms(20);
    done->set_value(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The co_return is not reached, but it makes this function a coroutine: the throw happens when the
// runtime resumes the task, not in the call that creates it.
asio::awaitable<void> failing_task() {
    throw std::runtime_error("task failed");
    co_return;
}

asio::awaitable<void> signal_task(std::promise<void>* done) {
    done->set_value();
    co_return;
}

TEST(Runtime, RunsTasksTimersAndBlockingJobs) {
    Runtime runtime(2, 2);
    std::promise<long> slept;
    runtime.spawn(timed_sleep(&slept));
    std::promise<void> blocked;
    runtime.spawn_blocking([&] { blocked.set_value(); });
    EXPECT_GE(slept.get_future().get(), 20);
    blocked.get_future().get();
}

TEST(Runtime, AThrowingTaskEndsAloneAndTheRuntimeGoesOn) {
    // With one thread of each kind, a thread lost to the exception could not be replaced by
    // another, and the last task would time out.
    Runtime runtime(1, 1);
    runtime.spawn(failing_task());
    runtime.spawn_blocking([] { throw std::runtime_error("job failed"); });
    std::promise<void> later;
    runtime.spawn(signal_task(&later));
    EXPECT_EQ(later.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// What `top -H` shows: this process's threads counted by name.
std::map<std::string, int> thread_names() {
    std::map<std::string, int> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        ++names[name];
    }
    return names;
}

TEST(Runtime, EveryThreadOfThePoolsCarriesItsTasksName) {
    // The process may have other threads already, so their counts are taken off later.
    const auto before = thread_names();
    Runtime runtime(3, 4);
    // A job on every blocking thread at once: each has been named by then.
    std::promise<void> all_ran;
    auto left = std::make_shared<std::atomic<int>>(4);
    for (int i = 0; i < 4; ++i) {
        // The counter is shared by value, so it lives until the last job lets go of it.
        runtime.spawn_blocking([&all_ran, left] {
            if (--*left == 0) all_ran.set_value();
        });
    }
    ASSERT_EQ(all_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::promise<void> written;
    runtime.spawn_writing([&written] { written.set_value(); });
    ASSERT_EQ(written.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::map<std::string, int> added;
    // Nothing waits for the task workers to start, so their names are polled for about a second at
    // most, 100 tries 10 ms apart.
    for (int attempt = 0; attempt < 100; ++attempt) {
        added = thread_names();
        for (const auto& [name, count] : before) added[name] -= count;
        if (added["task-worker"] == 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(added["task-worker"], 3);
    EXPECT_EQ(added["blocking-pool"], 4);
    EXPECT_EQ(added["writer"], 1);
}

}  // namespace
}  // namespace common
