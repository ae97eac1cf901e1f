#include "common/heap_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace common {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Address space only: pages are backed when first written.
constexpr size_t kGrowthStep = size_t{256} << 20;
constexpr size_t kProbeBlock = size_t{64} << 10;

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

}  // namespace common
