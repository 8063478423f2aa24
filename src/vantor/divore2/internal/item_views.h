// The worksheet and the checklists of an item's subtree on a Navigator the caller owns, so
// that a view showing several of them (the dashboard) reads the subtree's records and
// neighbour lists once. Each takes the units of what it reads from `units` and gives what
// WorksheetView::ItemFA and ChecklistView::ChecklistAll give; after a refused take
// (units.refused()) the result is incomplete and the caller reads again.
#pragma once

#include <string>
#include <string_view>

#include "qarn/graph.h"
#include "vantor/divore2/internal/navigator.h"
#include "vantor/divore2/internal/units.h"

namespace divore2::internal {

// ItemFA (alone: ItemFA1) of `id`; turns on the Navigator's shared type records and shared
// fields.
qarn::Graph worksheetOn(Navigator& nav, SubtreeUnits& units, const std::string& id, bool alone);
// ChecklistAll of `id` against its types, each entry with ACTIONS, OUTCOMES or both (each
// list as its class's own checklist has it); turns on the shared type records. Changes
// fields of the records it is handed: the Navigator must not share fields by then.
qarn::Graph checklistAllOn(Navigator& nav, SubtreeUnits& units, std::string_view id,
                           bool actions, bool outcomes);

}  // namespace divore2::internal
