// A bundle whose own programs cannot run is never silent: the entry looks at them at every
// start (the updater at every update, its build too), says what is wrong, and repairs the
// bundle where it can, in its own process: every file hashed against the bootstrap release
// of the player's channel, as a repair by the updater would do.
#pragma once

#include <optional>
#include <string>

#include "config/settings.h"
#include "engine/failure_cause.h"
#include "net/net_queue.h"
#include "update/launcher_configuration.h"

// Why the bundle of this run cannot run, naming the program, or nothing: its main executable
// and its updater are looked at (platform/program_check.h), and with `askBuild` the updater is
// asked its build. Nothing outside a bundle.
std::optional<std::string> bundleProblem(const Settings& settings, bool askBuild);
// Brings the bundle to the bootstrap release the configuration chose, every file checked;
// true when it now holds that release. Refused for a bundle this user may not change.
// REQUIRES: the update lock is held.
bool repairBundle(brelin::net::NetQueue& queue, const update::LauncherConfiguration& configuration, Settings& settings,
                  engine::FailureCause* cause);
