#include "common/runtime.h"

#include <gtest/gtest.h>

#include <future>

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
    Runtime runtime(1, 1);
    runtime.spawn(failing_task());
    runtime.spawn_blocking([] { throw std::runtime_error("job failed"); });
    std::promise<void> later;
    runtime.spawn(signal_task(&later));
    EXPECT_EQ(later.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace common
