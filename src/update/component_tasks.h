// Updating one component through a progress window: the bootstrap's bundle, or a component
// folder whose version file is written only after its update succeeded.
#pragma once

#include <string>

#include "config/settings.h"
#include "fs/path.h"
#include "net/net_queue.h"
#include "update/update_entry.h"
#include "update/window.h"

// The bundle folder the bootstrap updates: the parent of a "Contents" application folder;
// none when the program does not run from a bundle.
std::optional<brelin::filesystem::path> bootstrapFolder(const Settings& settings);

bool UpdateBootstrap(brelin::net::NetQueue& queue, const UpdateEntry& entry, Window& window, Settings& settings);
bool UpdateTesselComponent(brelin::net::NetQueue& queue, const UpdateEntry& entry, const std::string& displayName,
                           const brelin::filesystem::path& folder, const brelin::filesystem::path& stagingFolder,
                           Window& window);
