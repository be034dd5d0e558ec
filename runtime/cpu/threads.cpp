#include "runtime/cpu/threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "runtime/cpu/kernels.h"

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

inline void pause() {
#if defined(__x86_64__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The kernel team: availableCpus() - 1 workers beside the calling thread.
// Between jobs a worker spins for a while before it sleeps: a forward pass
// starts a job every fraction of a millisecond, and waking a sleeping thread
// can take milliseconds (a scheduler tick on a virtual machine), so within a
// request the team stays awake; an idle server sleeps after kSpin.
//
// A worker left out of a lean job (one held to fewer threads than the team
// to leave processors free, decodingThreadCount) sleeps at once rather than
// spinning on a processor the job left for other threads; only a job that
// wants it wakes it.
//
// A job is done when its tasks are, whoever ran them: a worker that has not
// got a processor yet (the machine is busy with other work) is not waited
// for, it finds the job closed when it comes. Only workers inside the job are
// waited for before the next job may reuse its fields.
class WorkerPool {
 public:
  static WorkerPool& instance() {
    static WorkerPool* pool = new WorkerPool(availableCpus() - 1);  // lives until exit
    return *pool;
  }

  int workers() const { return static_cast<int>(workers_); }

  // Runs every task over the caller and up to `helpers` workers; a lean job
  // leaves the others asleep.
  void run(int helpers, bool lean, std::int64_t tasks, void (*body)(void*, std::int64_t), void* context) {
    std::lock_guard<std::mutex> lock(submit_);
    body_ = body;
    context_ = context;
    tasks_ = tasks;
    next_.store(0, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    // The generation word carries the number of helpers and whether the job
    // is lean, so that workers decide whether they take part without reading
    // the job's fields.
    const std::uint32_t count = ((generation_.load(std::memory_order_relaxed) >> kCountShift) + 1) & kCountMask;
    entry_.store(std::uint64_t{count} << 32, std::memory_order_seq_cst);  // open, nobody inside
    generation_.store((count << kCountShift) | (lean ? kLean : 0) | static_cast<std::uint32_t>(helpers),
                      std::memory_order_seq_cst);
    // Wakes the sleepers if one of them is wanted (workers below `helpers`).
    for (int word = 0; word * 64 < helpers; ++word) {
      const int below = std::min(64, helpers - word * 64);
      const std::uint64_t wanted = below == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << below) - 1;
      if (sleeping_[word].load(std::memory_order_seq_cst) & wanted) {
        generation_.notify_all();
        break;
      }
    }
    work();
    while (finished_.load(std::memory_order_acquire) != tasks_) pause();
    // Closed: no worker enters any more; wait for those inside to leave.
    entry_.fetch_or(kClosed, std::memory_order_acq_rel);
    while ((entry_.load(std::memory_order_acquire) & kInside) != 0) pause();
  }

 private:
  static constexpr auto kSpin = std::chrono::milliseconds(5);
  // The generation word: the job's count, whether it is lean, its helpers.
  static constexpr int kCountShift = 9;
  static constexpr std::uint32_t kCountMask = 0x7fffff;
  static constexpr std::uint32_t kLean = 0x100;
  static constexpr std::uint32_t kHelpers = 0xff;
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 31;
  static constexpr std::uint64_t kInside = kClosed - 1;

  explicit WorkerPool(int workers) : workers_(std::max(0, std::min(workers, 255))) {
    for (unsigned i = 0; i < workers_; ++i) std::thread([this, i] { loop(i); }).detach();
  }

  void work() {
    for (std::int64_t t; (t = next_.fetch_add(1, std::memory_order_relaxed)) < tasks_;) {
      body_(context_, t);
      finished_.fetch_add(1, std::memory_order_release);
    }
  }

  // Enters the job of generation `count` unless it is over or closed.
  bool enter(std::uint32_t count) {
    std::uint64_t e = entry_.load(std::memory_order_acquire);
    while ((e >> 32) == count && (e & kClosed) == 0)
      if (entry_.compare_exchange_weak(e, e + 1, std::memory_order_acq_rel)) return true;
    return false;
  }

  void loop(unsigned index) {
    insideTeam() = true;
    // The generation the pool was made with, not the one now: a job may have
    // been published before this thread first ran.
    std::uint32_t seen = 0;
    bool spin = true;
    for (;;) {
      std::uint32_t now = wait(index, seen, spin);
      seen = now;
      const bool wanted = index < (now & kHelpers);
      if (wanted && enter(now >> kCountShift)) {
        work();
        entry_.fetch_sub(1, std::memory_order_release);
      }
      spin = wanted || (now & kLean) == 0;
    }
  }

  // Returns the generation once it differs from `seen`: spinning first (and
  // giving way now and then to other threads that want this processor), then
  // sleeping; without `spin`, sleeping at once.
  std::uint32_t wait(unsigned index, std::uint32_t seen, bool spin) {
    auto start = std::chrono::steady_clock::now();
    for (int spins = 0; spin; ++spins) {
      std::uint32_t now = generation_.load(std::memory_order_acquire);
      if (now != seen) return now;
      pause();
      if ((spins & 255) == 255) std::this_thread::yield();
      if ((spins & 1023) == 1023 && std::chrono::steady_clock::now() - start > kSpin) break;
    }
    auto& sleeping = sleeping_[index / 64];
    const std::uint64_t bit = std::uint64_t{1} << (index % 64);
    for (;;) {
      sleeping.fetch_or(bit, std::memory_order_seq_cst);
      // A job published after this point sees the bit; one published before
      // it changed the generation, and the wait returns at once.
      generation_.wait(seen, std::memory_order_seq_cst);
      sleeping.fetch_and(~bit, std::memory_order_seq_cst);
      std::uint32_t now = generation_.load(std::memory_order_acquire);
      if (now != seen) {
        // Left out of a lean job again: back to sleep without spinning.
        if ((now & kLean) && index >= (now & kHelpers)) {
          seen = now;
          continue;
        }
        return now;
      }
    }
  }

 public:
  static bool& insideTeam() {
    thread_local bool inside = false;
    return inside;
  }

 private:
  const unsigned workers_;
  std::mutex submit_;  // one job at a time
  // 32 bits: waiting on it is a futex on its own address.
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<std::uint64_t> sleeping_[4] = {};  // a bit per sleeping worker
  // The job's generation (high half), whether it is closed, and how many
  // workers are inside it.
  std::atomic<std::uint64_t> entry_{0};
  std::atomic<std::int64_t> finished_{0};  // tasks done
  void (*body_)(void*, std::int64_t) = nullptr;
  void* context_ = nullptr;
  std::int64_t tasks_ = 0;
  std::atomic<std::int64_t> next_{0};
};

}  // namespace

