#include "app/usage.h"

#include <algorithm>
#include <iostream>

namespace {

// The options Settings reads, as both programs take them.
constexpr const char* folderOptions =
    "  --workDir=FOLDER          keep the game data in FOLDER\n"
    "  --tmpDir=FOLDER           stage downloads in FOLDER (in FOLDER/TesselStaging)\n";

constexpr const char* endOptions =
    "  -h, --help                show this help and exit\n"
    "  --version                 show the build and exit\n";

constexpr const char* folders = R"(
A value follows "=" or comes as the next argument. --workDir, --tmpDir,
--lockDir, --launcherComponentDir, --skipUpdate and --repair are recognised by
their beginning, in any letter case (--workdir=FOLDER, --repairing).

The game data is kept in $XDG_DATA_HOME/blockvale (~/.local/share/blockvale),
with the logs; downloads are staged in $XDG_CACHE_HOME/blockvale
(~/.cache/blockvale).
)";

}  // namespace

bool asksForHelp(const std::vector<std::string>& arguments) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

void printLauncherHelp() {
  std::cout << "Usage: blockvale-launcher [OPTION]... [LAUNCHER OPTION]...\n"
               "Start the Blockvale launcher, updating it first when a new release is out.\n\n"
            << folderOptions
            << "  --lockDir=FOLDER          hand the launcher core FOLDER for its locks\n"
               "  --launcherComponentDir=FOLDER  start the launcher core in FOLDER as it is\n"
               "  --skipUpdate              start what is installed, updating nothing\n"
               "  --repair                  check every installed file and repair what differs\n"
               "  --launcherui              keep no log file (for the launcher core's own use)\n"
            << endOptions << folders << R"(
Every argument is handed on to the launcher core as it is, the options it does
not know included.

Exit status: 0 when the launcher core ran, 1 when it could not be installed or
started, 255 when the launcher cannot run from where it lies.
)";
}

void printUpdaterHelp() {
  std::cout << "Usage: nativeUpdater [OPTION]...\n"
               "Bring the Blockvale launcher's components up to the published releases. The\n"
               "launcher runs it from its bundle when one of them is out of date.\n\n"
               "  --nativeStartupPath FOLDER  the application folder (the bundle's Contents)\n"
               "  --nativeExecutable FILE   the launcher's main executable\n"
               "  --nativePath FOLDER       the bundle (given by the launcher, not read)\n"
            << folderOptions
            << "  --launcherComponentDir=FOLDER  update nothing (the launcher core is in FOLDER)\n"
               "  --skipUpdate              update nothing\n"
               "  --repair                  check every installed file and repair what differs\n"
            << endOptions << folders << R"(
Cancel in the progress window, or Ctrl-C on a terminal, stops the update: the
installed version stays as it was, and what was downloaded is kept for the
next update.

Exit status: 0 when everything needed was done, 1 when something failed (the
reason is shown), 2 when the launcher core or the runtime was not updated but
the installed versions are complete and can start.
)";
}
