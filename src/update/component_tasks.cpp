#include "update/component_tasks.h"

#include "engine/update_executor.h"
#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "platform/bundle.h"
#include "report/streams.h"
#include "update/update_lock.h"
#include "update/version_file.h"

using brelin::filesystem::path;

namespace update {

namespace {

void prepare(Window& window, const std::string& title) {
  window.show();
  window.setProgress(0.0);
  window.setTitle(title);
  window.setStatus("");
}

std::function<void(double)> progressOf(Window& window) {
  return [&window](double p) {
    if (p < 0) {
      window.setIndeterminate(true);
      return;
    }
    window.setIndeterminate(false);
    window.setProgress(p);
  };
}

std::function<void(const std::string&)> statusOf(Window& window) {
  return [&window](const std::string& text) { window.setStatus(text); };
}

// The window offers Cancel while it lives.
class CancelOffer {
 public:
  CancelOffer(Window& window, Cancellation* cancellation) : window_(window), offered_(cancellation != nullptr) {
    if (offered_) window_.setCancelHandler([cancellation] { cancellation->request(); });
  }
  ~CancelOffer() {
    if (offered_) window_.setCancelHandler(nullptr);
  }
  CancelOffer(const CancelOffer&) = delete;
  CancelOffer& operator=(const CancelOffer&) = delete;

 private:
  Window& window_;
  const bool offered_;
};

// Runs the update with the window showing its progress and figures and offering Cancel to
// stop it; tells why it failed.
bool runShown(engine::UpdateExecutor& executor, Window& window, engine::FailureCause* cause,
              Cancellation* cancellation) {
  executor.reportingTransfers(
      [&window](long long received, long long expected) { window.setTransferred(received, expected); });
  Cancellation none;
  const Cancellation::Running running = (cancellation != nullptr ? *cancellation : none).attach(executor);
  const CancelOffer offer(window, cancellation);
  if (executor.run()) return true;
  if (cause != nullptr) *cause = executor.failure();
  return false;
}

}  // namespace

std::optional<path> bootstrapFolder(const Settings& settings) {
  const auto bundle = brelin::platform::bundleOfExecutable(settings.executablePath);
  if (!bundle || (*bundle / "Contents").lexically_normal() != settings.applicationDir.lexically_normal()) {
    return std::nullopt;
  }
  return bundle;
}

path stagingFolderOf(const Settings& settings) { return settings.tmpDir / "TesselStaging"; }

bool UpdateBootstrap(brelin::net::NetQueue& queue, const engine::UpdateEntry& entry, Window& window, Settings& settings,
                     engine::FailureCause* cause, Cancellation* cancellation) {
  prepare(window, "Updating launcher bootstrap...");
  const auto folder = bootstrapFolder(settings);
  if (!folder) {
    // Guessing a folder could overwrite whatever surrounds a loose executable.
    REPORT_CRUMB(Update, Error) << "The bootstrap is not inside an application bundle (" << settings.applicationDir
                                << "), so it cannot update itself.";
    return false;
  }
  // Other game data folders may share the bundle: one of their updaters at a time changes it.
  LockProblem problem;
  const auto bundleLock = lockBundle(*folder, "the Blockvale updater", statusOf(window), problem);
  if (!bundleLock) {
    if (cause != nullptr) *cause = causeOf(problem);
    return false;
  }
  brelin::filesystem::posix_filesystem fs;
  engine::UpdateExecutor executor(fs, queue, entry, *folder, stagingFolderOf(settings), progressOf(window),
                                  statusOf(window));
  if (!runShown(executor, window, cause, cancellation)) return false;
  // The current folder was in the bundle that has just been replaced.
  std::error_code ec;
  brelin::filesystem::posix_filesystem().chdir(settings.applicationDir, ec);
  return true;
}

bool UpdateTesselComponent(brelin::net::NetQueue& queue, const engine::UpdateEntry& entry,
                           const std::string& displayName, const path& folder, const path& stagingFolder,
                           Window& window, engine::FailureCause* cause, Cancellation* cancellation) {
  prepare(window, "Updating " + displayName + "...");
  REPORT_CRUMB(Update, Info) << "Tessel update in folder " << folder << " from source " << entry.releaseManifestUrl
                             << " to version " << entry.versionName << " will run now.";
  brelin::filesystem::posix_filesystem fs;
  // The version file changes in the same step as the files, so no interruption leaves a
  // folder that disagrees with it. The version replaced goes at the next start, which follows
  // at once (the launcher relaunches itself), while it waits for the service.
  engine::UpdateExecutor executor(fs, queue, entry, folder, stagingFolder, progressOf(window), statusOf(window));
  return runShown(executor.recording(versionRecordOf(entry)).leavingPreviousVersion(), window, cause, cancellation);
}

}  // namespace update
