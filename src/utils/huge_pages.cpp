/*
 * Narrows a large block to its whole 2 MiB pages and advises the kernel on them, ignoring a
 * refusal.
 */
#include "utils/huge_pages.h"

#include <cstdint>

#include <sys/mman.h>

namespace tesvani::utils {

void advise_huge_pages(void* block, std::size_t size) noexcept {
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t(2) << 20;
    if (block == nullptr || size < HUGE_PAGE_BLOCK) return;
    // Start rounds up, end rounds down: 4 MiB starting at 1 MiB keeps 2 to 4 MiB.
    const auto begin = (reinterpret_cast<std::uintptr_t>(block) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(HUGE_PAGE - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tesvani::utils
