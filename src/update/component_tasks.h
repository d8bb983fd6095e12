// Updating one component through a progress window: the bootstrap's bundle, or a component
// folder whose version file is replaced together with its files.
#pragma once

#include <optional>
#include <string>

#include "config/settings.h"
#include "engine/failure_cause.h"
#include "engine/update_entry.h"
#include "fs/path.h"
#include "net/net_queue.h"
#include "update/cancellation.h"
#include "window/window.h"

namespace update {

// The bundle the bootstrap updates: the bundle of the run's executable (platform/bundle.h),
// whose Contents folder is the application folder; none when the program does not run from
// a bundle.
std::optional<brelin::filesystem::path> bootstrapFolder(const Settings& settings);
// Where the run's updates stage their downloads.
brelin::filesystem::path stagingFolderOf(const Settings& settings);

// Both show the figures of the downloads in the window; after a failure `cause`, when
// given, tells why. A request of `cancellation`, when given, stops them (the cause is then
// Cancelled).
bool UpdateBootstrap(brelin::net::NetQueue& queue, const engine::UpdateEntry& entry, Window& window, Settings& settings,
                     engine::FailureCause* cause = nullptr, Cancellation* cancellation = nullptr);
bool UpdateTesselComponent(brelin::net::NetQueue& queue, const engine::UpdateEntry& entry,
                           const std::string& displayName, const brelin::filesystem::path& folder,
                           const brelin::filesystem::path& stagingFolder, Window& window,
                           engine::FailureCause* cause = nullptr, Cancellation* cancellation = nullptr);

}  // namespace update
