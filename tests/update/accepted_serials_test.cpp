/*
 * Checks the file that remembers the highest accepted serial for each URL: serials never fall, a
 * bad file counts as empty, and a failed write changes nothing. The tests put the file into some
 * state directly on disk, then act through the fixture's raise() and highest(), which share one
 * temporary folder. strays() then shows whether a temporary file was left there.
 */
#include "update/accepted_serials.h"

#include <gtest/gtest.h>

#include "faulty_filesystem.h"
#include "fs/posix_filesystem.h"
#include "temp_dir.h"

namespace {

using brelin::filesystem::path;

const std::string url = "https://cdn.example/v1/products/launcher/abc/linux.json";

class AcceptedSerialsTest : public ::testing::Test {
 protected:
  // Keeps the problem text, since 0 alone is ambiguous: with no text there is no serial yet, with
  // a text the file was refused.
  unsigned long long highest(const std::string& u = url) {
    std::string problem;
    const unsigned long long h = serials.highest(u, problem);
    lastProblem = problem;
    return h;
  }
  bool raise(unsigned long long serial, const std::string& u = url) {
    std::error_code ec;
    return serials.raise(u, serial, ec);
  }
  // Everything in the folder but the file itself: temporary files left behind.
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    std::error_code ec;
    auto listing = fs.open_directory(dir.path(), ec);
    std::string name;
    while (listing && listing->advance(ec, name)) {
      if (name != AcceptedSerials::fileName) names.push_back(name);
    }
    return names;
  }

  testsupport::TempDir dir;
  brelin::filesystem::posix_filesystem fs;
  // Built from fs and dir, so it has to be declared after both.
  AcceptedSerials serials{fs, dir.path()};
  std::string lastProblem;
};

}  // namespace

TEST_F(AcceptedSerialsTest, SerialsOnlyRisePerUrl) {
  EXPECT_EQ(highest(), 0u);
  EXPECT_EQ(lastProblem, "");
  EXPECT_TRUE(raise(5));
  EXPECT_TRUE(raise(2, url + ".beta"));
  // A lower serial is no error: 3 after 5 succeeds and leaves 5 in place.
  EXPECT_TRUE(raise(3));
  EXPECT_EQ(highest(), 5u);
  EXPECT_EQ(highest(url + ".beta"), 2u);
  EXPECT_TRUE(raise(6));
  EXPECT_EQ(highest(), 6u);
  EXPECT_EQ(highest(url + ".beta"), 2u);
  EXPECT_TRUE(strays().empty());
}

TEST_F(AcceptedSerialsTest, AnUnreadableFileCountsAsEmptyAndIsReplaced) {
  // The last row is valid JSON padded with spaces beyond maxFileSize, so its size alone gets it
  // refused.
  const std::pair<const char*, std::string> files[] = {
      {"garbage", "\x01\x02 not json"},
      {"wrong kinds", R"({"serials": {")" + url + R"(": "9"}})"},
      {"unknown key", R"({"serials": {}, "extra": 1})"},
      {"oversized", R"({"serials": {}})" + std::string(AcceptedSerials::maxFileSize, ' ')},
  };
  for (const auto& [name, text] : files) {
    testsupport::writeFile(dir / AcceptedSerials::fileName, text);
    EXPECT_EQ(highest(), 0u) << name;
    EXPECT_NE(lastProblem, "") << name;
    EXPECT_TRUE(raise(1)) << name;
    EXPECT_EQ(highest(), 1u) << name;
    EXPECT_EQ(lastProblem, "") << name;
  }
}

TEST_F(AcceptedSerialsTest, ALinkInItsPlaceIsReplacedNeverFollowed) {
  testsupport::TempDir elsewhere;
  const path outside = elsewhere / "outside.txt";
  testsupport::writeFile(outside, "not yours");
  std::error_code ec;
  // The link comes first and its target second, the reverse of the POSIX call.
  ASSERT_TRUE(fs.symlink(dir / AcceptedSerials::fileName, outside, ec)) << ec.message();
  EXPECT_TRUE(raise(4));
  EXPECT_EQ(testsupport::readFile(outside), "not yours");
  EXPECT_EQ(fs.symlink_status(dir / AcceptedSerials::fileName, ec).type, brelin::filesystem::file_type::regular);
  EXPECT_EQ(highest(), 4u);
}

TEST_F(AcceptedSerialsTest, AFailureAtEveryStepKeepsTheOldFileWhole) {
  ASSERT_TRUE(raise(5));
  const std::string before = testsupport::readFile(dir / AcceptedSerials::fileName);
  testsupport::FaultyFilesystem faulty;
  const AcceptedSerials onFaultyDisk(faulty, dir.path());
  // Whichever step fails, the caller must get the error itself, the old bytes must be untouched
  // and no temporary file may remain.
  for (const char* step : {"create", "write", "rename"}) {
    faulty.failChanges(step, 0, std::errc::no_space_on_device);
    std::error_code ec;
    EXPECT_FALSE(onFaultyDisk.raise(url, 6, ec)) << step;
    EXPECT_EQ(ec, std::errc::no_space_on_device) << step;
    EXPECT_EQ(testsupport::readFile(dir / AcceptedSerials::fileName), before) << step;
    // The message is only evaluated when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(strays().empty()) << step << ": " << strays().front();
  }
  faulty.heal();
  std::error_code ec;
  EXPECT_TRUE(onFaultyDisk.raise(url, 6, ec)) << ec.message();
  // Read through the fixture's own object, so the 6 must have come from the disk.
  EXPECT_EQ(highest(), 6u);
}

TEST_F(AcceptedSerialsTest, AFolderThatCannotTakeTheFileIsAnError) {
  std::error_code ec;
  // A directory holds the file's name, so no regular file can be renamed over it.
  ASSERT_TRUE(fs.mkdir(dir / AcceptedSerials::fileName, ec));
  EXPECT_FALSE(serials.raise(url, 1, ec));
  EXPECT_TRUE(ec);
  EXPECT_TRUE(strays().empty()) << strays().front();
}
