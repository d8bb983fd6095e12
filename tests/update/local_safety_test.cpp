// What an update does on a machine it shares with other users, on a full disk, and with
// whatever it finds in its folders: each case of a hostile or unlucky world, with the sound
// result. As root, the other user is "nobody" (65534), or 65533 as a second honest one.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "engine/leftover_sweep.h"
#include "engine/update_executor.h"
#include "faulty_filesystem.h"
#include "lzma_streams.h"
#include "tree_snapshot.h"
#include "update/version_file.h"
#include "update_fixture.h"

namespace {

using engine::LeftoverSweep;
using engine::UpdateEntry;
using engine::UpdateExecutor;

using brelin::filesystem::path;
using testsupport::ReleaseItem;
using Items = std::vector<ReleaseItem>;

Items release(const std::string& version, std::size_t manyFiles = 4) {
  Items items{
      {ReleaseItem::File, "bin/run", "#!/bin/sh\necho version " + version + "\n", true},
      {ReleaseItem::File, "lib/data", testsupport::pseudoRandomBytes(200000, 3) + version, false},
      {ReleaseItem::File, "lib/kept", std::string(30000, 'k'), false},
      {ReleaseItem::File, "lib/same-a", "same " + version, false},
      {ReleaseItem::File, "lib/same-b", "same " + version, true},
      {ReleaseItem::Link, "current", "lib/data", false},
      {ReleaseItem::Directory, "empty", "", false},
  };
  for (std::size_t i = 0; i < manyFiles; ++i) {
    items.push_back({ReleaseItem::File, "many/f" + std::to_string(i), version + "-" + std::to_string(i), false});
  }
  return items;
}

struct Entry {
  unsigned owner;
  unsigned mode;
  bool operator==(const Entry&) const = default;
};

// Owner and mode of every file and folder below `folder`.
std::map<std::string, Entry> ownership(const path& folder) {
  std::map<std::string, Entry> out;
  namespace fs = std::filesystem;
  for (const auto& e : fs::recursive_directory_iterator(folder.toUnixyPath())) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) continue;
    out[e.path().lexically_relative(folder.toUnixyPath()).string()] = {st.st_uid, st.st_mode & 07777u};
  }
  return out;
}

// Names in `folder` that begin with `prefix`.
std::vector<std::string> entriesStartingWith(const path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder.toUnixyPath())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string runScript(const path& script) { return testsupport::runCommand({script.toUnixyPath()}).output; }

class LocalSafetyTest : public UpdateTest {
 protected:
  struct Run {
    bool ok;
    std::string err;
  };
  Run update(const UpdateEntry& entry, const std::string& folder, brelin::filesystem::base_filesystem* with = nullptr,
             const std::optional<path>& stagingFolder = std::nullopt) {
    brelin::net::NetQueue queue;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    brelin::filesystem::posix_filesystem posix;
    UpdateExecutor executor(with != nullptr ? *with : posix, queue, entry, dir / folder,
                            stagingFolder.value_or(staging()), nullptr, nullptr);
    executor.recording(update::versionRecordOf(entry));
    if (leavePrevious) executor.leavingPreviousVersion();
    const bool ok = executor.run();
    Run r{ok, testing::internal::GetCapturedStderr()};
    testing::internal::GetCapturedStdout();
    return r;
  }
  bool leavePrevious = false;  // as the program's components do
  path staging() const { return dir / "tmp/BlockvaleLauncher/TesselStaging"; }
  Tree tree(const std::string& folder) const { return snapshot((dir / folder).toUnixyPath()); }
  std::string version(const std::string& folder) const { return testsupport::readFile(dir / folder / ".version"); }
  // A folder that every user may add to, as /tmp, with the test folder open to "nobody".
  path sharedTemporaryFolder() {
    std::error_code ec;
    fs.recursive_mkdir(dir / "shared", ec);
    ::chmod((dir / "shared").toUnixyPath().c_str(), 01777);
    ::chmod(dir.str().c_str(), 0755);
    return dir / "shared";
  }
};

