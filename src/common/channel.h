#pragma once
// A bounded multi-producer channel. Senders never wait: a full channel drops
// the value and counts it. One or more receivers wait with a deadline.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace common {

template <typename T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

    // False when the channel is full or closed; the value is dropped and counted.
    bool try_send(T value) {
        offered_.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            if (closed_ || queue_.size() >= capacity_) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            queue_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }

    // Waits up to `timeout` for a value; absent on timeout, after a nudge,
    // or when closed and empty.
    std::optional<T> receive_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        const bool woken = ready_.wait_for(lock, timeout, [this] { return !queue_.empty() || closed_ || nudged_; });
        nudged_ = false;
        if (!woken || queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    std::optional<T> try_receive() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    // Ends the wait of a receiver (or the next wait) without a value: a
    // receiver that waits for values and for something else is told of the
    // other thing at once.
    void nudge() {
        {
            std::lock_guard lock(mutex_);
            nudged_ = true;
        }
        ready_.notify_all();
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    std::size_t capacity() const { return capacity_; }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Every value ever offered, kept or dropped: a cheap sign of traffic.
    uint64_t offered() const { return offered_.load(std::memory_order_relaxed); }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool closed_ = false;
    bool nudged_ = false;
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> offered_{0};
};

}  // namespace common
