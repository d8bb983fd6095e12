// One update at a time per game data folder: an exclusive lock on its "update.lock", held from
// the update decision to the end of the update, so that every decision is taken from what is
// installed once the update before it has finished. A second start waits for the first.
#pragma once

#include <functional>
#include <optional>

#include "config/settings.h"
#include "platform/file_lock.h"

// Shown while another launcher or updater holds the lock.
inline constexpr const char* waitingForAnotherLauncherText = "Waiting for another Blockvale launcher to finish…";

// Takes the lock of the run's game data folder, calling `waiting` once when it must wait;
// none when the lock file cannot be used (the reason is logged).
std::optional<brelin::platform::FileLock> lockUpdates(const Settings& settings, const std::function<void()>& waiting);
