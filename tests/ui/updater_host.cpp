// The updater of the bundle, as nativeUpdater runs it, against the test's release server:
//   updater_host [--speed-window-ms MS] [--peak-resident FILE] PRODUCT_MANIFEST_URL ARGUMENTS...
// --speed-window-ms shortens the window over which a transfer must keep up its speed floor;
// --peak-resident writes the process's peak resident size (VmHWM, in KiB) to FILE at the end.
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/native_updater.h"
#include "net/transfer.h"

namespace {

std::string peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::to_string(std::stol(line.substr(6)));
  }
  return "0";
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  std::string peakFile;
  while (first + 1 < argc && std::string(argv[first]).rfind("--", 0) == 0) {
    const std::string option = argv[first];
    if (option == "--speed-window-ms") {
      brelin::net::SpeedFloor floor = brelin::net::speedFloor();
      floor.window = std::chrono::milliseconds(std::stol(argv[first + 1]));
      brelin::net::setSpeedFloor(floor);
    } else if (option == "--peak-resident") {
      peakFile = argv[first + 1];
    } else {
      break;
    }
    first += 2;
  }
  if (argc < first + 1) {
    std::cerr
        << "usage: updater_host [--speed-window-ms MS] [--peak-resident FILE] PRODUCT_MANIFEST_URL ARGUMENTS...\n";
    return 2;
  }
  std::vector<std::string> arguments{argv[0]};
  arguments.insert(arguments.end(), argv + first + 1, argv + argc);
  const int status = nativeUpdaterMain(arguments, argv[first]);
  if (!peakFile.empty()) std::ofstream(peakFile) << peakResidentKiB() << "\n";
  return status;
}
