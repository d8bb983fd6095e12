// Brings one component folder to the state of a release: fetches and verifies the release
// manifest, inspects the folder, downloads every missing content into the staging folder
// (nothing is applied unless every download succeeded), applies the file operations in
// order and removes the staging folder. Every file is replaced atomically, so a run that is
// killed midway leaves a folder that the next run inspects and completes. Blocks the
// calling thread; progress may also be called from the net queue's worker thread.
#pragma once

#include <functional>
#include <string>

#include "fs/path.h"
#include "net/net_queue.h"
#include "update/update_entry.h"

// progress: 0-5 manifest, 5-85 downloads, 85-100 operations, -1 no measure.
bool tesselUpdate(brelin::net::NetQueue& queue, const UpdateEntry& entry, const brelin::filesystem::path& targetFolder,
                  const brelin::filesystem::path& stagingFolder, std::function<void(double)> progress,
                  std::function<void(const std::string&)> status);
