#pragma once
// The task run time: an io_context served by a worker pool for tasks and
// timers, a separate pool for blocking work (files, processes), and one
// thread for writes that may wait for another process's lock.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace common {

class Runtime {
public:
    explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return context_; }
    asio::thread_pool& blocking_pool() { return blocking_; }
    // One thread: writes queued here run in order, and their waits for a
    // lock another process holds never take a thread of the blocking pool
    // from the commands that only read.
    asio::thread_pool& writer() { return writer_; }

    // Starts a coroutine task on the worker pool. A task that throws is
    // reported through the panic log and ends; the run time goes on.
    void spawn(asio::awaitable<void> task);

    // Runs `job` on the blocking pool.
    void spawn_blocking(std::function<void()> job);
    // Runs `job` on the writer thread, after the writes queued before it.
    void spawn_writing(std::function<void()> job);

    // Runs `job` on the workers after every job posted here before it has
    // ended, one at a time: work that must keep the order it was asked in,
    // never queued behind the blocking pool's long jobs.
    void spawn_ordered(std::function<void()> job);

    // Stops the workers and waits for them; pending work is abandoned.
    void shutdown();

private:
    struct NamingGate;

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::strand<asio::io_context::executor_type> ordered_;
    asio::thread_pool blocking_;
    asio::thread_pool writer_{1};
    std::vector<std::thread> workers_;
    std::shared_ptr<NamingGate> naming_;
    bool stopped_ = false;
};

// Suspends the calling task for `ms` milliseconds.
asio::awaitable<void> sleep_ms(long ms);

}  // namespace common
