// Helpers for tests of graphs.
#pragma once

#include <string>

#include <string_view>

#include "qarn/format.h"
#include "qarn/graph.h"
#include "qarn/template.h"
#include "qarn/text.h"

namespace qarn::testing {

// A compact picture of a node's children: "a(b c) d"; names that hold blanks, parentheses
// or quotes are written as %q; a value-less node as "<none>".
inline std::string Dump(const Graph& g) {
  std::string out;
  bool first = true;
  for (const Graph& c : g.Out()) {
    if (!first) out.push_back(' ');
    first = false;
    std::string name = _string(c.This());
    if (c.This().isNone()) {
      name = "<none>";
    } else if (name.empty() || name.find_first_of(" ()\"\t\n\r\\") != std::string::npos) {
      name = Quote(name);
    }
    out += name;
    if (!c.Out().empty()) out += "(" + Dump(c) + ")";
  }
  return out;
}

// Renders a template text against a context (changed by the rendering, as pages do).
inline std::string Render(std::string_view tmpl, const Graph& context) {
  Result<std::string> out = Process(NewTemplate(tmpl), context);
  return out.ok() ? out.value : "<" + out.errorText() + ">";
}

// The same with a context written as Qarn text.
inline std::string Render(std::string_view tmpl, std::string_view context) {
  return Render(tmpl, FromString(context));
}

}  // namespace qarn::testing