// Run as "nobody": the shared folder's BlockvaleLauncher/TesselStaging, open to all, with an
// empty file named after each content and a link named after the first, to the victim.
//   arg: SHARED\nVICTIM\nSHA1...
int plantStaging(const std::string& arg) {
  std::istringstream in(arg);
  std::string shared;
  std::string victim;
  std::getline(in, shared);
  std::getline(in, victim);
  const std::string staging = shared + "/BlockvaleLauncher/TesselStaging";
  ::umask(0);
  if (::mkdir((shared + "/BlockvaleLauncher").c_str(), 0777) != 0 || ::mkdir(staging.c_str(), 0777) != 0) return 1;
  bool first = true;
  for (std::string sha; std::getline(in, sha);) {
    const std::string planted = staging + "/" + sha;
    if (first ? ::symlink(victim.c_str(), planted.c_str()) != 0 : !std::ofstream(planted)) return 2;
    if (!first) ::chmod(planted.c_str(), 0777);
    first = false;
  }
  return 0;
}

TEST_F(LocalSafetyTest, AStagingFolderPlantedByAnotherUserIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const path shared = sharedTemporaryFolder();
  testsupport::writeFile(dir / "victim", "precious");
  const Items items = release("1");
  std::string plan = shared.toUnixyPath() + "\n" + (dir / "victim").toUnixyPath();
  for (const ReleaseItem& item : items) {
    if (item.kind == ReleaseItem::File) plan += "\n" + testsupport::releaseSha1(item.content);
  }
  ASSERT_EQ(testsupport::runUnprivileged(plantStaging, plan), 0);
  const auto plantedBefore = ownership(shared / "BlockvaleLauncher");

  const Run r =
      update(server.publish("1", items, true), "component", nullptr, shared / "BlockvaleLauncher/TesselStaging");
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(tree("component"), expected(items));
  for (const auto& [name, e] : ownership(dir / "component")) {
    EXPECT_EQ(e.owner, ::geteuid()) << name;
    EXPECT_TRUE(e.mode == brelin::filesystem::file_mode() || e.mode == brelin::filesystem::executable_file_mode())
        << name << " has mode " << std::oct << e.mode;
  }
  EXPECT_EQ(testsupport::readFile(dir / "victim"), "precious");
  EXPECT_EQ(ownership(shared / "BlockvaleLauncher"), plantedBefore);  // the other user's folder is left alone
  EXPECT_TRUE(logged("belongs to user 65534"));
  EXPECT_TRUE(logged("BlockvaleLauncher-0"));
}

