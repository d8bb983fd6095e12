#include "app/launcher_main.h"

#include <cstdlib>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "app/bundle_repair.h"
#include "app/common.h"
#include "app/driver.h"
#include "app/reporting.h"
#include "app/usage.h"
#include "config/build_config.h"
#include "engine/failure_cause.h"
#include "engine/leftover_sweep.h"
#include "fs/posix_filesystem.h"
#include "launch/credits.h"
#include "launch/start_launcher.h"
#include "log/log_stream.h"
#include "log/log_system.h"
#include "net/curl_wrap.h"
#include "net/net_queue.h"
#include "platform/file.h"
#include "platform/installation.h"
#include "platform/interrupts.h"
#include "platform/platform.h"
#include "report/client.h"
#include "report/streams.h"
#include "tessel/manifests.h"
#include "ui/desktop.h"
#include "ui/desktop_window.h"
#include "update/component_tasks.h"
#include "update/launcher_configuration.h"
#include "update/manifest_handover.h"
#include "update/product_signature.h"
#include "update/update_lock.h"
#include "update/version_file.h"

using brelin::filesystem::path;
using engine::FailureCause;
using engine::failureMessage;
using engine::LeftoverSweep;
using update::hasInstalledVersion;
using update::LockProblem;
using update::lockUpdates;

namespace {

// Relaunches in a row (relaunchCount), bounded so that a release that never becomes current
// cannot make the launcher start itself forever.
constexpr int maxRelaunches = 2;

// False when the new instance could not be started: this one then starts what is installed.
bool relaunch(int argc, char** argv, Settings& settings) {
  REPORT_CRUMB(Update, Info) << "Bootstrap is relaunching because of an update.";
  if (File(settings.executablePath)
          .launchDetached(relaunchArguments(argc, argv),
                          {std::string(relaunchCountVariable) + "=" + std::to_string(relaunchCount() + 1)})) {
    return true;
  }
  REPORT_EVENT << "The updated launcher could not be started; this one starts the installed version.";
  return false;
}

bool installedComplete(const Settings& settings) {
  return hasInstalledVersion(settings.launcherDir) && hasInstalledVersion(settings.javaDir);
}

// What launcherMain does next: Relaunched ends this process with status 0, Failed ends it with 1,
// and StartInstalled goes on to StartLibrary in this same process.
enum class UpdaterRun { Relaunched, Failed, StartInstalled };

// Runs the updater of the bundle and waits for it; when it succeeded, starts the updated
// launcher in place of this one.
UpdaterRun runUpdater(int argc, char** argv, Settings& settings) {
  REPORT_CRUMB(Update, Info) << "We need to update - starting the updater.";
  const auto bundle = update::bootstrapFolder(settings);
  if (!bundle) {
    REPORT_CRUMB(Update, Error) << "The launcher is not inside an application bundle (" << settings.applicationDir
                                << "), so its updater cannot be found.";
    brelin::platform::showMessageBox(settings.updateNativeLauncherFailedMessage, settings.messageBoxTitle,
                                     brelin::platform::MessageLevel::Error);
    return UpdaterRun::Failed;
  }
  const File updater(brelin::platform::updaterOfBundle(*bundle));
  std::list<std::string> arguments{"--nativePath",        bundle->toUnixyPath(),
                                   "--nativeStartupPath", (*bundle / "Contents").toUnixyPath(),
                                   "--nativeExecutable",  settings.executablePath.toUnixyPath()};
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  // Ctrl-C is the updater's: it cancels the update and tells this launcher what to start.
  const File::Launched run = [&] {
    const brelin::platform::InterruptShield shield;
    return updater.launch(arguments, bundle->toUnixyPath(), true);
  }();
  if (run.exitStatus == updateFailedInstalledKept) {
    REPORT_CRUMB(Update, Warning) << "The update failed; the installed version starts.";
    return UpdaterRun::StartInstalled;
  }
  if (!run.started || run.exitStatus != 0) {
    REPORT_EVENT << "Updater failed for some reason... exiting with error.";
    return UpdaterRun::Failed;
  }
  REPORT_CRUMB(Update, Info) << "Updater succeeded and exited.";
  return relaunch(argc, argv, settings) ? UpdaterRun::Relaunched : UpdaterRun::StartInstalled;
}

}  // namespace

// Skips argv[0] and every repair option and keeps the rest in order.
std::list<std::string> relaunchArguments(int argc, char** argv) {
  std::list<std::string> arguments;
  // The repair has been done; asking for it again would repair and relaunch forever.
  for (int i = 1; i < argc; ++i) {
    if (!Settings::isRepairOption(argv[i])) arguments.emplace_back(argv[i]);
  }
  return arguments;
}

