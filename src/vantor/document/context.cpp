#include "qarn/expression.h"
#include "vantor/document/internal.h"

namespace vantor::document::internal {

namespace {

thread_local int nesting = 0;

bool hidden(const qarn::Graph& child) {
  std::string_view name = child.This().textView();
  return child.This().isText() && (name == "sql" || name == "files" || name == "T");
}

}  // namespace

DocumentContext::DocumentContext(const qarn::Graph& caller) : root_(qarn::Graph::New(caller.This())) {
  auto& out = root_.MutableOut();
  out.reserve(caller.Out().size());
  for (const qarn::Graph& c : caller.Out())
    if (!hidden(c)) out.push_back(c);
  owned_.insert(root_.data().get());
  hook_ = [this](const qarn::Graph& context, const qarn::Graph& path) { own(context, path); };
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
  if (nesting >= kMaxDocumentNesting) return;
  struct Depth {
    Depth() { ++nesting; }
    ~Depth() { --nesting; }
  } depth;
  qarn::DocumentCalls restricted(&hook_);
  qarn::Result<qarn::Value> r = qarn::Eval(root_, qarn::NewExpression(expression));
  qarn::AppendString(r.value, out);
}

}  // namespace vantor::document::internal
