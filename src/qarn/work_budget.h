// A process-wide budget for work whose memory grows with what it reads (the store's
// worksheets, checklists and trees of a whole subtree): a piece of work takes as many
// units as it expects to hold and waits while the units in use would pass the limit, so a
// burst of such pages holds about the limit's worth at once instead of every request's.
//
// Inside a WorkScope (a page request), the units stay taken until the scope ends, because
// the page goes on holding what the work built while it renders it. A thread that already
// holds units never waits (two requests each holding some could otherwise wait on each
// other), and work larger than the limit runs once nothing else holds units.
//
// Work budget: `ItemFA`, the checklists and the item fault tree take one unit per item of the
// component subtree they read (`qarn::WorkUnits`); inside a page request (`qarn::WorkScope`, opened
// by the page handler around the rendering) the units stay taken until the page is rendered, since
// the page holds what the view built. A view that finds its units taken waits outside its read and
// reads again (`divore2/internal/units.h`): the pages of a burst that wait hold no reader, page
// cache or records (about 7 MB each at 10,000 items). The server (`assembly::Prepare`) allows 6,000
// units at once (a worksheet holds about 35 KB an item) and, after a page that held units and
// before a page waits for units, returns freed memory to the system (`malloc_trim`, on a thread of
// its own, at most once a second: on the page's thread it cost a tenth of a worksheet; when the
// next heavy page runs on the same thread, only once pages have stopped, since it reuses that
// memory); a thread
// that holds units never waits, and work larger than the limit runs once nothing else holds units.
// Without a limit (tests, benchmarks) nothing waits.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace qarn {

// Units that may be in use at once; 0 (the default) lets all work run at once.
void SetWorkLimit(int64_t units);
// Units in use now, by all threads.
int64_t WorkInUse();
// Called, outside the budget's lock, when a scope that held units has ended and given them
// back (the server returns the memory the work freed to the system there).
void SetWorkDone(std::function<void()> done);
// Called, outside the budget's lock, before a thread waits for units: work that gives up what
// it read before it waits (divore2's views) has freed it there.
void SetWorkWait(std::function<void()> wait);
// Called, outside the budget's lock and on the thread, when a thread that held no units has
// taken some (the server returns there what work on other threads freed, which this thread's
// arena cannot reuse).
void SetWorkStart(std::function<void()> start);

// Threads waiting for units now.
int WorkWaiters();

// Units of the budget, for the life of the object or, inside a WorkScope, of the scope.
class WorkUnits {
 public:
  explicit WorkUnits(int64_t units);
  // Takes the units only when that needs no wait (owns() says whether it did): work that
  // holds what it read so far gives that up before it waits.
  WorkUnits(int64_t units, std::try_to_lock_t);
  ~WorkUnits();
  WorkUnits(const WorkUnits&) = delete;
  WorkUnits& operator=(const WorkUnits&) = delete;

  bool owns() const { return owns_; }

 private:
  void keep(int64_t units);

  int64_t units_ = 0;  // what this object gives back (0 when the scope does)
  bool owns_ = true;
};

// The request a thread serves: units taken inside it are given back when it ends.
class WorkScope {
 public:
  WorkScope();
  ~WorkScope();
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

 private:
  bool nested_ = false;
};

}  // namespace qarn
