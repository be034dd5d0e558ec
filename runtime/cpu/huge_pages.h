#pragma once
// Transparent huge pages for memory the kernels stream through once per
// token (a model's weights while decoding): with 4 KiB pages every 4 KiB of a
// weight is another TLB miss and page walk, which holds a one-row product to
// well under the memory's bandwidth.

#include <cstddef>
#include <vector>

namespace velto::runtime::cpu {

// Asks Linux to back the 2 MiB pages lying wholly inside [data, data + bytes)
// with huge pages: those already there are collapsed now, later faults get
// huge pages too. Contents are unchanged. Returns whether every such page was
// collapsed; false (and no effect) where the system offers none, which costs
// only speed.
bool adviseHugePages(const void* data, std::size_t bytes);

struct MemoryRange {
  const void* data;
  std::size_t bytes;
};

// When the pages already there are collapsed: before returning, or on a
// thread of its own (collapsing copies every page, seconds for a model of a
// few GB; contents and addresses stay the same meanwhile, and memory freed
// before its turn is left alone).
enum class Collapse { now, inBackground };

// The same for many arrays at once: arrays that follow one another in memory
// with less than a page between them (separate allocations the system placed
// side by side) are advised as one range, so that the 2 MiB pages spanning
// their boundaries are collapsed too.
void adviseHugePages(std::vector<MemoryRange> ranges, Collapse collapse = Collapse::now);

}  // namespace velto::runtime::cpu
