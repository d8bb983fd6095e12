// The entry of blockvale-launcher: sets up error reporting and the log, builds the run's
// settings, refuses to run from a read-only place, decides, and either runs the updater of
// its bundle and starts itself again, or starts the launcher core. Returns the process's
// exit status. Main thread.
#pragma once

#include <list>
#include <string>

#include "app/endpoints.h"

int launcherMain(int argc, char** argv, const Endpoints& endpoints);
// What the instance started after an update is given: the user's arguments without the
// program's path and without any the settings read as the repair that has just been done.
std::list<std::string> relaunchArguments(int argc, char** argv);
