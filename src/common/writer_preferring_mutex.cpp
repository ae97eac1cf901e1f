/*
 * Wraps a pthread rwlock that one thread can hold across a batch. begin_batch takes the write lock
 * and publishes the thread's tag; that thread's lock calls then only move nested_, until the
 * outermost end_batch clears the tag and unlocks.
 */
#include "common/writer_preferring_mutex.h"

#include "common/panic_hook.h"

namespace common {

WriterPreferringMutex::WriterPreferringMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // glibc treats plain PREFER_WRITER_NP like reader preference; the non-recursive kind is what
    // holds new readers back.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) panic("reader-writer lock could not be created");
}

WriterPreferringMutex::~WriterPreferringMutex() { pthread_rwlock_destroy(&lock_); }

void WriterPreferringMutex::lock_exclusive() {
    if (pthread_rwlock_wrlock(&lock_) != 0) panic("write lock failed");
}

bool WriterPreferringMutex::try_lock_exclusive() { return pthread_rwlock_trywrlock(&lock_) == 0; }

void WriterPreferringMutex::lock_reader() {
    if (pthread_rwlock_rdlock(&lock_) != 0) panic("read lock failed");
}

bool WriterPreferringMutex::try_lock_reader() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

void WriterPreferringMutex::unlock_any() { pthread_rwlock_unlock(&lock_); }

void WriterPreferringMutex::leave_nested() {
    if (nested_ == 0) panic("unlock inside a write batch without a matching lock");
    --nested_;
}

void WriterPreferringMutex::begin_batch() {
    if (batch_here()) {
        ++batches_;
        return;
    }
    lock_exclusive();
    batch_owner_.store(thread_tag(), std::memory_order_relaxed);
    batches_ = 1;
    nested_ = 0;
}

void WriterPreferringMutex::end_batch() {
    if (!batch_here()) panic("write batch ended on a thread that does not hold it");
    // After two begins the first end only drops the count to 1 and keeps the lock.
    if (--batches_ > 0) return;
    if (nested_ != 0) panic("write batch ended with nested locks still held");
    // Cleared while the lock is still held: after the unlock, this store could erase the next
    // batch owner's tag.
    batch_owner_.store(nullptr, std::memory_order_relaxed);
    unlock_any();
}

}  // namespace common
