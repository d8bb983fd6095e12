/*
 * Runs tesselUpdate from the manifest to the finished folder against the fixture's HTTP server. A
 * test publishes a release made from a list of items, brings a folder to it with update(), and
 * compares a snapshot of the folder with what the same list describes. Other tests spoil the
 * manifest, a content or the folder's surroundings, and then check what was refused, how often the
 * server was asked and what stayed on the disk. The folder, the server's contents and its request
 * counts last for a whole test, so the order of the updates in it matters.
 */
#include "engine/tessel_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "lzma_streams.h"
#include "tree_snapshot.h"
#include "update_fixture.h"

namespace {

using engine::tesselUpdate;
using engine::UpdateEntry;

using testsupport::ReleaseItem;
using Items = std::vector<ReleaseItem>;

// Chosen together with secondRelease() so that going from one to the other meets each kind of
// change. It also holds an empty file, two files with one content, and a deep path whose parent
// folders are not listed. The order matters: the retry test takes the content of the item at index
// 1, lib/modules.
Items firstRelease() {
  return {
      {ReleaseItem::File, "bin/java", "#!/bin/sh\necho java 1\n", true},
      {ReleaseItem::File, "lib/modules", testsupport::pseudoRandomBytes(400000, 1), false},
      {ReleaseItem::File, "lib/empty", "", false},
      {ReleaseItem::File, "lib/same-a", "same content", false},
      {ReleaseItem::File, "lib/same-b", "same content", false},
      {ReleaseItem::File, "conf/deep/er/settings.txt", std::string(5000, 's'), false},
      {ReleaseItem::Directory, "legal", "", false},
      {ReleaseItem::Link, "bin/jre", "../lib", false},
      {ReleaseItem::File, "becomes-folder", "file for now", false},
      {ReleaseItem::Directory, "becomes-file", "", false},
      {ReleaseItem::File, "becomes-file/inside", "inside", false},
      {ReleaseItem::File, "flips", "flip", false},
  };
}

// Against the first release, becomes-folder turns from a file into a folder and becomes-file the
// other way round, with its child going away. In flips only the executable bit differs, so
// comparing contents alone would miss it. The conf and legal folders are dropped, and lib/modules
// is built from the same arguments and stays the same.
Items secondRelease() {
  return {
      {ReleaseItem::File, "bin/java", "#!/bin/sh\necho java 2\n", true},  // changed
      {ReleaseItem::File, "lib/modules", testsupport::pseudoRandomBytes(400000, 1), false},
      {ReleaseItem::File, "lib/same-a", "same content", false},        // lib/same-b and lib/empty go
      {ReleaseItem::File, "lib/new", std::string(70000, 'n'), false},  // added
      {ReleaseItem::Link, "bin/jre", "../lib/new", false},             // re-linked
      {ReleaseItem::Directory, "becomes-folder", "", false},
      {ReleaseItem::File, "becomes-folder/child", "child", true},
      {ReleaseItem::File, "becomes-file", "now a file", false},
      {ReleaseItem::File, "flips", "flip", true},  // re-permissioned
  };
}

class TesselUpdateTest : public UpdateTest {
 protected:
  // What one run gave back through its result, its two callbacks and its standard output. Standard
  // error is captured too, but dropped.
  struct Outcome {
    bool ok;
    std::vector<double> progress;
    std::vector<double> operationProgress;  // reported while "Updating..."
    std::vector<std::string> statuses;
    std::string out;
  };
  Outcome update(const UpdateEntry& entry, const char* folder = "component") {
    return update(entry, folder, staging());
  }
  Outcome update(const UpdateEntry& entry, const char* folder, const brelin::filesystem::path& stagingFolder) {
    Outcome o{};
    std::mutex m;
    brelin::net::NetQueue queue;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.ok = tesselUpdate(
        queue, entry, dir / folder, stagingFolder,
        [&](double p) {
          std::lock_guard lock(m);
          o.progress.push_back(p);
          // A progress value carries no hint of its phase, so it is sorted by the status reported
          // last. Values that come after "Cleaning up..." no longer count as operations.
          if (!o.statuses.empty() && o.statuses.back() == "Updating...") o.operationProgress.push_back(p);
        },
        [&](const std::string& s) { o.statuses.push_back(s); });
    testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    return o;
  }
  // Inside the test's own folder, and so beside the component on the same filesystem unless
  // something is mounted in between. The test of shared contents passes another folder to get the
  // other case.
  brelin::filesystem::path staging() const { return dir / "tmp/TesselStaging"; }
  bool stagingExists() {
    std::error_code ec;
    return fs.exists(staging(), ec);
  }
};

TEST_F(TesselUpdateTest, FreshInstallIntoAMissingFolderThenNothingToDo) {
  const UpdateEntry entry = server.publish("1", firstRelease(), true);
  const Outcome first = update(entry);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(snapshot((dir / "component").toUnixyPath()), expected(firstRelease()));
  EXPECT_EQ(first.out, "OK\n");
  EXPECT_EQ(first.statuses, (std::vector<std::string>{"Downloading manifest...",
                                                      "Inspecting current version and preparing for update...",
                                                      "Downloading update files...", "Updating...", "Cleaning up..."}));
  EXPECT_FALSE(stagingExists());
  EXPECT_EQ(server.requestsFor("same"), 0);  // contents are named by SHA-1
  // Taken after the first update, so that the second can be measured by the difference: a folder
  // already up to date must cost one request for the hints and none for contents.
  const int downloadsBefore = server.requestsFor("/blobs/");

  const Outcome second = update(entry);
  ASSERT_TRUE(second.ok);
  // The hints only: the manifest kept beside the folder by the first is the one asked for.
  EXPECT_EQ(server.requestsFor("/blobs/"), downloadsBefore + 1);
  EXPECT_EQ(second.out, "OK\n");
  EXPECT_EQ(snapshot((dir / "component").toUnixyPath()), expected(firstRelease()));
}

TEST_F(TesselUpdateTest, UpdateAddsRemovesChangesRepermissionsAndRelinks) {
  ASSERT_TRUE(update(server.publish("1", firstRelease())).ok);
  // The first install uses raw contents and this one LZMA copies. Going back afterwards runs each
  // change the other way: removed files return, the added one goes, and file and folder swap
  // places again.
  ASSERT_TRUE(update(server.publish("2", secondRelease(), true)).ok);
  EXPECT_EQ(snapshot((dir / "component").toUnixyPath()), expected(secondRelease()));
  ASSERT_TRUE(update(server.publish("1", firstRelease(), true)).ok);  // and back
  EXPECT_EQ(snapshot((dir / "component").toUnixyPath()), expected(firstRelease()));
}

TEST_F(TesselUpdateTest, ProgressOfTheOperations) {
  const Items four = {{ReleaseItem::File, "a", "1", false},
                      {ReleaseItem::File, "b", "2", false},
                      {ReleaseItem::File, "c", "3", false},
                      {ReleaseItem::File, "d", "4", false}};
  const Outcome o = update(server.publish("1", four));
  ASSERT_TRUE(o.ok);
  const std::vector<double>& operations = o.operationProgress;
  // Four files with different contents in a new folder give four operations. They share 15.15
  // points above 85, so each step is 15.15 / 4 = 3.7875, and the values are 85 + i * 3.7875 for i
  // from 0 to 3. A value is reported for the operations already done: one more after the fourth
  // would be 100.15, outside the range checked below.
  ASSERT_EQ(operations.size(), 4u);
  EXPECT_DOUBLE_EQ(operations[0], 85);
  EXPECT_DOUBLE_EQ(operations[1], 88.7875);
  EXPECT_DOUBLE_EQ(operations[2], 92.575);
  EXPECT_DOUBLE_EQ(operations[3], 96.3625);
  // -1 is the one value allowed outside 0 to 100, and it ends the run. It comes after the
  // operations, since the four values above do not include it.
  EXPECT_EQ(o.progress.back(), -1);
  for (double p : o.progress) EXPECT_TRUE(p == -1 || (p >= 0 && p <= 100)) << p;
}

TEST_F(TesselUpdateTest, AManifestThatDoesNotMatchItsSha1IsRefused) {
  UpdateEntry entry = server.publish("1", firstRelease());
  // Changed after publishing, so the server holds a sound manifest and only the expectation is
  // wrong. The manifest is asked for again before the update gives up; the count below takes in
  // every request whose path contains manifest-1.
  entry.releaseManifestSha1 = std::string(40, '0');
  const Outcome o = update(entry);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(server.requestsFor("manifest-1"), 4);
  EXPECT_TRUE(logged("Could not get manifest from tessel backend."));
  std::error_code ec;
  EXPECT_FALSE(fs.exists(dir / "component", ec));
}

TEST_F(TesselUpdateTest, OneCorruptContentStopsTheWholeUpdate) {
  // Installs something that can be lost. The second release also has sound contents that differ
  // from these, and none of them may reach the folder when one download fails.
  ASSERT_TRUE(update(server.publish("1", firstRelease())).ok);
  const UpdateEntry second = server.publish("2", secondRelease());
  server.corrupt(testsupport::releaseSha1(std::string(70000, 'n')));
  const Outcome o = update(second);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(countLogged("] Download of "), 1);
  EXPECT_EQ(snapshot((dir / "component").toUnixyPath()), expected(firstRelease()));  // nothing applied
  EXPECT_FALSE(stagingExists()) << "a failed update removes what it staged";
  // Its copy is longer than the release states: an answer over its bound is not asked again.
  EXPECT_EQ(server.requestsFor(testsupport::releaseSha1(std::string(70000, 'n'))), 1);
}

// Contents used by several files are copied to all but the last, which takes the staged
// file itself; across filesystems that one is copied too. LZMA contents are decoded on
// several threads at once.
TEST_F(TesselUpdateTest, SharedContentsLandWholeWhereverTheStagingFolderIs) {
  // The files sharing a content differ in their executable bit, so each must end up with its own
  // permissions whether it was copied or took the staged file. The packed contents are several
  // hundred thousand bytes long, and two of them are equal, so decoding and sharing meet.
  const Items items{
      {ReleaseItem::File, "a/one", "shared raw", false},
      {ReleaseItem::File, "b/two", "shared raw", true},
      {ReleaseItem::File, "c/three", "shared raw", false},
      {ReleaseItem::File, "packed/1", testsupport::pseudoRandomBytes(300000, 7) + std::string(300000, 'z'), true},
      {ReleaseItem::File, "packed/2", testsupport::pseudoRandomBytes(300000, 7) + std::string(300000, 'z'), false},
      {ReleaseItem::File, "packed/3", std::string(900000, 'y'), false},
      {ReleaseItem::File, "packed/4", std::string(800000, 'x') + "end", true},
  };
  struct stat shm {};
  struct stat tmp {};
  // The device numbers are compared only when both calls succeeded; otherwise the structures would
  // say nothing about the folders. Where /dev/shm is missing or on the same device, the tmpfs
  // round is left out.
  const bool otherFilesystem =
      ::stat("/dev/shm", &shm) == 0 && ::stat(dir.str().c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev;
  std::vector<std::pair<std::string, brelin::filesystem::path>> stagings{{"same filesystem", staging()}};
  if (otherFilesystem) {
    // The process ID keeps test programs running at the same time from using one staging folder,
    // as /dev/shm is shared by the whole machine.
    stagings.emplace_back("tmpfs", brelin::filesystem::path::fromUnixyPath("/dev/shm") /
                                       ("blockvale-staging-" + std::to_string(::getpid())));
  }
  for (const auto& [name, stagingFolder] : stagings) {
    for (const bool lzma : {false, true}) {
      SCOPED_TRACE(name + (lzma ? ", LZMA" : ", raw"));
      std::error_code ec;
      // Makes every round a fresh install. With the files of the previous round in place there
      // would be nothing left to stage.
      fs.recursive_remove(dir / "component", ec);
      const Outcome o = update(server.publish(lzma ? "lzma" : "raw", items, lzma), "component", stagingFolder);
      ASSERT_TRUE(o.ok);
      EXPECT_EQ(snapshot((dir / "component").toUnixyPath()), expected(items));
      EXPECT_FALSE(fs.exists(stagingFolder, ec));
    }
  }
  // Comes last because GTEST_SKIP returns from the test; the rounds on the same filesystem have
  // run by then.
  if (!otherFilesystem) GTEST_SKIP() << "/dev/shm is not another filesystem here; only the same-filesystem cases ran";
}

TEST_F(TesselUpdateTest, AContentThatFailsOnceIsRetried) {
  // Contents are served under their SHA-1, so the failure can be arranged before the release is
  // published. It is used up by one request, and the next one gets the real bytes.
  server.failNext(testsupport::releaseSha1(firstRelease()[1].content), 1);
  ASSERT_TRUE(update(server.publish("1", firstRelease())).ok);
  EXPECT_EQ(snapshot((dir / "component").toUnixyPath()), expected(firstRelease()));
}

// The publisher made a broken stream whose SHA-1 matches what the manifest says: the raw copy
// is taken instead, once, and verified like any download.
TEST_F(TesselUpdateTest, ACorruptLzmaStreamIsReplacedByTheRawCopy) {
  const std::string content = std::string(100000, 'q');
  std::string broken = testsupport::lzmaAlone(content);
  // Half of the stream is cut off, and the manifest below states the SHA-1 and size of what
  // remains. The download therefore passes its check, and the damage first shows when the stream
  // is decoded.
  broken.resize(broken.size() / 2);
  const std::string sha = testsupport::releaseSha1(content);
  const std::string url = server.addBlob(sha + ".lzma", broken);
  const std::string rawUrl = server.addBlob(sha, content);
  const std::string manifest = R"({"files": {"q": {"downloads": {"lzma": {"sha1": ")" +
                               testsupport::releaseSha1(broken) + R"(", "size": )" + std::to_string(broken.size()) +
                               R"(, "url": ")" + url + R"("}, "raw": {"sha1": ")" + sha +
                               R"(", "size": 100000, "url": ")" + rawUrl + R"("}}}}})";
  // The sound copy has to come first, since corrupt() changes what the server holds for the rest
  // of the test. Each round has a folder of its own, so the second cannot find the file that the
  // first installed.
  for (const bool rawIsCorrupt : {false, true}) {
    SCOPED_TRACE(rawIsCorrupt ? "the raw copy is corrupt too" : "the raw copy is sound");
    if (rawIsCorrupt) server.corrupt(sha);
    const char* folder = rawIsCorrupt ? "second" : "first";
    const Outcome o = update(server.publishManifestText("1", manifest), folder);
    EXPECT_TRUE(logged("The LZMA copy " + url + " was refused (" +
                       std::make_error_code(std::errc::no_message_available).message() + "); the raw copy " + rawUrl +
                       " is downloaded instead."));
    std::error_code ec;
    EXPECT_EQ(o.ok, !rawIsCorrupt);
    if (rawIsCorrupt) {
      EXPECT_TRUE(logged("Download of " + rawUrl + " failed"));
    } else {
      EXPECT_EQ(testsupport::readFile(dir / folder / "q"), content);
    }
    EXPECT_FALSE(stagingExists());
  }
}

