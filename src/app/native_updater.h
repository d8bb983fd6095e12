// The updater host behind nativeUpdater: sets up error reporting as the entry does, opens
// its log ("updater_log.txt" in the application-data folder), initialises networking, makes
// the net queue with the bootstrap's user agent and the progress window (on the desktop when
// there is one), runs the update driver and returns its result.
#pragma once

#include <string>
#include <vector>

#include "app/endpoints.h"

int nativeUpdaterMain(std::vector<std::string> arguments);
// The same against another product-manifest URL than the build's.
int nativeUpdaterMain(std::vector<std::string> arguments, const std::string& releaseManifestUrl);
int nativeUpdaterMain(std::vector<std::string> arguments, const Endpoints& endpoints);
