// A player's machine inside one temporary folder, for tests that build Settings: the
// environment's data, cache and temporary folders (XDG_DATA_HOME, XDG_CACHE_HOME, TMPDIR)
// point into it and an
// application folder exists there, so a run touches nothing of the user's. The environment
// and the current folder are put back when it ends.
#pragma once

#include <string>
#include <vector>

#include "environment.h"
#include "fs/path.h"
#include "temp_dir.h"

namespace testsupport {

class FakeInstall {
 public:
  // `applicationFolder` is relative to the temporary folder; data/, cache/ and tmp/ sit
  // beside it.
  explicit FakeInstall(std::string applicationFolder = "app/Blockvale.app/Contents");

  brelin::filesystem::path applicationDir() const { return dir / applicationFolder_; }
  // A launcher's command line: the program, "--nativeStartupPath" and the application
  // folder, then `extra`.
  std::vector<std::string> arguments(const std::vector<std::string>& extra = {}) const;

  TempDir dir;
  // After `dir`, so the current folder is given back before the folder is removed.
  ScopedEnvironment env;

 private:
  std::string applicationFolder_;
};

}  // namespace testsupport
