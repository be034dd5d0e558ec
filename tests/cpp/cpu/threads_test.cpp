// The kernel team: every task of every job runs exactly once and its results
// are seen by the caller, however late workers arrive or sleep (jobs follow each other
// closely, with other threads competing for the processors); ranges split by
// stealing cover every unit once, over no more threads than asked for.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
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
    // Jobs of the whole team between lean ones, whose left-out workers sleep
    // until a job wants them again.
    if (job % 2) parallelFor(tasks, [&](std::int64_t t) { counts[t] += job; });
    else parallelFor(tasks, 1 + job / 2 % threadCount(), [&](std::int64_t t) { counts[t] += job; });
    for (int t = 0; t < tasks; ++t) ASSERT_EQ(counts[t], job) << "job " << job << " task " << t;
  }
  stop = true;
  for (auto& c : competitors) c.join();
}

TEST(CpuThreads, RangesCoverEveryUnitOnce) {
  // Some threads slowed by competitors, so that others steal from them.
  std::atomic<bool> stop{false};
  std::vector<std::thread> competitors;
  for (int i = 0; i < availableCpus() / 2; ++i)
    competitors.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) std::this_thread::yield();
    });
  std::vector<std::atomic<int>> counts(5000);
  std::atomic<bool> reachBehind{false};
  std::mutex seenLock;
  std::set<std::thread::id> seen;
  for (int job = 0; job < 3000; ++job) {
    const std::int64_t units = 1 + (job * 37) % 5000, grain = 1 + job % 7;
    // The whole team, or at most `cap` of its threads.
    const int cap = job % 3 == 0 ? threadCount() : 1 + job % std::max(1, threadCount());
    for (std::int64_t u = 0; u < units; ++u) counts[u].store(0, std::memory_order_relaxed);
    seen.clear();
    parallelRanges(units, grain, cap, [&](std::int64_t begin, std::int64_t end, std::int64_t reach) {
      if (reach < end || end - begin > std::max(grain, (reach - begin) / 8) || begin >= end) reachBehind = true;
      for (std::int64_t u = begin; u < end; ++u) counts[u].fetch_add(1, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(seenLock);
      seen.insert(std::this_thread::get_id());
    });
    for (std::int64_t u = 0; u < units; ++u)
      ASSERT_EQ(counts[u].load(), 1) << "job " << job << " unit " << u << " of " << units;
    ASSERT_FALSE(reachBehind) << "job " << job << ": a piece beyond its size or reach";
    ASSERT_LE(static_cast<int>(seen.size()), cap) << "job " << job << ": more threads than its cap";
  }
  stop = true;
  for (auto& c : competitors) c.join();
}

}  // namespace
}  // namespace velto::runtime::cpu
