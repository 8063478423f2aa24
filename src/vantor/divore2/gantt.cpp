// The store's action plan: the actions below an item with their stored dates, starts
// pushed behind the actions that precede them, scaled for bars drawn by a template.
//
// Precedence ("≺", in before out) is applied once per link and listed entry, in an order
// where every action comes after those that precede it, so an action's start is final
// before it pushes its successors: the starts are those of pushing along every chain, at
// a cost linear in the links. A link that closes a cycle is not followed.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "qarn/format.h"
#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/navigator.h"
#include "vantor/divore2/internal/plan.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/views.h"
#include "vantor/graphs/plan.h"
#include "vantor/strings/text.h"

namespace divore2 {

using internal::Dir;
using internal::idOf;
using internal::Navigator;
using qarn::Graph;
using vantor::graphs::Action;

namespace internal {

qarn::Result<int64_t> getDuration(std::string_view text) {
  if (text.size() < 2) return qarn::Error{"fmt not ok"};
  text = vantor::strings::TrimSpace(text);
  if (text.empty()) return qarn::Error{"fmt not ok"};
  const char unit = text.back();
  if (unit != 'd' && unit != 'h') return qarn::Error{"fmt not ok"};
  std::string_view number = text.substr(0, text.size() - 1);
  double n = 0;
  if (!qarn::ParseFloat64(number, &n))
    return qarn::Error{qarn::Sprintf("invalid number %q", number)};
  const double seconds = n * (unit == 'd' ? 86400 : 3600);
  // Beyond ±2^63 seconds no time fits.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18)
    return qarn::Error{qarn::Sprintf("duration out of range %q", number)};
  return static_cast<int64_t>(seconds);
}

std::optional<int64_t> readPlanTime(std::string_view t) {
  // "YYYY-MM-DD hh:mm" and an optional ":ss": digits and separators at fixed places.
  if (t.size() != 16 && t.size() != 19) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 10) {
      if (t[i] != ' ' && t[i] != 'T') return std::nullopt;
      continue;
    }
    const char want = i == 4 || i == 7 ? '-' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? (t[i] < '0' || t[i] > '9') : t[i] != want) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2);
  const int h = num(11, 2), mi = num(14, 2), s = t.size() == 19 ? num(17, 2) : 0;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap) || h > 23 || mi > 59 ||
      s > 59)
    return std::nullopt;
  // Days since 1970-01-01 of the civil date (proleptic Gregorian calendar).
  const int yy = y - (mo <= 2);
  const int era = yy / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t{era} * 146097 + doe - 719468;
  return days * 86400 + h * 3600 + mi * 60 + s;
}

int64_t planTime(std::string_view t) { return readPlanTime(t).value_or(0); }

qarn::Result<int64_t> planDuration(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return getDuration(lower);
}

}  // namespace internal

namespace {

// What a plan entry holds besides its action.
struct Placement {
  std::string upperId;
  int indent = 0;
  std::vector<std::string> post;  // ids of the actions that follow it
};

class Plan {
 public:
  Plan(Navigator& nav, std::string op) : nav_(nav), op_(std::move(op)) {}

  Graph build(const std::string& id) {
    collect(id);
    QLOG("Gantt", id, static_cast<int64_t>(actions_.size()));
    std::vector<std::string> ids;
    for (const auto& a : actions_) ids.push_back(a->Id);
    nav_.prefetch(Dir::kDown, kPrecedes, ids);
    for (size_t i = 0; i < actions_.size(); ++i)
      places_[i].post = nav_.relatedIds(Dir::kDown, actions_[i]->Id, kPrecedes);
    adjust();
    return result();
  }

 private:
  static constexpr std::string_view kPrecedes = "≺";

  // One step of the collecting walk: a node whose actions (by rel), events and components
  // are collected, or an action whose sub-actions are.
  struct Frame {
    std::string id;
    bool node;  // a node (actions by op, then events, then components), else an action
    std::string_view rel;
    int depth;  // nesting of the actions listed in this frame
    int stage = 0;
    std::vector<Graph> items;
    size_t next = 0;
  };