// Two players of one machine, one temporary folder: the second one's updates do not fail
// because the first one's staging folder is there.
TEST_F(LocalSafetyTest, TwoUsersOfOneMachineBothUpdate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const path shared = sharedTemporaryFolder();
  const Items items = release("1");
  const UpdateEntry entry = server.publish("1", items, true);
  for (const std::string uid : {"65534", "65533"}) {
    SCOPED_TRACE("user " + uid);
    std::error_code ec;
    const path home = dir / ("home-" + uid);
    fs.recursive_mkdir(home, ec);
    ASSERT_EQ(::chown(home.toUnixyPath().c_str(), std::stoul(uid), std::stoul(uid)), 0);
    const auto run = testsupport::runCommand({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                              UPDATE_RUNNER, entry.releaseManifestUrl, entry.releaseManifestSha1, "1",
                                              (home / "component").toUnixyPath(),
                                              (shared / "BlockvaleLauncher/TesselStaging").toUnixyPath()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(tree("home-" + uid + "/component"), expected(items));
    EXPECT_EQ(version("home-" + uid + "/component"), "1");
  }
  EXPECT_EQ(entriesStartingWith(shared, "BlockvaleLauncher"),
            (std::vector<std::string>{"BlockvaleLauncher", "BlockvaleLauncher-65533"}));
}

// The folder that holds the staging folder: a shared one (sticky, as /tmp) stays as it is,
// one of ours that others could change is closed to them first.
TEST_F(LocalSafetyTest, TheFolderAroundTheStagingFolder) {
  std::error_code ec;
  const UpdateEntry entry = server.publish("1", release("1"), true);
  struct Row {
    const char* folder;
    unsigned mode;
    unsigned after;
  };
  for (const Row& r : {Row{"sticky", 01777, 01777}, Row{"open", 0777, 0755}, Row{"closed", 0700, 0700}}) {
    SCOPED_TRACE(r.folder);
    fs.recursive_mkdir(dir / r.folder, ec);
    ::chmod((dir / r.folder).toUnixyPath().c_str(), r.mode);
    const Run run = update(entry, std::string("component-") + r.folder, nullptr, dir / r.folder / "TesselStaging");
    EXPECT_TRUE(run.ok) << run.err;
    struct stat st {};
    ::stat((dir / r.folder).toUnixyPath().c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777u, r.after);
  }
}

// What an earlier release left in the folder never makes the next update write elsewhere.
TEST_F(LocalSafetyTest, EarlierReleasesCannotMakeTheNextUpdateWriteElsewhere) {
  std::error_code ec;
  testsupport::writeFile(dir / "victim", "precious");
  fs.recursive_mkdir(dir / "victim-folder", ec);
  const std::string victim = (dir / "victim").toUnixyPath();
  const std::string victimFolder = (dir / "victim-folder").toUnixyPath();
  struct Row {
    const char* name;
    Items first;
    Items second;
  };
  const Row rows[] = {
      {"a link at the copy's temporary name",
       {{ReleaseItem::File, "x", "one", false}, {ReleaseItem::Link, "x.tmp", victim, false}},
       {{ReleaseItem::File, "x", "two", false}, {ReleaseItem::File, "y", "two", false}}},
      {"a link where a file comes",
       {{ReleaseItem::Link, "x", victim, false}},
       {{ReleaseItem::File, "x", "two", false}}},
      {"a link where a folder comes",
       {{ReleaseItem::Link, "d", victimFolder, false}},
       {{ReleaseItem::Directory, "d", "", false}, {ReleaseItem::File, "d/f", "two", false}}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = "component-" + std::to_string(n++);
    ASSERT_TRUE(update(server.publish(folder + "-1", row.first), folder).ok);
    const Run r = update(server.publish(folder + "-2", row.second, true), folder);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(tree(folder), expected(row.second));
    EXPECT_EQ(testsupport::readFile(dir / "victim"), "precious");
    EXPECT_TRUE(std::filesystem::is_empty(victimFolder));
  }
}

// The previous version goes whole, and nothing its links lead to: at the end of the update,
// or, where the update leaves it, at the next start (a sweep beside the question to the
// service) or in the next update of the folder.
TEST_F(LocalSafetyTest, ThePreviousVersionGoesAndNothingItLinksTo) {
  std::error_code ec;
  testsupport::writeFile(dir / "victim", "precious");
  fs.recursive_mkdir(dir / "victim-folder", ec);
  testsupport::writeFile(dir / "victim-folder/kept", "precious");
  Items first = release("1", 6);
  first.push_back({ReleaseItem::Link, "to-file", (dir / "victim").toUnixyPath(), false});
  first.push_back({ReleaseItem::Link, "to-folder", (dir / "victim-folder").toUnixyPath(), false});
  const Items second = release("2", 6);
  enum class Gone { WithTheUpdate, AtTheNextStart, InTheNextUpdate };
  for (const Gone gone : {Gone::WithTheUpdate, Gone::AtTheNextStart, Gone::InTheNextUpdate}) {
    SCOPED_TRACE(static_cast<int>(gone));
    leavePrevious = false;
    ASSERT_TRUE(update(server.publish("1", first), "component").ok);
    leavePrevious = gone != Gone::WithTheUpdate;
    const Run r = update(server.publish("2", second, true), "component");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(tree("component"), expected(second));
    EXPECT_NE(testsupport::readFile(dir / ".component.sha1"), "");
    if (gone != Gone::WithTheUpdate) {
      // Left whole, under the name of a tree a killed run was building.
      const auto left = entriesStartingWith(dir.path(), "component.");
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].rfind("component.new-", 0), 0u) << left[0];
      EXPECT_EQ(tree(left[0]), expected(first));
      EXPECT_EQ(version(left[0]), "1");
    }
    if (gone == Gone::AtTheNextStart) {
      const LeftoverSweep sweep({dir / "component"});
    } else if (gone == Gone::InTheNextUpdate) {
      ASSERT_TRUE(update(server.publish("3", release("3", 6)), "component").ok);
      const auto left = entriesStartingWith(dir.path(), "component.");
      ASSERT_EQ(left.size(), 1u);  // version 2, left by this update
      EXPECT_EQ(version(left[0]), "2");
      const LeftoverSweep sweep({dir / "component"});
    }
    EXPECT_EQ(entriesStartingWith(dir.path(), "component."), std::vector<std::string>{});
    EXPECT_EQ(testsupport::readFile(dir / "victim"), "precious");
    EXPECT_EQ(testsupport::readFile(dir / "victim-folder/kept"), "precious");
  }
}

// The sweep at every start removes only what an update of this user made: folders of
// exactly the names an update gives them, its own, on the same filesystem and mount. A
// player's look-alike, another user's folder, a link, a mount point and what is mounted
// inside a leftover all stay.
TEST_F(LocalSafetyTest, TheSweepRemovesOnlyWhatAnUpdateMade) {
  ASSERT_TRUE(update(server.publish("1", release("1")), "component").ok);
  std::error_code ec;
  fs.recursive_mkdir(dir / "victim-folder", ec);
  testsupport::writeFile(dir / "victim-folder/kept", "precious");
  fs.recursive_mkdir(dir / "mounted-disk", ec);
  testsupport::writeFile(dir / "mounted-disk/kept", "precious");
  const bool root = ::geteuid() == 0;
  enum Kind { OurFolder, ForeignFolder, Link, MountPoint, MountInside };
  struct Row {
    std::string name;
    Kind kind;
    bool removed;
  };
  std::vector<Row> rows = {
      {"component.new-0123456789ab", OurFolder, true},   {"component.old-a1b2c3d4e5f6", OurFolder, true},
      {"component.old-mybackup", OurFolder, false},      {"component.new-notes", OurFolder, false},
      {"component.new-0123456789a", OurFolder, false},    // one digit short
      {"component.new-0123456789abc", OurFolder, false},  // one too many
      {"component.new-0123456789AB", OurFolder, false},   // not a name the program makes
      {"component.new-0123456789ag", OurFolder, false},  {"component.neW-0123456789ab", OurFolder, false},
      {"component.new-77777777777a", Link, false},
  };
  if (root) {
    rows.push_back({"component.new-d4e5f6a7b8c9", ForeignFolder, false});
    rows.push_back({"component.old-0a0b0c0d0e0f", ForeignFolder, false});
    rows.push_back({"component.new-bbbbbbbbbbbb", MountPoint, false});
    rows.push_back({"component.new-cccccccccccc", MountInside, true});
  }
  std::vector<std::string> mounts;
  for (const Row& r : rows) {
    const path p = dir / r.name;
    if (r.kind == Link) {
      ASSERT_EQ(::symlink("victim-folder", p.toUnixyPath().c_str()), 0);
      continue;
    }
    fs.recursive_mkdir(p / "inside", ec);
    testsupport::writeFile(p / "inside/file", "left by " + r.name);
    if (r.kind == ForeignFolder) {
      ASSERT_EQ(::chown(p.toUnixyPath().c_str(), 65534, 65534), 0);
    }
    const path mountAt = r.kind == MountPoint ? p : p / "inside/mounted";
    if (r.kind == MountPoint || r.kind == MountInside) {
      fs.recursive_mkdir(mountAt, ec);
      if (testsupport::runCommand({"mount", "--bind", (dir / "mounted-disk").toUnixyPath(), mountAt.toUnixyPath()})
              .status != 0) {
        GTEST_SKIP() << "mount --bind was refused here";
      }
      mounts.push_back(mountAt.toUnixyPath());
    }
  }
  { const LeftoverSweep sweep({dir / "component"}); }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const bool there = std::filesystem::exists(std::filesystem::symlink_status((dir / r.name).toUnixyPath()));
    if (r.kind == MountInside) {
      // The leftover goes, but for the mount point and what it shows.
      EXPECT_FALSE(std::filesystem::exists((dir / r.name / "inside/file").toUnixyPath()));
    } else {
      EXPECT_EQ(there, !r.removed);
      if (there && (r.kind == OurFolder || r.kind == ForeignFolder)) {
        EXPECT_EQ(testsupport::readFile(dir / r.name / "inside/file"), "left by " + r.name);
      }
    }
  }
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) testsupport::runCommand({"umount", *it});
  EXPECT_EQ(testsupport::readFile(dir / "victim-folder/kept"), "precious");
  EXPECT_EQ(testsupport::readFile(dir / "mounted-disk/kept"), "precious");
  EXPECT_EQ(tree("component"), expected(release("1")));
}

