// The program's own global allocation functions: large blocks (photos, model tensors, including
// the inference runtime's) get huge pages. With small pages a fifth of an import's processor time
// went to faulting such fresh blocks in, 4 KB at a time, and to flushing them from every core's
// TLB when freed. The sanitizers bring allocation functions of their own.
#include "utils/huge_pages.h"

#include <cstdlib>
#include <new>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

void* allocate(std::size_t size, std::size_t alignment) {
    if (size == 0) size = 1;
    for (;;) {
        void* block = alignment <= alignof(std::max_align_t)
                          ? std::malloc(size)
                          : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
        if (block != nullptr) {
            tesvani::utils::advise_huge_pages(block, size);
            return block;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

// The library's forms without alignment, with nothrow and for arrays call these two; its delete
// forms hand the blocks to free, as these are made.
void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}

#endif
