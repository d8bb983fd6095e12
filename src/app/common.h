// Start-up helpers shared by the entry and the updater: the run's settings with the
// runtime information logged.
#pragma once

#include <string>
#include <vector>

#include "config/settings.h"

Settings commonSetup(std::vector<std::string>& arguments);
// An element "--version" (exactly): the program prints its build and ends at once.
bool asksForVersion(const std::vector<std::string>& arguments);
// The program's name with the build number, the commit and the build time, on standard output.
void printVersion(const std::string& program);
void printRuntimeInfo(const Settings& settings);
void printProxyInformation();
