/*
 * Checks posix_filesystem against a real temporary folder: the tests lay out files, links, pipes
 * and folders, call the operation, then compare its return value, its std::error_code and what is
 * left on disk. Calls report failure through that code, so it is often filled with a leftover
 * error first to show that success clears it. Cases that depend on permissions run in probe
 * functions without privileges, and failures that are hard to provoke come from FaultyFilesystem.
 * The working directory, the file-creation mask and the environment belong to the whole process,
 * so a test that changes one puts it back.
 */
#include "fs/posix_filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "faulty_filesystem.h"
#include "temp_dir.h"

namespace {

using namespace brelin::filesystem;
using brelin::filesystem::file_handle;  // not the one of <fcntl.h>
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Put into ec before a call that should succeed: a call that returns without touching ec would
// leave this error standing and fail the EXPECT_FALSE(ec) after it.
const std::error_code stale = std::make_error_code(std::errc::interrupted);

// Stricter than ec == e, which also accepts a code of another category that maps to the same
// condition. Here the category has to be the generic one itself, so a system_category code with
// the same number does not pass.
bool isErrno(const std::error_code& ec, std::errc e) {
  return ec.category() == std::generic_category() && ec.value() == static_cast<int>(e);
}

// Googletest builds a new fixture for each test, so every TEST_F starts with its own folder and an
// ec that already holds an error.
class FilesystemTest : public ::testing::Test {
 protected:
  posix_filesystem fs;
  TempDir dir;
  std::error_code ec = stale;  // every call must clear or set it
};

TEST_F(FilesystemTest, ExistsAndStatusReportTypesAndMissingPaths) {
  writeFile(dir / "file", "x");
  // The target is relative, and the kernel resolves it from the folder the link is in, so the link
  // works whatever the working directory is.
  ASSERT_EQ(::symlink("file", (dir / "link").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").toUnixyPath().c_str(), 0600), 0);

  EXPECT_TRUE(fs.exists(dir / "file", ec));
  EXPECT_FALSE(ec);
  ec = stale;
  EXPECT_FALSE(fs.exists(dir / "missing", ec));
  EXPECT_FALSE(ec);
  ec = stale;
  // The kernel reports a path below a regular file as "not a directory" rather than "no such
  // file". Both mean that nothing is there, so the answer is a plain false without an error.
  EXPECT_FALSE(fs.exists(dir / "file" / "below", ec));  // a path under a regular file
  EXPECT_FALSE(ec);

  struct Row {
    const char* name;
    file_type followed;
    file_type own;
  };
  // Only the link tells the two calls apart: status follows it to the regular file, symlink_status
  // reports the link. A missing path is a type of its own, not an error, in both.
  for (const Row& r :
       {Row{"file", file_type::regular, file_type::regular}, Row{"link", file_type::regular, file_type::symlink},
        Row{"fifo", file_type::fifo, file_type::fifo}, Row{"missing", file_type::not_found, file_type::not_found}}) {
    ec = stale;
    EXPECT_EQ(fs.status(dir / r.name, ec).type, r.followed) << r.name;
    EXPECT_FALSE(ec) << r.name;
    ec = stale;
    EXPECT_EQ(fs.symlink_status(dir / r.name, ec).type, r.own) << r.name;
    EXPECT_FALSE(ec) << r.name;
  }
  EXPECT_EQ(fs.status(dir.path(), ec).type, file_type::directory);
  // A missing path must not report 0 here, since 0 is the answer for an existing file that its
  // owner may not execute.
  EXPECT_EQ(fs.status(dir / "missing", ec).permissions, unknown_permissions);
}

// The permissions field is a flag, 1 or 0 for executable or not, and no set of mode bits. The real
// bits are therefore read with stat, where 0111 covers owner, group and others: set_executable
// turns all three on or off together.
TEST_F(FilesystemTest, PermissionsTellWhetherTheOwnerMayExecute) {
  writeFile(dir / "tool", "#!/bin/sh\n");
  EXPECT_EQ(fs.status(dir / "tool", ec).permissions, 0);
  EXPECT_TRUE(fs.set_executable(dir / "tool", true, ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(fs.status(dir / "tool", ec).permissions, 1);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "tool").toUnixyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_TRUE(fs.set_executable(dir / "tool", false, ec));
  ASSERT_EQ(::stat((dir / "tool").toUnixyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  // A file that already has the wanted bits still clears an error left from before.
  for (const bool executable : {false, true}) {
    EXPECT_TRUE(fs.set_executable(dir / "tool", executable, ec));
    ec = std::make_error_code(std::errc::io_error);
    EXPECT_TRUE(fs.set_executable(dir / "tool", executable, ec));  // nothing to change
    EXPECT_FALSE(ec) << executable;
  }

  EXPECT_FALSE(fs.set_executable(dir.path(), true, ec));  // only regular files change
  EXPECT_TRUE(isErrno(ec, std::errc::invalid_argument));
  EXPECT_FALSE(fs.set_executable(dir / "missing", true, ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
}

// All bits set, the largest 64-bit value, stands for "no size". A folder gives it without an error
// and a missing path with one, so a caller has to look at ec to tell them apart, and must not add
// such a value to a total.
TEST_F(FilesystemTest, FileSizeOfFilesFoldersAndMissingPaths) {
  writeFile(dir / "f", std::string(1234, 'a'));
  EXPECT_EQ(fs.file_size(dir / "f", ec), 1234u);
  EXPECT_FALSE(ec);
  ec = stale;
  EXPECT_EQ(fs.file_size(dir.path(), ec), ~std::uint64_t{0});
  EXPECT_FALSE(ec);
  EXPECT_EQ(fs.file_size(dir / "missing", ec), ~std::uint64_t{0});
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
}

// readlink cuts a target that does not fit its buffer and reports no error, so a small fixed
// buffer would return a shortened path here. The target itself need not exist.
TEST_F(FilesystemTest, ReadSymlinkReturnsLongTargetsWhole) {
  const std::string target(3000, 'x');
  ASSERT_EQ(::symlink(target.c_str(), (dir / "long").toUnixyPath().c_str()), 0);
  EXPECT_EQ(fs.read_symlink(dir / "long", ec).toUnixyPath(), target);
  EXPECT_FALSE(ec);
  // The target comes back as it is stored, "../a/b", and is not resolved against the folder of the
  // link.
  ASSERT_EQ(::symlink("../a/b", (dir / "rel").toUnixyPath().c_str()), 0);
  EXPECT_EQ(fs.read_symlink(dir / "rel", ec), path::fromUnixyPath("../a/b"));
  EXPECT_TRUE(fs.read_symlink(dir / "missing", ec).empty());
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
}

// Meant to run without privileges on a folder of mode 0555. The result is 0 when all holds,
// otherwise the number of the check that failed, which is what the caller's EXPECT_EQ prints.
int probeReadOnlyFolder(const std::string& folder) {
  posix_filesystem fs;
  std::error_code ec = stale;
  const path p = path::fromUnixyPath(folder);
  // The order matters: the call on the left has set or cleared ec by the time the right side reads
  // it. As ec starts out stale, a refusal that leaves it untouched also returns 1.
  if (fs.is_writable(p, ec) || ec) return 1;        // refused, without an error
  if (fs.recursive_mkdir(p / "a/b", ec)) return 2;  // cannot create below it
  if (!isErrno(ec, std::errc::permission_denied)) return 3;
  if (fs.recursive_is_writable(p / "not/yet/there", ec)) return 4;  // nearest ancestor decides
  return 0;
}

// Root may write to a folder whatever its mode says, so the refusal is only visible to an
// unprivileged user.
TEST_F(FilesystemTest, ReadOnlyFoldersAreNotWritable) {
  const path ro = dir / "ro";
  ASSERT_EQ(::mkdir(ro.toUnixyPath().c_str(), 0555), 0);
  // The other user has to pass through the temporary folder to reach ro. Without search permission
  // on it the probe would fail for the wrong reason.
  ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
  EXPECT_EQ(testsupport::runUnprivileged(probeReadOnlyFolder, ro.toUnixyPath()), 0);

  EXPECT_TRUE(fs.is_writable(dir.path(), ec));
  EXPECT_TRUE(fs.recursive_is_writable(dir / "not/yet/there", ec));
  // False has two meanings: a folder that may not be written gives it with ec clear, as the probe
  // checks, and a missing one gives it with an error.
  EXPECT_FALSE(fs.is_writable(dir / "missing", ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
}

// A failed open still returns an object, so a caller may loop on finished() without testing for
// null. Advancing it past its end is an error of its own, invalid_argument, and does not repeat
// the reason the open failed.
TEST_F(FilesystemTest, OpenDirectoryOfMissingFolderIsFinishedWithError) {
  auto d = fs.open_directory(dir / "missing", ec);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->finished());
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
  std::string name;
  std::error_code advanceError;
  EXPECT_FALSE(d->advance(advanceError, name));
  EXPECT_TRUE(isErrno(advanceError, std::errc::invalid_argument));
}

TEST_F(FilesystemTest, SpaceOfAMissingPathAsksTheNearestExistingFolder) {
  const space_info info = fs.space(dir / "not/there/yet", ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(info.valid);
  EXPECT_GT(info.capacity, 0u);
  // free may be larger than available, because a filesystem can hold back blocks that ordinary
  // users cannot fill.
  EXPECT_GE(info.free, info.available);
}

// resize creates the file when it is missing and fills the new length with zero bytes, but it does
// not create the folder above it.
TEST_F(FilesystemTest, ResizeMakesAFileOfZeroBytes) {
  EXPECT_TRUE(fs.resize(dir / "r", 10, ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(readFile(dir / "r"), std::string(10, '\0'));
  EXPECT_TRUE(fs.resize(dir / "r", 0, ec));
  EXPECT_EQ(readFile(dir / "r"), "");
  EXPECT_FALSE(fs.resize(dir / "missing/r", 3, ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
}

// Takes the named variables out of the environment for as long as it lives, so that the settings
// of whoever runs the tests cannot change the result, and puts them back at the end.
class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      // The value is copied before unsetenv, since the pointer from getenv need not stay valid
      // once the environment changes. A variable that was not set is kept as nullopt, which is
      // different from one set to an empty string.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  // A variable that was unset before is unset again, so values the test gave it in the meantime do
  // not reach later tests.
  ~EnvironmentGuard() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
  }

 private:
  // Name and earlier value; nullopt means the variable did not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FilesystemTest, TempDirectoryFollowsTheEnvironment) {
  EnvironmentGuard guard{"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
  EXPECT_EQ(fs.temp_directory_path(ec).toUnixyPath(), "/tmp");
  EXPECT_FALSE(ec);
  ::setenv("TEMPDIR", "/var/tmp", 1);
  ::setenv("TEMP", "/srv/temp", 1);
  // Both are set, and TEMP is taken before TEMPDIR. The test makes no such folder: the value is
  // passed on as it stands.
  EXPECT_EQ(fs.temp_directory_path(ec).toUnixyPath(), "/srv/temp");
  ::setenv("TMPDIR", "", 1);  // set, even if empty, wins
  // An empty TMPDIR does not fall through to TEMP or to /tmp. The caller gets an empty path and no
  // error, so checking ec alone is not enough.
  EXPECT_TRUE(fs.temp_directory_path(ec).empty());
  EXPECT_FALSE(ec);
}

TEST_F(FilesystemTest, WorkingDirectoryAndAbsolutePaths) {
  // Kept so that the last step can go back: the fixture's folder goes away after the test, and
  // later tests should not run with a working directory that no longer exists.
  const path before = fs.getcwd(ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(fs.chdir(dir.path(), ec));
  const path real = fs.absolute_path(dir.path(), ec);  // resolves links such as /tmp itself
  EXPECT_EQ(fs.getcwd(ec), real);
  ::mkdir("sub", 0755);
  ::symlink("sub", "to-sub");
  // The relative name is taken from the working directory and the link is followed, so the result
  // names sub and not to-sub.
  EXPECT_EQ(fs.absolute_path(path::fromUnixyPath("to-sub"), ec), real / "sub");
  EXPECT_TRUE(fs.absolute_path(path::fromUnixyPath("missing"), ec).empty());
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
  // With a base given, the path is joined to the resolved base and need not exist: x/y is nowhere
  // on disk. The form without a base returns an empty path for a missing name, as above.
  EXPECT_EQ(fs.absolute_path(path::fromUnixyPath("x/y"), path::fromUnixyPath("sub"), ec), real / "sub/x/y");
  EXPECT_FALSE(fs.chdir(dir / "missing", ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
  ASSERT_TRUE(fs.chdir(before, ec));
}

// mkdir makes a single level and accepts a folder that is already there. create_directory, tested
// further down, reports file_exists in that case.
TEST_F(FilesystemTest, MkdirRmdirRenameAndSymlink) {
  EXPECT_TRUE(fs.mkdir(dir / "d", ec));
  EXPECT_FALSE(ec);
  ec = stale;
  EXPECT_TRUE(fs.mkdir(dir / "d", ec));  // already there
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs.mkdir(dir / "x/y", ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));

  EXPECT_TRUE(fs.rename(dir / "d", dir / "e", ec));
  EXPECT_FALSE(fs.rename(dir / "d", dir / "f", ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));

  // Silently: a runtime has hundreds of links, and the terminal shows the progress line.
  testing::internal::CaptureStderr();
  // The link comes first and its target second, the reverse of the symlink system call. The target
  // is stored as given, so "e" is relative to the folder of the link.
  EXPECT_TRUE(fs.symlink(dir / "lnk", path::fromUnixyPath("e"), ec));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fs.read_symlink(dir / "lnk", ec), path::fromUnixyPath("e"));
  EXPECT_FALSE(fs.symlink(dir / "lnk", path::fromUnixyPath("e"), ec));
  EXPECT_TRUE(isErrno(ec, std::errc::file_exists));

  EXPECT_TRUE(fs.rmdir(dir / "e", ec));
  EXPECT_FALSE(fs.rmdir(dir / "e", ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
}

// The nanoseconds are cut, not rounded: 1600000000 s and 123456789 ns become 1600000000123456 µs,
// where rounding would end in 457. A missing file yields the epoch, itself a possible time, so ec
// decides.
TEST_F(FilesystemTest, LastWriteTimeHasMicrosecondResolution) {
  writeFile(dir / "t", "x");
  struct timespec times[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "t").toUnixyPath().c_str(), times, 0), 0);
  const auto t = fs.last_write_time(dir / "t", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count(), 1600000000123456LL);
  EXPECT_EQ(fs.last_write_time(dir / "missing", ec).time_since_epoch().count(), 0);
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
}

TEST_F(FilesystemTest, FileHandlesReadWriteSeekAndSize) {
  file_handle h = fs.open_file(dir / "h", "wb+", ec);
  ASSERT_TRUE(h);
  EXPECT_TRUE(fs.write_file(h, std::string("hello world"), ec));
  // The size has to include bytes written through the handle even though it is still open.
  EXPECT_EQ(fs.file_size(h, ec), 11u);
  // Moving to 6 skips "hello ", which leaves five bytes for a request of 100. The seek is also
  // what allows the change of direction: a C stream needs a seek or a flush between writing and
  // reading.
  EXPECT_TRUE(fs.set_file_pointer(h, 6, ec));
  std::string out;
  EXPECT_TRUE(fs.read_file(h, out, 100, ec));  // end of file is not an error
  EXPECT_EQ(out, "world");
  EXPECT_TRUE(fs.write_file(h, "", 0, ec));
  EXPECT_TRUE(fs.close_file(h, ec));
  EXPECT_FALSE(h);
  ec = stale;
  EXPECT_TRUE(fs.close_file(h, ec));  // closing a closed handle is fine
  EXPECT_FALSE(ec);

  // The plus sign turns each lambda into a plain function pointer. Without it the four would have
  // four different types, and the braced list could not be deduced. All are given the handle
  // closed above, and the code they set is what counts.
  for (auto call : {+[](posix_filesystem&f, file_handle&c, std::error_code&e) { return f.file_size(c, e) != 0; },
                    +[](posix_filesystem&f, file_handle&c, std::error_code&e) { return f.set_file_pointer(c, 0, e); },
                    +[](posix_filesystem&f, file_handle&c, std::error_code&e) {
                      std::string s;
                      return f.read_file(c, s, 1, e);
                    },
                    +[](posix_filesystem&f, file_handle&c, std::error_code&e) { return f.write_file(c, "x", 1, e); }}) {
    std::error_code e;
    call(fs, h, e);
    EXPECT_TRUE(isErrno(e, std::errc::invalid_argument));
  }

  EXPECT_FALSE(fs.open_file(dir / "missing/x", "rb", ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
}

// Room reserved ahead of the writes leaves the file's size where its bytes end: a part that a
// killed run leaves is taken up again from its size.
TEST_F(FilesystemTest, ReservedRoomLeavesTheSizeAtTheBytesWritten) {
  file_handle h = fs.create_file(dir / "part", false, ec);
  ASSERT_TRUE(h) << ec.message();
  // 4u << 20 is 4194304 bytes. If reserving them moved the end of the file, the size would not be
  // 0 here and "kept" would be followed by zeros, so a run resuming from the size would skip bytes
  // that were never written.
  EXPECT_TRUE(fs.reserve(h, 4u << 20, ec)) << ec.message();
  EXPECT_EQ(fs.file_size(h, ec), 0u);
  EXPECT_TRUE(fs.write_at(h, 0, "kept", 4, ec));
  EXPECT_TRUE(fs.close_file(h, ec));
  EXPECT_EQ(readFile(dir / "part"), "kept");
  EXPECT_FALSE(fs.reserve(h, 1, ec));
  EXPECT_TRUE(isErrno(ec, std::errc::invalid_argument));
}

// Opening a folder for reading succeeds, and the failure comes with the first read. It is reported
// as io_error, not as the is_a_directory that the kernel gives for such a read.
TEST_F(FilesystemTest, ReadingAFolderAsAFileIsAnIoError) {
  file_handle h = fs.open_file(dir.path(), "rb", ec);
  ASSERT_TRUE(h);
  std::string out;
  EXPECT_FALSE(fs.read_file(h, out, 10, ec));
  EXPECT_TRUE(isErrno(ec, std::errc::io_error));
  fs.close_file(h, ec);
}

TEST_F(FilesystemTest, WriteFailureOnAFullDeviceIsReported) {
  // /dev/full is a Linux device that accepts an open and fails writes with "no space left". A
  // short write could stay in the stream's buffer and fail only on closing, hence the 65536 bytes.
  file_handle h = fs.open_file(path::fromUnixyPath("/dev/full"), "wb", ec);
  ASSERT_TRUE(h);
  const std::string block(1 << 16, 'x');  // larger than the stream's buffer
  EXPECT_FALSE(fs.write_file(h, block, ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_space_on_device));
  // Closing may fail again on what is still buffered. It gets a code of its own and its result is
  // not checked.
  std::error_code closeError;
  fs.close_file(h, closeError);
}

// The base class answers each primitive tried here with operation_not_supported, so a derived
// filesystem that leaves one out fails with a clear error. ec is cleared between calls because an
// error left by one would hide that the next had set none.
TEST(BaseFilesystem, EveryPrimitiveIsNotSupported) {
  const base_filesystem base;
  std::error_code ec;
  const path p = path::fromUnixyPath("/tmp");
  EXPECT_FALSE(base.exists(p, ec));
  EXPECT_TRUE(isErrno(ec, std::errc::operation_not_supported));
  ec.clear();
  EXPECT_EQ(base.status(p, ec).type, file_type::unknown);
  EXPECT_TRUE(isErrno(ec, std::errc::operation_not_supported));
  ec.clear();
  // Null here, unlike posix_filesystem, which returns a finished object when the folder cannot be
  // opened.
  EXPECT_EQ(base.open_directory(p, ec), nullptr);
  EXPECT_TRUE(isErrno(ec, std::errc::operation_not_supported));
  ec.clear();
  EXPECT_FALSE(base.recursive_mkdir(p, ec));  // composites stop at the first primitive
  EXPECT_TRUE(isErrno(ec, std::errc::operation_not_supported));
  ec.clear();
  EXPECT_FALSE(base.copy_file(p, p, false, ec));
  EXPECT_TRUE(isErrno(ec, std::errc::operation_not_supported));
}

TEST_F(FilesystemTest, RecursiveMkdir) {
  EXPECT_TRUE(fs.recursive_mkdir(dir / "a/b/c", ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(fs.status(dir / "a/b/c", ec).type, file_type::directory);
  ec = stale;
  EXPECT_TRUE(fs.recursive_mkdir(dir / "a/b/c", ec));  // existing
  EXPECT_FALSE(ec);
  // "a/x/../y" becomes "a/y" before anything is made, so x never appears. Taken step by step by
  // the kernel, the path would need x to exist.
  EXPECT_TRUE(fs.recursive_mkdir(dir / "a/x/../y", ec));  // normalised first
  EXPECT_EQ(fs.status(dir / "a/y", ec).type, file_type::directory);
  EXPECT_EQ(fs.status(dir / "a/x", ec).type, file_type::not_found);

  writeFile(dir / "file", "x");
  // A regular file in the way gives not_a_directory whether it is in the middle of the path or at
  // its end, where plain mkdir would normally say that the name exists.
  EXPECT_FALSE(fs.recursive_mkdir(dir / "file/sub/dir", ec));
  EXPECT_TRUE(isErrno(ec, std::errc::not_a_directory));
  EXPECT_FALSE(fs.recursive_mkdir(dir / "file", ec));
  EXPECT_TRUE(isErrno(ec, std::errc::not_a_directory));

  const path before = fs.getcwd(ec);
  ASSERT_TRUE(fs.chdir(dir / "a/b", ec));
  EXPECT_TRUE(fs.recursive_mkdir(path::fromUnixyPath("rel/dir"), ec));
  EXPECT_EQ(fs.status(dir / "a/b/rel/dir", ec).type, file_type::directory);
  EXPECT_TRUE(fs.recursive_mkdir(path::fromUnixyPath("../.."), ec));  // only "..": an existing folder
  EXPECT_FALSE(ec);
  ASSERT_TRUE(fs.chdir(before, ec));
}

// Removing what is not there counts as success in both forms, so a cleanup can be repeated. They
// differ on a folder with content: remove refuses it, recursive_remove empties it first.
TEST_F(FilesystemTest, RemoveAndRecursiveRemove) {
  EXPECT_TRUE(fs.remove(dir / "missing", ec));
  EXPECT_FALSE(ec);
  ec = stale;
  EXPECT_TRUE(fs.recursive_remove(dir / "missing", ec));
  EXPECT_FALSE(ec);

  fs.recursive_mkdir(dir / "tree/a/b", ec);
  writeFile(dir / "tree/a/b/f", "1");
  writeFile(dir / "tree/g", "2");
  fs.recursive_mkdir(dir / "keep", ec);
  writeFile(dir / "keep/precious", "3");
  ASSERT_EQ(::symlink((dir / "keep").toUnixyPath().c_str(), (dir / "tree/link").toUnixyPath().c_str()), 0);

  EXPECT_FALSE(fs.remove(dir / "tree", ec));  // not empty
  EXPECT_TRUE(isErrno(ec, std::errc::directory_not_empty));

  EXPECT_TRUE(fs.recursive_remove(dir / "tree", ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(fs.symlink_status(dir / "tree", ec).type, file_type::not_found);
  EXPECT_EQ(readFile(dir / "keep/precious"), "3");  // the link was removed, not followed

  ASSERT_EQ(::symlink((dir / "keep").toUnixyPath().c_str(), (dir / "dirlink").toUnixyPath().c_str()), 0);
  // The path handed in may itself be a link. It is treated like a link found on the way, and the
  // folder it points to keeps its content.
  EXPECT_TRUE(fs.recursive_remove(dir / "dirlink", ec));
  EXPECT_EQ(readFile(dir / "keep/precious"), "3");
}

// Run without privileges on a tree with one folder that cannot be emptied; the result is 0 or the
// number of the failed check.
int removeWithALockedSubfolder(const std::string& root) {
  posix_filesystem fs;
  std::error_code ec;
  const path p = path::fromUnixyPath(root);
  if (fs.recursive_remove(p, ec)) return 1;
  // The first error is the refusal to unlink stuck.txt. Removing locked and then the root would
  // fail too, as they are not empty, but those later errors must not replace the cause.
  if (!isErrno(ec, std::errc::permission_denied)) return 2;
  if (fs.exists(p / "free.txt", ec)) return 3;  // everything removable was removed
  if (!fs.exists(p / "locked/stuck.txt", ec)) return 4;
  return 0;
}

TEST_F(FilesystemTest, RecursiveRemoveRemovesWhatItCanAndReportsTheFirstError) {
  const path root = dir / "r";
  fs.recursive_mkdir(root / "locked", ec);
  writeFile(root / "locked/stuck.txt", "x");
  writeFile(root / "free.txt", "y");
  // Removing a name needs write permission on its folder, not on the file. With 0555 on locked,
  // stuck.txt has to stay, while 0777 on the root lets free.txt go. The modes are changed after
  // the files are written, since a test run without root could not write into locked afterwards.
  ASSERT_EQ(::chmod((root / "locked").toUnixyPath().c_str(), 0555), 0);
  ASSERT_EQ(::chmod(root.toUnixyPath().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
  EXPECT_EQ(testsupport::runUnprivileged(removeWithALockedSubfolder, root.toUnixyPath()), 0);
}

TEST_F(FilesystemTest, CopyFileGoesThroughATemporaryAndSetsExecuteBits) {
  std::string content;
  // Multiplying by 7, an odd number, runs the low byte through all 256 values, so the content
  // holds zeros and line ends that a text-minded copy would damage.
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7);
  writeFile(dir / "src", content);
  EXPECT_TRUE(fs.copy_file(dir / "src", dir / "dst", true, ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(readFile(dir / "dst"), content);
  EXPECT_EQ(fs.status(dir / "dst", ec).permissions, 1);
  EXPECT_EQ(fs.status(dir / "dst.tmp", ec).type, file_type::not_found);

  // The execute bit follows the argument, not the file being replaced: dst had it and loses it.
  EXPECT_TRUE(fs.copy_file(dir / "src", dir / "dst", false, ec));  // replaces
  EXPECT_EQ(fs.status(dir / "dst", ec).permissions, 0);
}

TEST_F(FilesystemTest, CopyFileLeavesNothingBehindWhenItFails) {
  writeFile(dir / "src", "content");
  testsupport::FaultyFilesystem full;  // its writes fail, as on a full disk
  // The number is how many such changes go through before the failure, so 0 makes the first write
  // fail. What is left on disk is then checked through the ordinary fs.
  full.failChanges("write", 0, std::errc::no_space_on_device);
  EXPECT_FALSE(full.copy_file(dir / "src", dir / "dst", false, ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_space_on_device));
  EXPECT_EQ(fs.symlink_status(dir / "dst", ec).type, file_type::not_found);
  EXPECT_EQ(fs.symlink_status(dir / "dst.tmp", ec).type, file_type::not_found);

  fs.recursive_mkdir(dir / "folder", ec);  // a folder is no file, nor is a pipe (never waited on)
  ::mkfifo((dir / "pipe").toUnixyPath().c_str(), 0600);
  for (const auto& [source, error] :
       {std::pair{"folder", std::errc::is_a_directory}, std::pair{"pipe", std::errc::invalid_argument}}) {
    EXPECT_FALSE(fs.copy_file(dir / source, dir / "dst", false, ec));
    EXPECT_TRUE(isErrno(ec, error)) << source;
    EXPECT_EQ(fs.symlink_status(dir / "dst", ec).type, file_type::not_found);
    EXPECT_EQ(fs.symlink_status(dir / "dst.tmp", ec).type, file_type::not_found);
  }

  EXPECT_FALSE(fs.copy_file(dir / "missing", dir / "dst", false, ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
  EXPECT_FALSE(fs.copy_file(dir / "src", dir / "no/such/folder/dst", false, ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
}

TEST_F(FilesystemTest, CanonicalResolvesLinksDotsAndDotDots) {
  // The temporary folder may itself be reached through a link, so the expected paths are built on
  // its resolved form.
  const path real = fs.absolute_path(dir.path(), ec);
  fs.recursive_mkdir(dir / "a/b", ec);
  ::symlink("a/b", (dir / "ab").toUnixyPath().c_str());
  ::symlink((real / "a").toUnixyPath().c_str(), (dir / "abs").toUnixyPath().c_str());
  EXPECT_EQ(fs.canonical(dir / "ab", ec), real / "a/b");
  EXPECT_FALSE(ec);
  EXPECT_EQ(fs.canonical(dir / "abs/b/../b", ec), real / "a/b");
  // The link is followed before "..": ab leads to a/b, whose parent is a. Striking out "ab/.." as
  // text would give the test's folder instead.
  EXPECT_EQ(fs.canonical(dir / "ab/..", ec), real / "a");

  EXPECT_TRUE(fs.canonical(dir / "missing", ec).empty());
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));

  ::symlink("loop2", (dir / "loop1").toUnixyPath().c_str());
  ::symlink("loop1", (dir / "loop2").toUnixyPath().c_str());
  // Each link points to the other, so resolving would not end by itself; the result is an empty
  // path and an error.
  EXPECT_TRUE(fs.canonical(dir / "loop1", ec).empty());
  EXPECT_TRUE(isErrno(ec, std::errc::too_many_symbolic_link_levels));
}

TEST_F(FilesystemTest, WeaklyCanonicalKeepsAMissingTail) {
  const path real = fs.absolute_path(dir.path(), ec);
  fs.recursive_mkdir(dir / "a", ec);
  ::symlink("a", (dir / "l").toUnixyPath().c_str());
  // The part that exists is resolved, l to a, and the missing x/y is added to it. In the next call
  // the missing tail is tidied as text, so "x/../z" becomes "z" although there is no x.
  EXPECT_EQ(fs.weakly_canonical(dir / "l/x/y", ec), real / "a/x/y");
  EXPECT_EQ(fs.weakly_canonical(dir / "l/x/../z", ec), real / "a/z");
  EXPECT_EQ(fs.weakly_canonical(path::fromUnixyPath("/"), ec), path::fromUnixyPath("/"));
}

// is_in_subtree takes the folder first and the path to test second, and a folder counts as inside
// itself. It compares whole names, so /ab is not below /a, and it resolves dots first, so /a/../b
// is /b and outside.
TEST_F(FilesystemTest, SubtreeAndRelative) {
  EXPECT_TRUE(fs.is_in_subtree(path::fromUnixyPath("/a"), path::fromUnixyPath("/a/b"), ec));
  EXPECT_FALSE(fs.is_in_subtree(path::fromUnixyPath("/a/b"), path::fromUnixyPath("/a"), ec));
  EXPECT_TRUE(fs.is_in_subtree(path::fromUnixyPath("/a"), path::fromUnixyPath("/a"), ec));
  EXPECT_FALSE(fs.is_in_subtree(path::fromUnixyPath("/a"), path::fromUnixyPath("/ab"), ec));
  EXPECT_FALSE(fs.is_in_subtree(path::fromUnixyPath("/a"), path::fromUnixyPath("/a/../b"), ec));

  // The second path is the starting point: from /a/d one step up reaches /a, then b/c leads down,
  // giving "../b/c". Equal paths give an empty path, not ".".
  EXPECT_EQ(fs.relative(path::fromUnixyPath("/a/b/c"), path::fromUnixyPath("/a/d"), ec), path::fromUnixyPath("../b/c"));
  EXPECT_FALSE(ec);
  EXPECT_TRUE(fs.relative(path::fromUnixyPath("/a/b"), path::fromUnixyPath("/a/b"), ec).empty());
  // No relative path leads from one root to another. The first path comes back unchanged together
  // with an error, so a non-empty result alone does not mean success.
  EXPECT_EQ(fs.relative(path::fromWindowsPath("D:\\x"), path::fromUnixyPath("/a"), ec), path::fromWindowsPath("D:\\x"));
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
}

// Uses lstat, so a link is not followed, and keeps the set-id and sticky bits along with the nine
// permission bits. st starts zeroed, so a path that cannot be read gives 0.
mode_t modeOf(const path& p) {
  struct stat st {};
  ::lstat(p.toUnixyPath().c_str(), &st);
  return st.st_mode & 07777;
}

// What an update creates is new and its own, whatever was left at its place: a file, a link
// to a file of someone else, a link to nowhere. A folder there is never removed.
TEST_F(FilesystemTest, CreateFileMakesANewFileWithExactlyItsMode) {
  writeFile(dir / "victim", "precious");
  ::chmod((dir / "victim").toUnixyPath().c_str(), 0666);
  writeFile(dir / "leftover", "old");
  ::chmod((dir / "leftover").toUnixyPath().c_str(), 0777);
  ASSERT_EQ(::symlink((dir / "victim").toUnixyPath().c_str(), (dir / "to-victim").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").toUnixyPath().c_str()), 0);
  fs.recursive_mkdir(dir / "folder", ec);

  // While this mask is set, a plain open would cut a file's mode to the owner's bits. The modes
  // expected below come from file_mode() and executable_file_mode() instead, so create_file must
  // not depend on the mask of the moment. The loop has no ASSERT that could leave before the mask
  // is put back.
  const mode_t mask = ::umask(0077);
  for (const auto& [name, executable] : {std::pair{"new", false}, std::pair{"leftover", false},
                                         std::pair{"to-victim", true}, std::pair{"dangling", false}}) {
    ec = stale;
    file_handle h = fs.create_file(dir / name, executable, ec);
    EXPECT_FALSE(ec) << name;
    EXPECT_TRUE(fs.write_file(h, std::string("fresh"), ec));
    EXPECT_TRUE(fs.close_file(h, ec));
    EXPECT_EQ(fs.symlink_details(dir / name, ec).type, file_type::regular) << name;
    EXPECT_EQ(readFile(dir / name), "fresh") << name;
    EXPECT_EQ(modeOf(dir / name), executable ? executable_file_mode() : file_mode()) << name;
  }
  ::umask(mask);
  // Had the link been followed, the victim would now read "fresh" or have another mode.
  EXPECT_EQ(readFile(dir / "victim"), "precious");
  EXPECT_EQ(modeOf(dir / "victim"), 0666u);

  file_handle h = fs.create_file(dir / "folder", false, ec);
  EXPECT_FALSE(h);
  EXPECT_TRUE(isErrno(ec, std::errc::file_exists));
  EXPECT_EQ(fs.symlink_status(dir / "folder", ec).type, file_type::directory);
}

// The modes of what an update creates follow the file-creation mask the program started
// with, the owner keeping what it needs.
TEST(CreationModes, FollowTheMaskButKeepTheOwnersBits) {
  struct Row {
    std::uint32_t mask;
    creation_modes modes;
  };
  // The mask is taken off 0666 for files and 0777 for programs and folders, then the owner's bits
  // are added back. For 0277, 0666 leaves 0400 and becomes 0600, and 0777 leaves 0500 and becomes
  // 0700. In 07027 the bits above 0777 play no part: the result is that of 0027.
  for (const Row& r : {Row{0022, {0644, 0755, 0755}}, Row{0077, {0600, 0700, 0700}}, Row{0002, {0664, 0775, 0775}},
                       Row{0, {0666, 0777, 0777}}, Row{0777, {0600, 0700, 0700}}, Row{0277, {0600, 0700, 0700}},
                       Row{07027, {0640, 0750, 0750}}}) {
    EXPECT_EQ(modes_under_mask(r.mask), r.modes) << std::oct << r.mask;
  }
  // umask returns the old mask only by setting a new one, so reading it takes two calls.
  const mode_t mask = ::umask(0077);
  ::umask(mask);
  EXPECT_EQ((creation_modes{file_mode(), executable_file_mode(), directory_mode()}), modes_under_mask(mask));
}

// A part an earlier run left is written further only when it is a plain file of ours: a link
// put in its place (to a file of ours or not), a pipe, or a file of another user is refused,
// and nothing is written through it.
TEST_F(FilesystemTest, OpenOwnFileRefusesAnythingButAFileOfOurs) {
  writeFile(dir / "part", "kept");
  writeFile(dir / "victim", "precious");
  ASSERT_EQ(::symlink((dir / "victim").toUnixyPath().c_str(), (dir / "link").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").toUnixyPath().c_str(), 0600), 0);
  writeFile(dir / "theirs", "theirs");
  // Only root can give a file away. Otherwise "theirs" stays a file of ours, and its row in the
  // loop below is skipped.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "theirs").toUnixyPath().c_str(), 65534, 65534), 0);
  }

  file_handle h = fs.open_own_file(dir / "part", ec);
  ASSERT_TRUE(h) << ec.message();
  // Offset 4 is just behind "kept", so the result also shows that opening did not empty the file.
  EXPECT_TRUE(fs.write_at(h, 4, "+more", 5, ec));
  EXPECT_TRUE(fs.close_file(h, ec));
  EXPECT_EQ(readFile(dir / "part"), "kept+more");
  for (const char* name : {"link", "fifo", "theirs", "missing"}) {
    if (std::string(name) == "theirs" && !root) continue;
    file_handle refused = fs.open_own_file(dir / name, ec);
    EXPECT_FALSE(refused) << name;
    EXPECT_TRUE(ec) << name;
  }
  EXPECT_EQ(readFile(dir / "victim"), "precious");
}

// A mapped file shows its bytes; a link, a pipe, a folder or a file over the limit is refused.
TEST_F(FilesystemTest, MapFileShowsARegularFileWithinItsLimit) {
  writeFile(dir / "f", "mapped bytes");
  writeFile(dir / "empty", "");
  ASSERT_EQ(::symlink("f", (dir / "link").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").toUnixyPath().c_str(), 0600), 0);
  // The limit is inclusive: "mapped bytes" is exactly 12 bytes long and passes with 12, while the
  // row with 11 is refused as too large.
  const auto view = fs.map_file(dir / "f", 12, ec);
  ASSERT_TRUE(view) << ec.message();
  EXPECT_FALSE(ec);
  EXPECT_EQ(view->bytes(), "mapped bytes");
  // mmap refuses a length of zero, so an empty file needs a path of its own: the caller still gets
  // a view, with no bytes in it, and can tell it from a failure.
  const auto none = fs.map_file(dir / "empty", 0, ec);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->bytes().empty());
  struct Row {
    const char* name;
    std::uint64_t limit;
    std::errc error;
  };
  for (const Row& row :
       {Row{"f", 11, std::errc::file_too_large}, Row{"link", 100, std::errc::too_many_symbolic_link_levels},
        Row{"fifo", 100, std::errc::invalid_argument}, Row{"", 100, std::errc::invalid_argument},
        Row{"missing", 100, std::errc::no_such_file_or_directory}}) {
    ec = stale;
    EXPECT_FALSE(fs.map_file(dir / row.name, row.limit, ec)) << row.name;
    EXPECT_TRUE(isErrno(ec, row.error)) << row.name << ": " << ec.message();
  }
}

TEST_F(FilesystemTest, FoldersModesLinksAndDetails) {
  // Under this mask mkdir alone would make 0700. The folder must still get exactly the 0755 asked
  // for.
  const mode_t mask = ::umask(0077);
  EXPECT_TRUE(fs.create_directory(dir / "d", 0755, ec));
  ::umask(mask);
  EXPECT_EQ(modeOf(dir / "d"), 0755u);
  EXPECT_FALSE(fs.create_directory(dir / "d", 0700, ec));
  EXPECT_TRUE(isErrno(ec, std::errc::file_exists));

  EXPECT_TRUE(fs.set_mode(dir / "d", 0700, ec));
  EXPECT_EQ(modeOf(dir / "d"), 0700u);
  ASSERT_EQ(::symlink("d", (dir / "l").toUnixyPath().c_str()), 0);
  EXPECT_FALSE(fs.set_mode(dir / "l", 0777, ec));  // never through a link
  EXPECT_TRUE(isErrno(ec, std::errc::too_many_symbolic_link_levels));
  EXPECT_EQ(modeOf(dir / "d"), 0700u);

  writeFile(dir / "f", "content");
  EXPECT_TRUE(fs.hard_link(dir / "f", dir / "g", ec));
  const file_details d = fs.symlink_details(dir / "g", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(d.type, file_type::regular);
  // The two links are the names f and g of the same file; the symbolic link l does not count.
  EXPECT_EQ(d.links, 2u);
  EXPECT_EQ(d.owner, ::geteuid());
  EXPECT_EQ(d.device, fs.symlink_details(dir / "d", ec).device);
  EXPECT_EQ(fs.symlink_details(dir / "l", ec).type, file_type::symlink);
  ec = stale;
  EXPECT_EQ(fs.symlink_details(dir / "missing", ec).type, file_type::not_found);
  EXPECT_FALSE(ec);
}

// The identity of a file's state: the inode it lives in, and a change time that moves with
// every change, even one whose last-write time is put back.
TEST_F(FilesystemTest, DetailsNameTheInodeAndItsLastChange) {
  writeFile(dir / "f", "content");
  ASSERT_TRUE(fs.hard_link(dir / "f", dir / "g", ec));
  const file_details f = fs.symlink_details(dir / "f", ec);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "f").toUnixyPath().c_str(), &st), 0);
  EXPECT_EQ(f.inode, st.st_ino);
  EXPECT_EQ(fs.symlink_details(dir / "g", ec).inode, f.inode);
  // The kernel keeps nanoseconds and the details keep microseconds, so the expected value is cut
  // by dividing by 1000.
  EXPECT_EQ(f.changed.time_since_epoch(),
            std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::microseconds(st.st_ctim.tv_nsec / 1000));

  ::usleep(2000);
  // "CONTENT" is as long as "content", and the old times are put back below, so neither size nor
  // last-write time gives the change away. The change time does, because utimensat cannot set it
  // and even moves it on.
  writeFile(dir / "f", "CONTENT");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").toUnixyPath().c_str(), times, 0), 0);
  const file_details again = fs.symlink_details(dir / "f", ec);
  EXPECT_EQ(again.modified, f.modified);
  EXPECT_EQ(again.size, f.size);
  EXPECT_GT(again.changed, f.changed);
}

// Syncing a file or a folder by its path, or through a handle, or the whole filesystem; the
// path of anything else is refused without waiting on it.
TEST_F(FilesystemTest, SyncTakesFilesAndFoldersAndNothingElse) {
  writeFile(dir / "f", "content");
  fs.recursive_mkdir(dir / "d", ec);
  ASSERT_EQ(::symlink("f", (dir / "l").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").toUnixyPath().c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::optional<std::errc> error;
  } rows[] = {{"f", std::nullopt},
              {"d", std::nullopt},
              {"l", std::errc::too_many_symbolic_link_levels},
              {"fifo", std::errc::invalid_argument},
              {"missing", std::errc::no_such_file_or_directory}};
  for (const Row& r : rows) {
    ec = stale;
    // A row without an error has to return true, one with an error false.
    EXPECT_EQ(fs.sync(dir / r.name, ec), !r.error) << r.name;
    if (r.error) {
      EXPECT_TRUE(isErrno(ec, *r.error)) << r.name << ": " << ec.message();
    } else {
      EXPECT_FALSE(ec) << r.name;
    }
  }
  ec = stale;
  EXPECT_TRUE(fs.sync_filesystem(dir / "d", ec));
  EXPECT_FALSE(ec);
  // Starting the write-out of a folder's files: a folder (its links not followed), nothing else.
  writeFile(dir / "d/inner", "bytes");
  ec = stale;
  EXPECT_TRUE(fs.write_back(dir.path(), ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs.write_back(dir / "f", ec));
  EXPECT_TRUE(isErrno(ec, std::errc::not_a_directory));
  EXPECT_FALSE(fs.sync_filesystem(dir / "missing", ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));

  file_handle h = fs.create_file(dir / "new", false, ec);
  ASSERT_TRUE(h);
  EXPECT_TRUE(fs.write_file(h, "buffered", ec));
  ec = stale;
  EXPECT_TRUE(fs.sync_file(h, ec));  // what the stream still held goes too
  EXPECT_FALSE(ec);
  // Read through a separate open while h is still open, so the bytes can only be seen if they have
  // left the stream's buffer. Syncing the descriptor alone would miss them.
  EXPECT_EQ(readFile(dir / "new"), "buffered");
  EXPECT_TRUE(fs.close_file(h, ec));
  EXPECT_FALSE(fs.sync_file(h, ec));
  EXPECT_TRUE(isErrno(ec, std::errc::invalid_argument));
}

// A replaced file is the old one or the new one, never a part: a failure keeps the old one
// and leaves no temporary; a link at the temporary's name is not written through.
TEST_F(FilesystemTest, ReplaceFileKeepsTheOldOneUntilTheNewOneIsWhole) {
  writeFile(dir / "victim", "precious");
  // The temporary's name is already taken by a link to victim. Opening it for writing as it stands
  // would overwrite victim, so the link has to go first.
  ASSERT_EQ(::symlink((dir / "victim").toUnixyPath().c_str(), (dir / "file.tmp").toUnixyPath().c_str()), 0);
  EXPECT_TRUE(fs.replace_file(dir / "file", dir / "file.tmp", "first", ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(readFile(dir / "file"), "first");
  EXPECT_EQ(readFile(dir / "victim"), "precious");
  EXPECT_EQ(modeOf(dir / "file"), 0644u);

  // Each step before the new file is in place fails in turn. The old content must survive each
  // time, and the temporary must be gone so that the next attempt starts from nothing.
  for (const char* kind : {"create", "write", "sync", "rename"}) {
    testsupport::FaultyFilesystem faulty;
    faulty.failChanges(kind, 0, std::errc::no_space_on_device);
    EXPECT_FALSE(faulty.replace_file(dir / "file", dir / "file.tmp", "second", ec)) << kind;
    EXPECT_TRUE(isErrno(ec, std::errc::no_space_on_device)) << kind;
    EXPECT_EQ(readFile(dir / "file"), "first") << kind;
    EXPECT_EQ(fs.symlink_status(dir / "file.tmp", ec).type, file_type::not_found) << kind;
  }
  // The folder's sync fails once the new file is in place: reported, the new file kept.
  testsupport::FaultyFilesystem faulty;
  // The first sync, that of the new file, goes through and the second fails. By then the rename is
  // done, so a false result does not prove that the old content is still there.
  faulty.failChanges("sync", 1, std::errc::io_error);
  EXPECT_FALSE(faulty.replace_file(dir / "file", dir / "file.tmp", "third", ec));
  EXPECT_TRUE(isErrno(ec, std::errc::io_error));
  EXPECT_EQ(readFile(dir / "file"), "third");
}

TEST_F(FilesystemTest, ExchangeSwapsTwoFoldersInOneStep) {
  fs.recursive_mkdir(dir / "a", ec);
  fs.recursive_mkdir(dir / "b", ec);
  writeFile(dir / "a/one", "1");
  writeFile(dir / "b/two", "2");
  // A plain rename cannot put a folder over one that has content. Here both names stay in place
  // and trade what they hold, which is why both have to exist: with one missing, the call fails.
  EXPECT_TRUE(fs.exchange(dir / "a", dir / "b", ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(readFile(dir / "a/two"), "2");
  EXPECT_EQ(readFile(dir / "b/one"), "1");
  EXPECT_FALSE(fs.exchange(dir / "a", dir / "missing", ec));
  EXPECT_TRUE(isErrno(ec, std::errc::no_such_file_or_directory));
}

}  // namespace
