#pragma once
// MLX streams are bound to the thread that created them, so every MLX call of
// the process runs on one dedicated thread. ModelThread is that thread: it runs
// the jobs posted to it one at a time, first come first served. Its stack is
// large enough for deep chat-template renders, whatever the platform's default
// for secondary threads (512 KiB on macOS).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <pthread.h>

namespace velto::runtime {

class ModelThread {
 public:
  ModelThread();
  ~ModelThread();  // runs the jobs already posted, then joins
  ModelThread(const ModelThread&) = delete;
  ModelThread& operator=(const ModelThread&) = delete;

  // Queues `job`; it runs after every job posted before it. A job must not
  // throw: wrap its work and hand any error to its own completion.
  void post(std::function<void()> job);

  // True when called from the model thread itself.
  bool isCurrent() const;

 private:
  void run();
  static void* start(void* self);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  pthread_t thread_;
};

}  // namespace velto::runtime
