/*
 * Drives LoginThrottle through a clock the fixture controls. Repeated failures for one address and
 * name must grow a doubling wait capped at a minute. Failures spread over many names from one
 * address must be held to a leak rate that drains as time passes.
 */
#include "tessim/internal/login_throttle.h"

#include <gtest/gtest.h>

namespace tessim::internal {
namespace {

using namespace std::chrono_literals;

class Throttle : public ::testing::Test {
 protected:
  // The clock lambda reads now_ on each call, so tests move time by changing now_ instead of
  // sleeping.
  LoginThrottle throttle_{[this] { return now_; }};
  LoginThrottle::Clock::time_point now_{1000h};
};

TEST_F(Throttle, FailuresOfOneNameHoldBackOnlyThatName) {
  // Up to kFreeFailures failures for a pair cost no wait; the Wait after them is the first to hold
  // back.
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_EQ(throttle_.Wait("10.0.0.1", "nosuch"), 0) << i;
    throttle_.Failed("10.0.0.1", "nosuch");
  }
  // The held-back name matches ignoring case, but a different name, an empty name or another
  // address waits nothing.
  struct Case {
    const char* source;
    const char* user;
    int64_t wait;
  } cases[] = {
      {.source = "10.0.0.1", .user = "nosuch", .wait = 1},
      {"10.0.0.1", "NoSuch", 1},  // the same name to a user source that ignores case
      {"10.0.0.1", "alice", 0},
      {"10.0.0.1", "", 0},
      {"10.0.0.2", "nosuch", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.user);
    EXPECT_EQ(throttle_.Wait(c.source, c.user), c.wait);
  }

  // Each further failure doubles the wait, up to a minute.
  int64_t expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int64_t want : expected) {
    EXPECT_EQ(throttle_.Wait("10.0.0.1", "nosuch"), want);
    // Advancing the clock by exactly the returned seconds must clear the wait before the next
    // failure is recorded.
    now_ += std::chrono::seconds(want);
    EXPECT_EQ(throttle_.Wait("10.0.0.1", "nosuch"), 0);
    throttle_.Failed("10.0.0.1", "nosuch");
  }
  throttle_.Succeeded("10.0.0.1", "nosuch");
  EXPECT_EQ(throttle_.Wait("10.0.0.1", "nosuch"), 0);
}

TEST_F(Throttle, AnAddressFailingForManyNamesIsHeldToARate) {
  const int n = LoginThrottle::kSourceFailures;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(throttle_.Wait("10.0.0.1", "user" + std::to_string(i)), 0) << i;
    throttle_.Failed("10.0.0.1", "user" + std::to_string(i));
  }
  // Once an address has kSourceFailures failures across distinct names, any name from it waits one
  // leak interval.
  const int64_t leak = LoginThrottle::kSourceLeak.count();
  EXPECT_EQ(throttle_.Wait("10.0.0.1", "alice"), leak);
  EXPECT_EQ(throttle_.Wait("10.0.0.2", "alice"), 0);
  throttle_.Succeeded("10.0.0.1", "alice");
  EXPECT_EQ(throttle_.Wait("10.0.0.1", "alice"), leak) << "a success does not empty the address's count";

  // One leak interval drains one failure, so a single new failure fills the address's count again.
  now_ += LoginThrottle::kSourceLeak;
  EXPECT_EQ(throttle_.Wait("10.0.0.1", "alice"), 0);
  throttle_.Failed("10.0.0.1", "another");
  EXPECT_EQ(throttle_.Wait("10.0.0.1", "alice"), leak);

  // An hour and more without failures forgets them all.
  now_ += n * LoginThrottle::kSourceLeak;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(throttle_.Wait("10.0.0.1", "again" + std::to_string(i)), 0) << i;
    throttle_.Failed("10.0.0.1", "again" + std::to_string(i));
  }
  // After the old failures are forgotten, a fresh run of n failures again triggers a wait.
  EXPECT_GT(throttle_.Wait("10.0.0.1", "alice"), 0);
}

}  // namespace
}  // namespace tessim::internal
