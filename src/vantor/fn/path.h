// Request paths: the one normaliser every route, path check and file lookup goes through.
#pragma once

#include <string>
#include <string_view>

#include "qarn/value.h"

namespace vantor::fn {

// The decoded, normalised form of a URL path: percent escapes decoded, runs of "/" collapsed,
// "." segments dropped. Refused: ".." segments (also when written with escapes), bad
// escapes and NUL bytes. The result begins with "/" and keeps one trailing "/" when the
// input ended in one. "+" stays as it is (it means a blank only in queries).
qarn::Result<std::string> NormalizePath(std::string_view raw);

// The extension of a path: the text from the last "." after the last "/" or "\", with the
// dot; empty when there is none.
std::string_view Extension(std::string_view path);

}  // namespace vantor::fn
