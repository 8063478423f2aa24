// The statement that Exec builds from its description graph.
#pragma once

#include <string>
#include <vector>

#include "qarn/graph.h"
#include "vantor/sqlobj/driver.h"
#include "vantor/sqlobj/sqlobj.h"

namespace vantor::sqlobj::internal {

struct Statement {
  bool run = false;  // false: `f` names no statement kind; nothing is run and nothing fails
  std::string text;
  std::vector<Param> args;
};

// Field names are quoted by the driver; values become "?" placeholders with their bound
// arguments in field order (an `ints` field as a 64-bit integer, else as text). Fails when a
// writing kind has no fields or an `ints` field's value is no decimal integer.
qarn::Result<Statement> BuildStatement(const qarn::Graph& g, const Driver& driver);

}  // namespace vantor::sqlobj::internal
