/*
 * Runs tasks on io_context workers and keeps blocking jobs and writes on pools of their own. Jobs
 * posted through post_reported, and coroutines started by spawn, have their exceptions caught and
 * sent to the panic log, so one failure does not bring down the thread it ran on. Shutdown runs
 * once, from the destructor at the latest.
 */
#include "common/runtime.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "common/panic_hook.h"
#include "common/thread_name.h"

namespace common {

namespace {

// An exception leaving a job on a worker would escape context_.run() and terminate the process.
template <typename Executor>
void post_reported(Executor& where, std::function<void()> job) {
    asio::post(where, [job = std::move(job)] {
        try {
            job();
        } catch (...) {
            report_exception(std::current_exception());
        }
    });
}

}  // namespace

// Holds the pool's threads until the last has its name. The jobs share ownership of it, and the
// mutex guards left and open.
struct Runtime::NamingGate {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t left = 0;
    bool open = false;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : guard_(asio::make_work_guard(context_)), ordered_(asio::make_strand(context_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
    // hardware_concurrency may answer 0, so at least two workers are started.
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this] {
            set_thread_name("task-worker");
            context_.run();
        });
    }
    // The pool's threads are its own: each takes one of these jobs, and none
    // ends before all have begun (or the run time stops), so every thread
    // gets its name.
    const std::size_t blocking = blocking_threads == 0 ? 1 : blocking_threads;
    naming_ = std::make_shared<NamingGate>();
    naming_->left = blocking;
    for (std::size_t i = 0; i < blocking; ++i) {
        asio::post(blocking_, [gate = naming_] {
            set_thread_name("blocking-pool");
            std::unique_lock lock(gate->mutex);
            if (--gate->left == 0) gate->open = true;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&gate] { return gate->open; });
        });
    }
    // Posted before any caller can queue a write, so the only writer thread is named first.
    asio::post(writer_, [] { set_thread_name("writer"); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(context_, std::move(task), [](std::exception_ptr error) {
        if (error) report_exception(error);
    });
}

void Runtime::spawn_blocking(std::function<void()> job) { post_reported(blocking_, std::move(job)); }

void Runtime::spawn_writing(std::function<void()> job) { post_reported(writer_, std::move(job)); }

void Runtime::spawn_ordered(std::function<void()> job) { post_reported(ordered_, std::move(job)); }

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    // The guard kept run() from returning while there was no work; stop() makes it return even
    // with work still queued.
    guard_.reset();
    context_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    {
        std::lock_guard lock(naming_->mutex);
        // The gate opens before the pool stops: stopping can drop naming jobs that have not begun,
        // and those already waiting would then block join() forever.
        naming_->open = true;
    }
    naming_->changed.notify_all();
    blocking_.stop();
    blocking_.join();
    writer_.stop();
    writer_.join();
}

asio::awaitable<void> sleep_ms(long ms) {
    // The timer uses the awaiting task's own executor, so the task resumes there and no thread is
    // held meanwhile.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace common
