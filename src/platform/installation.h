// Who keeps an installed launcher up to date, as the user running it finds it: the launcher
// itself when this user can replace it, or whoever installed it (a package manager, an
// administrator) when it belongs to another user. Reads the disk; any thread.
#pragma once

#include "fs/filesystem.h"

namespace brelin::platform {

enum class Installation {
  // The user can write the program and the folder around its bundle: the bootstrap updates
  // itself there.
  Writable,
  // The program is the user's own but cannot be written (a read-only volume, a copy made
  // read-only), or it cannot be examined: the launcher cannot run from there.
  ReadOnly,
  // The program belongs to another user and this one cannot write it (a package
  // installation), or the folder around its bundle is closed to this user: the bootstrap is
  // left to whoever installed it; the other components are the user's own.
  Managed,
  // The bundle is marked as a package manager's (bundle.h, packageMarkOfBundle): whoever
  // runs it, root included, the bootstrap is left to the package manager; the other
  // components are the user's own.
  Packaged,
};

// The installation of `executable` as the user `user` finds it.
Installation installationOf(const filesystem::base_filesystem& fs, const filesystem::path& executable, unsigned user);

}  // namespace brelin::platform
