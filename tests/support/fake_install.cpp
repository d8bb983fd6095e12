/*
 * Points the data, cache and temporary folder variables into one temporary folder, creates an
 * application folder there, and builds launcher command lines that name it.
 */
#include "fake_install.h"

#include <utility>

#include "fs/posix_filesystem.h"

namespace testsupport {

FakeInstall::FakeInstall(std::string applicationFolder) : applicationFolder_(std::move(applicationFolder)) {
  env.set("XDG_DATA_HOME", (dir / "data").toUnixyPath());
  env.set("TMPDIR", (dir / "tmp").toUnixyPath());
  env.set("XDG_CACHE_HOME", (dir / "cache").toUnixyPath());
  brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  // Of the folders named here only the application folder and tmp are created; data and cache are
  // just paths.
  fs.recursive_mkdir(applicationDir(), ec);
  fs.recursive_mkdir(dir / "tmp", ec);
}

std::vector<std::string> FakeInstall::arguments(const std::vector<std::string>& extra) const {
  std::vector<std::string> a{"/x/blockvale-launcher", "--nativeStartupPath", applicationDir().toUnixyPath()};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

}  // namespace testsupport