  void collect(const std::string& id) {
    if (id.empty()) return;
    std::unordered_set<std::string> onPath;
    // Nodes and actions whose items were collected: one shared by several parents is listed
    // under each, its own items once.
    std::unordered_set<std::string> walked;
    std::vector<Frame> stack;
    auto open = [&](const std::string& node, bool isNode, std::string_view rel, int depth) {
      if (stack.size() >= static_cast<size_t>(qarn::kMaxDepth) || onPath.count(node) ||
          !walked.insert((isNode ? "n" : "a") + node).second)
        return;
      onPath.insert(node);
      stack.push_back({node, isNode, rel, depth, 0, {}, 0});
      load(stack.back());
    };
    open(id, true, op_, 0);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.items.size()) {
        Graph item = f.items[f.next++];
        std::string itemId = idOf(item);
        if (!f.node || f.stage == 0) {
          // An action: listed here, its sub-actions below it.
          addEntry(item, f.id, f.depth);
          const int depth = f.depth + 1;
          open(itemId, false, internal::kComponent, depth);
          continue;
        }
        open(itemId, true, op_, 0);
        continue;
      }
      if (!f.node || f.stage == 2) {
        if (!f.node || f.stage == 0) logged(f.id);
        onPath.erase(f.id);
        stack.pop_back();
        continue;
      }
      if (f.stage == 0) logged(f.id);
      ++f.stage;
      load(f);
    }
  }

  // The items of a frame's stage: actions (kind "a"), events (kind "e") or components.
  void load(Frame& f) {
    f.next = 0;
    std::vector<Graph> items;
    std::string_view kind;
    if (!f.node || f.stage == 0) {
      items = nav_.down(f.id, f.rel);
      kind = "a";
    } else if (f.stage == 1) {
      items = nav_.down(f.id, internal::kEvent);
      kind = "e";
    } else {
      items = nav_.down(f.id, internal::kComponent);
    }
    f.items.clear();
    for (Graph& g : items)
      if (!idOf(g).empty() && (kind.empty() || g.Node("y").String() == kind))
        f.items.push_back(std::move(g));
    // What the next steps read for all of them at once.
    if (!f.node || f.stage == 0) {
      nav_.prefetch(Dir::kDown, internal::kComponent, f.items);
    } else {
      nav_.prefetch(Dir::kDown, {std::string_view(op_), internal::kEvent, internal::kComponent},
                    f.items);
    }
  }

  void logged(const std::string& id) {
    QLOG("getActionsId", id, static_cast<int64_t>(actions_.size()));
  }

  void addEntry(const Graph& r, const std::string& upperId, int indent) {
    auto a = std::make_unique<Action>();
    a->Id = idOf(r);
    a->Name = r.Node("x1").String();
    a->Start = internal::planTime(r.Node("t0").String());
    a->End = internal::planTime(r.Node("t1").String());
    auto d = internal::getDuration(r.Node("td").String());
    a->Duration = d.ok() ? d.value : 0;
    actions_.push_back(std::move(a));
    places_.push_back({upperId, indent, {}});
  }

  // Pushes every successor's start behind its predecessor's end, each link and listed
  // entry once, in an order that puts every entry after its predecessors; a link back into
  // the current chain closes a cycle and is cut.
  void adjust() {
    const size_t n = actions_.size();
    std::unordered_map<std::string_view, std::vector<size_t>> byId;
    for (size_t i = 0; i < n; ++i) byId[actions_[i]->Id].push_back(i);
    std::vector<std::vector<size_t>> next(n);
    for (size_t i = 0; i < n; ++i)
      for (const std::string& s : places_[i].post)
        if (auto it = byId.find(s); it != byId.end())
          next[i].insert(next[i].end(), it->second.begin(), it->second.end());

    // Depth first from each entry in plan order; the reverse finishing order is the order
    // of pushing. The chain is that of actions, not entries: a link to an action on it
    // (another entry of it too) closes a cycle.
    enum : char { kNew, kOpen, kDone };
    std::vector<char> state(n, kNew);
    std::unordered_map<std::string_view, int> onChain;
    std::vector<std::vector<bool>> cut(n);
    std::vector<size_t> finished;
    bool cycle = false;
    for (size_t root = 0; root < n; ++root) {
      if (state[root] != kNew) continue;
      std::vector<std::pair<size_t, size_t>> stack{{root, 0}};
      state[root] = kOpen;
      ++onChain[actions_[root]->Id];
      while (!stack.empty()) {
        auto& [i, e] = stack.back();
        if (e == next[i].size()) {
          state[i] = kDone;
          --onChain[actions_[i]->Id];
          finished.push_back(i);
          stack.pop_back();
          continue;
        }
        const size_t edge = e++;
        const size_t p = next[i][edge];
        if (onChain[actions_[p]->Id] > 0) {
          if (cut[i].empty()) cut[i].resize(next[i].size(), false);
          cut[i][edge] = true;
          if (!cycle) QLOG("Gantt: precedence cycle at", actions_[p]->Id, "not followed");
          cycle = true;
        } else if (state[p] == kNew) {
          state[p] = kOpen;
          ++onChain[actions_[p]->Id];
          stack.emplace_back(p, 0);
        }
      }
    }

    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
      const Action& a = *actions_[*it];
      for (size_t edge = 0; edge < next[*it].size(); ++edge) {
        if (!cut[*it].empty() && cut[*it][edge]) continue;
        Action& p = *actions_[next[*it][edge]];
        const int64_t t = a.Start + a.Duration;
        std::fputs(qarn::Sprintf("- %s->%s: %d\n", a.Id, p.Id, t).c_str(), stdout);
        if (p.Start < t) {
          std::fputs(
              qarn::Sprintf("action %s start moved from %d to %d\n", p.Name, p.Start, t).c_str(),
              stdout);
          p.Start = t;
        }
      }
    }
    std::fflush(stdout);
  }

  Graph result() {
    std::vector<size_t> order(actions_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return actions_[x]->Start < actions_[y]->Start; });
    int64_t tmax = 1;
    for (const auto& a : actions_) tmax = std::max({tmax, a->End, a->Start + a->Duration});
    const double scale = 100.0 / static_cast<double>(tmax);

    Graph list = Graph::New();
    for (size_t i : order) {
      const Action& a = *actions_[i];
      Graph row = list.Add("-");
      row.Add("id").Add(a.Id);
      row.Add("upperId").Add(places_[i].upperId);
      row.Add("name").Add(a.Name);
      std::string indent;
      for (int k = 0; k < places_[i].indent; ++k) indent += "&nbsp; ";
      row.Add("indent").Add(indent);
      row.Add("scaledStart").Add(static_cast<float>(static_cast<double>(a.Start) * scale));
      if (a.Duration <= 0) continue;
      row.Add("scaledDuration").Add(static_cast<float>(static_cast<double>(a.Duration) * scale));
      const int64_t hours = a.Duration / 3600;
      const bool days = hours > 8;
      row.Add("duration").Add(static_cast<float>(days ? static_cast<double>(hours) / 24 : hours));
      row.Add("durationUnit").Add(days ? "d" : "h");
    }
    return list;
  }

  Navigator& nav_;
  std::string op_;
  vantor::graphs::ActionList actions_;  // the entries in the order of collecting
  std::vector<Placement> places_;       // beside each entry
};

}  // namespace

Graph PlanView::Gantt(const Graph&, std::string_view id, std::string_view op) {
  return s_->read(
      [&](internal::Connection& c) {
        Navigator nav(c);
        return Plan(nav, std::string(op)).build(std::string(id));
      },
      [](const std::string& e) {
        QLOG(e);
        return Graph::New();
      });
}

}  // namespace divore2
