#include "runtime/cpu/huge_pages.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velto::runtime::cpu {

bool adviseHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  if (bytes < kHuge || begin > UINTPTR_MAX - bytes) return false;
  const std::uintptr_t first = (begin + kHuge - 1) / kHuge * kHuge;
  const std::uintptr_t last = (begin + bytes) / kHuge * kHuge;
  if (first >= last) return false;
  auto* start = reinterpret_cast<void*>(first);
  const std::size_t length = last - first;
  if (madvise(start, length, MADV_HUGEPAGE) != 0) return false;
  // MADV_COLLAPSE (Linux 6.1): the pages already faulted in; older kernels
  // reject it and leave them to khugepaged.
#if defined(MADV_COLLAPSE)
  constexpr int kCollapse = MADV_COLLAPSE;
#else
  constexpr int kCollapse = 25;
#endif
  return madvise(start, length, kCollapse) == 0;
#else
  (void)data;
  (void)bytes;
  return false;
#endif
}

void adviseHugePages(std::vector<MemoryRange> ranges) {
  // A page of slack after one allocation's end and the allocator's header
  // before the next one's data.
  constexpr std::uintptr_t kNear = 4096 + 64;
  auto address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
  std::sort(ranges.begin(), ranges.end(),
            [&](const MemoryRange& a, const MemoryRange& b) { return address(a.data) < address(b.data); });
  std::size_t i = 0;
  while (i < ranges.size()) {
    const std::uintptr_t begin = address(ranges[i].data);
    std::uintptr_t end = begin + ranges[i].bytes;
    // Overlapping ranges (views of one buffer) join as well.
    for (++i; i < ranges.size() && address(ranges[i].data) < end + kNear; ++i)
      end = std::max(end, address(ranges[i].data) + ranges[i].bytes);
    adviseHugePages(reinterpret_cast<const void*>(begin), end - begin);
  }
}

}  // namespace velto::runtime::cpu
