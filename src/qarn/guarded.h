// Page objects never let an exception out of a method: pages print whatever a call gives,
// so a failing call gives its empty result and a log line instead of ending the request.
#pragma once

#include <string_view>
#include <vector>

#include "qarn/calls.h"

namespace qarn {

// The methods with each call wrapped: an exception becomes the zero value of the first
// result kind (none without a result) and the log line "<type>.<method>: <what>".
std::vector<Method> Guarded(std::string_view typeName, std::vector<Method> methods);

}  // namespace qarn
