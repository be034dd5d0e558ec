#include "runtime/cpu/huge_pages.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velto::runtime::cpu {

namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;

// The whole 2 MiB pages of [data, data + bytes), advised for huge pages;
// empty where there are none or the system offers none.
MemoryRange adviseWholePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  if (bytes < kHuge || begin > UINTPTR_MAX - bytes) return {nullptr, 0};
  const std::uintptr_t first = (begin + kHuge - 1) / kHuge * kHuge;
  const std::uintptr_t last = (begin + bytes) / kHuge * kHuge;
  if (first >= last) return {nullptr, 0};
  auto* start = reinterpret_cast<void*>(first);
  if (madvise(start, last - first, MADV_HUGEPAGE) != 0) return {nullptr, 0};
  return {start, last - first};
#else
  (void)data;
  (void)bytes;
  return {nullptr, 0};
#endif
}

// MADV_COLLAPSE (Linux 6.1): the pages already faulted in; older kernels
// reject it and leave them to khugepaged.
bool collapse(const MemoryRange& pages) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (pages.bytes == 0) return false;
#if defined(MADV_COLLAPSE)
  constexpr int kCollapse = MADV_COLLAPSE;
#else
  constexpr int kCollapse = 25;
#endif
  return madvise(const_cast<void*>(pages.data), pages.bytes, kCollapse) == 0;
#else
  (void)pages;
  return false;
#endif
}

}  // namespace

bool adviseHugePages(const void* data, std::size_t bytes) {
  return collapse(adviseWholePages(data, bytes));
}

void adviseHugePages(std::vector<MemoryRange> ranges, Collapse when) {
  // A page of slack after one allocation's end and the allocator's header
  // before the next one's data.
  constexpr std::uintptr_t kNear = 4096 + 64;
  auto address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
  std::sort(ranges.begin(), ranges.end(),
            [&](const MemoryRange& a, const MemoryRange& b) { return address(a.data) < address(b.data); });
  std::vector<MemoryRange> advised;
  std::size_t i = 0;
  while (i < ranges.size()) {
    const std::uintptr_t begin = address(ranges[i].data);
    std::uintptr_t end = begin + ranges[i].bytes;
    // Overlapping ranges (views of one buffer) join as well.
    for (++i; i < ranges.size() && address(ranges[i].data) < end + kNear; ++i)
      end = std::max(end, address(ranges[i].data) + ranges[i].bytes);
    if (auto pages = adviseWholePages(reinterpret_cast<const void*>(begin), end - begin); pages.bytes)
      advised.push_back(pages);
  }
  if (when == Collapse::now) {
    for (const auto& pages : advised) collapse(pages);
    return;
  }
  if (advised.empty()) return;
  try {
    std::thread([advised = std::move(advised)] {
      for (const auto& pages : advised) collapse(pages);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the advice stands, khugepaged collapses in time.
  }
}

}  // namespace velto::runtime::cpu
