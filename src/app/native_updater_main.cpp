// nativeUpdater: the updater host. Initialises networking, makes the net queue with the
// bootstrap's user agent and a progress window, runs the update driver and exits with its
// result.
#include <string>
#include <vector>

#include "app/driver.h"
#include "config/build_config.h"
#include "config/settings.h"
#include "net/curl_wrap.h"
#include "platform/platform.h"
#include "tessel/manifests.h"
#include "ui/terminal_window.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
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