TEST_F(TesselUpdateTest, HostileManifestsChangeNothing) {
  std::error_code ec;
  fs.recursive_mkdir(dir / "component", ec);
  testsupport::writeFile(dir / "outside.txt", "precious");
  testsupport::writeFile(dir / "component/kept", "kept");
  const std::string sha = testsupport::releaseSha1("evil");
  const std::string url = server.addBlob(sha, "evil");
  // An entry with nothing wrong in it: the SHA-1 matches, the size of "evil" is 4 and the URL
  // works. Where it is used, a refusal can only be due to the path or to the entry beside it.
  const std::string file = R"({"downloads": {"raw": {"sha1": ")" + sha + R"(", "size": 4, "url": ")" + url + R"("}}})";
  // The first four would leave the folder: by a parent path, by an absolute path, through a link
  // the same manifest creates, and by a SHA-1 that is itself a path, which matters wherever a
  // staged file is named after it.
  for (const std::string& files :
       {R"("../outside.txt": )" + file, R"("/tmp/evil": )" + file,
        R"("link": {"type": "link", "target": "/"}, "link/evil": )" + file,
        R"("x": {"downloads": {"raw": {"sha1": "../../outside.txt", "size": 4, "url": ")" + url + R"("}}})",
        // Plans that would fail halfway: a file below a file, a file and a folder of one name.
        R"("kept": )" + file + R"(, "kept/below": )" + file,
        R"("kept": )" + file + R"(, "kept/": {"type": "directory"})"}) {
    const Outcome o = update(server.publishManifestText("h", R"({"files": {)" + files + "}}"));
    EXPECT_FALSE(o.ok) << files;
    EXPECT_EQ(testsupport::readFile(dir / "outside.txt"), "precious");
    EXPECT_EQ(testsupport::readFile(dir / "component/kept"), "kept");  // not even the folder's own files
  }
  // The content was not asked for in any round, so the refusal comes from reading the manifest,
  // before a download begins.
  EXPECT_EQ(server.requestsFor(sha), 0);
}

