// Evaluation of compiled paths and expressions (qarn/expression.h) against a context graph,
// and calls by name.
//
// A path walks down from the context root; a name missing under a node with children turns
// the path into a call of that node's first value (a callable, an object handle, or a node
// reference, whose Graph operations are then called by name). Expressions compare,
// compute, concatenate and assign; assignments write into the context.
//
// Failures come back as the error of a Result; a failure met inside a binary operation
// becomes that operation's value (an Error value, printed as its text). Numbers written in
// expressions are 64-bit integers or floats; values read from Qarn text are texts, so
// R.n + 1 concatenates while 1 + R.n adds. Integer division or remainder by zero gives the
// Error value "division by zero".
//
// No locks are taken: a context must not be evaluated by two threads at once. Compiled
// paths are only read, so one compiled form may be evaluated by many threads. Called code
// may throw; exceptions pass through unchanged.
//
// Paths: one walker (`walk` in `qarn/eval.cpp`) serves `evalPath` (the value) and `getPath` (the
// node: an index wraps at once, a call must give a node and the walk goes on after it, an argument
// list on a leaf fails with "not found", no special names); the table test
// `EvalAndGetWalkTheSamePath` runs each path through Eval, getPath and Get.
//
// Robustness of the expression language: integer division or remainder by zero gives the Error
// value "division by zero"; `Set` refuses negative indexes and indexes more than `kMaxIndexGrowth`
// (100,000) past the end, and fills a gap with value-less nodes; a compound assignment to a node
// without children acts as on a missing one; `Process` nested more than 100 deep fails with
// "template nesting too deep"; the compilers stop reading constructs nested deeper than 200 and
// open no block deeper than 500.
#pragma once

#include <string_view>

#include "qarn/calls.h"
#include "qarn/graph.h"

namespace qarn {

inline constexpr std::string_view kErrInvalidArgs = "invalid arguments or nil receiver";
inline constexpr std::string_view kErrInvalidIndex = "invalid index";
inline constexpr std::string_view kErrNotFound = "not found";
inline constexpr std::string_view kErrFunctionNoGraph = "functions doesn't return *Graph";
inline constexpr std::string_view kErrNilReceiver = "nil function receiver";

// Every evaluation runs under explicit options (qarn/calls.h, EvalOptions): `{}` for pages;
// documents pass theirs. Steps that evaluate again (arguments, groups, indexes, selectors,
// calls) pass the same options on.

// "!e" as an expression and "!p" as a path, both simplified; any other node is itself when
// it has children, else the scalar of its value.
Result<Value> Eval(const Graph& context, const Graph& node, const EvalOptions& o = {});
// The truth of Eval's value; false when it fails.
bool evalBool(const Graph& context, const Graph& node, const EvalOptions& o = {});
// The path walk. With `simplify`, a resulting node with a single leaf child gives that
// child's value.
Result<Value> evalPath(const Graph& context, const Graph& path, bool simplify,
                       const EvalOptions& o);
// One expression item: a marker, a number, an operator node, a text.
Result<Value> evalExpression(const Graph& context, const Graph& node, bool simplify,
                             const EvalOptions& o);
// An operator node over two operands; failures of the operands are returned as the value.
Value evalBinary(const Graph& context, const Graph& node, const EvalOptions& o);

bool compare(const Value& left, const Value& right, std::string_view op);
bool logic(const Value& left, const Value& right, std::string_view op);
// Arithmetic of "+", "-", "*", "/", "%" (the operator's first character).
Value calc(const Value& left, const Value& right, char op);
// "=", "+=", "-=", "*=", "/=", "%=" on the path item `left`; runs o.beforeAssign first.
Value assign(const Graph& context, const Graph& left, Value v, std::string_view op,
             const EvalOptions& o);
// The position an index or selector element asks for; -1 empty, -2 failed, -3 no integer.
int64_t index(const Graph& element, const Graph& context, const EvalOptions& o);
// The node a path reaches, never simplified; calls must give nodes.
Result<Graph> getPath(const Graph& context, const Graph& path, const EvalOptions& o);
// Stores v at a compiled path below root, creating missing nodes (Graph::Set).
Graph setPath(const Graph& root, const Graph& path, Value v);

// The call by name the path walk makes: `path` is the whole compiled path and `value` that
// of the first child of the node the walk stands on. Under o.documentCalls, methods
// flagged kNotFromDocuments do not exist.
Result<Value> function(const Graph& context, const Graph& path, const Value& value,
                       const EvalOptions& o);

}  // namespace qarn
