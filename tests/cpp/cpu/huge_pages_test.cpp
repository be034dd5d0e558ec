// Huge pages for weights: contents are kept, and arrays lying side by side are
// advised as one range, so the 2 MiB pages across their boundaries are
// collapsed too.

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/cpu/huge_pages.h"

namespace velto::runtime::cpu {
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

// Kilobytes of AnonHugePages in the mappings that overlap [p, p + bytes)
// (/proc/self/smaps; advice splits a mapping at its bounds).
long hugeKilobytesIn(const void* p, std::size_t bytes) {
  std::ifstream smaps("/proc/self/smaps");
  const auto from = reinterpret_cast<std::uintptr_t>(p), to = from + bytes;
  std::string line;
  bool inside = false;
  long total = 0;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin < to && from < end;
    } else if (inside && line.rfind("AnonHugePages:", 0) == 0) {
      total += std::stol(line.substr(14));
    }
  }
  return total;
}

struct Region {
  Region() {
    // Four aligned huge pages inside a mapping of five.
    raw = mmap(nullptr, 5 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const auto a = (reinterpret_cast<std::uintptr_t>(raw) + kHuge - 1) / kHuge * kHuge;
    base = reinterpret_cast<unsigned char*>(a);
    for (std::size_t i = 0; i < 4 * kHuge; ++i) base[i] = static_cast<unsigned char>(i * 7 + 1);
  }
  ~Region() { munmap(raw, 5 * kHuge); }
  bool intact() const {
    for (std::size_t i = 0; i < 4 * kHuge; ++i)
      if (base[i] != static_cast<unsigned char>(i * 7 + 1)) return false;
    return true;
  }
  void* raw;
  unsigned char* base;
};

TEST(CpuHugePages, NeighbouringArraysAreCollapsedAcrossTheirBoundary) {
  {
    Region probe;
    if (!adviseHugePages(probe.base, 4 * kHuge))
      GTEST_SKIP() << "the system collapses no huge pages here";
    EXPECT_TRUE(probe.intact());
    EXPECT_EQ(hugeKilobytesIn(probe.base, 4 * kHuge), 4 * 2048);
  }
  // Two arrays, the second starting 16 bytes after the first ends (inside
  // the second huge page): apart they hold two whole pages, together three.
  Region region;
  adviseHugePages({{region.base + 3 * kHuge + 16, kHuge - 16}, {region.base + 16, 3 * kHuge - 16}});
  EXPECT_TRUE(region.intact());
  EXPECT_EQ(hugeKilobytesIn(region.base, 4 * kHuge), 3 * 2048);
  // Eight KiB apart, they stay two ranges: three whole pages of four.
  Region apart;
  adviseHugePages({{apart.base, 3 * (kHuge / 2)}, {apart.base + 3 * (kHuge / 2) + 8192, 5 * (kHuge / 2) - 8192}});
  EXPECT_TRUE(apart.intact());
  EXPECT_EQ(hugeKilobytesIn(apart.base, 4 * kHuge), 3 * 2048);
}

}  // namespace
}  // namespace velto::runtime::cpu
