// Remaining risk: an event's risk once its completed actions are taken into account.
#include <unordered_map>
#include <unordered_set>

#include "qarn/format.h"
#include "vantor/risk/internal/fields.h"
#include "vantor/risk/risk.h"

namespace vantor::risk {

namespace {

double floatOf(const qarn::Graph& g) {
  auto [f, ok] = qarn::_float64f(g.Interface());
  return ok ? f : 0;
}

int64_t intOf(const qarn::Graph& g) {
  auto [i, ok] = qarn::_int64f(g.Interface());
  return ok ? i : 0;
}

Remaining annotated(const qarn::Graph& r) {
  auto [ri, rl, rv] = fields<3>(r, {"Ri", "Rl", "R"});
  return {intOf(ri), rl.String(), floatOf(rv)};
}

bool qualifies(const qarn::Graph& a, double rv, const DoneTypes& doneTypes) {
  double ar = floatOf(a.Node("_risk").Node("R"));
  if (!(ar > 0 && ar < rv)) return false;
  if (itemStatus(a) == "done") return true;
  for (const qarn::Graph& t : a.Node("_types").Out())
    if (doneTypes.contains(t.ThisString())) return true;
  return false;
}

// Markup, as the risk text of an annotation.
qarn::Markup infog(const Remaining& best) {
  return {qarn::Sprintf("%.3f <img class='icon-sm' src='/static/icons/risk/%d.svg'> %s",
                        best.rv, best.ri, qarn::EscapeXML(best.rl))};
}

// NodeSet on a child list without touching the children: a field of that name is replaced
// by a new one, else a new one is appended.
void setField(qarn::ChildList& fields, std::string_view name, qarn::Value v) {
  qarn::Graph f = qarn::Graph::New(qarn::Value(name));
  f.Add(std::move(v));
  for (qarn::Graph& g : fields)
    if (g.This().isTextual() && g.This().textView() == name) {
      g = f;
      return;
    }
  fields.push_back(f);
}

}  // namespace

// The annotation an event of annotation r and remaining risk `best` gets, shared: r's
// fields with the remaining risk set as NodeSet sets them.
struct Settled {
  static qarn::Graph of(Annotations& shared, const qarn::Graph& r, const Remaining& best) {
    std::string& key = shared.key_;
    const void* base = r.data().get();
    key.assign(reinterpret_cast<const char*>(&base), sizeof base);
    key.append(reinterpret_cast<const char*>(&best.ri), sizeof best.ri);
    key.append(reinterpret_cast<const char*>(&best.rv), sizeof best.rv);
    key.append(best.rl);
    auto it = shared.settled_.find(key);
    if (it != shared.settled_.end()) return it->second.second;
    qarn::Graph s = qarn::Graph::New(r.This());
    qarn::ChildList& fields = s.MutableOut();
    fields.reserve(r.Out().size() + 4);
    fields = r.Out();
    setField(fields, "Rgi", best.ri);
    setField(fields, "Rg", best.rv);
    setField(fields, "Rgl", best.rl);
    setField(fields, "infog", infog(best));
    shared.settled_.emplace(key, std::make_pair(r, s));
    return s;
  }
};

namespace {

// The event's remaining risk from its own annotation, its qualifying actions and the best
// of its sub-events, written into its annotation; with `shared` the annotation is replaced
// by a shared one that has it.
Remaining settle(const qarn::Graph& ev, const Remaining& sub, const DoneTypes& doneTypes,
                 Annotations* shared) {
  auto [r, actions] = fields<2>(ev, {"_risk", "ACTIONS"});
  Remaining own = annotated(r);
  Remaining best = own;
  for (const qarn::Graph& a : actions.Out())
    if (qualifies(a, own.rv, doneTypes)) best = annotated(a.Node("_risk"));
  if (sub.rv > best.rv) best = sub;
  if (!(best.rv > 0)) return best;
  if (!shared) {
    r.NodeSet("Rgi", best.ri);
    r.NodeSet("Rg", best.rv);
    r.NodeSet("Rgl", best.rl);
    r.NodeSet("infog", infog(best));
    return best;
  }
  qarn::Graph s = Settled::of(*shared, r, best);
  for (qarn::Graph& g : ev.MutableOut())
    if (g.same(r)) {
      g = s;
      break;
    }
  return best;
}

}  // namespace

Remaining Context::remainingRisk(const qarn::Graph& e, const DoneTypes& doneTypes,
                                 Annotations* shared) const {
  // Sub-events first, bottom-up without recursion. An event met again keeps its first
  // result; one that is still open (a cycle) contributes nothing. A missing annotation is
  // made on entering an event, before its sub-events: made later it would replace theirs
  // and drop the remaining risk just written into them.
  struct Frame {
    qarn::Graph e;
    size_t next = 0;
    Remaining sub;  // the largest sub-event result so far, the last of equals
  };
  // Without sub-events (a worksheet lists its events flat) there is nothing to walk.
  if (auto [events, annotation] = fields<2>(e, {"EVENTS", "_risk"}); events.Out().empty()) {
    if (!annotation) Risk(e, shared);
    return settle(e, {}, doneTypes, shared);
  }
  std::unordered_map<const void*, Remaining> finished;
  std::unordered_set<const void*> open{e.data().get()};
  std::vector<Frame> stack;
  auto enter = [&](const qarn::Graph& ev) {
    if (!ev.Node("_risk")) Risk(ev, shared);
    stack.push_back({ev, 0, {}});
  };
  enter(e);
  Remaining result;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (qarn::Graph sub = f.e.Node("EVENTS").GetAt(static_cast<int64_t>(f.next))) {
      ++f.next;
      const void* key = sub.data().get();
      if (auto it = finished.find(key); it != finished.end()) {
        if (it->second.rv >= f.sub.rv) f.sub = it->second;
      } else if (open.insert(key).second) {
        enter(sub);
      }
      continue;
    }

    qarn::Graph ev = f.e;
    Remaining best = settle(ev, f.sub, doneTypes, shared);

    const void* key = ev.data().get();
    open.erase(key);
    finished[key] = best;
    stack.pop_back();
    if (stack.empty()) {
      result = best;
    } else if (best.rv >= stack.back().sub.rv) {
      stack.back().sub = best;
    }
  }
  return result;
}

void Context::RiskRemaining(const qarn::Graph& item, Annotations* shared) const {
  qarn::Graph events = item.Node("EVENTS");
  if (events.Out().empty()) return;
  DoneTypes doneTypes;
  for (const qarn::Graph& a : item.Node("ACTIONS").Out()) {
    if (itemStatus(a) != "done") continue;
    for (const qarn::Graph& t : a.Node("_types").Out()) doneTypes[t.ThisString()] = a;
  }
  for (const qarn::Graph& e : events.Out()) remainingRisk(e, doneTypes, shared);
}

void RiskRemaining(const qarn::Graph& item) {
  // Without a context no event carries an annotation, so there is nothing to write.
  if (auto ctx = Ctx()) ctx->RiskRemaining(item);
}

}  // namespace vantor::risk
