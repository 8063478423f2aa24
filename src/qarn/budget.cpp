/*
 * Keeps the process-wide render limits behind a mutex and implements the checks of RenderBudget.
 * Each check that finds a cap passed records its reason through spend(), which keeps only the
 * first. From then on, spent() and why() report that first cap for the rest of the render.
 */
#include "qarn/budget.h"

#include <time.h>

#include <mutex>

#include "qarn/graph.h"

namespace qarn {

namespace {

std::mutex limitsMu;
RenderLimits limits;

int64_t threadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

void SetRenderLimits(RenderLimits given) {
  RenderLimits d;
  // Zero fields, and a CPU time of zero or less, fall back to the defaults of RenderLimits.
  if (given.valueBytes == 0) given.valueBytes = d.valueBytes;
  if (given.listItems == 0) given.listItems = d.listItems;
  if (given.outputBytes == 0) given.outputBytes = d.outputBytes;
  if (given.cpu.count() <= 0) given.cpu = d.cpu;
  std::lock_guard l(limitsMu);
  limits = given;
}

RenderLimits CurrentRenderLimits() {
  std::lock_guard l(limitsMu);
  return limits;
}

RenderBudget::RenderBudget(const RenderLimits& limits)
    : limits_(limits), startCpuNs_(threadCpuNs()), startWall_(std::chrono::steady_clock::now()) {}

// The thread's CPU clock is a system call: it is read only once the render has taken longer
// than its CPU time could be.
bool RenderBudget::checkTime() {
  // A thread's CPU time cannot outrun wall time, so while wall time stays within the cap there is
  // no need to read the CPU clock.
  if (spent() || std::chrono::steady_clock::now() - startWall_ <= limits_.cpu) return spent();
  // The cap is in milliseconds, so 10000 ms compares against 10,000,000,000 ns.
  if (threadCpuNs() - startCpuNs_ > limits_.cpu.count() * 1000000) {
    spend("more than " + std::to_string(limits_.cpu.count()) + " ms of CPU time");
  }
  return spent();
}

bool RenderBudget::overOutput() {
  spend("more than " + std::to_string(limits_.outputBytes) + " bytes of output");
  return true;
}

void RenderBudget::spend(std::string what) {
  if (why_.empty()) why_ = "render stopped: " + what;
}

bool RenderBudget::fitsSize(Value& v) {
  if (v.isTextual()) {
    if (v.textView().size() <= limits_.valueBytes) return true;
    spend("a text of more than " + std::to_string(limits_.valueBytes) + " bytes");
  } else if (const NodeRef* r = v.get<NodeRef>(); r && r->p) {
    if (r->p->out.size() <= limits_.listItems) return true;
    spend("a list of more than " + std::to_string(limits_.listItems) + " items");
  } else {
    return true;
  }
  // The error carries why_, which names the first cap passed and not necessarily this one.
  v = Value(Error{why_});
  return false;
}

bool RenderBudget::fitsList(size_t items) {
  if (items <= limits_.listItems) return true;
  spend("a list of more than " + std::to_string(limits_.listItems) + " items");
  return false;
}

}  // namespace qarn
