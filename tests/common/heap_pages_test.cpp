#include "common/heap_pages.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The sanitizer's allocator replaces the heap: nothing to check there.
#if defined(__SANITIZE_ADDRESS__)
#define HEAP_OF_ITS_OWN 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_OF_ITS_OWN 0
#endif
#endif
#ifndef HEAP_OF_ITS_OWN
#define HEAP_OF_ITS_OWN 1
#endif

namespace common {
namespace {

// The VmFlags line of the mapping that holds `address`, from /proc/self/smaps.
std::string flags_of_mapping(const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t low = 0, high = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> low >> dash >> high && dash == '-' && line.find(' ') != std::string::npos &&
            line.find(':') > line.find(' ')) {
            inside = at >= low && at < high;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line;
        }
    }
    return {};
}

TEST(HeapPages, HeapGrownAfterTheCallIsMarkedForHugePages) {
#if !HEAP_OF_ITS_OWN
    GTEST_SKIP() << "the sanitizer's allocator keeps no heap of its own";
#else
    back_heap_with_huge_pages();
    // Blocks below the mmap threshold, past the first huge page of the grown
    // part (the part below its first 2 MiB boundary stays as it was).
    std::vector<void*> blocks;
    for (int i = 0; i < 48; ++i) blocks.push_back(std::malloc(size_t{64} << 10));
    const std::string flags = flags_of_mapping(blocks.back());
    EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
    for (void* block : blocks) std::free(block);
#endif
}

// Whether every page of [from, to) is in memory.
bool resident(uintptr_t from, uintptr_t to) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    from &= ~(page - 1);
    std::vector<unsigned char> pages((to - from + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(from), to - from, pages.data()) != 0) return false;
    return std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
}

TEST(HeapPages, PrefaultBringsInTheHeapsNextPagesAndKeepsTheirContents) {
#if !HEAP_OF_ITS_OWN
    GTEST_SKIP() << "the sanitizer's allocator keeps no heap of its own";
#else
    back_heap_with_huge_pages();
    constexpr size_t kAhead = size_t{4} << 20;
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    // Written before the thread starts and read after it stops: a block
    // below the top is left as it was.
    std::vector<uint8_t>* kept = new std::vector<uint8_t>(100'000, 0x5A);
    const auto top = reinterpret_cast<uintptr_t>(sbrk(0)) - mallinfo2().keepcost;
    const uintptr_t last = ((top + kAhead) & ~(kHuge - 1)) - 4096;
    bool brought_in = false;
    {
        const HeapPrefault prefault(kAhead);
        // The thread runs beside this one: waited for, not timed.
        for (int i = 0; i < 5'000 && !brought_in; ++i) {
            brought_in = resident(last, last + 4096);
            if (!brought_in) usleep(1'000);
        }
    }
    EXPECT_TRUE(brought_in);
    EXPECT_TRUE(std::all_of(kept->begin(), kept->end(), [](uint8_t b) { return b == 0x5A; }));
    delete kept;
#endif
}

}  // namespace
}  // namespace common
