// Start-up helpers shared by the entry and the updater: the run's settings with the
// runtime information logged.
#pragma once

#include <string>
#include <vector>

#include "config/settings.h"
#include "fs/path.h"

Settings commonSetup(std::vector<std::string>& arguments);
// Consecutive relaunches of this start (the entry starts itself again after an update),
// counted in the environment, which the updater the entry runs inherits too.
inline constexpr const char* relaunchCountVariable = "BLOCKVALE_RELAUNCH_COUNT";
int relaunchCount();
// Opens the log file of this run; logs are kept per start. The first process of a start
// keeps the previous start's log beside the new one (launcher_log.txt becomes
// launcher_log.previous.txt), so that a player can send the log of a failed start after
// starting again; a process that continues the start (the entry after a relaunch, and the
// updater it runs) adds to the start's log.
void openRunLog(const brelin::filesystem::path& file);
// An element "--version" (exactly): the program prints its build and ends at once.
bool asksForVersion(const std::vector<std::string>& arguments);
// The program's name with the build number, the commit and the build time, on standard output.
void printVersion(const std::string& program);
void printRuntimeInfo(const Settings& settings);
void printProxyInformation();
