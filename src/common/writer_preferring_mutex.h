#pragma once
// A reader-writer lock that lets a waiting writer in before new readers, so a
// steady stream of overlapping readers cannot keep a writer out (glibc's
// default rwlock, behind std::shared_mutex, prefers readers). Usable with
// std::unique_lock and std::shared_lock. Not recursive: a thread that holds
// the read lock must not take it again, or it waits behind a queued writer.
//
// One exception, asked for explicitly: a thread that holds the write lock
// through a `WriteBatch` may take the lock again (shared or exclusive) while
// the batch lasts; those nested calls only count, so a run of short store
// calls made for one unit of work costs one real lock. Other threads see
// nothing of the batch's changes until it ends.

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace common {

class WriterPreferringMutex {
public:
    WriterPreferringMutex();
    ~WriterPreferringMutex();
    WriterPreferringMutex(const WriterPreferringMutex&) = delete;
    WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

    void lock() {
        if (batch_here()) {
            ++nested_;
            return;
        }
        lock_exclusive();
    }
    bool try_lock() {
        if (batch_here()) {
            ++nested_;
            return true;
        }
        return try_lock_exclusive();
    }
    void unlock() {
        if (batch_here()) {
            leave_nested();
            return;
        }
        unlock_any();
    }

    void lock_shared() {
        if (batch_here()) {
            ++nested_;
            return;
        }
        lock_reader();
    }
    bool try_lock_shared() {
        if (batch_here()) {
            ++nested_;
            return true;
        }
        return try_lock_reader();
    }
    void unlock_shared() {
        if (batch_here()) {
            leave_nested();
            return;
        }
        unlock_any();
    }

    // The write lock for a batch of calls on this thread (see WriteBatch).
    // Batches nest on one thread; only the outermost one locks.
    void begin_batch();
    void end_batch();

private:
    static const void* thread_tag() {
        thread_local const char tag = 0;
        return &tag;
    }
    bool batch_here() const { return batch_owner_.load(std::memory_order_relaxed) == thread_tag(); }
    void leave_nested();
    void lock_exclusive();
    bool try_lock_exclusive();
    void lock_reader();
    bool try_lock_reader();
    void unlock_any();

    pthread_rwlock_t lock_;
    // The thread inside a batch; only that thread ever writes its own tag
    // here, so a relaxed read by any thread tells whether it is the owner.
    std::atomic<const void*> batch_owner_{nullptr};
    uint32_t batches_ = 0;  // nesting of batches; touched by the owner only
    uint32_t nested_ = 0;   // lock calls inside the batch not yet undone
};

// Holds `mutex` for writing from construction to destruction; meanwhile this
// thread's own lock calls on it pass through. A null mutex holds nothing.
// Keep a batch short and on one thread: readers wait for all of it, and code
// run inside it must never wait for another thread that takes this lock.
class WriteBatch {
public:
    explicit WriteBatch(WriterPreferringMutex* mutex) : mutex_(mutex) {
        if (mutex_) mutex_->begin_batch();
    }
    ~WriteBatch() {
        if (mutex_) mutex_->end_batch();
    }
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

private:
    WriterPreferringMutex* mutex_;
};

}  // namespace common
