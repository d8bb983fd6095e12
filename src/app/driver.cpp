#include "app/driver.h"

#include "app/common.h"
#include "config/build_config.h"
#include "log/log_stream.h"
#include "platform/platform.h"
#include "report/streams.h"
#include "update/component_tasks.h"
#include "update/launcher_configuration.h"
#include "update/update_lock.h"

namespace {

bool updateCommonComponents(brelin::net::NetQueue& queue, Settings& settings, Window& window,
                            LauncherConfiguration& configuration) {
  const auto staging = stagingFolderOf(settings);
  if (configuration.shouldUpdateLauncher()) {
    REPORT_CRUMB(Update, Info) << "Game launcher outdated!";
    const bool jar = brelin::platform::shouldUseJar();
    const auto& entry = jar ? configuration.launcherJava.entry : configuration.launcherCore.entry;
    if (!UpdateTesselComponent(queue, *entry, Settings::getApplicationName(), settings.launcherDir, staging, window)) {
      brelin::platform::showMessageBox(jar ? settings.updateLauncherFailedMessage : settings.updateNativeLauncherFailedMessage,
                                       settings.messageBoxTitle);
      return false;
    }
  }
  if (configuration.shouldUpdateJavaRuntime()) {
    REPORT_CRUMB(Update, Info) << "Runtime outdated!";
    if (!UpdateTesselComponent(queue, *configuration.javaRuntime.entry, "Java runtime", settings.javaDir, staging, window)) {
      brelin::platform::showMessageBox(settings.updateRuntimeFailedMessage, settings.messageBoxTitle);
      return false;
    }
  }
  return true;
}

}  // namespace

int commonMain(brelin::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments) {
  return commonMain(queue, window, arguments, BuildConfig.manifestUrl);
}

int commonMain(brelin::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments,
               const std::string& releaseManifestUrl) {
  Settings settings = commonSetup(arguments);
  if (!settings.checkValidStartDirectory()) {
    REPORT_EVENT << "Invalid start directory!";
    brelin::platform::showMessageBox(settings.startDirectoryError, settings.messageBoxTitle);
    return 1;
  }
  if (!settings.checkValidApplicationDirectory()) {
    REPORT_EVENT << "Could not access application directory.";
    brelin::platform::showMessageBox(settings.applicationDirectoryError, settings.messageBoxTitle);
    return 1;
  }

  // Decided only once no other launcher or updater is at work on the same game folder.
  const auto lock = lockUpdates(settings, [&] {
    if (window == nullptr) return;
    window->show();
    window->setTitle(settings.messageBoxTitle);
    window->setStatus(waitingForAnotherLauncherText);
    window->setIndeterminate(true);
  });
  if (!lock) {
    brelin::platform::showMessageBox(settings.updateNativeLauncherFailedMessage, settings.messageBoxTitle);
    return 1;
  }
  LauncherConfiguration configuration(queue, settings, releaseManifestUrl);
  if (configuration.shouldUpdateBootstrap()) {
    REPORT_CRUMB(Update, Info) << "Updating bootstrap...";
    if (!UpdateBootstrap(queue, *configuration.bootstrap.entry, *window, settings)) {
      REPORT_EVENT << "Updating bootstrap failed!";
      brelin::platform::showMessageBox(settings.updateNativeLauncherFailedMessage, settings.messageBoxTitle);
      return 1;
    }
    // A new build takes over after the relaunch. A repair that re-verified the running
    // build has nothing to hand over, so the other components are brought up now.
    if (configuration.bootstrap.entry->versionName != BuildConfig.version) return 0;
  }
  if (!updateCommonComponents(queue, settings, *window, configuration)) {
    REPORT_EVENT << "Updating common component failed!";
    return 1;
  }
  return 0;
}
