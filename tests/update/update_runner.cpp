// Runs one component update in a process of its own, so that tests can kill it midway:
//   update_runner MANIFEST_URL MANIFEST_SHA1 VERSION FOLDER STAGING
#include <iostream>

#include "net/curl_wrap.h"
#include "tessel/manifests.h"
#include "ui/terminal_window.h"
#include "update/component_tasks.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: update_runner MANIFEST_URL MANIFEST_SHA1 VERSION FOLDER STAGING\n";
    return 2;
  }
  if (!brelin::net::initialize()) return 3;
  tessel::init();
  const engine::UpdateEntry entry{argv[3], argv[1], argv[2]};
  bool ok = false;
  {
    brelin::net::NetQueue queue;
    TerminalWindow window;
    ok = update::UpdateTesselComponent(queue, entry, "component", brelin::filesystem::path::fromUnixyPath(argv[4]),
                               brelin::filesystem::path::fromUnixyPath(argv[5]), window);
  }
  return ok ? 0 : 1;
}
