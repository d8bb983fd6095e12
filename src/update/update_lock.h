// One update at a time per game data folder: an exclusive lock on its "update.lock", held from
// the update decision to the end of the update, so that every decision is taken from what is
// installed once the update before it has finished. A second start waits for the first, for
// a bounded time. A bootstrap update also holds the lock of its bundle (beside it, as
// ".<bundle name>.lock"), so that two game data folders that share one bundle never update it
// at once. A lock that cannot be had never keeps a player from playing: the caller starts
// the installed versions and tells why (unusableLockMessage).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "config/settings.h"
#include "engine/failure_cause.h"
#include "fs/file_lock.h"
#include "fs/path.h"

namespace update {

// Shown while another launcher or updater holds the lock.
inline constexpr const char* waitingForAnotherLauncherText = "Waiting for another Blockvale launcher to finish…";

// How long a start waits for another launcher or updater of the same data folder: longer
// than a whole update of the runtime on a slow line takes, short enough that a program that
// hangs with the lock does not keep the player from the game.
inline constexpr std::chrono::minutes defaultUpdateLockWait{5};
// The wait of every lock taken from now on (a test host shortens it). Main thread, at start.
void setUpdateLockWait(std::chrono::milliseconds wait);
std::chrono::milliseconds updateLockWait();

// Why a lock could not be had: its file, and the reason (timed_out when its holder did not
// let go within the wait).
struct LockProblem {
  brelin::filesystem::path file;
  std::error_code error;
  std::string holder;  // what the holder wrote of itself, when known
};

// The player-facing sentence, without a full stop, that names the lock and says why it could
// not be had: "The update lock /…/update.lock cannot be used: it is a pipe…".
std::string unusableLockMessage(const LockProblem& problem);
// The same as the cause of a failed update or start.
engine::FailureCause causeOf(const LockProblem& problem);

// Tells the player that nothing is updated, naming the lock and why: the installed versions
// start when both are complete (true), else the start fails. A message box.
bool startInstalledWithoutLock(const Settings& settings, const LockProblem& problem);

// Who holds a lock this program takes, as a waiter is shown it: "the Blockvale launcher
// (process 1234)".
std::string lockHolderText(const std::string& program);

// Takes the lock of the run's game data folder; `waiting` is called once, with the status to
// show, when another program holds it. None when it cannot be had, with `problem` (logged).
std::optional<brelin::filesystem::FileLock> lockUpdates(const Settings& settings, const std::string& program,
                                                        const std::function<void(const std::string&)>& waiting,
                                                        LockProblem& problem);
// The same for the bundle at `bundle`.
std::optional<brelin::filesystem::FileLock> lockBundle(const brelin::filesystem::path& bundle,
                                                       const std::string& program,
                                                       const std::function<void(const std::string&)>& waiting,
                                                       LockProblem& problem);

}  // namespace update
