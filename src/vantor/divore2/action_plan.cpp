// The action plan of an item as a nested list of plan actions (for the Gantt chart and the
// project-schedule XML): the actions linked from the item by a relation, ordered by title,
// their sub-actions by containment, and the precedence links between siblings.
//
// Two statements read the whole plan, however many actions it has: one recursive walk of
// the containment links (each link once, so a cycle ends the walk) with the records, and
// one for the precedence links that end at a listed action. The tree is then built in
// memory: a node already on the path is not entered again, and a sub-plan shared by
// several actions is listed under each but expanded once (later occurrences have no
// sub-actions).
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/plan.h"
#include "vantor/divore2/internal/sqlite.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/views.h"

namespace divore2 {
namespace {

using vantor::graphs::Action;
using vantor::graphs::ActionList;

constexpr std::string_view kComponent = "∋";
constexpr std::string_view kPrecedes = "≺";

// The plan's links: column first tells the first level (1) from the containment below it
// (0). The unary plus keeps the planner off the index on y, which many rows share.
#define QD_PLAN_EDGES                                                          \
  "with recursive edge(first, up, down) as (\n"                                \
  "  select 1, l.\"in\", l.out from current l join current n on n.id = l.out\n" \
  "    where l.\"in\" = ?1 and +l.y = ?2 and +n.y = 'a'\n"                      \
  "  union\n"                                                                  \
  "  select 0, l.\"in\", l.out from edge e join current l on l.\"in\" = e.down\n" \
  "    join current n on n.id = l.out\n"                                       \
  "    where +l.y = ?3 and +n.y = 'a'\n"                                        \
  ")\n"

constexpr std::string_view kPlanStatement = QD_PLAN_EDGES
    "select e.first, e.up, e.down, n.x1, log.data from edge e join current n on n.id = e.down\n"
    "  left join log on log.uid = n.uid order by n.x1";

constexpr std::string_view kPrecedenceStatement = QD_PLAN_EDGES
    "select l.out, l.\"in\" from current l join current p on p.id = l.\"in\"\n"
    "  where +l.y = ?4 and l.out in (select down from edge) order by p.x1";
#undef QD_PLAN_EDGES

// A base-10 integer, whole text; 0 otherwise.
int percent(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// Seconds of "<n>d" or "<n>h" in any case; 0 when it is no such duration or none that fits.
int64_t duration(std::string_view text) {
  qarn::Result<int64_t> d = internal::planDuration(text);
  return d.ok() ? d.value : 0;
}

std::unique_ptr<Action> toAction(std::string_view id, const qarn::Graph& record) {
  auto a = std::make_unique<Action>();
  a->Id = std::string(id);
  a->Name = record.Node("x1").String();
  a->Link = "/item/" + a->Id;
  a->Start = internal::planTime(record.Node("t0").String());
  a->End = internal::planTime(record.Node("t1").String());
  a->Duration = duration(record.Node("td").String());
  a->Completed = percent(record.Node("progress").String());
  return a;
}

struct Child {
  std::string id;
  std::string data;  // the record's text
};

struct Edges {
  std::vector<Child> first;                                    // below the item, by title
  std::unordered_map<std::string, std::vector<Child>> below;  // containment, by title
  std::unordered_map<std::string, std::vector<std::string>> prev;  // by title of the predecessor
};

ActionList build(const std::string& root, Edges& e) {
  ActionList top;
  struct Frame {
    const std::vector<Child>* children;
    size_t next;
    ActionList* list;
    std::string id;
  };
  std::unordered_set<std::string> onPath{root}, expanded;
  std::vector<Frame> stack{{&e.first, 0, &top, root}};
  static const std::vector<Child> kNone;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.children->size()) {
      onPath.erase(f.id);
      stack.pop_back();
      continue;
    }
    const Child& c = (*f.children)[f.next++];
    // A link back into the current path would make the plan its own sub-plan.
    if (onPath.count(c.id)) continue;
    f.list->push_back(toAction(c.id, internal::parseRecord(c.data, c.id)));
    if (stack.size() >= static_cast<size_t>(qarn::kMaxDepth) || !expanded.insert(c.id).second)
      continue;
    auto it = e.below.find(c.id);
    ActionList* sub = &f.list->back()->Actions;
    onPath.insert(c.id);
    stack.push_back({it == e.below.end() ? &kNone : &it->second, 0, sub, c.id});
  }
  return top;
}

// Prev of each action: the first action of the same list with a predecessor's id.
void setPrev(ActionList& top, const Edges& e) {
  std::vector<ActionList*> lists{&top};
  while (!lists.empty()) {
    ActionList& list = *lists.back();
    lists.pop_back();
    for (auto& a : list) {
      auto it = e.prev.find(a->Id);
      if (it != e.prev.end()) {
        for (const std::string& p : it->second) {
          auto same = std::find_if(list.begin(), list.end(),
                                   [&](const std::unique_ptr<Action>& b) { return b->Id == p; });
          if (same != list.end()) a->Prev.push_back(same->get());
        }
      }
      if (!a->Actions.empty()) lists.push_back(&a->Actions);
    }
  }
}

}  // namespace

vantor::graphs::ActionList PlanView::ActionPlan(std::string_view id, std::string_view typ) {
  if (typ.empty()) typ = kComponent;
  std::string root(id);
  auto fail = [](const std::string& e) {
    QLOG(e);
    return false;
  };
  Edges e;
  bool read = s_->read(
      [&](internal::Connection& c) {
        auto plan = c.prepare(kPlanStatement);
        if (!plan.ok()) return false;
        plan.value.bind(1, root).bind(2, typ).bind(3, kComponent);
        while (plan.value.step() == SQLITE_ROW) {
          Child child{std::string(plan.value.columnText(2)), std::string(plan.value.columnText(4))};
          if (plan.value.columnIsNull(4)) continue;
          if (plan.value.columnInt64(0) == 1) {
            e.first.push_back(child);
          } else {
            e.below[std::string(plan.value.columnText(1))].push_back(std::move(child));
          }
        }
        auto prec = c.prepare(kPrecedenceStatement);
        if (!prec.ok()) return false;
        prec.value.bind(1, root).bind(2, typ).bind(3, kComponent).bind(4, kPrecedes);
        while (prec.value.step() == SQLITE_ROW)
          e.prev[std::string(prec.value.columnText(0))].emplace_back(prec.value.columnText(1));
        return true;
      },
      fail);
  if (!read) return {};
  vantor::graphs::ActionList plan = build(root, e);
  setPrev(plan, e);
  return plan;
}

}  // namespace divore2
