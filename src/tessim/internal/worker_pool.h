// The threads that run request handlers. Handlers may block for long (templates, SQL, a
// session's request lock), so the pool grows by one thread whenever work waits and no thread
// is free, up to a limit; after a burst, threads idle longer than the idle time end, down to
// a few kept ready.
// Work goes to the thread that became idle last: each thread allocates from a heap arena of
// its own, and what its last request freed serves the next one there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessim::internal {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads, std::chrono::milliseconds idleTime = std::chrono::seconds(30),
                      size_t keepThreads = 4)
      : max_(maxThreads < 1 ? 1 : maxThreads), idleTime_(idleTime), keep_(keepThreads) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> work);
  size_t threads() const;

 private:
  void run();
  void joinEnded();  // under mu_

  const size_t max_;
  const std::chrono::milliseconds idleTime_;
  const size_t keep_;
  // A thread waiting for work.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> ended_;  // threads that left the pool, to be joined
  std::vector<Idle*> idle_;         // the latest idle last
  bool stop_ = false;
};

}  // namespace tessim::internal
