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

}  // namespace
}  // namespace common
