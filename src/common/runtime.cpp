#include "common/runtime.h"

#include <chrono>
#include <exception>
#include <latch>

#include "common/panic_hook.h"
#include "common/thread_name.h"

namespace common {

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : guard_(asio::make_work_guard(context_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this] {
            set_thread_name("task-worker");
            context_.run();
        });
    }
    // The pool's threads are its own: each takes one of these jobs, and none
    // ends before all have begun, so every thread gets its name.
    const std::size_t blocking = blocking_threads == 0 ? 1 : blocking_threads;
    auto named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(blocking));
    for (std::size_t i = 0; i < blocking; ++i) {
        asio::post(blocking_, [named] {
            set_thread_name("blocking-pool");
            named->arrive_and_wait();
        });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(context_, std::move(task), [](std::exception_ptr error) {
        if (error) report_exception(error);
    });
}

void Runtime::spawn_blocking(std::function<void()> job) {
    asio::post(blocking_, [job = std::move(job)] {
        try {
            job();
        } catch (...) {
            report_exception(std::current_exception());
        }
    });
}

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    guard_.reset();
    context_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    blocking_.stop();
    blocking_.join();
}

asio::awaitable<void> sleep_ms(long ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace common
