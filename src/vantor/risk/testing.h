// Test helpers of the risk engine, for its own tests and those of its users.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qarn/text.h"
#include "vantor/risk/risk.h"

namespace vantor::risk::testing {

// A scale for risks of events and actions: four labelled classes by the thresholds of
// "basic", two severities, two probabilities and one detection.
inline constexpr const char* kEventScale = R"(scale s
pmin 1e-9
rmin 1e-7
labels
  1 low
  2 mid
  3 high
  4 top
method
  basic
  0.3
  0.5
  0.7
severity
  1/10 0.5
  2/10 0.8
probability
  P1 1e-9
  P2 1%
detection
  D1 0.5
)";

// The context of a configuration written as Qarn text, and what it printed.
inline std::shared_ptr<const Context> Build(const std::string& config,
                                            std::string* listing = nullptr) {
  ::testing::internal::CaptureStdout();
  auto c = NewContext(qarn::FromString(config));
  std::string out = ::testing::internal::GetCapturedStdout();
  if (listing) *listing = out;
  return c;
}

}  // namespace vantor::risk::testing
