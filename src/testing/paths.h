// Where the source and build trees are, for tests and benchmarks that read fixtures or start
// programs. Only one generated file knows them, so no other object depends on where the tree
// is checked out, and the compiler cache serves every worktree and clone alike.
#pragma once

#include <string>

namespace testing_paths {

// "<source tree>/<relative>".
std::string Source(const std::string& relative);
// "<build tree>/<relative>".
std::string Binary(const std::string& relative);

}  // namespace testing_paths
