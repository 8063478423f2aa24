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

// The real path of an existing file given relative to a server's working directory (its
// page tree, Paths.app), for opening: an empty or absolute path, a ".." step, and a symbolic
// link that leads out of that directory are refused with an error. The process's own working
// directory plays no part unless workingDir is relative.
qarn::Result<std::string> PathBelowWorkingDir(const std::string& workingDir,
                                              const std::string& path);

// The mode of a file as "ls -l" writes it ("drwxr-xr-x").
std::string ModeString(unsigned mode);

}  // namespace vantor::os
