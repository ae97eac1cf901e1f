#include "common/writer_preferring_mutex.h"

#include "common/panic_hook.h"

namespace common {

WriterPreferringMutex::WriterPreferringMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) panic("reader-writer lock could not be created");
}

WriterPreferringMutex::~WriterPreferringMutex() { pthread_rwlock_destroy(&lock_); }

void WriterPreferringMutex::lock() {
    if (pthread_rwlock_wrlock(&lock_) != 0) panic("write lock failed");
}

bool WriterPreferringMutex::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }

void WriterPreferringMutex::unlock() { pthread_rwlock_unlock(&lock_); }

void WriterPreferringMutex::lock_shared() {
    if (pthread_rwlock_rdlock(&lock_) != 0) panic("read lock failed");
}

bool WriterPreferringMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

void WriterPreferringMutex::unlock_shared() { pthread_rwlock_unlock(&lock_); }

}  // namespace common
