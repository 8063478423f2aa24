// Operating-system helpers of the application.
#pragma once

#include <optional>
#include <string>

#include "qarn/value.h"

namespace vantor::os {

// Copies the bytes of the regular file source to destination (created with mode 0666 less the
// umask, or truncated), then flushes it to stable storage. A destination that is the source
// itself is left alone; a source or destination that is not a regular file is refused.
std::optional<qarn::Error> CopyFile(const std::string& source, const std::string& destination);

// The mode of a file as "ls -l" writes it ("drwxr-xr-x").
std::string ModeString(unsigned mode);

}  // namespace vantor::os
