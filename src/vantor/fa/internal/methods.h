// The method groups of FA, each bound by the file that defines its methods and joined
// into one table by fa.cpp (kGroups). A group's methods are guarded there: an exception
// gives the empty result and a log line.
#pragma once

#include <string>
#include <vector>

#include "qarn/calls.h"

namespace vantor::fa::internal {

std::vector<qarn::Method> tagMethods();      // tags.cpp
std::vector<qarn::Method> snippetMethods();  // snippets.cpp
std::vector<qarn::Method> dateMethods();     // dates.cpp
std::vector<qarn::Method> utilityMethods();  // utilities.cpp
std::vector<qarn::Method> olderStoreMethods();  // older_store.cpp
std::vector<qarn::Method> symbolMethods();   // symbols.cpp
std::vector<qarn::Method> contactMethods();  // contacts.cpp
std::vector<qarn::Method> riskMethods();     // risk.cpp
std::vector<qarn::Method> planMethods();     // plans.cpp
std::vector<qarn::Method> worksheetMethods();  // worksheet.cpp

// 32 capital letters "A" to "Y", uniform, from a cryptographically secure source; empty
// when the source fails (contacts.cpp).
std::string VerificationCode();

}  // namespace vantor::fa::internal
