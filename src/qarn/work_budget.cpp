/*
 * Keeps one process-wide count of work units behind a mutex, with a per-thread count of units held
 * and a flag for an open scope. WorkUnits takes units through take(), which may block on the
 * condition variable. keep() then decides whether the object or the thread's outermost WorkScope
 * gives them back. give() lowers both counts and wakes every waiter. The three hooks are copied
 * under the lock and called outside it.
 */
#include "qarn/work_budget.h"

#include <condition_variable>
#include <mutex>

namespace qarn {

namespace {

struct Budget {
  std::mutex mu;
  std::condition_variable freed;
  int64_t limit = 0;
  int64_t inUse = 0;
  // Counted only while a thread is blocked, so WorkWaiters can report it.
  int waiters = 0;
  std::function<void()> done;
  std::function<void()> wait;
  std::function<void()> start;
};

Budget& budget() {
  static Budget* b = new Budget;  // never destroyed: threads may still give units back at exit
  return *b;
}

// Units this thread holds (in WorkUnits objects and in its scope), and its scope's share.
thread_local int64_t held = 0;
thread_local int64_t scopeUnits = 0;
thread_local bool inScope = false;

bool fits(const Budget& b, int64_t units) {
  // No limit, a thread already holding units, or an idle budget always fits. Otherwise the sum
  // must stay within the limit. With limit 10 and 8 in use, 2 more fit (10) but 8 more wait (16).
  return b.limit <= 0 || held > 0 || b.inUse == 0 || b.inUse + units <= b.limit;
}

// Takes the units, waiting for them unless `wait` is false; false when they were not taken.
bool take(int64_t units, bool wait) {
  Budget& b = budget();
  std::unique_lock<std::mutex> g(b.mu);
  if (!fits(b, units)) {
    if (!wait) return false;
    // The hook is copied and run without the lock, since it may take long or call back into the
    // budget. The wait below rechecks fits() before blocking.
    if (b.wait) {
      std::function<void()> before = b.wait;
      g.unlock();
      before();
      g.lock();
    }
    ++b.waiters;
    b.freed.wait(g, [&] { return fits(b, units); });
    --b.waiters;
  }
  b.inUse += units;
  held += units;
  return true;
}

void give(int64_t units) {
  Budget& b = budget();
  std::lock_guard<std::mutex> g(b.mu);
  b.inUse -= units;
  held -= units;
  // All waiters are woken, since each needs a different amount and any of them may now fit.
  b.freed.notify_all();
}

}  // namespace

void SetWorkLimit(int64_t units) {
  Budget& b = budget();
  std::lock_guard<std::mutex> g(b.mu);
  b.limit = units;
  // Waiters are woken because a raised limit or a limit of 0 may let them run.
  b.freed.notify_all();
}

void SetWorkDone(std::function<void()> done) {
  Budget& b = budget();
  std::lock_guard<std::mutex> g(b.mu);
  b.done = std::move(done);
}

void SetWorkWait(std::function<void()> wait) {
  Budget& b = budget();
  std::lock_guard<std::mutex> g(b.mu);
  b.wait = std::move(wait);
}

int WorkWaiters() {
  Budget& b = budget();
  std::lock_guard<std::mutex> g(b.mu);
  return b.waiters;
}

int64_t WorkInUse() {
  Budget& b = budget();
  std::lock_guard<std::mutex> g(b.mu);
  return b.inUse;
}

void SetWorkStart(std::function<void()> start) {
  Budget& b = budget();
  std::lock_guard<std::mutex> g(b.mu);
  b.start = std::move(start);
}

WorkUnits::WorkUnits(int64_t units) {
  if (units <= 0) return;
  take(units, true);
  keep(units);
}

WorkUnits::WorkUnits(int64_t units, std::try_to_lock_t) {
  if (units <= 0) return;
  owns_ = take(units, false);
  if (owns_) keep(units);
}

void WorkUnits::keep(int64_t units) {
  // take() has already added the units to held, so equality means the thread held none before. The
  // start hook then runs once per idle-to-busy change.
  if (held == units) {  // the thread held none before
    std::function<void()> start;
    {
      Budget& b = budget();
      std::lock_guard<std::mutex> g(b.mu);
      start = b.start;
    }
    if (start) start();
  }
  // Inside a scope the units are added to the scope's count and units_ stays 0, so this object's
  // destructor gives nothing back.
  if (inScope) {
    scopeUnits += units;
  } else {
    units_ = units;
  }
}

WorkUnits::~WorkUnits() {
  // A refused try or a zero request leaves units_ at 0, so nothing is given back.
  if (units_ > 0) give(units_);
}

WorkScope::WorkScope() {
  // Only the outermost scope of a thread gives units back.
  if (inScope) {
    nested_ = true;
    return;
  }
  inScope = true;
  // The outermost scope starts its count from zero. Nested scopes share it and do not reset it.
  scopeUnits = 0;
}

WorkScope::~WorkScope() {
  if (nested_) return;
  inScope = false;
  const int64_t units = scopeUnits;
  scopeUnits = 0;
  // A scope that took no units gives nothing back and does not call the done hook.
  if (units <= 0) return;
  give(units);
  std::function<void()> done;
  {
    Budget& b = budget();
    std::lock_guard<std::mutex> g(b.mu);
    done = b.done;
  }
  if (done) done();
}

}  // namespace qarn
