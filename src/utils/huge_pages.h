#pragma once

#include <cstddef>

namespace tesvani::utils {

//! Blocks from this size on are mapped apart by the allocator (the program sets its threshold so)
//! and are worth huge pages.
inline constexpr std::size_t HUGE_PAGE_BLOCK = std::size_t(4) << 20;

//! Asks the kernel to back the whole 2 MiB pages inside a block of at least HUGE_PAGE_BLOCK bytes,
//! not yet touched, with huge pages. Smaller blocks and a kernel that gives none are left as they
//! are.
void advise_huge_pages(void* block, std::size_t size) noexcept;

}  // namespace tesvani::utils
