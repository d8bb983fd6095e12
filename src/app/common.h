// Start-up helpers shared by the entry and the updater: the run's settings with the
// runtime information logged.
#pragma once

#include <string>
#include <vector>

#include "config/settings.h"

Settings commonSetup(std::vector<std::string>& arguments);
void printRuntimeInfo(const Settings& settings);
void printProxyInformation();
