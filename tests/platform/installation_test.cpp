#include "platform/installation.h"

#include <gtest/gtest.h>

#include <set>

#include "fs/posix_filesystem.h"
#include "platform/bundle.h"
#include "temp_dir.h"

namespace {

using brelin::filesystem::path;
using brelin::platform::Installation;

// The real files of a temporary folder, with the writability and owners that another user
// would see: root, which runs the tests, may write everything.
class SeenAs : public brelin::filesystem::posix_filesystem {
 public:
  std::set<std::string> closed;      // not writable
  std::set<std::string> unreadable;  // writability cannot be determined
  std::set<std::string> othersOwn;   // owned by another user
  // An empty path yields an empty string, because back() on an empty list is undefined.
  std::string last(const path& p) const { return p.components.empty() ? "" : p.components.back(); }

  // Matches on the last component alone: "lib" means the folder that holds the bundle, and
  // "blockvale-launcher" covers both the bundled and the loose copy. A name in both sets reports
  // the error, as unreadable is asked first.
  bool is_writable(const path& p, std::error_code& ec) const override {
    if (unreadable.contains(last(p))) {
      ec = std::make_error_code(std::errc::io_error);
      return false;
    }
    ec.clear();
    return !closed.contains(last(p));
  }
  // Keeps the real details and replaces the owner: 0, which is root, for names in othersOwn, and
  // 1000 for the rest.
  brelin::filesystem::file_details symlink_details(const path& p, std::error_code& ec) const override {
    auto details = posix_filesystem::symlink_details(p, ec);
    details.owner = othersOwn.contains(last(p)) ? 0 : user;
    return details;
  }
  static constexpr unsigned user = 1000;
};

TEST(Installation, WhoUpdatesIt) {
  testsupport::TempDir dir;
  std::error_code ec;
  const brelin::filesystem::posix_filesystem fs;
  // lib/Blockvale.app/Contents/MacOS/blockvale-launcher, and a loose copy beside lib.
  const path executable = dir / "lib/Blockvale.app/Contents/MacOS/blockvale-launcher";
  ASSERT_TRUE(fs.recursive_mkdir(executable.parent_path(), ec));
  testsupport::writeFile(executable, "#!/bin/sh\n");
  testsupport::writeFile(dir / "blockvale-launcher", "#!/bin/sh\n");

  struct Row {
    const char* what;
    std::set<std::string> closed, unreadable, othersOwn;
    Installation expected;
    bool loose = false;
    bool marked = false;  // the bundle holds the package manager's mark
  };
  const Row rows[] = {
      {"the player's own bundle", {}, {}, {}, Installation::Writable},
      {"a read-only copy of the player's", {"blockvale-launcher"}, {}, {}, Installation::ReadOnly},
      {"a package installation",
       {"blockvale-launcher", "lib"},
       {},
       {"blockvale-launcher", "lib"},
       Installation::Managed},
      {"another user's, closed to this one", {"blockvale-launcher"}, {}, {"blockvale-launcher"}, Installation::Managed},
      {"the player's bundle in a folder closed to the player", {"lib"}, {}, {"lib"}, Installation::Managed},
      {"writable by the player's group, in another's folder",
       {"lib"},
       {},
       {"blockvale-launcher", "lib"},
       Installation::Managed},
      {"writability unknown", {}, {"blockvale-launcher"}, {}, Installation::ReadOnly},
      {"a loose program of the player's", {}, {}, {}, Installation::Writable, true},
      {"a loose program of another user",
       {"blockvale-launcher"},
       {},
       {"blockvale-launcher"},
       Installation::Managed,
       true},
      // A package, whoever runs it: root may write it, and it is still the package manager's.
      {"a package's bundle, to root", {}, {}, {"blockvale-launcher", "lib"}, Installation::Packaged, false, true},
      {"a package's bundle, to another user",
       {"blockvale-launcher", "lib"},
       {},
       {"blockvale-launcher", "lib"},
       Installation::Packaged,
       false,
       true},
      {"a bundle of the player's marked so at its install", {}, {}, {}, Installation::Packaged, false, true},
  };
  for (const Row& r : rows) {
    SeenAs seen;
    seen.closed = r.closed;
    seen.unreadable = r.unreadable;
    seen.othersOwn = r.othersOwn;
    const path program = r.loose ? dir / "blockvale-launcher" : executable;
    const path mark = brelin::platform::packageMarkOfBundle(dir / "lib/Blockvale.app");
    if (r.marked) testsupport::writeFile(mark, "");
    EXPECT_EQ(brelin::platform::installationOf(seen, program, SeenAs::user), r.expected) << r.what;
    fs.remove(mark, ec);
  }
  // A mark that is no file marks nothing.
  ASSERT_TRUE(fs.recursive_mkdir(brelin::platform::packageMarkOfBundle(dir / "lib/Blockvale.app"), ec));
  EXPECT_EQ(brelin::platform::installationOf(SeenAs(), executable, SeenAs::user), Installation::Writable);
  // A program that is not there can be neither written nor run from.
  SeenAs seen;
  seen.closed = {"ghost"};
  EXPECT_EQ(brelin::platform::installationOf(seen, dir / "ghost", SeenAs::user), Installation::ReadOnly);
}

}  // namespace
