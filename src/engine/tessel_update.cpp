#include "engine/tessel_update.h"

#include "engine/update_executor.h"
#include "fs/posix_filesystem.h"

namespace engine {

bool tesselUpdate(brelin::net::NetQueue& queue, const UpdateEntry& entry, const brelin::filesystem::path& targetFolder,
                  const brelin::filesystem::path& stagingFolder, std::function<void(double)> progress,
                  std::function<void(const std::string&)> status) {
  brelin::filesystem::posix_filesystem fs;
  return UpdateExecutor(fs, queue, entry, targetFolder, stagingFolder, std::move(progress), std::move(status)).run();
}

}  // namespace engine
