#include "runtime/cpu/threads.h"
#include "runtime/cpu/kernels.h"

#include <cstdlib>
#include <memory>
#include <new>

#include <algorithm>
#include <atomic>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(_OPENMP)
#include <omp.h>
#endif

namespace velto::runtime::cpu {

namespace {

std::atomic<int> overrideThreads{0};

int countAffinity() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int availableCpus() {
  static const int count = countAffinity();
  return count;
}

int threadCount() {
  int forced = overrideThreads.load(std::memory_order_relaxed);
  return forced > 0 ? forced : availableCpus();
}

ThreadCountOverride::ThreadCountOverride(int threads)
    : previous_(overrideThreads.exchange(std::max(1, threads))) {}

ThreadCountOverride::~ThreadCountOverride() { overrideThreads.store(previous_); }

void parallelFor(std::int64_t tasks, void (*body)(void*, std::int64_t), void* context) {
  if (tasks <= 0) return;
  const int threads = static_cast<int>(std::min<std::int64_t>(threadCount(), tasks));
  if (threads <= 1) {
    for (std::int64_t t = 0; t < tasks; ++t) body(context, t);
    return;
  }
#if defined(_OPENMP)
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (std::int64_t t = 0; t < tasks; ++t) body(context, t);
#else
  for (std::int64_t t = 0; t < tasks; ++t) body(context, t);
#endif
}

void* threadScratch(std::size_t bytes) {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  thread_local std::unique_ptr<void, Free> buffer;
  thread_local std::size_t size = 0;
  if (bytes > size) {
    const std::size_t rounded = (bytes + 4095) / 4096 * 4096;
    buffer.reset(std::aligned_alloc(64, rounded));
    if (!buffer) {
      size = 0;
      throw std::bad_alloc();
    }
    size = rounded;
  }
  return buffer.get();
}

}  // namespace velto::runtime::cpu
