// What the filesystem opens and removes with care, against what may stand where it looks: a
// link, a pipe (which would block a plain open for ever), a folder, a socket, a device,
// another user's file, a file larger than allowed, a mount.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "child_process.h"
#include "fs/posix_filesystem.h"
#include "temp_dir.h"

namespace {

using brelin::filesystem::path;

const brelin::filesystem::posix_filesystem fs;

// A folder holding one entry of each kind, named after it.
class Hostile {
 public:
  Hostile() {
    testsupport::writeFile(dir / "plain", "plain text");
    testsupport::writeFile(dir / "target", "the target");
    ::symlink("target", (dir / "link").toUnixyPath().c_str());
    ::symlink("nowhere", (dir / "dangling").toUnixyPath().c_str());
    ::mkfifo((dir / "pipe").toUnixyPath().c_str(), 0600);
    ::mkdir((dir / "folder").toUnixyPath().c_str(), 0700);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "socket").toUnixyPath();
    socketPath.copy(address.sun_path, std::min(socketPath.size(), sizeof address.sun_path - 1));
    ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(s);
    // A device where the filesystem allows one (root, no nodev mount).
    devices = ::mknod((dir / "device").toUnixyPath().c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;  // /dev/zero
    testsupport::writeFile(dir / "theirs", "another user's");
    others = ::geteuid() == 0 && ::chown((dir / "theirs").toUnixyPath().c_str(), 65534, 65534) == 0;
  }
  testsupport::TempDir dir;
  bool devices = false;
  bool others = false;
};

TEST(GuardedAccess, ReadsOnlyARegularFileOfOursAndNeverWaits) {
  Hostile h;
  struct Row {
    const char* name;
    bool ours;
    std::errc error;  // std::errc{}: read
  };
  const Row rows[] = {
      {"plain", true, std::errc{}},
      {"link", true, std::errc::too_many_symbolic_link_levels},
      {"dangling", true, std::errc::too_many_symbolic_link_levels},
      {"pipe", true, std::errc::invalid_argument},
      {"folder", true, std::errc::is_a_directory},
      {"socket", true, std::errc::invalid_argument},
      {"device", true, std::errc::invalid_argument},
      {"missing", true, std::errc::no_such_file_or_directory},
      {"theirs", true, std::errc::operation_not_permitted},
      {"theirs", false, std::errc{}},
  };
  for (const Row& r : rows) {
    if (std::string(r.name) == "device" && !h.devices) continue;
    if (std::string(r.name) == "theirs" && !h.others) continue;
    SCOPED_TRACE(std::string(r.name) + (r.ours ? ", ours" : ", anyone's"));
    std::error_code ec;
    const std::string text = fs.read_regular_file(h.dir / r.name, 1000, r.ours, ec);
    EXPECT_TRUE(r.error == std::errc{} ? !ec : ec == r.error) << ec.message();
    EXPECT_EQ(text, r.error == std::errc{} ? testsupport::readFile(h.dir / r.name) : "");
  }
  EXPECT_EQ(testsupport::readFile(h.dir / "target"), "the target");
}

TEST(GuardedAccess, AFileLargerThanTheLimitIsRefused) {
  testsupport::TempDir dir;
  for (const std::size_t size : {0u, 1u, 99u, 100u, 101u, 100000u}) {
    SCOPED_TRACE(size);
    testsupport::writeFile(dir / "file", std::string(size, 'x'));
    std::error_code ec;
    const std::string text = fs.read_regular_file(dir / "file", 100, true, ec);
    if (size <= 100) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(text.size(), size);
    } else {
      EXPECT_EQ(ec, std::errc::file_too_large);
      EXPECT_EQ(brelin::filesystem::describe_refusal(ec), "it is larger than allowed");
    }
  }
}

// The log file: made when missing, emptied or appended to when it is ours, and anything
// else at its name is refused untouched (a pipe would have blocked the start for ever).
TEST(GuardedAccess, TheLogFileIsAPlainFileOfOurs) {
  Hostile h;
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append);
    testsupport::writeFile(h.dir / "plain", "old\n");
    std::error_code ec;
    auto log = fs.open_log_file(h.dir / "plain", append, ec);
    ASSERT_TRUE(log) << ec.message();
    ASSERT_TRUE(fs.write_file(log, std::string("new\n"), ec));
    fs.close_file(log, ec);
    EXPECT_EQ(testsupport::readFile(h.dir / "plain"), append ? "old\nnew\n" : "new\n");
  }
  std::error_code ec;
  auto fresh = fs.open_log_file(h.dir / "fresh", false, ec);
  EXPECT_TRUE(fresh) << ec.message();
  fs.close_file(fresh, ec);
  struct Row {
    const char* name;
    std::errc error;
  };
  for (const Row& r : {Row{"link", std::errc::too_many_symbolic_link_levels},
                       Row{"dangling", std::errc::too_many_symbolic_link_levels},
                       Row{"pipe", std::errc::invalid_argument}, Row{"folder", std::errc::is_a_directory},
                       Row{"socket", std::errc::invalid_argument}, Row{"theirs", std::errc::operation_not_permitted}}) {
    if (std::string(r.name) == "theirs" && !h.others) continue;
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(fs.open_log_file(h.dir / r.name, false, ec));
    EXPECT_EQ(ec, r.error);
  }
  EXPECT_EQ(testsupport::readFile(h.dir / "target"), "the target");
  EXPECT_FALSE(std::filesystem::exists((h.dir / "nowhere").toUnixyPath()));
  if (h.others) {
    EXPECT_EQ(testsupport::readFile(h.dir / "theirs"), "another user's");
  }
}

// A mount below a tree is left, with what it shows; the rest of the tree goes.
TEST(GuardedAccess, RemovingATreeStaysOnItsMount) {
  testsupport::TempDir dir;
  std::error_code ec;
  fs.recursive_mkdir(dir / "tree/sub/mounted", ec);
  fs.recursive_mkdir(dir / "elsewhere", ec);
  testsupport::writeFile(dir / "tree/sub/file", "goes");
  testsupport::writeFile(dir / "elsewhere/precious", "stays");
  if (testsupport::runCommand(
          {"mount", "--bind", (dir / "elsewhere").toUnixyPath(), (dir / "tree/sub/mounted").toUnixyPath()})
          .status != 0) {
    GTEST_SKIP() << "mount --bind was refused here (not root, or no mount rights)";
  }
  EXPECT_TRUE(fs.symlink_details(dir / "tree/sub/mounted", ec).mount_root);
  EXPECT_FALSE(fs.recursive_remove_within_mount(dir / "tree", ec));
  EXPECT_EQ(ec, std::errc::not_supported);
  EXPECT_EQ(testsupport::readFile(dir / "tree/sub/mounted/precious"), "stays");
  EXPECT_FALSE(std::filesystem::exists((dir / "tree/sub/file").toUnixyPath()));
  // The mount point itself is never removed through.
  EXPECT_FALSE(fs.recursive_remove_within_mount(dir / "tree/sub/mounted", ec));
  EXPECT_EQ(testsupport::readFile(dir / "elsewhere/precious"), "stays");
  testsupport::runCommand({"umount", (dir / "tree/sub/mounted").toUnixyPath()});
  EXPECT_TRUE(fs.recursive_remove_within_mount(dir / "tree", ec)) << ec.message();
  EXPECT_FALSE(std::filesystem::exists((dir / "tree").toUnixyPath()));
  EXPECT_EQ(testsupport::readFile(dir / "elsewhere/precious"), "stays");
}

}  // namespace
