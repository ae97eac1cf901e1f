#include "common/writer_preferring_mutex.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(WriterPreferringMutex, ReadersShareWritersExclude) {
    WriterPreferringMutex mutex;
    {
        std::shared_lock a(mutex);
        EXPECT_TRUE(mutex.try_lock_shared());
        mutex.unlock_shared();
        EXPECT_FALSE(mutex.try_lock());
    }
    {
        std::unique_lock w(mutex);
        EXPECT_FALSE(mutex.try_lock_shared());
    }
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

// While a writer waits behind a reader, a new reader is held back: readers
// that keep overlapping cannot starve the writer.
TEST(WriterPreferringMutex, QueuedWriterHoldsBackNewReaders) {
    WriterPreferringMutex mutex;
    mutex.lock_shared();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::unique_lock lock(mutex);
        written = true;
    });
    // Wait (bounded, only to fail instead of hanging) until the writer queues.
    bool held_back = false;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!held_back && std::chrono::steady_clock::now() < give_up) {
        if (mutex.try_lock_shared()) {
            mutex.unlock_shared();
            std::this_thread::yield();
        } else {
            held_back = true;
        }
    }
    EXPECT_TRUE(held_back);
    EXPECT_FALSE(written);
    mutex.unlock_shared();
    writer.join();
    EXPECT_TRUE(written);
}

}  // namespace
}  // namespace common
