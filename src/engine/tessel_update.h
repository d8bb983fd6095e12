// Brings one component folder to the state of a release (update_executor.h): fetches and
// verifies the release manifest, inspects the folder, downloads every missing content, and
// replaces the folder whole with the new version once everything is in place; the staging
// folder is removed afterwards. Blocks the calling thread; progress may also be called from
// the net queue's worker thread.
#pragma once

#include <functional>
#include <string>

#include "engine/update_entry.h"
#include "fs/path.h"
#include "net/net_queue.h"

namespace engine {

// progress: 0-5 manifest, 5-85 downloads, 85-100 operations, -1 no measure.
bool tesselUpdate(brelin::net::NetQueue& queue, const UpdateEntry& entry, const brelin::filesystem::path& targetFolder,
                  const brelin::filesystem::path& stagingFolder, std::function<void(double)> progress,
                  std::function<void(const std::string&)> status);

}  // namespace engine