// A player who keeps the Java runtime on another disk links its folder there: the update
// happens there and the link stays. A link that leads to no folder is refused, untouched.
TEST_F(LocalSafetyTest, ALinkedComponentFolderIsUpdatedWhereItLeads) {
  std::error_code ec;
  fs.recursive_mkdir(dir / "other-disk/jre", ec);
  fs.recursive_mkdir(dir / "game", ec);
  ASSERT_EQ(::symlink("../other-disk/jre", (dir / "game/jre").toUnixyPath().c_str()), 0);
  for (const std::string v : {"1", "2"}) {
    const Run r = update(server.publish(v, release(v), true), "game/jre");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(std::filesystem::read_symlink((dir / "game/jre").toUnixyPath()), "../other-disk/jre");
    EXPECT_EQ(tree("other-disk/jre"), expected(release(v)));
    EXPECT_EQ(version("other-disk/jre"), v);
  }
  EXPECT_EQ(entriesStartingWith(dir / "other-disk", "jre."), std::vector<std::string>{});
  // A version the update leaves is beside the folder the link leads to, where the next
  // start's sweep, given the link, finds it.
  leavePrevious = true;
  ASSERT_TRUE(update(server.publish("3", release("3"), true), "game/jre").ok);
  EXPECT_EQ(entriesStartingWith(dir / "other-disk", "jre.").size(), 1u);
  { const LeftoverSweep sweep({dir / "game/jre"}); }
  EXPECT_EQ(entriesStartingWith(dir / "other-disk", "jre."), std::vector<std::string>{});
  EXPECT_EQ(tree("other-disk/jre"), expected(release("3")));
  leavePrevious = false;

  testsupport::writeFile(dir / "a-file", "not a folder");
  for (const auto& [name, target] :
       {std::pair{"game/dangling", "../nowhere"}, std::pair{"game/to-a-file", "../a-file"}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::symlink(target, (dir / name).toUnixyPath().c_str()), 0);
    EXPECT_FALSE(update(server.publish("3", release("3")), name).ok);
    EXPECT_TRUE(logged("is a link that does not lead to a folder"));
    EXPECT_EQ(std::filesystem::read_symlink((dir / name).toUnixyPath()), target);
  }
  EXPECT_FALSE(std::filesystem::exists((dir / "nowhere").toUnixyPath()));
  EXPECT_EQ(testsupport::readFile(dir / "a-file"), "not a folder");
}

