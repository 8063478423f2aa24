// The server as both programs run it (qdserver and the launcher): the assembly of
// vantor/tessim with the application's compiled-in trees, its page objects (the registry) and
// Subversion access.
//
//   Prepare       once per process, in the home directory: tunes the allocator, loads the
//                 userid cookie key and its revocations from the home directory and registers
//                 Subversion access. Failures are logged; the server then runs without them.
//   CompiledIn    the compiled-in static and page trees.
//   Options       start options with those trees and the registry as context service; the
//                 caller fills in the address, the store and the switches.
//   OwnDirectory  the directory of the running program (for -x).
//   NewAdminPassword  a random password for the account "admin" of a new store: 20 hex
//                 digits; empty when the random source fails.
//
// Thread safety: Prepare runs before the first server; the others may run on any thread.
#pragma once

#include <string>

#include "qarn/value.h"
#include "vantor/tessim/tessim.h"

namespace vantor::assembly {

void Prepare(const std::string& home);
vantor::tessim::CompiledIn CompiledIn();
vantor::tessim::StartOptions Options();
qarn::Result<std::string> OwnDirectory();
std::string NewAdminPassword();

}  // namespace vantor::assembly
