#include "vantor/document/internal.h"

namespace vantor::document::internal {

void evaluate(std::string_view, const qarn::Graph&, EvalState&, std::string&) {}

}  // namespace vantor::document::internal