// A pipe, a socket or a device in a component folder is removed like anything else the
// release does not list; opening the pipe would block the update for good.
TEST_F(LocalSafetyTest, PipesSocketsAndDevicesAreRemovedWithoutBeingOpened) {
  const Items items = release("1");
  ASSERT_TRUE(update(server.publish("1", items), "component").ok);
  ASSERT_EQ(::mkfifo((dir / "component/lib/pipe").toUnixyPath().c_str(), 0600), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir / "component/sock").toUnixyPath();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(s);
  // A device where the filesystem allows one (root, no nodev mount).
  ::mknod((dir / "component/many/null").toUnixyPath().c_str(), S_IFCHR | 0600, makedev(1, 3));

  const Run r = update(server.publish("1", items), "component");
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(tree("component"), expected(items));
}

// Nothing to do changes nothing: the folder is not even rebuilt.
TEST_F(LocalSafetyTest, NothingToDoBuildsNoNewFolder) {
  const UpdateEntry entry = server.publish("1", release("1"));
  ASSERT_TRUE(update(entry, "component").ok);
  struct stat before {};
  ::stat((dir / "component").toUnixyPath().c_str(), &before);
  ASSERT_TRUE(update(entry, "component").ok);
  struct stat after {};
  ::stat((dir / "component").toUnixyPath().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Whichever change of an update fails (a write, a new file, a link, the version file's
// rename, a sync, the exchange...), the folder holds the old version or the new one, whole,
// with its own version file; the next run completes the update.
TEST_F(LocalSafetyTest, AFailureAtAnyChangeLeavesTheOldOrTheNewVersionWhole) {
  const Items first = release("1", 6);
  Items second = release("2", 3);
  second.push_back({ReleaseItem::File, "lib/kept", std::string(30000, 'k'), true});  // an execute bit flips
  second.erase(second.begin() + 2);
  const UpdateEntry one = server.publish("1", first, true);
  const UpdateEntry two = server.publish("2", second, true);
  ASSERT_TRUE(update(one, "component").ok);

  testsupport::FaultyFilesystem faulty;
  faulty.failChanges("", ~std::size_t{0}, std::errc::io_error);  // counts, fails nothing
  ASSERT_TRUE(update(two, "component", &faulty).ok);
  const std::size_t changes = faulty.changes();
  ASSERT_GT(changes, 30u);
  ASSERT_TRUE(update(one, "component").ok);

  struct Fault {
    std::string kind;
    std::size_t after;
  };
  std::vector<Fault> faults{{"rename", 0},    // the version file, in the new folder
                            {"link", 1},      // halfway through the files that stay
                            {"exchange", 0},  // the last step
                            {"sync", 5},      // the folder around the exchange: it is taken back
                            {"create", 0},    // the first download
                            {"write", 3}};
  for (std::size_t k = 0; k < changes; ++k) faults.push_back({"", k});
  for (const Fault& f : faults) {
    SCOPED_TRACE("change " + std::to_string(f.after) + " of kind '" + f.kind + "' fails");
    faulty.failChanges(f.kind, f.after, std::errc::no_space_on_device);
    log.clear();
    const bool ok = update(two, "component", &faulty).ok;
    faulty.heal();
    // A failure is the old version, unless the disk failed the sync after the exchange and
    // then the way back as well: the new version stays, and the failure says so.
    const bool stays = !ok && logged("is in place, but could not be written to the disk");
    EXPECT_EQ(tree("component"), expected(ok || stays ? second : first));
    EXPECT_EQ(version("component"), ok || stays ? "2" : "1");
    if (ok || stays) {
      ASSERT_TRUE(update(one, "component").ok);  // the failure was in the clean-up
    }
    if (f.kind == "sync") {
      EXPECT_TRUE(logged("could not be written to the disk; the previous version is back in its place."));
    }
  }
  ASSERT_TRUE(update(two, "component").ok);
  EXPECT_EQ(tree("component"), expected(second));
  EXPECT_EQ(entriesStartingWith(dir.path(), "component."), std::vector<std::string>{});
}

// Where the filesystem cannot exchange two folders, the old one is set aside first; a run
// killed between the two renames is repaired by the next one, which puts the old one back.
TEST_F(LocalSafetyTest, WithoutAnExchangeTheOldVersionIsSetAsideAndPutBack) {
  const Items first = release("1");
  const Items second = release("2");
  ASSERT_TRUE(update(server.publish("1", first), "component").ok);
  testsupport::FaultyFilesystem noExchange;
  noExchange.failChanges("exchange", 0, std::errc::operation_not_supported);
  ASSERT_TRUE(update(server.publish("2", second), "component", &noExchange).ok);
  EXPECT_EQ(tree("component"), expected(second));
  EXPECT_EQ(entriesStartingWith(dir.path(), "component."), std::vector<std::string>{});
  // Left for the next start, the version set aside takes the name of a tree to remove: the
  // sweep must never put it back over the new one.
  leavePrevious = true;
  noExchange.failChanges("exchange", 0, std::errc::operation_not_supported);
  ASSERT_TRUE(update(server.publish("3", first), "component", &noExchange).ok);
  const auto left = entriesStartingWith(dir.path(), "component.");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("component.new-", 0), 0u) << left[0];
  { const LeftoverSweep sweep({dir / "component"}); }
  EXPECT_EQ(tree("component"), expected(first));
  EXPECT_EQ(entriesStartingWith(dir.path(), "component."), std::vector<std::string>{});
  leavePrevious = false;
  ASSERT_TRUE(update(server.publish("2", second), "component").ok);

  // Killed after setting the old version aside, with a part of the new one built, and a
  // start since that made an empty folder in its place.
  std::error_code ec;
  ASSERT_TRUE(fs.rename(dir / "component", dir / "component.old-1a2b3c4d5e6f", ec));
  fs.recursive_mkdir(dir / "component.new-4d5e6f7a8b9c/many", ec);
  fs.recursive_mkdir(dir / "component", ec);
  const Run r = update(server.publish("3", first), "component");
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_TRUE(logged("Put back the previous version of"));
  EXPECT_EQ(tree("component"), expected(first));
  EXPECT_EQ(entriesStartingWith(dir.path(), "component."), std::vector<std::string>{});
}

TEST_F(LocalSafetyTest, AnUpdateThatDoesNotFitIsRefusedBeforeItDownloads) {
  const Items first = release("1");
  ASSERT_TRUE(update(server.publish("1", first), "component").ok);
  testsupport::FaultyFilesystem smallDisk;
  smallDisk.reportAvailable(150000);
  Items second = release("2");
  second.push_back({ReleaseItem::File, "big", testsupport::pseudoRandomBytes(1500000, 8), false});
  const Run r = update(server.publish("2", second), "component", &smallDisk);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(logged("Not enough disk space to update //.../component: "));
  EXPECT_TRUE(logged(" MB needed, 0 MB free"));
  EXPECT_EQ(server.requestsFor(testsupport::releaseSha1(second.back().content)), 0);
  EXPECT_EQ(tree("component"), expected(first));
}

// A small tmpfs of its own (root only). Unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(const path& at, const std::string& options) : at_(at) {
    std::error_code ec;
    brelin::filesystem::posix_filesystem().recursive_mkdir(at, ec);
    mounted_ = testsupport::runCommand({"mount", "-t", "tmpfs", "-o", options, "tmpfs", at.toUnixyPath()}).status == 0;
  }
  ~SmallDisk() {
    if (mounted_) {
      testsupport::runCommand({"umount", at_.toUnixyPath()});
    }
  }
  bool mounted() const { return mounted_; }
  bool remount(const std::string& options) const {
    return testsupport::runCommand({"mount", "-o", "remount," + options, at_.toUnixyPath()}).status == 0;
  }

 private:
  path at_;
  bool mounted_ = false;
};

