/*
 * Asks FileLock for "update.lock" in the work folder and hands the result, lock or none, on to the
 * caller.
 */
#include "update/update_lock.h"

#include "log/log_stream.h"
#include "report/streams.h"

std::optional<brelin::platform::FileLock> lockUpdates(const Settings& settings, const std::function<void()>& waiting) {
  const brelin::filesystem::path file = settings.workDir / "update.lock";
  std::error_code ec;
  auto lock = brelin::platform::FileLock::acquire(
      file,
      [&] {
        REPORT_CRUMB(Update, Info) << waitingForAnotherLauncherText;
        // An empty `waiting` is allowed; the log line is then the notice.
        if (waiting) waiting();
      },
      ec);
  if (!lock) REPORT_CRUMB(Update, Error) << "Could not lock " << file << " against other updates: " << ec.message();
  return lock;
}
