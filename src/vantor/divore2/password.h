// The users table keeps its passwords in the forms of the shared password helper.
#pragma once

#include "vantor/password/password.h"

namespace divore2 {

using vantor::password::HashPassword;
using vantor::password::PasswordMatches;

}  // namespace divore2
