/*
 * Takes the file locks that keep two updates from running at once, and words the reasons when a
 * lock cannot be had. lockUpdates and lockBundle differ only in the file they choose; both go
 * through takeLock, which waits for a bounded time, reports who holds the lock and fills a
 * LockProblem on failure. That problem is then turned into a sentence, a failure cause or a
 * message box.
 */
#include "update/update_lock.h"

#include <unistd.h>

#include <atomic>
#include <sstream>

#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "platform/platform.h"
#include "report/streams.h"
#include "update/version_file.h"

using brelin::filesystem::FileLock;
using brelin::filesystem::path;

namespace update {

namespace {

// Holds the plain count of milliseconds; the default of five minutes is stored as 300000.
std::atomic<std::chrono::milliseconds::rep> lockWait{
    std::chrono::duration_cast<std::chrono::milliseconds>(defaultUpdateLockWait).count()};

std::string pathText(const path& p) {
  std::ostringstream out;
  out << p;  // escaped
  return out.str();
}

// Gives the largest whole unit and drops the rest: 90 seconds read "1 minute", 59 seconds stay "59
// seconds", and anything below a second reads "0 seconds".
std::string waitText(std::chrono::milliseconds wait) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(wait).count();
  if (minutes >= 1) return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::optional<FileLock> takeLock(const path& file, const std::string& program,
                                 const std::function<void(const std::string&)>& waiting, LockProblem& problem) {
  // Static because the returned lock outlives this call and still needs the filesystem when it is
  // released.
  static const brelin::filesystem::posix_filesystem fs;  // the lock keeps it to let go
  const std::chrono::milliseconds wait = updateLockWait();
  FileLock::Options options;
  options.wait = wait;
  options.holder = lockHolderText(program);
  // Captures locals by reference, so it may be called only while acquire() below is running.
  options.waiting = [&](const std::string& holder) {
    // Kept even though the wait may still succeed: after a timeout, unusableLockMessage names the
    // holder from here.
    problem.holder = holder;
    const std::string status = std::string(waitingForAnotherLauncherText) + " (" +
                               (holder.empty() ? "another program" : holder) + " holds " + pathText(file) +
                               "; waiting at most " + waitText(wait) + ")";
    REPORT_CRUMB(Update, Info) << status;
    if (waiting) waiting(status);
  };
  std::error_code ec;
  auto taken = FileLock::acquire(fs, file, options, ec);
  if (!taken) {
    problem.file = file;
    problem.error = ec;
    REPORT_CRUMB(Update, Error) << unusableLockMessage(problem) << "; nothing is updated.";
  }
  return taken;
}

}  // namespace

void setUpdateLockWait(std::chrono::milliseconds wait) { lockWait = wait.count(); }

std::chrono::milliseconds updateLockWait() { return std::chrono::milliseconds(lockWait.load()); }

std::string lockHolderText(const std::string& program) {
  return program + " (process " + std::to_string(::getpid()) + ")";
}

// Four wordings, chosen by the error: a timeout names the holder and the wait, two known refusals
// of the filesystem blame the game folder, and the rest is left to describe_refusal.
std::string unusableLockMessage(const LockProblem& problem) {
  const std::string lockText = "The update lock " + pathText(problem.file);
  if (problem.error == std::errc::timed_out) {
    return lockText + " was not given back by " + (problem.holder.empty() ? "the program holding it" : problem.holder) +
           " within " + waitText(updateLockWait());
  }
  if (problem.error == std::errc::no_lock_available) {
    return lockText + " cannot be used: the filesystem of the game folder does not lock files";
  }
  if (problem.error == std::errc::read_only_file_system) {
    return lockText + " cannot be used: the game folder cannot be written";
  }
  return lockText + " cannot be used: " + brelin::filesystem::describe_refusal(problem.error);
}

bool startInstalledWithoutLock(const Settings& settings, const LockProblem& problem) {
  // Both components are needed to play, so one without a version file is enough to turn the
  // warning into an error and the result into false.
  const bool installed = hasInstalledVersion(settings.launcherDir) && hasInstalledVersion(settings.javaDir);
  brelin::platform::showMessageBox(
      engine::failureMessage(installed ? "Blockvale could not be updated; starting the installed version."
                                       : settings.downloadFailedMessage,
                             causeOf(problem)),
      settings.messageBoxTitle,
      installed ? brelin::platform::MessageLevel::Warning : brelin::platform::MessageLevel::Error);
  return installed;
}

engine::FailureCause causeOf(const LockProblem& problem) {
  return engine::FailureCause{engine::FailureCause::Kind::UnusableFile, unusableLockMessage(problem), 0, {}};
}

std::optional<FileLock> lockUpdates(const Settings& settings, const std::string& program,
                                    const std::function<void(const std::string&)>& waiting, LockProblem& problem) {
  return takeLock(settings.workDir / "update.lock", program, waiting, problem);
}

std::optional<FileLock> lockBundle(const path& bundle, const std::string& program,
                                   const std::function<void(const std::string&)>& waiting, LockProblem& problem) {
  path file = bundle.parent_path();
  // The lock lies beside the bundle as a hidden file: for /apps/Game.app it is
  // /apps/.Game.app.lock. A path without components has no last name to use, and "bundle" takes
  // its place.
  file.components.push_back("." + (bundle.components.empty() ? std::string("bundle") : bundle.components.back()) +
                            ".lock");
  return takeLock(file, program, waiting, problem);
}

}  // namespace update
