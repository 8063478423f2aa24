// The plan schedule shared by the Gantt SVG and the project-schedule XML.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vantor/graphs/plan.h"

namespace vantor::graphs::internal {

// Rolls up durations, sets every start and sorts every list by start; returns the end of
// the plan.
int64_t Schedule(ActionList& top);

// Every action of the plan, a parent before its children, with its level (0 for the top).
struct Placed {
  Action* a;
  int level;
};
std::vector<Placed> Preorder(const ActionList& top);

// Completion in percent of every action of a scheduled plan.
std::unordered_map<const Action*, int64_t> Completions(const ActionList& top);

}  // namespace vantor::graphs::internal
