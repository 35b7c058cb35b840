#include "utils/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/mman.h>

namespace tesvani::utils {
namespace {

std::string thp_mode() {
    std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(file, modes);
    const auto open = modes.find('[');
    const auto close = modes.find(']');
    return open == std::string::npos || close == std::string::npos ? "" : modes.substr(open + 1, close - open - 1);
}

// The huge-page kilobytes of the mappings over [address, address + size), from this process's
// smaps (advice on part of a mapping splits it).
long huge_kb_over(const void* address, std::size_t size) {
    std::ifstream smaps("/proc/self/smaps");
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    const auto end = begin + size;
    bool inside = false;
    long total = 0;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t from = 0;
        std::uintptr_t to = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> from >> dash >> to && dash == '-') {
            inside = from < end && begin < to;
        } else if (inside && line.starts_with("AnonHugePages:")) {
            total += std::stol(line.substr(14));
        }
    }
    return total;
}

// Fresh blocks of small pages cost an import a fifth of its processor time in faults.
TEST(UtilsHugePages, ALargeFreshBlockIsBackedByHugePages) {
    const std::string mode = thp_mode();
    if (mode != "madvise" && mode != "always") GTEST_SKIP() << "the kernel gives no huge pages: " << mode;
    struct Case {
        const char* name;
        std::size_t size;
        bool huge;
    };
    const Case cases[] = {
        {"a block of 16 MB", std::size_t(16) << 20, true},
        {"a block under the mapped size", HUGE_PAGE_BLOCK - 4096, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A mapping of its own, as the allocator gives such blocks, not at a huge page's start.
        const std::size_t length = c.size + 8192;
        void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        auto* block = static_cast<char*>(mapping) + 4096;
        advise_huge_pages(block, c.size);
        std::memset(block, 1, c.size);
        const long huge = huge_kb_over(block, c.size);
        if (c.huge) {
            EXPECT_GT(huge, 0);
        } else if (mode == "madvise") {
            EXPECT_EQ(huge, 0);
        }
        ::munmap(mapping, length);
    }
}

}  // namespace
}  // namespace tesvani::utils
