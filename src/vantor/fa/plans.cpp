// The action plan of an item from the current store, as Gantt SVG or project-schedule XML.
#include <algorithm>
#include <climits>

#include "vantor/divore2/db.h"
#include "vantor/divore2/views.h"
#include "vantor/fa/fa.h"
#include "vantor/fa/internal/methods.h"
#include "vantor/graphs/plan.h"

namespace vantor::fa {
namespace {

// Narrows the 64-bit level to int by clamping, so 5000000000 becomes INT_MAX instead of wrapping.
int levels(int64_t level) { return static_cast<int>(std::clamp<int64_t>(level, INT_MIN, INT_MAX)); }

}  // namespace

std::string FA::Gantt(qarn::Graph c, const std::string& id, const std::string& typ,
                      int64_t level) const {
  // Only a holder of the newer divore2 store gives a plan; any other holder gives an empty string.
  auto db = Held<divore2::Db>(c);
  if (!db) return {};
  graphs::ActionList plan = divore2::PlanView(*db).ActionPlan(id, typ);
  return graphs::Gantt(plan, levels(level));
}

std::string FA::GanttXML(qarn::Graph c, const std::string& id, const std::string& typ,
                         int64_t level) const {
  auto db = Held<divore2::Db>(c);
  if (!db) return {};
  graphs::ActionList plan = divore2::PlanView(*db).ActionPlan(id, typ);
  return graphs::ActionsToXML(plan, levels(level));
}

namespace internal {

// Both plan methods are published with markup results.
std::vector<qarn::Method> planMethods() {
  return {
      qarn::Bind<&FA::Gantt>("Gantt", qarn::kMarkup),
      qarn::Bind<&FA::GanttXML>("GanttXML", qarn::kMarkup),
  };
}

}  // namespace internal
}  // namespace vantor::fa
