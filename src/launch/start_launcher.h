// Handing over to the launcher core: StartLibrary loads liblauncher.so from the launcher
// folder in this process and runs it; StartJar starts the Java launcher as a child process
// (never used on this platform). Both run on the main thread and block until it ends.
#pragma once

#include "config/settings.h"

// True when the launcher core ran (whatever it returned); false when it could not start.
bool StartLibrary(Settings& settings, int argc, char** argv);
bool StartJar(Settings& settings);
