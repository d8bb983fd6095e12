// The folder exchange on its own: the new tree takes the folder's place in one step (or, where
// the filesystem cannot exchange, by setting the old one aside), whichever step fails the
// folder holds the old version or the new one whole, and what a stopped run left is cleared,
// an old version set aside put back.
#include "engine/folder_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "faulty_filesystem.h"
#include "temp_dir.h"

namespace {

using brelin::filesystem::path;
using engine::FolderExchange;

std::vector<std::string> namesIn(const path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder.toUnixyPath())) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class FolderExchangeTest : public ::testing::Test {
 protected:
  // The folder "c" holds the old version: its file "v" reads "old".
  FolderExchangeTest() {
    std::filesystem::create_directory((dir / "c").toUnixyPath());
    testsupport::writeFile(dir / "c/v", "old");
  }
  // A new version of "c", built, then exchanged; what the folder holds after.
  std::string exchange(testsupport::FaultyFilesystem& with, bool& committed) {
    FolderExchange exchange(with, dir / "c");
    std::error_code ec;
    EXPECT_TRUE(exchange.create(ec));
    testsupport::writeFile(exchange.tree() / "v", "new");
    committed = exchange.commit(ec);
    if (committed) {
      EXPECT_TRUE(exchange.removeOld(ec));
    }
    return testsupport::readFile(dir / "c/v");
  }
  testsupport::TempDir dir;
  brelin::filesystem::posix_filesystem fs;
};

TEST_F(FolderExchangeTest, TheNewVersionTakesThePlaceOrTheOldOneStays) {
  struct Row {
    const char* what;
    std::string failing;  // the kind of change that fails, "" for none
    std::errc error;
    bool committed;
  } rows[] = {
      {"exchanged in one step", "", std::errc::io_error, true},
      {"set aside where the filesystem cannot exchange", "exchange", std::errc::operation_not_supported, true},
      {"the exchange fails", "exchange", std::errc::read_only_file_system, false},
      {"the tree's mode cannot be set", "chmod", std::errc::permission_denied, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    testsupport::writeFile(dir / "c/v", "old");
    testsupport::FaultyFilesystem faulty;
    if (!r.failing.empty()) faulty.failChanges(r.failing, 0, r.error);
    bool committed = false;
    EXPECT_EQ(exchange(faulty, committed), r.committed ? "new" : "old");
    EXPECT_EQ(committed, r.committed);
    // Nothing beside the folder either way: the new tree goes with a failed exchange, the
    // old version with removeOld.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"c"});
  }
}

// A run killed between the two renames of a folder set aside left no folder (or an empty one
// a start made since): the old version is put back. Trees that killed runs were building go,
// but only folders of ours with the names an exchange makes.
TEST_F(FolderExchangeTest, WhatAStoppedRunLeftIsClearedAndTheOldVersionPutBack) {
  std::error_code ec;
  ASSERT_TRUE(fs.rename(dir / "c", dir / "c.old-0a1b2c3d4e5f", ec));
  fs.recursive_mkdir(dir / "c", ec);  // empty: made by a start since
  fs.recursive_mkdir(dir / "c.new-5f4e3d2c1b0a/lib", ec);
  testsupport::writeFile(dir / "c.new-5f4e3d2c1b0a/lib/x", "half built");
  FolderExchange::removeLeftovers(fs, dir / "c");
  EXPECT_EQ(testsupport::readFile(dir / "c/v"), "old");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"c"});

  // With the folder there, a set-aside copy is a leftover, never put back over it.
  fs.recursive_mkdir(dir / "c.old-a1b2c3d4e5f6", ec);
  testsupport::writeFile(dir / "c.old-a1b2c3d4e5f6/v", "older");
  FolderExchange::removeLeftovers(fs, dir / "c");
  EXPECT_EQ(testsupport::readFile(dir / "c/v"), "old");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"c"});
}

// The folder an update replaces: the one a link leads to, or none when it leads nowhere.
TEST_F(FolderExchangeTest, ALinkedFolderIsReplacedWhereItLeads) {
  std::error_code ec;
  fs.recursive_mkdir(dir / "elsewhere/c", ec);
  ASSERT_TRUE(fs.symlink(dir / "link", dir / "elsewhere/c", ec));
  EXPECT_EQ(FolderExchange::replacedFolder(fs, dir / "link", ec),
            std::optional<path>(fs.absolute_path(dir / "elsewhere/c", ec)));
  EXPECT_EQ(FolderExchange::replacedFolder(fs, dir / "c", ec), std::optional<path>(dir / "c"));
  ASSERT_TRUE(fs.symlink(dir / "dangling", dir / "nowhere", ec));
  EXPECT_EQ(FolderExchange::replacedFolder(fs, dir / "dangling", ec), std::nullopt);
}

}  // namespace
