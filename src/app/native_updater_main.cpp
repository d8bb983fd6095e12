// nativeUpdater: the updater host. Opens its log ("updater_log.txt" in the application-data
// folder), initialises networking, makes the net queue with the bootstrap's user agent and a
// progress window, runs the update driver and exits with its result.
#include <string>
#include <vector>

#include "app/driver.h"
#include "config/build_config.h"
#include "config/settings.h"
#include "fs/posix_filesystem.h"
#include "log/log_system.h"
#include "net/curl_wrap.h"
#include "platform/platform.h"
#include "tessel/manifests.h"
#include "ui/terminal_window.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  logging::open(brelin::filesystem::posix_filesystem(), Settings::getAppDataFolder() / "updater_log.txt", false);
  if (!brelin::net::initialize()) {
    brelin::platform::showMessageBox("Unable to initialize the network library.", "Blockvale Launcher");
    return 1;
  }
  tessel::init();
  int result = 0;
  {
    brelin::net::NetQueue queue(brelin::platform::getUserAgent("BlockvaleLauncherBootstrap", BuildConfig.version));
    TerminalWindow window;
    result = commonMain(queue, &window, arguments);
    window.close();
  }
  return result;
}
