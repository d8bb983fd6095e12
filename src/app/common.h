// Start-up helpers shared by the entry and the updater: the run's settings with the
// runtime information logged.
#pragma once

#include <string>
#include <vector>

#include "config/settings.h"
#include "fs/path.h"

Settings commonSetup(std::vector<std::string>& arguments);
// Opens the log file of this run (replacing the one before), after keeping the previous
// run's log beside it: launcher_log.txt becomes launcher_log.previous.txt, so that a player
// can send the log of a failed start after starting again.
void openRunLog(const brelin::filesystem::path& file);
// An element "--version" (exactly): the program prints its build and ends at once.
bool asksForVersion(const std::vector<std::string>& arguments);
// The program's name with the build number, the commit and the build time, on standard output.
void printVersion(const std::string& program);
void printRuntimeInfo(const Settings& settings);
void printProxyInformation();
