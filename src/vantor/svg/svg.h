// Svg: the timeline drawer templates reach as `svg`. It holds no state, so one value serves
// every request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qarn/calls.h"
#include "qarn/graph.h"

namespace vantor::svg {

// One timeline entry; times in seconds since 1970-01-01 UTC.
struct event {
  std::string title;
  int64_t t0 = 0, t1 = 0, td = 0;  // td = t1 - t0
};

// Events ordered by t0.
using Events = std::vector<event>;

// The seconds of a date written month/day/year ("03/31/2024") at midnight UTC, read from
// the first ten characters of a text longer than ten; 0 for a shorter text, the seconds of
// the year-1 zero date for a text that holds no such date.
int64_t TimelineTime(std::string_view text);

class Svg final : public qarn::Object {
 public:
  std::string_view typeName() const override { return "Svg"; }
  const qarn::MethodTable& methods() const override;

  // SVG elements (no enclosing svg element) for the events that are the children of g:
  // each with its title ("x1"), start ("t0") and end ("t1"). Titles are not escaped.
  std::string Timeline(qarn::Graph g) const;
};

}  // namespace vantor::svg
