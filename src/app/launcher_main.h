// The entry of blockvale-launcher: sets up error reporting and the log, builds the run's
// settings, refuses to run from a read-only place, decides, and either runs the updater of
// its bundle and starts itself again, or starts the launcher core. Returns the process's
// exit status. Main thread.
#pragma once

#include "app/endpoints.h"

int launcherMain(int argc, char** argv, const Endpoints& endpoints);
