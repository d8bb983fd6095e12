/*
 * Checks recursive_directory_iterator on real temporary folders. The walk helper runs the iterator
 * to its end and returns the visited paths relative to the root. The tests use that list to check
 * which entries appear and in which order, that links are not entered, and that a missing root
 * gives an error. The last test works on the iterator itself, because copies of it share one
 * position.
 */
#include "fs/directory_iterator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "fs/posix_filesystem.h"
#include "temp_dir.h"

namespace {

using namespace brelin::filesystem;
using testsupport::TempDir;

std::vector<std::string> walk(base_filesystem& fs, const path& root, std::error_code& ec) {
  std::vector<std::string> seen;
  // A default-constructed iterator is the end. After a failed start the first comparison already
  // ends the loop, so the caller sees an empty list and the error in ec.
  for (recursive_directory_iterator it(fs, root, ec), end; it != end; ++it) {
    path relative = it->path;
    // Dropping as many components as the root has leaves the path below it, such as b/c.
    relative.erase_first_n(root.components.size());
    seen.push_back(relative.toUnixyPath());
  }
  return seen;
}

TEST(RecursiveDirectoryIterator, EmptyFolderEndsAtOnce) {
  posix_filesystem fs;
  TempDir dir;
  std::error_code ec;
  EXPECT_TRUE(walk(fs, dir.path(), ec).empty());
  EXPECT_FALSE(ec);
}

TEST(RecursiveDirectoryIterator, YieldsFoldersBeforeTheirContentAndDoesNotFollowLinks) {
  posix_filesystem fs;
  TempDir dir;
  std::error_code ec;
  fs.recursive_mkdir(dir / "a/b/c", ec);
  fs.recursive_mkdir(dir / "elsewhere", ec);
  testsupport::writeFile(dir / "a/b/c/deep.txt", "x");
  testsupport::writeFile(dir / "a/top.txt", "x");
  testsupport::writeFile(dir / "elsewhere/hidden.txt", "x");
  ::symlink("../elsewhere", (dir / "a/link").toUnixyPath().c_str());

  const std::vector<std::string> seen = walk(fs, dir / "a", ec);
  EXPECT_FALSE(ec);
  // The order among entries of one folder is up to the system, so the set is compared sorted and
  // the order checked separately below.
  std::vector<std::string> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  // The link is listed as an entry, but link/hidden.txt is absent because the walk does not go
  // through it.
  EXPECT_EQ(sorted, (std::vector<std::string>{"b", "b/c", "b/c/deep.txt", "link", "top.txt"}));

  const auto at = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
  EXPECT_LT(at("b"), at("b/c"));
  EXPECT_LT(at("b/c"), at("b/c/deep.txt"));
}

TEST(RecursiveDirectoryIterator, MissingFolderGivesAnErrorAndNoEntries) {
  posix_filesystem fs;
  TempDir dir;
  std::error_code ec;
  EXPECT_TRUE(walk(fs, dir / "missing", ec).empty());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(RecursiveDirectoryIterator, CopiesShareTheWalk) {
  posix_filesystem fs;
  TempDir dir;
  std::error_code ec;
  testsupport::writeFile(dir / "one", "1");
  testsupport::writeFile(dir / "two", "2");
  recursive_directory_iterator it(fs, dir.path(), ec);
  recursive_directory_iterator copy = it;
  // The iterator starts on the first of two entries, so one step through each copy uses up both.
  ++copy;
  ++it;  // the shared walk has now passed both entries
  EXPECT_EQ(it, recursive_directory_iterator());
}

}  // namespace
