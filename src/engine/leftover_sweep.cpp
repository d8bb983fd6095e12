/*
 * Removes update leftovers beside component folders, either at once or as a job of the shared pool
 * whose future the destructor waits on.
 */
#include "engine/leftover_sweep.h"

#include <memory>
#include <system_error>
#include <utility>

#include "engine/folder_exchange.h"
#include "fs/posix_filesystem.h"
#include "threadpool/pool.h"

namespace engine {

void removeLeftoversBeside(const std::vector<brelin::filesystem::path>& folders) {
  const brelin::filesystem::posix_filesystem fs;
  for (const auto& folder : folders) {
    std::error_code ec;
    const auto replaced = FolderExchange::replacedFolder(fs, folder, ec);
    // A folder that cannot be resolved is passed over, and the rest are still swept.
    if (replaced) FolderExchange::removeLeftovers(fs, *replaced);
  }
}

LeftoverSweep::LeftoverSweep(const Settings& settings)
    : LeftoverSweep(std::vector{settings.launcherDir, settings.javaDir}) {}

LeftoverSweep::LeftoverSweep(std::vector<brelin::filesystem::path> folders) {
  // A packaged_task cannot be copied; holding it by shared_ptr keeps the posted lambda copyable.
  auto sweep =
      std::make_shared<std::packaged_task<void()>>([folders = std::move(folders)] { removeLeftoversBeside(folders); });
  done_ = sweep->get_future();
  threadpool::Pool::shared().postBulk([sweep] { (*sweep)(); });
}

// Unlike get(), wait() does not rethrow an exception the job stored, so none leaves the destructor
// that way.
LeftoverSweep::~LeftoverSweep() { done_.wait(); }

}  // namespace engine
