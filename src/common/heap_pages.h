#pragma once
// The heap of the program's first thread backed by huge pages.

namespace common {

// The store keeps a long session as hundreds of thousands of small blocks
// that stay; faulting them in 4 KiB at a time costs more than the blocks'
// own work. Makes the heap grow in large steps and asks the kernel to back
// the grown part with huge pages (where it backs them only on request).
// Blocks of other threads' arenas are not covered. Call once, early.
void back_heap_with_huge_pages();

}  // namespace common
