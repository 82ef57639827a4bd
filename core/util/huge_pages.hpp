#pragma once
// Advice for large blocks that are filled at once.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kestrix {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages where it does
// so on request (transparent huge pages in "madvise" mode): filling a block of tens of megabytes then takes
// one page fault per 2 MiB instead of one per 4 KiB, and those faults were most of the time spent filling
// it. Advice only: nothing changes where the kernel does not take it, and a block without a whole 2 MiB
// page inside is left alone. Call it before the block is first written.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
    if (bytes < huge || first >= last) return;
    [[maybe_unused]] const int ignored = ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace kestrix
