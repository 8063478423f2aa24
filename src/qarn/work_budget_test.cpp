#include "qarn/work_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "testing/wait.h"

namespace qarn {
namespace {

using namespace std::chrono_literals;

class WorkBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWorkLimit(10);
    SetWorkDone([this] { ++done_; });
  }
  void TearDown() override {
    SetWorkLimit(0);
    SetWorkDone(nullptr);
    SetWorkWait(nullptr);
  }
  std::atomic<int> done_{0};
};

// True when the future is ready within the deadline.
bool readySoon(std::future<void>& f) { return f.wait_for(30s) == std::future_status::ready; }

TEST_F(WorkBudgetTest, ScopesHoldTheirUnitsUntilTheyEnd) {
  std::promise<void> release;
  std::promise<void> taken;
  std::thread first([&] {
    WorkScope scope;
    { WorkUnits units(8); }  // the scope keeps them
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  std::atomic<bool> second{false};
  auto waiting = std::async(std::launch::async, [&] {
    WorkScope scope;
    WorkUnits units(8);
    second = true;
  });
  // Work that fits beside the held units runs at once; the second eight wait.
  auto small = std::async(std::launch::async, [] { WorkUnits units(2); });
  ASSERT_TRUE(readySoon(small));
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(second);
  EXPECT_EQ(done_, 0);
  release.set_value();
  first.join();
  ASSERT_TRUE(readySoon(waiting));
  EXPECT_TRUE(second);
  EXPECT_EQ(done_, 2);
}

TEST_F(WorkBudgetTest, AHolderNeverWaitsAndLargeWorkRunsAlone) {
  auto holder = std::async(std::launch::async, [] {
    WorkScope scope;
    WorkUnits a(8);
    WorkUnits b(8);  // past the limit, but this thread holds units already
    WorkUnits c(30);
  });
  ASSERT_TRUE(readySoon(holder));
  // Larger than the limit: runs once nothing else holds units.
  auto large = std::async(std::launch::async, [] { WorkUnits units(25); });
  ASSERT_TRUE(readySoon(large));
  // Without a scope the units go back with the object, and no scope ends.
  EXPECT_EQ(done_, 1);
}

TEST_F(WorkBudgetTest, ATryTakesOnlyWhatNeedsNoWait) {
  auto other = std::make_unique<WorkUnits>(8);
  std::promise<void> taken, release;
  auto trying = std::async(std::launch::async, [&] {
    WorkScope scope;
    WorkUnits refused(8, std::try_to_lock);
    EXPECT_FALSE(refused.owns());
    WorkUnits fits(2, std::try_to_lock);
    EXPECT_TRUE(fits.owns());
    WorkUnits more(30, std::try_to_lock);  // a holder is never refused
    EXPECT_TRUE(more.owns());
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  // Another thread waits while the scope holds its units, and runs once it ends.
  auto waiting = std::async(std::launch::async, [] { WorkUnits units(1); });
  EXPECT_TRUE(testing_wait::Until([] { return WorkWaiters() == 1; }));
  release.set_value();
  ASSERT_TRUE(readySoon(trying));
  ASSERT_TRUE(readySoon(waiting));
  EXPECT_EQ(WorkWaiters(), 0);
  EXPECT_EQ(done_, 1);
  // The refused units were never taken: two fit beside the eight still held.
  auto last = std::async(std::launch::async, [] { return WorkUnits(2, std::try_to_lock).owns(); });
  EXPECT_TRUE(last.get());
}

// A thread that waits has the hook called first, on its own thread: a view has given up what
// it read, and the server returns that memory to the system there.
TEST_F(WorkBudgetTest, AThreadCallsTheWaitHookBeforeItWaits) {
  std::atomic<int> waits{0};
  SetWorkWait([&] { ++waits; });
  auto other = std::make_unique<WorkUnits>(8);
  auto neither = std::async(std::launch::async, [] {
    { WorkUnits fits(2); }
    return WorkUnits(8, std::try_to_lock).owns();
  });
  EXPECT_FALSE(neither.get());
  EXPECT_EQ(waits, 0);
  auto waiting = std::async(std::launch::async, [] { WorkUnits units(8); });
  EXPECT_TRUE(testing_wait::Until([] { return WorkWaiters() == 1; }));
  EXPECT_EQ(waits, 1);
  other.reset();
  ASSERT_TRUE(readySoon(waiting));
  EXPECT_EQ(waits, 1);
}

}  // namespace
}  // namespace qarn
