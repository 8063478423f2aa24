#include "tessim/internal/worker_pool.h"

#include <algorithm>

namespace tessim::internal {

WorkerPool::~WorkerPool() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    all = std::move(threads_);
    for (std::thread& t : ended_) all.push_back(std::move(t));
    ended_.clear();
    for (Idle* i : idle_) i->cv.notify_one();
  }
  for (std::thread& t : all) t.join();
}

void WorkerPool::joinEnded() {
  // An ended thread has only to return from run: joining it takes no time.
  for (std::thread& t : ended_) t.join();
  ended_.clear();
}

void WorkerPool::Post(std::function<void()> work) {
  std::lock_guard lock(mu_);
  joinEnded();
  queue_.push_back(std::move(work));
  if (!idle_.empty()) {
    Idle* latest = idle_.back();
    idle_.pop_back();
    latest->woken = true;
    latest->cv.notify_one();
  } else if (threads_.size() < max_) {
    threads_.emplace_back([this] { run(); });
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    bool woken = true;
    if (queue_.empty() && !stop_) {
      Idle me;
      idle_.push_back(&me);
      woken = me.cv.wait_for(lock, idleTime_, [&] { return stop_ || me.woken; });
      if (!me.woken) idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
    }
    if (!woken && threads_.size() > keep_) {
      // Idle since the burst: leave the pool; the next Post or the destructor joins us.
      auto self = std::find_if(threads_.begin(), threads_.end(),
                               [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
      if (self != threads_.end()) {
        ended_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
    }
    if (queue_.empty()) {
      if (stop_) return;  // stopping, nothing left
      continue;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // release what the work held before waiting again
    lock.lock();
  }
}

}  // namespace tessim::internal