int availableCpus() {
  static const int count = countAffinity();
  return count;
}

int threadCount() {
  int forced = overrideThreads.load(std::memory_order_relaxed);
  return forced > 0 ? forced : availableCpus();
}

int decodingThreadCount(StepBound bound) {
  const int threads = threadCount();
  return threads >= (bound == StepBound::memory ? kLeaveOneFrom : kLeaveOneFromInstructions) ? threads - 1 : threads;
}

ThreadCountOverride::ThreadCountOverride(int threads)
    : previous_(overrideThreads.exchange(std::max(1, threads))) {}

ThreadCountOverride::~ThreadCountOverride() { overrideThreads.store(previous_); }

void parallelFor(std::int64_t tasks, int cap, void (*body)(void*, std::int64_t), void* context) {
  if (tasks <= 0) return;
  const std::int64_t threads = std::min<std::int64_t>(std::min(cap, threadCount()), tasks);
  // A task that itself runs parallel work (never done today) runs it alone.
  if (threads <= 1 || WorkerPool::insideTeam()) {
    for (std::int64_t t = 0; t < tasks; ++t) body(context, t);
    return;
  }
  auto& pool = WorkerPool::instance();
  const int helpers = static_cast<int>(std::min<std::int64_t>(threads - 1, pool.workers()));
  struct Inside {
    Inside() { WorkerPool::insideTeam() = true; }
    ~Inside() { WorkerPool::insideTeam() = false; }
  } inside;
  // Held to fewer threads than the team by its cap, not by its tasks: lean,
  // and the workers it leaves out are the ones beyond the cap. A job of few
  // tasks leaves its others spinning for the next job.
  pool.run(helpers, cap < threadCount() && tasks >= cap, tasks, body, context);
}