int launcherMain(int argc, char** argv, const Endpoints& endpoints) {
  const std::vector<std::string> given(argv, argv + argc);
  if (asksForHelp(given)) {
    printLauncherHelp();
    return 0;
  }
  if (asksForVersion(given)) {
    printVersion("blockvale-launcher");
    return 0;
  }
  const ui::DesktopSession desktop;  // message boxes are dialogs when there is a display
  const ReportingSession reporting("launcher-bootstrap@" + BuildConfig.version, endpoints);
  REPORT_CRUMB(Startup, Info) << "Running launcher bootstrap (version " << BuildConfig.version << ")";
  registerLicenseTypes();
  const brelin::filesystem::posix_filesystem fs;
  const path logPath = Settings::getAppDataFolder() / "launcher_log.txt";

  std::vector<std::string> arguments;
  bool launcherUi = false;
  for (int i = 0; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
    launcherUi = launcherUi || arguments.back() == "--launcherui";
  }
  if (!launcherUi) openRunLog(logPath);

  Settings settings = commonSetup(arguments);
  for (const path* folder :
       {&settings.applicationDir, &settings.workDir, &settings.launcherDir, &settings.javaDir, &settings.tmpDir}) {
    const path parent = folder->parent_path();
    sentry::safeBlacklist(parent.toUnixyPath());
    sentry::safeBlacklist(parent.toAbstractPath());
  }

  const auto installation =
      brelin::platform::installationOf(fs, settings.executablePath, brelin::platform::effectiveUserId());
  switch (installation) {
    case brelin::platform::Installation::Writable: break;
    case brelin::platform::Installation::Managed:
    case brelin::platform::Installation::Packaged:
      // A package installation: the package manager replaces the bootstrap, and the
      // player's own folders hold the rest.
      REPORT_CRUMB(Startup, Info) << "The launcher at " << settings.executablePath
                                  << (installation == brelin::platform::Installation::Packaged
                                          ? " was installed by a package manager, which updates it,"
                                          : " cannot be changed by this user, and whoever installed it updates it,")
                                  << " so it does not update itself. The launcher core and the runtime are kept in "
                                  << settings.workDir << ".";
      break;
    case brelin::platform::Installation::ReadOnly:
      logging::log(logging::Severity::Error, __FILE__, __LINE__)
          << "main executable is not writable: " << settings.executablePath;
      brelin::platform::showMessageBox(settings.startFailedMessage, settings.messageBoxTitle,
                                       brelin::platform::MessageLevel::Error);
      return -1;
  }
  if (!brelin::net::initialize()) {
    brelin::platform::showMessageBox(settings.networkInitFailedMessage, settings.messageBoxTitle,
                                     brelin::platform::MessageLevel::Error);
    return -1;
  }
  tessel::init();

  int status = 0;
  {
    brelin::net::NetQueue queue(brelin::platform::getUserAgent("BlockvaleLauncherBootstrap", BuildConfig.version));
    // Decided only once no other launcher or updater is at work on the same game folder;
    // the updater takes the lock again and decides afresh.
    std::optional<ui::DesktopWindow> waitWindow;
    LockProblem lockProblem;
    auto lock = lockUpdates(
        settings, "the Blockvale launcher",
        [&](const std::string& waiting) {
          waitWindow.emplace(settings.messageBoxTitle);
          waitWindow->show();
          waitWindow->setTitle(settings.messageBoxTitle);
          waitWindow->setStatus(waiting);
          waitWindow->setIndeterminate(true);
        },
        lockProblem);
    std::optional<LeftoverSweep> sweep;
    if (lock) sweep.emplace(settings);  // beside the question to the service
    // The updater and the instance started after it decide again, on the manifest of this
    // start: it is handed to them rather than fetched by each.
    const update::ManifestHandover handover(fs, settings, true);
    update::LauncherConfiguration configuration(queue, settings, endpoints.releaseManifestUrl, endpoints.manifestKeys,
                                                &handover);
    sweep.reset();
    const bool update = configuration.needsUpdate();
    const bool locked = lock.has_value();
    // The bundle's own programs: an updater that cannot run fails every update, a main
    // executable that cannot run every relaunch.
    const auto damage = bundleProblem(settings, update);
    FailureCause repairCause;
    bool repaired = false;
    if (damage) {
      REPORT_EVENT << "The launcher's own programs cannot run (" << *damage << "); the launcher is repaired.";
      repaired =
          locked && relaunchCount() < maxRelaunches && repairBundle(queue, configuration, settings, &repairCause);
    }
    lock.reset();
    if (waitWindow) waitWindow->close();
    bool start = !update;
    if (damage && repaired) {
      configuration.handOver(handover);
      start = !relaunch(argc, argv, settings);
    } else if (damage) {
      // Never silent, and the player keeps playing what is installed when it is complete.
      start = installedComplete(settings);
      brelin::platform::showMessageBox(
          failureMessage("The Blockvale launcher is damaged (" + *damage + ") and could not be repaired" +
                             (start ? "; starting the installed version." : ". Please install it again."),
                         repairCause),
          settings.messageBoxTitle,
          start ? brelin::platform::MessageLevel::Warning : brelin::platform::MessageLevel::Error);
      status = start ? 0 : 1;
    } else if (update && !locked) {
      // No update runs without the lock: the installed versions start, as when the service
      // cannot be reached, and the player learns why they were not updated.
      start = startInstalledWithoutLock(settings, lockProblem);
      status = start ? 0 : 1;
    } else if (update && relaunchCount() < maxRelaunches) {
      configuration.handOver(handover);
      const UpdaterRun run = runUpdater(argc, argv, settings);
      if (run != UpdaterRun::Relaunched) handover.discard();
      start = run == UpdaterRun::StartInstalled;
      status = run == UpdaterRun::Failed ? 1 : 0;
    } else if (update) {
      REPORT_EVENT << "Still out of date after " << relaunchCount()
                   << " relaunches in a row; starting the launcher core with what is installed.";
      start = true;
    }
    if (start) {
      handover.discard();
      update::ManifestHandover::end();
      ::unsetenv(relaunchCountVariable);  // the next start is a new series
      if (!StartLibrary(settings, argc, argv)) {
        // Nothing could be started: on a first start without the service, say why.
        if (configuration.manifestProblem) {
          brelin::platform::showMessageBox(
              failureMessage(settings.downloadFailedMessage, configuration.manifestProblem), settings.messageBoxTitle,
              brelin::platform::MessageLevel::Error);
        }
        configuration.invalidateVersions();
        status = 1;
      }
    }
  }
  return status;
}
