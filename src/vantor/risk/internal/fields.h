// One pass over a node's children for the fields the risk engine reads (not part of its
// surface).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "qarn/graph.h"

namespace vantor::risk {

// The first child of each name, as Node finds it, in one pass over g's children: an event
// has twenty of them and the pass reads several of its fields.
template <size_t N>
std::array<qarn::Graph, N> fields(const qarn::Graph& g, const std::array<std::string_view, N>& names) {
  std::array<qarn::Graph, N> found;
  size_t left = N;
  std::string buf;
  for (const qarn::Graph& c : g.Out()) {
    const qarn::Value& v = c.This();
    std::string_view name;
    if (v.isTextual()) {
      name = v.textView();
    } else {
      buf = qarn::_string(v);
      name = buf;
    }
    for (size_t i = 0; i < N; ++i) {
      if (found[i] || name != names[i]) continue;
      found[i] = c;
      if (--left == 0) return found;
      break;
    }
  }
  return found;
}

}  // namespace vantor::risk
