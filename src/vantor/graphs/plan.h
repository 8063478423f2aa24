// Action plans: the schedule of a nested plan, its Gantt SVG and its project-schedule XML.
//
// The schedule derives every start from durations and precedence alone (stored dates are
// ignored): an action lasts at least as long as the longest precedence chain of its
// children, starts after the longest (duration + start) of its predecessors, and every list
// is sorted by start, equal starts keeping their order. A precedence cycle is cut where it
// closes.
//
// Gantt SVG: 1000 drawing units span the plan; rows of 30 from y = 31; every number with six
// decimals. Project-schedule XML: the task list of the Microsoft Project XML exchange format
// (namespace "http://schemas.microsoft.com/project"), one Task per action, parents before
// their children, with UID, Name and PredecessorLink/PredecessorUID only. Titles, links, ids
// and names are written as XML text, reserved characters escaped.
//
// Thread safety: works only on the plan it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantor::graphs {

struct Action;
using ActionList = std::vector<std::unique_ptr<Action>>;

// One action of a nested plan. Sub-actions are owned by their list and stay at their
// address when a list is sorted, so `Prev` may point at siblings. Freed without recursion.
struct Action {
  std::string Id;
  int64_t Start = 0;     // seconds from the start of the plan, set by the schedule
  int64_t End = 0;       // read from the store; not used here
  int64_t Duration = 0;  // seconds; the schedule raises it to its children's plan
  int Completed = 0;     // percent
  std::string Name;
  std::string Link;  // target of the title's link; empty: no link
  std::string Typ;
  std::vector<Action*> Prev;  // siblings that precede it (not owned)
  ActionList Actions;

  ~Action();
};

// Schedules the plan, then draws it to `level` levels (0 or less: all).
std::string Gantt(ActionList& actions, int level);
// Schedules the plan, then writes it as project-schedule XML; `level` has no effect.
std::string ActionsToXML(ActionList& actions, int level);

}  // namespace vantor::graphs