// The new version is built beside the folder: where the player may not write beside it, the
// update fails before changing anything, and says so.
TEST_F(TesselUpdateTest, AFolderThatCannotBeReplacedIsLeftAsItWas) {
  std::error_code ec;
  const Items first{{ReleaseItem::File, "a-first", "a", false}, {ReleaseItem::File, "locked/file", "old", false}};
  fs.recursive_mkdir(dir / "parent", ec);
  ASSERT_TRUE(update(server.publish("1", first), "parent/component").ok);
  // The modes below leave a single obstacle. Staging in sticky/s works and the component folder
  // itself is open to writing, but its parent at 0555 takes no new entries, so no new version can
  // be built beside it. The test's own folder gets 0755 so that another user can pass through it.
  fs.recursive_mkdir(dir / "sticky", ec);
  ::chmod((dir / "sticky").toUnixyPath().c_str(), 01777);  // a shared temporary folder, as /tmp is
  ::chmod((dir / "parent/component").toUnixyPath().c_str(), 0777);
  ::chmod((dir / "parent").toUnixyPath().c_str(), 0555);
  ::chmod(dir.str().c_str(), 0755);
  // Both files change, and a-first is in no way blocked by its own folder. An update working in
  // place could have changed it before failing, and the snapshot at the end would show that.
  const UpdateEntry entry = server.publish("2", {{ReleaseItem::File, "a-first", "changed", false},
                                                 {ReleaseItem::File, "locked/file", "cannot land", false}});
  // The updater runs as an ordinary user, for whom the folder's permissions hold.
  EXPECT_EQ(
      testsupport::runProgramUnprivileged({UPDATE_RUNNER, entry.releaseManifestUrl, entry.releaseManifestSha1, "2",
                                           (dir / "parent/component").toUnixyPath(), (dir / "sticky/s").toUnixyPath()}),
      1);
  EXPECT_EQ(snapshot((dir / "parent/component").toUnixyPath()), expected(first));  // nothing applied
}

}  // namespace
