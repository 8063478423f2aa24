// The threads that run request handlers. Handlers may block for long (templates, SQL, a
// session's request lock), so the pool grows by one thread whenever work waits and no thread
// is free, up to a limit; threads stay until the pool ends.
#pragma once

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
  explicit WorkerPool(size_t maxThreads) : max_(maxThreads < 1 ? 1 : maxThreads) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> work);
  size_t threads() const;

 private:
  void run();

  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace tessim::internal
