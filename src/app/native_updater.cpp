#include "app/native_updater.h"

#include "app/common.h"
#include "app/driver.h"
#include "app/reporting.h"
#include "app/usage.h"
#include "config/build_config.h"
#include "config/settings.h"
#include "fs/posix_filesystem.h"
#include "log/log_system.h"
#include "net/curl_wrap.h"
#include "platform/interrupts.h"
#include "platform/platform.h"
#include "tessel/manifests.h"
#include "ui/desktop.h"
#include "ui/desktop_window.h"

int nativeUpdaterMain(std::vector<std::string> arguments) {
  return nativeUpdaterMain(std::move(arguments), Endpoints::ofBuild());
}

int nativeUpdaterMain(std::vector<std::string> arguments, const std::string& releaseManifestUrl) {
  Endpoints endpoints = Endpoints::ofBuild();
  // Only the manifest URL differs; error reports still go where the build sends them.
  endpoints.releaseManifestUrl = releaseManifestUrl;
  return nativeUpdaterMain(std::move(arguments), endpoints);
}

int nativeUpdaterMain(std::vector<std::string> arguments, const Endpoints& endpoints) {
  if (asksForHelp(arguments)) {
    printUpdaterHelp();
    return 0;
  }
  if (asksForVersion(arguments)) {
    printVersion("nativeUpdater");
    return 0;
  }
  // Ctrl-C cancels the update as the window's Cancel does; taken before any thread starts.
  brelin::platform::InterruptWatch interrupts;
  brelin::platform::returnLargeBuffersToTheSystem();
  const ui::DesktopSession desktop;
  const ReportingSession reporting("launcher-updater@" + BuildConfig.version, endpoints);
  openRunLog(Settings::getAppDataFolder() / "updater_log.txt");
  if (!brelin::net::initialize()) {
    brelin::platform::showMessageBox("Unable to initialize the network library.", Settings::getMessageBoxTitle(),
                                     brelin::platform::MessageLevel::Error);
    return 1;
  }
  tessel::init();
  // The updater's transfers go to the content service, built for many at once.
  brelin::net::NetQueue queue(brelin::platform::getUserAgent("BlockvaleLauncherBootstrap", BuildConfig.version),
                              brelin::net::NetQueue::contentLimits);
  ui::DesktopWindow window(Settings::getMessageBoxTitle());
  interrupts.onInterrupt([&window] { window.requestCancel(); });
  const int result = commonMain(queue, &window, arguments, endpoints.releaseManifestUrl, endpoints.manifestKeys);
  interrupts.onInterrupt(nullptr);
  window.close();
  return result;
}
