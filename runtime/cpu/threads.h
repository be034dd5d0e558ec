#pragma once
// The CPU kernels' worker team: one team for the process, sized to the CPUs it
// may run on (its affinity mask), so that `taskset -c 0,1` gives a true 2-core
// run. Kernels split their work into independent tasks whose results do not
// depend on which thread runs them, so the team size never changes a result.

#include <cstdint>
#include <utility>

namespace velto::runtime::cpu {

// CPUs in the process's affinity mask (at least 1), read once.
int availableCpus();

// The number of threads kernels use: availableCpus() unless a
// ThreadCountOverride is in effect.
int threadCount();

// What holds a decoding step's jobs back: the memory's read (products of
// 8-bit or wider weights, attention over the cache), which wants every
// thread's share of the bandwidth, or instructions (products of 4-bit
// weights).
enum class StepBound { memory, instructions };

// The threads for the jobs of a decoding step: threadCount(), less one from
// kLeaveOneFrom threads on, or from kLeaveOneFromInstructions for jobs bound
// by instructions. A step is hundreds of short jobs, and the next ones are
// built and queued by threads outside the team (MLX's evaluating thread)
// while the team runs these; with every CPU held by the team, that thread
// waits for a processor and the team for it. Below kLeaveOneFrom a memory-bound
// step loses more bandwidth with a thread fewer than it gains.
inline constexpr int kLeaveOneFrom = 8;
inline constexpr int kLeaveOneFromInstructions = 4;
int decodingThreadCount(StepBound bound);

// Runs kernels with `threads` threads while it lives (tests compare results
// across team sizes). Not for concurrent use with other overrides.
class ThreadCountOverride {
 public:
  explicit ThreadCountOverride(int threads);
  ~ThreadCountOverride();
  ThreadCountOverride(const ThreadCountOverride&) = delete;
  ThreadCountOverride& operator=(const ThreadCountOverride&) = delete;

 private:
  int previous_;
};

// Calls body(task) for every task in [0, tasks), spread over at most
// `threads` threads of the team (the caller among them); one such job runs at
// a time. The body must not throw.
void parallelFor(std::int64_t tasks, int threads, void (*body)(void* context, std::int64_t task),
                 void* context);

template <typename Body>
void parallelFor(std::int64_t tasks, int threads, Body&& body) {
  parallelFor(
      tasks, threads,
      [](void* context, std::int64_t task) { (*static_cast<Body*>(context))(task); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// Over the whole team (threadCount() threads).
template <typename Body>
void parallelFor(std::int64_t tasks, Body&& body) {
  parallelFor(tasks, threadCount(), std::forward<Body>(body));
}

// Calls body(begin, end, reach) over pieces of [0, units) that together cover
// it once, spread over at most `threads` threads of the team: each thread starts on its own contiguous
// share and takes it from the front, at a time the larger of `grain` units
// and an eighth of what is left of the share (few takes while a share is
// long, pieces of a grain as it ends); a thread whose share is done takes the
// back half of the largest share left. `reach` is the
// end of the share a piece was taken from when it was taken: the units after
// the piece are likely the same thread's next ones (for prefetching; they may
// still go to another thread). The body must not throw.
void parallelRanges(std::int64_t units, std::int64_t grain, int threads,
                    void (*body)(void* context, std::int64_t begin, std::int64_t end,
                                 std::int64_t reach),
                    void* context);

template <typename Body>
void parallelRanges(std::int64_t units, std::int64_t grain, int threads, Body&& body) {
  parallelRanges(
      units, grain, threads,
      [](void* context, std::int64_t begin, std::int64_t end, std::int64_t reach) {
        (*static_cast<Body*>(context))(begin, end, reach);
      },
      const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace velto::runtime::cpu
