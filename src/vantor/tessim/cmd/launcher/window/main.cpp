// launcher: the desktop window that starts and stops the application's server in its own
// process, switches between the databases of the home directory's "data" and creates empty
// ones.
//
//   launcher [-x]     -x: the home directory is the program's directory, not the working one
//
// The home directory holds qd.ini (required), data/ and app/; the server serves the
// compiled-in files and keeps uploads below app/. The program never changes its working
// directory: every server it starts is given its folders (PathsBelow of the home).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qarn/logging.h"
#include "vantor/tessim/assembly/assembly.h"
#include "vantor/tessim/cmd/launcher/launcher.h"
#include "vantor/tessim/cmd/launcher/window/window.h"
#include "vantor/tessim/flags.h"

int main(int argc, char** argv) {
  vantor::tessim::FlagSet flags("launcher");
  bool* fromExe = flags.Bool("x", false, "run from exe location");
  if (auto err = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    bool help = err->text == "help requested";
    if (!help) std::fprintf(stderr, "%s\n", err->text.c_str());
    std::fputs(flags.Usage().c_str(), stderr);
    return help ? 0 : 2;
  }
  std::string home;
  if (*fromExe) {
    qarn::Result<std::string> dir = vantor::assembly::OwnDirectory();
    if (!dir.ok()) {
      QLOG(dir.errorText());
      return 1;
    }
    QLOG("Home directory set to exe location", dir.value);
    home = dir.value;
  } else {
    std::error_code ec;
    home = std::filesystem::current_path(ec).string();
    if (ec) {
      QLOG("cannot read the working directory:", ec.message());
      return 1;
    }
  }
  QLOGF("Home directory is %s\n", home);
  std::optional<vantor::launcher::Config> config = vantor::launcher::cfg(home);
  if (!config) return 1;
  // Without its app folder no server could keep uploads: said now, not at every Start.
  if (auto app = vantor::tessim::PageTreeFolder(vantor::tessim::PathsBelow(home)); !app.ok()) {
    QLOG(app.errorText());
    return 1;
  }
  vantor::launcher::Launcher launcher(home, *config);
  vantor::assembly::Prepare(home);
  return vantor::launcher::RunWindow(launcher);
}
