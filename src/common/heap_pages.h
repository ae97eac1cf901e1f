#pragma once
// The heap of the program's first thread backed by huge pages, and faulted
// in ahead of use on a thread of its own.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace common {

// The store keeps a long session as hundreds of thousands of small blocks
// that stay; faulting them in 4 KiB at a time costs more than the blocks'
// own work. Makes the heap grow in large steps and asks the kernel to back
// the grown part with huge pages (where it backs them only on request).
// Blocks of other threads' arenas are not covered. Call once, early.
void back_heap_with_huge_pages();

// While it lives, a thread of its own faults in the heap's next pages
// before the first thread's allocations reach them: `ahead` bytes past the
// start of the heap's free top block, in huge-page steps. A fresh page is
// zeroed by the kernel when first written (and, in a virtual machine, may
// first have to be backed by the host), which costs a long decoding run as
// much as its own work; here that wait happens beside it. The pages faulted
// in are those the heap would take next, so peak memory grows by at most
// `ahead`. Does nothing where the kernel cannot fault in without writing
// (before Linux 5.14) or where the heap is not glibc's own.
// No program starts it: its readings of the heap take the allocator's lock,
// and on the captures and the live program measured it cost more than the
// zeroing it moved (docs/live-cost.md).
class HeapPrefault {
public:
    explicit HeapPrefault(std::size_t ahead = kDefaultAhead);
    ~HeapPrefault();
    HeapPrefault(const HeapPrefault&) = delete;
    HeapPrefault& operator=(const HeapPrefault&) = delete;

    static constexpr std::size_t kDefaultAhead = std::size_t{2} << 20;

private:
    void run();

    std::size_t ahead_;
    std::mutex mutex_;
    std::condition_variable stop_requested_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace common
