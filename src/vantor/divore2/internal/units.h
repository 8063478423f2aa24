// Units of the work budget (qarn/work_budget.h) for the views whose memory grows with the
// component subtrees they read: one unit an item, taken once the subtree is read.
//
// A view never waits for its units inside its read: a waiting view would hold a reader with
// the page cache the subtree filled and every record it read (some 10 MB at 10,000 items,
// for each page of a burst that waits). A view that finds the units taken stops, its read
// ends, the units are waited for outside any read, and the view reads again: it holds them
// from the first statement of that read, and takes only what it needs beyond them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "qarn/work_budget.h"
#include "vantor/divore2/internal/store.h"

namespace divore2::internal {

class SubtreeUnits {
 public:
  // The units of a subtree read; false when they are not free: the view stops at once, and
  // its result is dropped.
  bool take(int64_t units) {
    const int64_t ahead = std::min(units, prepaid_);
    prepaid_ -= ahead;
    units -= ahead;
    if (units <= 0) return true;
    auto u = std::make_unique<qarn::WorkUnits>(units, std::try_to_lock);
    if (!u->owns()) {
      wanted_ += units;
      return false;
    }
    held_.push_back(std::move(u));
    return true;
  }
  // Whether a take found its units taken since the last wait.
  bool refused() const { return wanted_ > 0; }
  // Outside the read: waits for the units the refused takes wanted, for the next read.
  void wait() {
    held_.push_back(std::make_unique<qarn::WorkUnits>(wanted_));
    prepaid_ += wanted_;
    wanted_ = 0;
  }

 private:
  std::vector<std::unique_ptr<qarn::WorkUnits>> held_;  // given back with this object
  int64_t prepaid_ = 0;  // waited for, not yet taken by a subtree of the read
  int64_t wanted_ = 0;
};

// s.readLarge of f(Connection&, SubtreeUnits&), read again after a wait when f found its units
// taken. Without a scope (qarn::WorkScope) the units are held until it returns.
template <class F, class Fail>
auto readWithUnits(Store& s, F&& f, Fail&& fail) {
  SubtreeUnits units;
  for (;;) {
    auto result = s.readLarge([&](Connection& c) { return f(c, units); }, fail);
    if (!units.refused()) return result;
    units.wait();
  }
}

}  // namespace divore2::internal
