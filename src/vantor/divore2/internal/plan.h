// Field readers of the store's action plan.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "qarn/value.h"

namespace divore2::internal {

// Seconds of a duration "<number>d" (days) or "<number>h" (hours), cut to whole seconds.
// Fails with "fmt not ok" for another unit or a text of fewer than two characters, and
// with the number's own error when it does not parse.
qarn::Result<int64_t> getDuration(std::string_view text);

// Unix seconds of a date and time "YYYY-MM-DD hh:mm:ss" read as UTC, also with "T" between
// date and time and without the seconds (as the date fields of the forms send it); nothing
// for any other text or a date that is not in the calendar.
std::optional<int64_t> readPlanTime(std::string_view text);
// The same with 0 for a text that is no such date.
int64_t planTime(std::string_view text);
// Seconds of a duration as the plan readers take it: getDuration of the lower-cased text.
qarn::Result<int64_t> planDuration(std::string_view text);

}  // namespace divore2::internal
