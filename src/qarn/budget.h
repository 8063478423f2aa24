// The caps of one render (a template or a document, with everything rendered inside it):
// the size of one value, the bytes it writes and the CPU time it takes. A stored document or
// a page that doubles a text line by line would otherwise hold a request for minutes and
// the server's memory with it.
//
// The outermost render makes the budget and passes it down through EvalOptions; renders
// nested in it share it. Past a cap the budget is spent: every loop of the render ends, the
// value that broke the cap is replaced by the error, and the outermost render gives the
// error text in place of its output.
//
// Thread safety: the limits are set once at start-up (SetRenderLimits) and then only read;
// a budget belongs to the one thread that renders.
//
// Bounded renders: the outermost template or document render makes a `RenderBudget` from
// `qarn::CurrentRenderLimits()` and hands it down in `EvalOptions::budget`; renders inside it (`T`,
// `DOCV`, `DocLinksV`, `docPartV`, which take the caller's options) share it. Caps: one text 64
// MiB (as much as the output holds: the fault tree of 10,000 items is one drawing of 28 MB), one list 1,048,576 items (call results, index steps of assignments), 64 MiB of output, 10 s
// of the thread's CPU time (read every 256 steps); qd.ini `[render]` `max_value_bytes`,
// `max_list_items`, `max_output_bytes`, `max_cpu_ms`, applied by both programs with
// `qarn::SetRenderLimits`. Past a cap every loop of the render ends and the outermost render gives
// "render stopped: <cap>" in place of its output (`Process`: as value and error; the page handler
// logs it; `Html`/`HtmlWithLinks` log "document: ..."). Each request renders with its own budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qarn/value.h"

namespace qarn {

struct RenderLimits {
  size_t valueBytes = size_t{64} << 20;   // one text
  size_t listItems = size_t{1} << 20;     // the children of one list
  size_t outputBytes = size_t{64} << 20;  // what the render writes
  std::chrono::milliseconds cpu{10000};   // the CPU time of the render's thread
};

// The limits of every later render; zero fields keep their defaults.
void SetRenderLimits(RenderLimits limits);
RenderLimits CurrentRenderLimits();

class RenderBudget {
 public:
  // Counts CPU time from now.
  explicit RenderBudget(const RenderLimits& limits = CurrentRenderLimits());

  bool spent() const { return !why_.empty(); }
  // "render stopped: ..." once spent.
  const std::string& why() const { return why_; }
  const RenderLimits& limits() const { return limits_; }

  // One step of work (an item written, a loop round); looks at the clock every so many
  // steps. True when spent.
  bool step() { return ++steps_ % kStepsPerCheck != 0 ? spent() : checkTime(); }
  // The output of the render has grown to `size`; true when spent.
  bool wrote(size_t size) { return size > limits_.outputBytes ? overOutput() : spent(); }
  // A value the render made (an operator's or a call's result); false, with v replaced by the
  // error, when it is over its cap.
  bool fits(Value& v) { return !(v.isTextual() || v.isNode()) || fitsSize(v); }
  // A list an assignment has grown to `items`; false when that is over the cap.
  bool fitsList(size_t items);

 private:
  static constexpr uint32_t kStepsPerCheck = 256;
  bool checkTime();
  bool overOutput();
  bool fitsSize(Value& v);
  void spend(std::string what);

  RenderLimits limits_;
  int64_t startCpuNs_;
  std::chrono::steady_clock::time_point startWall_;
  uint32_t steps_ = 0;
  std::string why_;
};

}  // namespace qarn