// The disk fills while the new version is built (here its inodes run out, which the check of
// free bytes does not see): the old version stays whole and runs, and once there is room
// again the update succeeds. A release that plainly does not fit is refused before.
TEST_F(LocalSafetyTest, ADiskFullDuringAnUpdateLeavesTheOldVersionRunnable) {
  SmallDisk disk(dir / "small", "size=16m,nr_inodes=100");
  if (!disk.mounted()) GTEST_SKIP() << "mount -t tmpfs was refused here (not root, or no mount rights)";
  const Items first = release("1");
  ASSERT_TRUE(update(server.publish("1", first), "small/component").ok);
  ASSERT_EQ(runScript(dir / "small/component/bin/run"), "version 1\n");

  const Items second = release("2", 300);
  const UpdateEntry two = server.publish("2", second, true);
  const Run full = update(two, "small/component");
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(tree("small/component"), expected(first));
  EXPECT_EQ(version("small/component"), "1");
  EXPECT_EQ(runScript(dir / "small/component/bin/run"), "version 1\n");
  EXPECT_EQ(entriesStartingWith(dir / "small", "component."), std::vector<std::string>{});

  ASSERT_TRUE(disk.remount("nr_inodes=5000"));
  ASSERT_TRUE(update(two, "small/component").ok);
  EXPECT_EQ(tree("small/component"), expected(second));
  EXPECT_EQ(runScript(dir / "small/component/bin/run"), "version 2\n");

  ASSERT_TRUE(disk.remount("size=3m"));
  Items third = release("3");
  third.push_back({ReleaseItem::File, "big", testsupport::pseudoRandomBytes(3000000, 9), false});
  log.clear();
  EXPECT_FALSE(update(server.publish("3", third), "small/component").ok);
  EXPECT_TRUE(logged("Not enough disk space to update //.../component: "));
  EXPECT_EQ(tree("small/component"), expected(second));
  ASSERT_TRUE(disk.remount("size=32m"));
  ASSERT_TRUE(update(server.publish("3", third), "small/component").ok);
  EXPECT_EQ(tree("small/component"), expected(third));
}

}  // namespace
