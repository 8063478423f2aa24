// The walk that the writers of the text and binary forms share: the nodes below a root,
// depth first in order, each with its level. A node below itself (a reference cycle) is
// written on each path that reaches it, without its children again; the walk goes no
// deeper than kMaxDepth. Iterative, so a deep graph cannot exhaust the stack.
#pragma once

#include <vector>

#include "qarn/graph.h"
#include "qarn/internal/on_path.h"

namespace qarn::internal {

// The writer W answers:
//   bool stop()                            the walk ends before the next step;
//   bool node(const Graph& n, int level)   writes n's value; true when n is transparent
//                                          (its children take its level);
//   void tooDeep(), void cycle()           n's children are left out, for that reason.
// `level` is the level of the root's children.
template <class W>
void WalkForWriting(const Graph& root, int level, W& w) {
  struct Frame {
    const ChildList* children;
    size_t i;
    int level;
  };
  std::vector<Frame> frames{{&root.Out(), 0, level}};
  OnPath path;  // one entry per frame
  path.enter(root.data().get());
  while (!frames.empty() && !w.stop()) {
    Frame& f = frames.back();
    if (f.i == f.children->size()) {
      frames.pop_back();
      path.leave();
      continue;
    }
    const Graph& c = (*f.children)[f.i++];
    int at = f.level;
    bool transparent = w.node(c, at);
    if (c.Out().empty()) continue;
    if (frames.size() >= static_cast<size_t>(kMaxDepth)) {
      w.tooDeep();
      continue;
    }
    if (!path.enter(c.data().get())) {
      w.cycle();
      continue;
    }
    frames.push_back({&c.Out(), 0, transparent ? at : at + 1});
  }
}

}  // namespace qarn::internal
