// Test helper of the risk engine.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qarn/text.h"
#include "vantor/risk/risk.h"

namespace vantor::risk::testing {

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
