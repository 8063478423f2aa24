// Field readers of the store's action plan.
#pragma once

#include <cstdint>
#include <string_view>

#include "qarn/value.h"

namespace divore2::internal {

// Seconds of a duration "<number>d" (days) or "<number>h" (hours), cut to whole seconds.
// Fails with "fmt not ok" for another unit or a text of fewer than two characters, and
// with the number's own error when it does not parse.
qarn::Result<int64_t> getDuration(std::string_view text);

// Unix seconds of "YYYY-MM-DD hh:mm:ss" read as UTC; 0 for anything else.
int64_t planTime(std::string_view text);

}  // namespace divore2::internal
