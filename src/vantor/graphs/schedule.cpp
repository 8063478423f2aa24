#include <algorithm>
#include <unordered_map>

#include "qarn/logging.h"
#include "vantor/graphs/internal/schedule.h"

namespace vantor::graphs {

Action::~Action() {
  // Take over the sub-plans, so that each action is freed with its list already empty.
  ActionList pending = std::move(Actions);
  while (!pending.empty()) {
    std::unique_ptr<Action> a = std::move(pending.back());
    pending.pop_back();
    for (auto& c : a->Actions) pending.push_back(std::move(c));
    a->Actions.clear();
  }
}

namespace internal {

namespace {

int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Chain lengths of one list: done entries hold the length, open ones lie on the current
// walk (meeting one again closes a precedence cycle, which contributes nothing).
struct Entry {
  int64_t length = 0;
  bool done = false;
};

class Chains {
 public:
  explicit Chains(bool* cycle) : cycle_(cycle) {}

  // An action's duration plus the longest chain among its predecessors.
  int64_t length(const Action* x) {
    if (auto it = memo_.find(x); it != memo_.end()) return it->second.done ? it->second.length : 0;
    struct Frame {
      const Action* a;
      size_t next;
      int64_t longest;
    };
    std::vector<Frame> stack{{x, 0, 0}};
    memo_[x];
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.a->Prev.size()) {
        const Action* p = f.a->Prev[f.next++];
        if (!p) continue;
        auto [it, fresh] = memo_.try_emplace(p);
        if (fresh) {
          stack.push_back({p, 0, 0});
        } else if (it->second.done) {
          f.longest = std::max(f.longest, it->second.length);
        } else if (!*cycle_) {
          *cycle_ = true;
          QLOG("plan: precedence cycle at", p->Id, "not followed");
        }
        continue;
      }
      int64_t len = addSat(f.a->Duration, f.longest);
      memo_[f.a] = {len, true};
      stack.pop_back();
      if (!stack.empty()) stack.back().longest = std::max(stack.back().longest, len);
    }
    return memo_[x].length;
  }

  // The longest chain among x's predecessors: its start offset in its list.
  int64_t offset(const Action* x) {
    int64_t longest = 0;
    for (const Action* p : x->Prev)
      if (p && p != x) longest = std::max(longest, length(p));
    return longest;
  }

  bool knows(const Action* x) const { return memo_.contains(x); }
  void forget() { memo_.clear(); }

 private:
  std::unordered_map<const Action*, Entry> memo_;
  bool* cycle_;
};

// Rolls up the durations below root. Children are taken in list order: each is rolled up,
// then its chain measured, so a predecessor later in the list still counts its own
// duration; a measured chain through a child whose duration then grows is measured anew.
void rollUp(Action* root, bool* cycle) {
  struct Frame {
    Action* a;
    size_t next = 0;
    int64_t longest = 0;
    int64_t before = 0;  // the current child's duration before its roll-up
    bool entered = false;
    Chains chains;
  };
  std::vector<Frame> stack;
  stack.push_back({root, 0, 0, 0, false, Chains(cycle)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.a->Actions.size()) {
      f.a->Duration = std::max(f.a->Duration, f.longest);
      stack.pop_back();
      continue;
    }
    Action* c = f.a->Actions[f.next].get();
    if (!c) {
      ++f.next;
      continue;
    }
    if (!f.entered) {
      f.entered = true;
      f.before = c->Duration;
      stack.push_back({c, 0, 0, 0, false, Chains(cycle)});
      continue;
    }
    f.entered = false;
    ++f.next;
    if (c->Duration != f.before && f.chains.knows(c)) f.chains.forget();
    f.longest = std::max(f.longest, f.chains.length(c));
  }
}

}  // namespace

int64_t Schedule(ActionList& top) {
  bool cycle = false;
  for (auto& a : top)
    if (a) rollUp(a.get(), &cycle);

  struct Job {
    ActionList* list;
    int64_t start;
  };
  std::vector<Job> jobs{{&top, 0}};
  while (!jobs.empty()) {
    Job job = jobs.back();
    jobs.pop_back();
    ActionList& list = *job.list;
    std::erase(list, nullptr);
    Chains chains(&cycle);
    for (auto& a : list) a->Start = addSat(job.start, chains.offset(a.get()));
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a->Start < b->Start; });
    for (auto& a : list)
      if (!a->Actions.empty()) jobs.push_back({&a->Actions, a->Start});
  }

  int64_t end = 0;
  for (const auto& a : top) end = std::max(end, addSat(a->Start, a->Duration));
  return end;
}

std::vector<Placed> Preorder(const ActionList& top) {
  std::vector<Placed> order;
  std::vector<Placed> stack;
  for (auto it = top.rbegin(); it != top.rend(); ++it)
    if (*it) stack.push_back({it->get(), 0});
  while (!stack.empty()) {
    Placed p = stack.back();
    stack.pop_back();
    order.push_back(p);
    const ActionList& sub = p.a->Actions;
    for (auto it = sub.rbegin(); it != sub.rend(); ++it)
      if (*it) stack.push_back({it->get(), p.level + 1});
  }
  return order;
}

std::unordered_map<const Action*, int64_t> Completions(const ActionList& top) {
  std::vector<Placed> order = Preorder(top);
  std::unordered_map<const Action*, int64_t> done;
  done.reserve(order.size());
  // Children follow their parent in the order, so backwards they come first.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Action* a = it->a;
    int64_t c = 0;
    if (a->Actions.empty()) {
      c = a->Completed;
    } else if (a->Duration != 0) {
      for (const auto& s : a->Actions) {
        if (!s) continue;
        __int128 term = static_cast<__int128>(done[s.get()]) * s->Duration / a->Duration;
        c += static_cast<int64_t>(term);
      }
    }
    done[a] = c;
  }
  return done;
}

}  // namespace internal
}  // namespace vantor::graphs
