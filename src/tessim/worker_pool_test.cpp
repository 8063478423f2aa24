#include "tessim/internal/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/wait.h"

namespace tessim::internal {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, GrowsForABurstAndShrinksAfterIt) {
  WorkerPool pool(16, 20ms, 2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    pool.Post([&] {
      ++running;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      ++done;
    });
  }
  EXPECT_TRUE(testing_wait::Until([&] { return running == 10; })) << "blocked work gets threads of its own";
  EXPECT_EQ(pool.threads(), 10u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Idle threads may end while a released one still waits for the lock, so wait for both.
  testing_wait::Until([&] { return pool.threads() <= 2 && done == 10; });
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(pool.threads(), 2u) << "idle threads end, a few stay";

  // The pool still serves, and grows again.
  std::atomic<int> later{0};
  for (int i = 0; i < 5; ++i) pool.Post([&] { ++later; });
  EXPECT_TRUE(testing_wait::Until([&] { return later == 5; }));
}

}  // namespace
}  // namespace tessim::internal
