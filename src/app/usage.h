// What the programs answer to -h and --help: their options, one line each, the folders they
// use and their exit status, on standard output. Nothing else is done (no log, no folder, no
// network), as for --version.
#pragma once

#include <string>
#include <vector>

// An element "--help" or "-h" (exactly).
bool asksForHelp(const std::vector<std::string>& arguments);
void printLauncherHelp();
void printUpdaterHelp();
