#pragma once
// A reader-writer lock that lets a waiting writer in before new readers, so a
// steady stream of overlapping readers cannot keep a writer out (glibc's
// default rwlock, behind std::shared_mutex, prefers readers). Usable with
// std::unique_lock and std::shared_lock. Not recursive: a thread that holds
// the read lock must not take it again, or it waits behind a queued writer.

#include <pthread.h>

namespace common {

class WriterPreferringMutex {
public:
    WriterPreferringMutex();
    ~WriterPreferringMutex();
    WriterPreferringMutex(const WriterPreferringMutex&) = delete;
    WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t lock_;
};

}  // namespace common
