#include "engine/leftover_sweep.h"

#include <system_error>
#include <utility>

#include "fs/posix_filesystem.h"
#include "engine/folder_exchange.h"

namespace engine {

void removeLeftoversBeside(const std::vector<brelin::filesystem::path>& folders) {
  const brelin::filesystem::posix_filesystem fs;
  for (const auto& folder : folders) {
    std::error_code ec;
    const auto replaced = FolderExchange::replacedFolder(fs, folder, ec);
    if (replaced) FolderExchange::removeLeftovers(fs, *replaced);
  }
}

LeftoverSweep::LeftoverSweep(const Settings& settings)
    : LeftoverSweep(std::vector{settings.launcherDir, settings.javaDir}) {}

LeftoverSweep::LeftoverSweep(std::vector<brelin::filesystem::path> folders)
    : thread_([folders = std::move(folders)] { removeLeftoversBeside(folders); }) {}

}  // namespace engine
