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

// Calls body(task) for every task in [0, tasks), spread over the team; one
// such job runs at a time. The body must not throw.
void parallelFor(std::int64_t tasks, void (*body)(void* context, std::int64_t task),
                 void* context);

template <typename Body>
void parallelFor(std::int64_t tasks, Body&& body) {
  parallelFor(
      tasks,
      [](void* context, std::int64_t task) { (*static_cast<Body*>(context))(task); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace velto::runtime::cpu
