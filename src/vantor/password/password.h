// Password hashes of the users table: bcrypt "$2b$" with cost 10.
//
// A stored value in a bcrypt form ("$2a$", "$2b$", "$2x$", "$2y$") is checked by hashing;
// any other stored text is a plain-text password of an older file and is compared as it
// stands, in constant time.
#pragma once

#include <string>
#include <string_view>

namespace vantor::password {

// The hash of a password; empty when the random source or the hashing fails.
std::string HashPassword(std::string_view password);
bool PasswordMatches(std::string_view stored, std::string_view given);

}  // namespace vantor::password
