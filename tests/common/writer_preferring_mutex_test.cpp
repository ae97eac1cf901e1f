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

// Inside a write batch the owning thread's own lock calls pass through, in
// any mix and depth, while every other thread is kept out until the batch
// ends; then the lock is plain again.
TEST(WriterPreferringMutex, BatchLetsItsOwnThreadInAndKeepsOthersOut) {
    WriterPreferringMutex mutex;
    int value = 0;
    std::atomic<bool> reader_done{false};
    std::atomic<int> reader_saw{-1};
    std::thread reader;
    {
        WriteBatch batch(&mutex);
        {
            std::shared_lock r(mutex);
            std::unique_lock w(mutex);
            value = 1;
            EXPECT_TRUE(mutex.try_lock_shared());
            mutex.unlock_shared();
        }
        reader = std::thread([&] {
            EXPECT_FALSE(mutex.try_lock_shared());
            EXPECT_FALSE(mutex.try_lock());
            std::shared_lock r(mutex);
            reader_saw = value;
            reader_done = true;
        });
        {
            WriteBatch inner(&mutex);  // batches nest; the inner one does not unlock
            std::unique_lock w(mutex);
            value = 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(reader_done);  // a reader never sees the batch half done
        value = 3;
    }
    reader.join();
    EXPECT_EQ(reader_saw, 3);
    // After the batch the lock is not recursive any more.
    std::unique_lock w(mutex);
    EXPECT_FALSE(mutex.try_lock_shared());
}

TEST(WriterPreferringMutex, NullBatchHoldsNothing) {
    WriterPreferringMutex mutex;
    { WriteBatch none(nullptr); }
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

// A batch is a writer like any other: it waits for the readers in, and new
// readers wait behind it.
TEST(WriterPreferringMutex, QueuedBatchHoldsBackNewReaders) {
    WriterPreferringMutex mutex;
    mutex.lock_shared();
    std::atomic<bool> entered{false};
    std::thread writer([&] {
        WriteBatch batch(&mutex);
        entered = true;
    });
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
    EXPECT_FALSE(entered);
    mutex.unlock_shared();
    writer.join();
    EXPECT_TRUE(entered);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace common
