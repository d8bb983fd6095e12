#include "fs/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "child_process.h"
#include "fs/posix_filesystem.h"
#include "temp_dir.h"
#include "util/escape.h"

namespace {

using brelin::filesystem::FileLock;
using namespace std::chrono_literals;

const brelin::filesystem::posix_filesystem fs;

std::optional<FileLock> take(const brelin::filesystem::path& file, std::error_code& ec,
                             FileLock::Options options = {}) {
  return FileLock::acquire(fs, file, options, ec);
}

// A holder in a process of its own, killed when the object goes.
class Holder {
 public:
  Holder(const brelin::filesystem::path& file, const std::string& who) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      std::error_code ec;
      FileLock::Options options;
      options.holder = who;
      const auto lock = FileLock::acquire(fs, file, options, ec);
      const char held = lock ? 1 : 0;
      [[maybe_unused]] const auto n = ::write(ready[1], &held, 1);
      ::pause();
      ::_exit(0);
    }
    char held = 0;
    held_ = ::read(ready[0], &held, 1) == 1 && held == 1;
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Holder() { kill(); }
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// The holder is killed while the second taker waits: the kernel lets the lock go.
TEST(FileLock, ASecondTakerWaitsUntilTheHolderIsKilled) {
  testsupport::TempDir dir;
  Holder holder(dir / "update.lock", "the first (process 1)");
  ASSERT_TRUE(holder.held());
  std::string seen;
  FileLock::Options options;
  options.waiting = [&](const std::string& who) {
    seen = who;
    holder.kill();
  };
  std::error_code ec;
  EXPECT_TRUE(take(dir / "update.lock", ec, options).has_value()) << ec.message();
  EXPECT_EQ(seen, "the first (process 1)");
}

// A holder that does not let go within the wait: the taker gives up, saying so.
TEST(FileLock, ABoundedWaitEndsWithTimedOut) {
  testsupport::TempDir dir;
  Holder holder(dir / "update.lock", "one \x1b[2J line\nand another");
  ASSERT_TRUE(holder.held());
  std::string seen;
  FileLock::Options options;
  options.wait = 300ms;
  options.waiting = [&](const std::string& who) { seen = who; };
  std::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(take(dir / "update.lock", ec, options).has_value());
  EXPECT_EQ(ec, std::errc::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(seen, util::escapeControl("one \x1b[2J line"));  // its first line, escaped
  EXPECT_FALSE(util::needsEscaping(seen));
}

// A program started while the lock is held does not keep it once the holder lets go.
TEST(FileLock, IsReleasedWithTheObjectAndNotInheritedByChildren) {
  testsupport::TempDir dir;
  const auto file = dir / "update.lock";
  std::error_code ec;
  auto lock = take(file, ec);
  ASSERT_TRUE(lock.has_value());
  testsupport::ChildProcess child({"/bin/sleep", "30"}, {}, dir.str());
  ASSERT_TRUE(child.started());
  lock.reset();
  bool waited = false;
  FileLock::Options options;
  options.waiting = [&](const std::string&) { waited = true; };
  EXPECT_TRUE(take(file, ec, options).has_value());
  EXPECT_FALSE(waited);
}

// What stands at the lock's name and is not a plain file of ours is refused, untouched.
TEST(FileLock, RefusesWhatIsNotAPlainFileOfOurs) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "target", "kept");
  ASSERT_EQ(::symlink((dir / "target").toUnixyPath().c_str(), (dir / "link.lock").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").toUnixyPath().c_str(), (dir / "dangling.lock").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.lock").toUnixyPath().c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "folder.lock").toUnixyPath().c_str(), 0700), 0);
  struct Row {
    const char* name;
    std::errc error;
  };
  for (const Row& r : {Row{"link.lock", std::errc::too_many_symbolic_link_levels},
                       Row{"dangling.lock", std::errc::too_many_symbolic_link_levels},
                       Row{"pipe.lock", std::errc::invalid_argument}, Row{"folder.lock", std::errc::is_a_directory}}) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    EXPECT_FALSE(take(dir / r.name, ec).has_value());
    EXPECT_EQ(ec, r.error);
  }
  EXPECT_EQ(testsupport::readFile(dir / "target"), "kept");
  EXPECT_FALSE(std::filesystem::exists((dir / "nowhere").toUnixyPath()));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  testsupport::writeFile(dir / "theirs.lock", "");
  ASSERT_EQ(::chown((dir / "theirs.lock").toUnixyPath().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((dir / "theirs.lock").toUnixyPath().c_str(), 0600), 0);
  std::error_code ec;
  EXPECT_FALSE(take(dir / "theirs.lock", ec).has_value());
  EXPECT_EQ(ec, std::errc::operation_not_permitted);
  // A lock shared by the users of a tree (the publisher's) may be another user's.
  FileLock::Options shared;
  shared.ours = false;
  EXPECT_TRUE(take(dir / "theirs.lock", ec, shared).has_value()) << ec.message();
}

// Where the filesystem cannot lock (NFS without its lock service), the reason comes back.
TEST(FileLock, AFilesystemWithoutLocksSaysSo) {
  struct NoLocks : brelin::filesystem::posix_filesystem {
    bool lock_file(brelin::filesystem::file_handle&, bool, std::error_code& ec) const override {
      ec = std::make_error_code(std::errc::no_lock_available);
      return false;
    }
  } noLocks;
  testsupport::TempDir dir;
  std::error_code ec;
  EXPECT_FALSE(FileLock::acquire(noLocks, dir / "update.lock", {}, ec).has_value());
  EXPECT_EQ(ec, std::errc::no_lock_available);
}

}  // namespace
