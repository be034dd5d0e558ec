#include "runtime/model_thread.h"

#include <utility>

namespace velto::runtime {

ModelThread::ModelThread() : thread_([this] { run(); }) {}

ModelThread::~ModelThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ModelThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool ModelThread::isCurrent() const {
  return std::this_thread::get_id() == thread_.get_id();
}

void ModelThread::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace velto::runtime
