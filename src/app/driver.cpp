#include "app/driver.h"

#include <optional>

#include "app/common.h"
#include "config/build_config.h"
#include "engine/failure_cause.h"
#include "engine/leftover_sweep.h"
#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "platform/platform.h"
#include "report/streams.h"
#include "update/cancellation.h"
#include "update/component_tasks.h"
#include "update/launcher_configuration.h"
#include "update/manifest_handover.h"
#include "update/product_signature.h"
#include "update/update_lock.h"

namespace {

using engine::FailureCause;
using engine::failureMessage;
using update::Cancellation;
using update::hasInstalledVersion;
using update::LauncherConfiguration;
using update::LockProblem;
using update::stagingFolderOf;
using update::UpdateBootstrap;
using update::UpdateTesselComponent;

enum class ComponentsUpdate { Done, Failed, InstalledKept };

bool installedVersionsComplete(const Settings& settings) {
  return hasInstalledVersion(settings.launcherDir) && hasInstalledVersion(settings.javaDir);
}

// After the player cancelled: what is installed starts when it is complete (the player asked
// for no message); otherwise the player is told that the game needs the update finished.
ComponentsUpdate cancelled(const Settings& settings, const std::string& displayName) {
  if (installedVersionsComplete(settings)) {
    REPORT_CRUMB(Update, Info) << "The update was cancelled; the installed version starts.";
    return ComponentsUpdate::InstalledKept;
  }
  REPORT_CRUMB(Update, Info) << "The update was cancelled, and the " << displayName << " is not installed.";
  brelin::platform::showMessageBox(
      failureMessage("The update was cancelled, so Blockvale cannot start yet: the " + displayName +
                         " is not installed. Start Blockvale again to finish the update; what was downloaded is kept.",
                     std::nullopt),
      settings.messageBoxTitle, brelin::platform::MessageLevel::Error);
  return ComponentsUpdate::Failed;
}

// Tells the player that a component could not be updated, and why: the installed versions
// start when both are complete, else the run fails.
ComponentsUpdate componentFailed(const Settings& settings, const std::string& displayName,
                                 const std::string& failedMessage, const FailureCause& cause) {
  if (cause.kind == FailureCause::Kind::Cancelled) return cancelled(settings, displayName);
  if (installedVersionsComplete(settings)) {
    REPORT_CRUMB(Update, Warning) << "The " << displayName << " could not be updated; the installed version starts.";
    brelin::platform::showMessageBox(
        engine::failureMessage("The " + displayName + " could not be updated; starting the installed version.", cause),
        settings.messageBoxTitle);
    return ComponentsUpdate::InstalledKept;
  }
  brelin::platform::showMessageBox(failureMessage(failedMessage, cause), settings.messageBoxTitle,
                                   brelin::platform::MessageLevel::Error);
  return ComponentsUpdate::Failed;
}

ComponentsUpdate updateCommonComponents(brelin::net::NetQueue& queue, Settings& settings, Window& window,
                                        LauncherConfiguration& configuration, Cancellation& cancellation) {
  const auto staging = stagingFolderOf(settings);
  if (configuration.shouldUpdateLauncher()) {
    REPORT_CRUMB(Update, Info) << "Game launcher outdated!";
    const bool jar = brelin::platform::shouldUseJar();
    const auto& entry = jar ? configuration.launcherJava.entry : configuration.launcherCore.entry;
    const std::string name = Settings::getApplicationName();
    FailureCause cause;
    if (!UpdateTesselComponent(queue, *entry, name, settings.launcherDir, staging, window, &cause, &cancellation)) {
      // The launcher core is the game launcher, whichever form it takes.
      return componentFailed(settings, name, settings.updateLauncherFailedMessage, cause);
    }
  }
  if (configuration.shouldUpdateJavaRuntime()) {
    // The launcher core's previous version goes first: the runtime's update needs the room.
    if (configuration.shouldUpdateLauncher()) engine::removeLeftoversBeside({settings.launcherDir});
    REPORT_CRUMB(Update, Info) << "Runtime outdated!";
    if (cancellation.requested()) return cancelled(settings, "Java runtime");
    FailureCause cause;
    if (!UpdateTesselComponent(queue, *configuration.javaRuntime.entry, "Java runtime", settings.javaDir, staging,
                               window, &cause, &cancellation)) {
      return componentFailed(settings, "Java runtime", settings.updateRuntimeFailedMessage, cause);
    }
  }
  return ComponentsUpdate::Done;
}

}  // namespace

