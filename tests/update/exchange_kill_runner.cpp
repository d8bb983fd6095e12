// Runs one component update in a process of its own, killed (SIGKILL) the moment its new
// version has taken the folder's place, before anything after the exchange runs:
//   exchange_kill_runner MANIFEST_URL MANIFEST_SHA1 VERSION FOLDER STAGING
#include <csignal>
#include <iostream>

#include "engine/update_executor.h"
#include "fs/posix_filesystem.h"
#include "net/curl_wrap.h"
#include "tessel/manifests.h"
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
  // Where the filesystem exchanges no folders, the new version is renamed into place.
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
  if (argc != 6) {
    std::cerr << "usage: exchange_kill_runner MANIFEST_URL MANIFEST_SHA1 VERSION FOLDER STAGING\n";
    return 2;
  }
  if (!brelin::net::initialize()) return 3;
  tessel::init();
  const engine::UpdateEntry entry{argv[3], argv[1], argv[2]};
  const path folder = path::fromUnixyPath(argv[4]);
  KilledAfterExchange fs(folder);
  brelin::net::NetQueue queue;
  engine::UpdateExecutor executor(fs, queue, entry, folder, path::fromUnixyPath(argv[5]), {}, {});
  return executor.recording(update::versionRecordOf(entry)).leavingPreviousVersion().run() ? 0 : 1;
}
