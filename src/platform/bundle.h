// The application bundle, as the build lays it out:
//   <name>.app/Contents/MacOS/<main executable>
//   <name>.app/Contents/<updater bundle>.app/Contents/MacOS/<updater>
// A bundle is a folder whose name ends in ".app" and which holds Contents/MacOS/<executable>;
// the updater's bundle nested in another's Contents is a part of that one, never an
// application of its own. Only the executable's presence is looked up on disk.
#pragma once

#include <optional>

#include "fs/path.h"

namespace brelin::platform {

// The bundle `executable` belongs to: B for B/Contents/MacOS/<executable>; for the updater
// (B/Contents/<updater bundle>/Contents/MacOS/<updater>), the bundle B around it, which must
// hold the main executable. None anywhere else.
std::optional<filesystem::path> bundleOfExecutable(const filesystem::path& executable);
// The updater of a bundle.
filesystem::path updaterOfBundle(const filesystem::path& bundle);
// The file by which an install says that a package manager updates the bundle
// (<bundle>/Contents/package-managed): the launcher never updates itself there.
filesystem::path packageMarkOfBundle(const filesystem::path& bundle);

}  // namespace brelin::platform