int commonMain(brelin::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments) {
  return commonMain(queue, window, arguments, BuildConfig.manifestUrl);
}

int commonMain(brelin::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments,
               const std::string& releaseManifestUrl, const std::vector<signing::PublicKey>& trustedKeys) {
  Settings settings = commonSetup(arguments);
  if (!settings.checkValidStartDirectory()) {
    REPORT_EVENT << "Invalid start directory!";
    brelin::platform::showMessageBox(settings.startDirectoryError, settings.messageBoxTitle,
                                     brelin::platform::MessageLevel::Error);
    return 1;
  }
  if (!settings.checkValidApplicationDirectory()) {
    REPORT_EVENT << "Could not access application directory.";
    brelin::platform::showMessageBox(settings.applicationDirectoryError, settings.messageBoxTitle,
                                     brelin::platform::MessageLevel::Error);
    return 1;
  }

  // Decided only once no other launcher or updater is at work on the same game folder.
  LockProblem lockProblem;
  const auto lock = lockUpdates(
      settings, "the Blockvale updater",
      [&](const std::string& status) {
        if (window == nullptr) return;
        window->show();
        window->setTitle(settings.messageBoxTitle);
        window->setStatus(status);
        window->setIndeterminate(true);
      },
      lockProblem);
  if (!lock) {
    // Nothing is updated without the lock; what is installed still starts.
    return startInstalledWithoutLock(settings, lockProblem) ? updateFailedInstalledKept : 1;
  }
  std::optional<engine::LeftoverSweep> sweep(std::in_place, settings);  // beside the question to the service
  // The launcher that started this updater hands over the product manifest it decided on; the
  // instance started after the update decides on the same one.
  const brelin::filesystem::posix_filesystem fs;
  const update::ManifestHandover handover(fs, settings, false);
  update::LauncherConfiguration configuration(queue, settings, releaseManifestUrl, trustedKeys, &handover);
  sweep.reset();
  configuration.handOver(handover);
  // The window's Cancel (or Ctrl-C) stops the update that runs, and the driver starts none after it.
  Cancellation cancellation;
  if (configuration.shouldUpdateBootstrap()) {
    REPORT_CRUMB(Update, Info) << "Updating bootstrap...";
    FailureCause cause;
    if (!UpdateBootstrap(queue, *configuration.bootstrap.entry, *window, settings, &cause, &cancellation)) {
      if (cause.kind == FailureCause::Kind::Cancelled) {
        return cancelled(settings, "Blockvale launcher") == ComponentsUpdate::InstalledKept ? updateFailedInstalledKept
                                                                                            : 1;
      }
      REPORT_EVENT << "Updating bootstrap failed!";
      // The bootstrap that runs now goes on: the player keeps playing the installed versions.
      return componentFailed(settings, "launcher bootstrap", settings.updateNativeLauncherFailedMessage, cause) ==
                     ComponentsUpdate::InstalledKept
                 ? updateFailedInstalledKept
                 : 1;
    }
    // A new build takes over after the relaunch. A repair that re-verified the running
    // build has nothing to hand over, so the other components are brought up now.
    if (configuration.bootstrap.entry->versionName != BuildConfig.version) return 0;
  }
  const ComponentsUpdate components = updateCommonComponents(queue, settings, *window, configuration, cancellation);
  if (components == ComponentsUpdate::Done) return 0;
  // A cancel is the player's choice, not a failure to report.
  if (!cancellation.requested()) REPORT_EVENT << "Updating common component failed!";
  return components == ComponentsUpdate::InstalledKept ? updateFailedInstalledKept : 1;
}
