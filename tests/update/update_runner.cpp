// Runs one component update in a process of its own, so that tests can kill it midway:
//   update_runner MANIFEST_URL MANIFEST_SHA1 VERSION FOLDER STAGING [--killed-after-exchange]
// With --killed-after-exchange it kills itself (SIGKILL) the moment the new version has
// taken the folder's place, before anything after the exchange runs.
#include <csignal>
#include <iostream>
#include <string>

#include "engine/update_executor.h"
#include "fs/posix_filesystem.h"
#include "net/curl_wrap.h"
#include "tessel/manifests.h"
#include "ui/terminal_window.h"
#include "update/component_tasks.h"
#include "update/version_file.h"

namespace {

using brelin::filesystem::path;

class KilledAfterExchange : public brelin::filesystem::posix_filesystem {
 public:
  explicit KilledAfterExchange(path folder) : folder_(std::move(folder)) {}
  bool exchange(const path& a, const path& b, std::error_code& ec) const override {
    const bool done = posix_filesystem::exchange(a, b, ec);
    if (done && (a == folder_ || b == folder_)) std::raise(SIGKILL);
    return done;
  }
  // Where the filesystem exchanges no folders, the new tree is renamed into place.
  bool rename(const path& a, const path& b, std::error_code& ec) const override {
    const bool done = posix_filesystem::rename(a, b, ec);
    if (done && b == folder_ && a.components.back().rfind(folder_.components.back() + ".new-", 0) == 0) {
      std::raise(SIGKILL);
    }
    return done;
  }

 private:
  const path folder_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool killedAfterExchange = argc == 7 && std::string(argv[6]) == "--killed-after-exchange";
  if (argc != 6 && !killedAfterExchange) {
    std::cerr << "usage: update_runner MANIFEST_URL MANIFEST_SHA1 VERSION FOLDER STAGING [--killed-after-exchange]\n";
    return 2;
  }
  if (!brelin::net::initialize()) return 3;
  tessel::init();
  const engine::UpdateEntry entry{argv[3], argv[1], argv[2]};
  const path folder = path::fromUnixyPath(argv[4]);
  const path staging = path::fromUnixyPath(argv[5]);
  brelin::net::NetQueue queue;
  if (killedAfterExchange) {
    KilledAfterExchange fs(folder);
    engine::UpdateExecutor executor(fs, queue, entry, folder, staging, {}, {});
    return executor.recording(update::versionRecordOf(entry)).leavingPreviousVersion().run() ? 0 : 1;
  }
  TerminalWindow window;
  return update::UpdateTesselComponent(queue, entry, "component", folder, staging, window) ? 0 : 1;
}
