/*
 * Checks the file that remembers, for each manifest URL, the highest release serial accepted so
 * far. The fixture works on a real temporary folder and turns the answers of AcceptedSerials into
 * plain values that the tests compare. They cover the normal rise of serials, files that must be
 * refused and left as they are, and disk failures at each step of a write. After nearly every
 * change strays() looks for leftover temporary files.
 */
#include "update/accepted_serials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "faulty_filesystem.h"
#include "fs/posix_filesystem.h"
#include "temp_dir.h"

namespace {

using update::AcceptedSerials;

using brelin::filesystem::path;

const std::string url = "https://cdn.example/v1/products/launcher/abc/linux.json";

// serials is built from fs and dir, so these are declared before it: members are initialised in
// the order of declaration.
class AcceptedSerialsTest : public ::testing::Test {
 protected:
  // The highest serial, or -1 when the file cannot be used.
  long long highest(const std::string& u = url) {
    std::string problem;
    const auto h = serials.highest(u, problem);
    lastProblem = problem;
    // 0 is a proper answer, for a URL with no serial yet, so an unusable file needs a value of its
    // own.
    return h ? static_cast<long long>(*h) : -1;
  }
  // The error code is dropped here; tests that look at it call raise() on the object itself.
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
  AcceptedSerials serials{fs, dir.path()};
  std::string lastProblem;
};

}  // namespace

TEST_F(AcceptedSerialsTest, SerialsOnlyRisePerUrl) {
  // No file exists yet: that is a normal start with serial 0 and no problem text, unlike a file
  // that is there but unusable.
  EXPECT_EQ(highest(), 0);
  EXPECT_EQ(lastProblem, "");
  EXPECT_TRUE(raise(5));
  EXPECT_TRUE(raise(2, url + ".beta"));
  // A serial below the stored 5 is no failure: raise() returns true and 5 stays.
  EXPECT_TRUE(raise(3));
  EXPECT_EQ(highest(), 5);
  EXPECT_EQ(highest(url + ".beta"), 2);
  EXPECT_TRUE(raise(6));
  EXPECT_EQ(highest(), 6);
  EXPECT_EQ(highest(url + ".beta"), 2);
  EXPECT_TRUE(strays().empty());
}

// A file that cannot be used is never taken as empty (that would accept an older release
// replayed) nor replaced: its serials are kept, and the check says why.
TEST_F(AcceptedSerialsTest, AFileThatCannotBeUsedIsNeverForgotten) {
  // The link's target is a valid document outside the folder, so the link can be refused only for
  // being a link. The end of the test checks that nothing was written through it.
  testsupport::TempDir elsewhere;
  testsupport::writeFile(elsewhere / "outside.txt", R"({"serials": {}})");
  struct Row {
    const char* name;
    std::function<void(const path&)> make;
    std::string problem;
  };
  // Captures the content by value, because the maker runs later, when the argument no longer
  // exists.
  const auto text = [](const std::string& content) {
    return [content](const path& p) { testsupport::writeFile(p, content); };
  };
  // The first match decides the expected text, so each row has one defect. The oversized row is 15
  // bytes of valid JSON followed by 65536 spaces: still valid JSON, but 65551 bytes long, so that
  // just the size speaks against it.
  const Row rows[] = {
      {"garbage", text("\x01\x02 not json"), "it is not a document of accepted serials"},
      {"wrong kinds", text(R"({"serials": {")" + url + R"(": "9"}})"), "it is not a document of accepted serials"},
      {"unknown key", text(R"({"serials": {}, "extra": 1})"), "it is not a document of accepted serials"},
      {"oversized", text(R"({"serials": {}})" + std::string(AcceptedSerials::maxFileSize, ' ')),
       "it is larger than allowed (65536 bytes)"},
      {"a link",
       [&](const path& p) { ::symlink((elsewhere / "outside.txt").toUnixyPath().c_str(), p.toUnixyPath().c_str()); },
       "it is a link"},
      {"a pipe", [](const path& p) { ::mkfifo(p.toUnixyPath().c_str(), 0600); }, "it is not a regular file"},
      {"a folder", [](const path& p) { ::mkdir(p.toUnixyPath().c_str(), 0700); }, "it is a folder"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const path file = dir / AcceptedSerials::fileName;
    std::error_code ec;
    fs.recursive_remove(file, ec);
    r.make(file);
    // Looks at the entry itself without following a link, so a link replaced by a regular file
    // would show as a changed type.
    const auto before = fs.symlink_details(file, ec);
    EXPECT_EQ(highest(), -1);
    EXPECT_EQ(lastProblem, r.problem);
    // raise() must refuse too: writing a fresh file here would lose the serials the old one may
    // hold.
    EXPECT_FALSE(raise(1));
    const auto after = fs.symlink_details(file, ec);
    EXPECT_EQ(after.type, before.type);
    EXPECT_EQ(after.size, before.size);
    EXPECT_TRUE(strays().empty());
  }
  EXPECT_EQ(testsupport::readFile(elsewhere / "outside.txt"), R"({"serials": {}})");
  // Giving a file to another user needs root, so other users end the test here.
  if (::geteuid() != 0) return;
  // Another user's file, even one that reads well.
  const path file = dir / AcceptedSerials::fileName;
  std::error_code ec;
  fs.recursive_remove(file, ec);
  testsupport::writeFile(file, R"({"serials": {}})");
  ASSERT_EQ(::chown(file.toUnixyPath().c_str(), 65534, 65534), 0);
  EXPECT_EQ(highest(), -1);
  EXPECT_EQ(lastProblem, "it belongs to another user");
}

TEST_F(AcceptedSerialsTest, AFailureAtEveryStepKeepsTheOldFileWhole) {
  ASSERT_TRUE(raise(5));
  const std::string before = testsupport::readFile(dir / AcceptedSerials::fileName);
  testsupport::FaultyFilesystem faulty;
  // A second object on the same folder: its changes can be made to fail, while the fixture's own
  // object reads the real disk.
  const AcceptedSerials onFaultyDisk(faulty, dir.path());
  for (const char* step : {"create", "write", "rename"}) {
    faulty.failChanges(step, 0, std::errc::no_space_on_device);
    std::error_code ec;
    EXPECT_FALSE(onFaultyDisk.raise(url, 6, ec)) << step;
    // The caller must get the disk's own error, not a general one.
    EXPECT_EQ(ec, std::errc::no_space_on_device) << step;
    EXPECT_EQ(testsupport::readFile(dir / AcceptedSerials::fileName), before) << step;
    // front() is evaluated only when the check fails, thus never on an empty list.
    EXPECT_TRUE(strays().empty()) << step << ": " << strays().front();
  }
  faulty.heal();
  std::error_code ec;
  // The same object succeeds once the disk works, so the failed attempts left nothing behind that
  // blocks it, and 5 rises to 6.
  EXPECT_TRUE(onFaultyDisk.raise(url, 6, ec)) << ec.message();
  EXPECT_EQ(highest(), 6);
}

TEST_F(AcceptedSerialsTest, AFolderThatCannotTakeTheFileIsAnError) {
  std::error_code ec;
  // A folder holds the file's own name, so the serial cannot be stored; raise() must also set the
  // error code.
  ASSERT_TRUE(fs.mkdir(dir / AcceptedSerials::fileName, ec));
  EXPECT_FALSE(serials.raise(url, 1, ec));
  EXPECT_TRUE(ec);
  EXPECT_TRUE(strays().empty()) << strays().front();
}
