// The launcher's window: one frame of Dear ImGui built anew from the launcher's state, in a
// desktop window whose frame loop waits for events (it uses no processor time while idle).
#pragma once

#include "vantor/tessim/cmd/launcher/launcher.h"

namespace vantor::launcher {

// Opens the window and runs its frame loop until the window is closed or "Exit" is chosen;
// then shuts the server down. Gives the program's exit status (1: no window could be opened).
int RunWindow(Launcher& launcher);

}  // namespace vantor::launcher
