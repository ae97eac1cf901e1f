#include "common/heap_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/thread_name.h"

namespace common {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Address space only: pages are backed when first written.
constexpr size_t kGrowthStep = size_t{256} << 20;
constexpr size_t kProbeBlock = size_t{64} << 10;
// How often the prefault thread looks where the heap's top has got to: a
// decoding run takes well under a megabyte of new heap per millisecond.
// While the heap does not grow (a feed waiting on a pipe) it looks ever less
// often, down to the slowest period.
constexpr auto kPrefaultPeriod = std::chrono::microseconds(500);
constexpr auto kSlowestPrefaultPeriod = std::chrono::microseconds(64'000);

}  // namespace

void back_heap_with_huge_pages() {
    if (mallopt(M_TOP_PAD, static_cast<int>(kGrowthStep)) != 1) return;
    // Grow the heap now, while the padding is known to apply: take blocks
    // until the break moves, then give them back (the top keeps its room).
    const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
    std::vector<void*> probes;
    probes.reserve(8);
    for (int i = 0; i < 8 && reinterpret_cast<uintptr_t>(sbrk(0)) == before; ++i) {
        void* block = std::malloc(kProbeBlock);
        if (block == nullptr) break;
        probes.push_back(block);
    }
    for (void* block : probes) std::free(block);
    const auto after = reinterpret_cast<uintptr_t>(sbrk(0));
    const uintptr_t start = (before + kHugePage - 1) & ~(kHugePage - 1);
    if (after > start + kHugePage) madvise(reinterpret_cast<void*>(start), after - start, MADV_HUGEPAGE);
}

HeapPrefault::HeapPrefault(std::size_t ahead) : ahead_(ahead) {
#if defined(MADV_POPULATE_WRITE) && defined(__GLIBC__)
    thread_ = std::thread([this] {
        set_thread_name("heap-prefault");
        run();
    });
#endif
}

HeapPrefault::~HeapPrefault() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stop_requested_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HeapPrefault::run() {
#if defined(MADV_POPULATE_WRITE) && defined(__GLIBC__)
    uintptr_t done = 0;  // everything below it is faulted in
    uintptr_t last_top = 0;
    auto period = kPrefaultPeriod;
    std::unique_lock lock(mutex_);
    while (!stop_) {
        lock.unlock();
        // The top block ends at the break; its free part starts `keepcost`
        // bytes before it. Allocations take it from the bottom up.
        const struct mallinfo2 heap = mallinfo2();
        const auto end = reinterpret_cast<uintptr_t>(sbrk(0));
        if (end >= heap.keepcost) {
            const uintptr_t top = end - heap.keepcost;
            period = top != last_top ? kPrefaultPeriod : std::min(period * 2, kSlowestPrefaultPeriod);
            last_top = top;
            const uintptr_t from = std::max(done, top & ~(kHugePage - 1));
            const uintptr_t to = std::min(end, top + ahead_) & ~(kHugePage - 1);
            if (to > from) {
                // A range the heap gave back meanwhile is simply refused.
                if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
                    return;  // a kernel without it
                }
                done = to;
            }
        }
        lock.lock();
        stop_requested_.wait_for(lock, period, [this] { return stop_; });
    }
#endif
}

}  // namespace common
