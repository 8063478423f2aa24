// The method groups of FA, each bound by the file that defines its methods and joined
// into one table by fa.cpp (kGroups). A group's methods are guarded there: an exception
// gives the empty result and a log line.
#pragma once

#include <vector>

#include "qarn/calls.h"

namespace vantor::fa::internal {

std::vector<qarn::Method> tagMethods();      // tags.cpp
std::vector<qarn::Method> snippetMethods();  // snippets.cpp
std::vector<qarn::Method> dateMethods();     // dates.cpp
std::vector<qarn::Method> utilityMethods();  // utilities.cpp
std::vector<qarn::Method> olderStoreMethods();  // older_store.cpp

}  // namespace vantor::fa::internal