void parallelRanges(std::int64_t units, std::int64_t grain, int cap,
                    void (*body)(void*, std::int64_t, std::int64_t, std::int64_t), void* context) {
  constexpr std::int64_t kMostShares = 256;  // as many as the pool has threads at most
  constexpr std::int64_t kPieceFraction = 8;  // a take: at least this share of what is left
  if (units <= 0) return;
  grain = std::max<std::int64_t>(1, grain);
  const std::int64_t threads =
      std::min<std::int64_t>(std::min<std::int64_t>(std::min(cap, threadCount()), kMostShares),
                             (units + grain - 1) / grain);
  if (threads <= 1 || WorkerPool::insideTeam() || units > INT32_MAX) {
    for (std::int64_t begin = 0; begin < units; begin += grain)
      body(context, begin, std::min(units, begin + grain), units);
    return;
  }
  // A share is [begin, end) packed in one word (begin high, end low), so
  // that its owner's taking from the front and a thief's taking from the back
  // are one compare-and-swap each. A share only shrinks, except that a thread
  // whose own share is empty puts what it took from another there (no one
  // else swaps an empty share). Should a word appear in a share again, it
  // names the same units, untaken and in that share, so a swap against it is
  // still right.
  struct alignas(64) Share {
    std::atomic<std::uint64_t> range;
  };
  const auto pack = [](std::int64_t begin, std::int64_t end) {
    return (static_cast<std::uint64_t>(begin) << 32) | static_cast<std::uint64_t>(end);
  };
  const auto beginOf = [](std::uint64_t r) { return static_cast<std::int64_t>(r >> 32); };
  const auto endOf = [](std::uint64_t r) { return static_cast<std::int64_t>(r & 0xffffffffu); };
  // On the stack, and only the shares in use constructed: no allocation and
  // no clearing of the whole array per product.
  alignas(Share) std::byte storage[sizeof(Share) * kMostShares];
  Share* shares = reinterpret_cast<Share*>(storage);
  for (std::int64_t t = 0; t < threads; ++t)
    new (&shares[t]) Share{pack(units * t / threads, units * (t + 1) / threads)};
  parallelFor(threads, cap, [&](std::int64_t own) {
    auto& mine = shares[own].range;
    for (;;) {
      std::uint64_t r = mine.load(std::memory_order_acquire);
      const std::int64_t begin = beginOf(r), end = endOf(r);
      if (begin < end) {
        const std::int64_t take = std::min(end - begin, std::max(grain, (end - begin) / kPieceFraction));
        if (mine.compare_exchange_weak(r, pack(begin + take, end), std::memory_order_acq_rel))
          body(context, begin, begin + take, end);
        continue;
      }
      // Our share is done: the back half of the largest one left.
      std::int64_t victim = -1, most = 0;
      for (std::int64_t t = 0; t < threads; ++t) {
        const std::uint64_t v = shares[t].range.load(std::memory_order_relaxed);
        if (endOf(v) - beginOf(v) > most) {
          most = endOf(v) - beginOf(v);
          victim = t;
        }
      }
      if (victim < 0) return;  // nothing left anywhere
      auto& theirs = shares[victim].range;
      std::uint64_t v = theirs.load(std::memory_order_acquire);
      const std::int64_t vb = beginOf(v), ve = endOf(v);
      if (vb >= ve) continue;
      // Its back half; all of it when a grain or less is left.
      const std::int64_t middle = ve - vb > grain ? vb + (ve - vb + 1) / 2 : vb;
      if (theirs.compare_exchange_strong(v, pack(vb, middle), std::memory_order_acq_rel))
        mine.store(pack(middle, ve), std::memory_order_release);
    }
  });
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
