/*
 * Runs posted jobs in order on one pthread with a stack of fixed size. Posting threads and the
 * worker share a queue and a stop flag under one mutex, and the condition variable wakes the
 * worker when either changes.
 */
#include "runtime/model_thread.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace velto::runtime {

namespace {
constexpr size_t kStackBytes = 16 * 1024 * 1024;
}  // namespace

ModelThread::ModelThread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  // The thread may enter run() before this constructor returns; the mutex, queue and flag are
  // initialised before the body, so it finds them ready.
  int failed = pthread_create(&thread_, &attributes, &ModelThread::start, this);
  pthread_attr_destroy(&attributes);
  if (failed) {
    throw std::runtime_error(std::string("[model thread] cannot start: ") +
                             std::strerror(failed));
  }
}

void* ModelThread::start(void* self) {
  static_cast<ModelThread*>(self)->run();
  return nullptr;
}

ModelThread::~ModelThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  pthread_join(thread_, nullptr);
}

void ModelThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool ModelThread::isCurrent() const {
  return pthread_equal(pthread_self(), thread_) != 0;
}

void ModelThread::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // An empty queue here means stopping; while jobs remain, the loop goes on even after the
      // flag is set.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the mutex released, so a job can itself call post without deadlocking.
    job();
  }
}

}  // namespace velto::runtime
