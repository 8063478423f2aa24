// Text helpers of the risk engine (not part of its surface).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantor::risk {

// Without white space at either end, upper-cased (Unicode simple case mapping).
std::string trimUpper(std::string_view s);
// The words of s, split at (Unicode) white space.
std::vector<std::string> words(std::string_view s);
// A decimal floating-point number (sign, digits, point, exponent); no hexadecimal forms,
// no "inf" or "nan", nothing before or after.
bool parseDecimal(std::string_view s, double* out);

}  // namespace vantor::risk
