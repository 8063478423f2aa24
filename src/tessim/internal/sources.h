// Pieces shared by the user sources.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qarn/graph.h"
#include "tessim/users.h"

namespace tessim::internal {

// Compares digests of both texts, so neither the contents nor the length leak through timing.
bool equalInConstantTime(std::string_view a, std::string_view b);
bool isBcrypt(std::string_view stored);
// A hash in a form of libxcrypt ("$2b$...", "$1$...") against the password.
bool cryptMatches(std::string_view stored, std::string_view password);

// The work of checking a password against a bcrypt hash of the stored cost, for a name
// that has none: an unknown user costs what a wrong password costs.
void checkAgainstNothing(std::string_view password);

std::unique_ptr<UserSource> newHtpasswdSource(std::string path);
std::unique_ptr<UserSource> newLdapSource(const qarn::Graph& config);

}  // namespace tessim::internal
