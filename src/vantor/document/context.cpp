#include <algorithm>

#include "qarn/expression.h"
#include "qarn/format.h"
#include "vantor/document/document.h"
#include "vantor/document/internal.h"

namespace vantor::document {

namespace internal {

namespace {

bool allowed(const qarn::Graph& child) {
  if (!child.This().isText()) return false;
  std::string_view name = child.This().textView();
  return std::ranges::find(kDocumentNames, name) != std::end(kDocumentNames);
}

}  // namespace

DocumentContext::DocumentContext(const qarn::Graph& caller, const qarn::EvalOptions& options)
    : root_(qarn::Graph::New(caller.This())), options_(options) {
  auto& out = root_.MutableOut();
  for (const qarn::Graph& c : caller.Out())
    if (allowed(c)) out.push_back(c);
  owned_.insert(root_.data().get());
  hook_ = [this](const qarn::Graph& context, const qarn::Graph& path) { own(context, path); };
  options_.documentCalls = true;
  options_.beforeAssign = &hook_;
  ++options_.documents;
}

void DocumentContext::own(const qarn::Graph& context, const qarn::Graph& path) {
  // Assignments of code this document calls into, against contexts of their own, are
  // theirs to guard.
  if (!context.same(root_)) return;
  // The walk of the store: names by their first child of that name, up to a missing name
  // or an index step, which writes into the node reached before it.
  qarn::Graph cur = root_;
  for (const qarn::Graph& e : path.Out()) {
    const qarn::Value& v = e.This();
    std::string name = v.isText() ? std::string(v.textView()) : qarn::_string(v);
    if (name == "!i") return;
    qarn::Graph child = cur.Node(name);
    if (!child) return;
    if (!owned_.contains(child.data().get())) {
      qarn::Graph copy = qarn::Graph::New(child.This());
      copy.MutableOut() = child.Out();
      for (qarn::Graph& slot : cur.MutableOut()) {
        if (slot.same(child)) {
          slot = copy;
          break;
        }
      }
      owned_.insert(copy.data().get());
      copies_.push_back(copy);
      child = copy;
    }
    cur = child;
  }
}

void DocumentContext::evaluate(std::string_view expression, std::string& out) {
  // Documents that include documents through their lines (DOCV of a text holding the same
  // line) end here.
  if (options_.documents > kMaxDocumentNesting) return;
  qarn::Result<qarn::Value> r = qarn::Eval(root_, qarn::NewExpression(expression), options_);
  // Markup (a drawing, a fragment) stands as it is; any other text is escaped like a
  // template's values.
  std::string text;
  qarn::AppendString(r.value, text);
  if (qarn::IsMarkup(r.value)) {
    out += text;
  } else {
    qarn::AppendEscapedXML(out, text);
  }
}

}  // namespace internal

std::vector<std::string> Reachable(const qarn::Graph& caller) {
  internal::DocumentContext context(caller, {});
  std::vector<std::string> names;
  for (const qarn::Graph& c : context.root().Out()) {
    std::string name(c.This().textView());
    names.push_back(name);
    if (c.Out().empty()) continue;
    const qarn::Value& v = c.Out().front().This();
    if (auto object = v.get<qarn::ObjectPtr>(); object && *object) {
      for (const qarn::Method& m : (*object)->methods().methods())
        if (!m.notFromDocuments) names.push_back(name + "." + m.name);
    } else if (v.get<qarn::CallablePtr>()) {
      names.back() += "()";
    }
  }
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace vantor::document
