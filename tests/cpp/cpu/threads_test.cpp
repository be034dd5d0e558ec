// The kernel team: every task of every job runs exactly once and its results
// are seen by the caller, however late workers arrive (jobs follow each other
// closely, with other threads competing for the processors).

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/threads.h"

namespace velto::runtime::cpu {
namespace {

TEST(CpuThreads, EveryTaskOfEveryJobRunsOnce) {
  // Competing threads make workers arrive late, or after their job is over.
  std::atomic<bool> stop{false};
  std::vector<std::thread> competitors;
  for (int i = 0; i < availableCpus(); ++i)
    competitors.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) std::this_thread::yield();
    });
  std::vector<int> counts(64);
  for (int job = 0; job < 20000; ++job) {
    const int tasks = 1 + job % 64;
    for (int t = 0; t < tasks; ++t) counts[t] = 0;
    parallelFor(tasks, [&](std::int64_t t) { counts[t] += job; });
    for (int t = 0; t < tasks; ++t) ASSERT_EQ(counts[t], job) << "job " << job << " task " << t;
  }
  stop = true;
  for (auto& c : competitors) c.join();
}

}  // namespace
}  // namespace velto::runtime::cpu
