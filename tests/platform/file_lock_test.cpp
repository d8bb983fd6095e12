#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using brelin::platform::FileLock;

// The holder is killed while the second taker waits: the kernel lets the lock go.
TEST(FileLock, ASecondTakerWaitsUntilTheHolderIsKilled) {
  testsupport::TempDir dir;
  const auto file = dir / "update.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    std::error_code ec;
    const auto lock = FileLock::acquire(file, nullptr, ec);
    const char held = lock ? 1 : 0;
    [[maybe_unused]] const auto n = ::write(ready[1], &held, 1);
    ::pause();
    ::_exit(0);
  }
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 1);

  bool waited = false;
  std::error_code ec;
  auto lock = FileLock::acquire(file, [&] {
    waited = true;
    ::kill(holder, SIGKILL);
  }, ec);
  EXPECT_TRUE(lock.has_value()) << ec.message();
  EXPECT_TRUE(waited);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(ready[0]);
  ::close(ready[1]);
}

// A program started while the lock is held does not keep it once the holder lets go.
TEST(FileLock, IsReleasedWithTheObjectAndNotInheritedByChildren) {
  testsupport::TempDir dir;
  const auto file = dir / "update.lock";
  std::error_code ec;
  auto lock = FileLock::acquire(file, nullptr, ec);
  ASSERT_TRUE(lock.has_value());
  testsupport::ChildProcess child({"/bin/sleep", "30"}, {}, dir.str());
  ASSERT_TRUE(child.started());
  lock.reset();
  bool waited = false;
  const auto again = FileLock::acquire(file, [&] { waited = true; }, ec);
  EXPECT_TRUE(again.has_value());
  EXPECT_FALSE(waited);
}

TEST(FileLock, RefusesALinkAndAFileOfAnotherUser) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "target", "");
  ASSERT_EQ(::symlink((dir / "target").toUnixyPath().c_str(), (dir / "link.lock").toUnixyPath().c_str()), 0);
  std::error_code ec;
  EXPECT_FALSE(FileLock::acquire(dir / "link.lock", nullptr, ec).has_value());
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  testsupport::writeFile(dir / "theirs.lock", "");
  ASSERT_EQ(::chown((dir / "theirs.lock").toUnixyPath().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(FileLock::acquire(dir / "theirs.lock", nullptr, ec).has_value());
  EXPECT_EQ(ec, std::errc::permission_denied);
}

}  // namespace
