/*
 * Carries out the filesystem operations with Linux and stdio calls. Paths are printed by
 * toUnixyPath for the system, and an outcome goes back as the return value together with ec.
 * Handles from open_file and create_file wrap a stdio stream: read_file, write_file and
 * set_file_pointer use its buffer and position, while write_at, read_at and reserve go to the
 * descriptor beneath. Lasting storage has its own calls: sync_file flushes a stream and its data,
 * sync covers one file or folder by path, sync_filesystem a whole filesystem, and write_back only
 * starts the writing.
 */
#include "fs/posix_filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fs/system_error.h"

namespace brelin::filesystem {
namespace {

// Both file_size forms return this when they fail, and the form taking a path also returns it,
// with ec clear, for anything but a regular file.
constexpr std::uint64_t invalid_size = ~std::uint64_t{0};

// What stdio's partial reads and writes may be given again after.
bool retryable(int error) { return error == EINTR || error == EAGAIN; }

file_type typeOf(mode_t mode) {
  if (S_ISREG(mode)) return file_type::regular;
  if (S_ISDIR(mode)) return file_type::directory;
  if (S_ISLNK(mode)) return file_type::symlink;
  if (S_ISBLK(mode)) return file_type::block;
  if (S_ISCHR(mode)) return file_type::character;
  if (S_ISFIFO(mode)) return file_type::fifo;
  if (S_ISSOCK(mode)) return file_type::socket;
  return file_type::unknown;
}

template <typename StatCall>
file_status statusWith(StatCall call, const path& p, std::error_code& ec) {
  struct stat st {};
  if (call(p.toUnixyPath().c_str(), &st) != 0) {
    const int error = errno;
    // ENOTDIR means a parent in the path is no folder, so the entry cannot exist either: absence
    // is an answer here, not an error.
    if (error == ENOENT || error == ENOTDIR) {
      ec.clear();
      return {file_type::not_found, unknown_permissions};
    }
    assign_errno(ec, error);
    return {file_type::unknown, unknown_permissions};
  }
  ec.clear();
  return {typeOf(st.st_mode), static_cast<std::uint16_t>((st.st_mode & S_IXUSR) ? 1 : 0)};
}

// To the microsecond, as the SHA-1 cache records it.
template <typename Time>  // a timespec, or a statx_timestamp
std::chrono::system_clock::time_point microsecondsOf(const Time& t) {
  // The division cuts off and does not round: 123456789 ns becomes 123456 microseconds, so times
  // that differ by less can come out equal.
  return std::chrono::system_clock::time_point{std::chrono::seconds{t.tv_sec} +
                                               std::chrono::microseconds{t.tv_nsec / 1000}};
}
std::chrono::system_clock::time_point lastWriteOf(const struct stat& st) { return microsecondsOf(st.st_mtim); }

// Opens the entry at `p` only to sync it (never through a link, never blocking on a pipe),
// runs `call` on the descriptor (0, or an errno value) again while it is interrupted, and
// closes it.
template <typename Call>
bool syncThrough(const path& p, std::error_code& ec, Call call) {
  const int fd = retry_interrupted(
      [&] { return ::open(p.toUnixyPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    assign_last_error(ec);
    return false;
  }
  int error = 0;
  while ((error = call(fd)) == EINTR) {}
  ::close(fd);
  if (error != 0) {
    assign_errno(ec, error);
    return false;
  }
  ec.clear();
  return true;
}

// The process's file-creation mask, read while static objects are made, before main and so
// before any thread: the mask can only be read by setting it, and a file another thread
// created in between would get no mask at all.
const std::uint32_t startingMask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<std::uint32_t>(mask);
}();

class posix_directory : public base_directory {
 public:
  explicit posix_directory(DIR* dir) : dir_(dir), finished_(dir == nullptr) {}
  ~posix_directory() override {
    if (dir_ != nullptr) closedir(dir_);
  }
  posix_directory(const posix_directory&) = delete;
  posix_directory& operator=(const posix_directory&) = delete;

  // Steps to the next entry. False means the end or a failure, told apart by ec alone, which a
  // plain end leaves untouched, so the caller passes it in clear. A further call fails with
  // invalid_argument, because the DIR is closed by then.
  bool advance(std::error_code& ec, std::string& name) override {
    if (dir_ == nullptr) {
      ec = std::make_error_code(std::errc::invalid_argument);
      return false;
    }
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno set to 0 beforehand
      // tells them apart.
      errno = 0;
      const dirent* entry = readdir(dir_);
      if (entry == nullptr) {
        if (errno != 0) assign_last_error(ec);
        name.clear();
        finished_ = true;
        closedir(dir_);
        dir_ = nullptr;
        return false;
      }
      const std::string_view n = entry->d_name;
      if (n == "." || n == "..") continue;
      name.assign(n);
      return true;
    }
  }

  bool finished() const override { return finished_; }

 private:
  DIR* dir_;
  bool finished_;
};

}  // namespace

// This and the next two read startingMask, so a static object's initialiser that runs earlier
// would see it as 0.
std::uint32_t file_mode() { return modes_under_mask(startingMask).file; }
std::uint32_t executable_file_mode() { return modes_under_mask(startingMask).executable; }
std::uint32_t directory_mode() { return modes_under_mask(startingMask).directory; }

// Follows links, so a link whose target is gone does not exist here, while symlink_status still
// finds it.
bool posix_filesystem::exists(const path& p, std::error_code& ec) const {
  struct stat st {};
  if (::stat(p.toUnixyPath().c_str(), &st) == 0) {
    ec.clear();
    return true;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    ec.clear();
  } else {
    assign_last_error(ec);
  }
  return false;
}

file_status posix_filesystem::status(const path& p, std::error_code& ec) const {
  return statusWith([](const char* s, struct stat* st) { return ::stat(s, st); }, p, ec);
}

file_status posix_filesystem::symlink_status(const path& p, std::error_code& ec) const {
  return statusWith([](const char* s, struct stat* st) { return ::lstat(s, st); }, p, ec);
}

std::uint64_t posix_filesystem::file_size(const path& p, std::error_code& ec) const {
  struct stat st {};
  if (::stat(p.toUnixyPath().c_str(), &st) != 0) {
    assign_last_error(ec);
    return invalid_size;
  }
  ec.clear();
  return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : invalid_size;
}

path posix_filesystem::read_symlink(const path& p, std::error_code& ec) const {
  const std::string text = p.toUnixyPath();
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) {
    assign_last_error(ec);
    return {};
  }
  // One byte more than the length lstat gave, because readlink cuts silently: a 5-byte target read
  // into 6 bytes returns 5, and 5 < 6 proves it whole. Some filesystems give links a size of 0,
  // hence the 1024.
  std::vector<char> buffer(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1024);
  for (;;) {
    const ssize_t n = ::readlink(text.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      assign_last_error(ec);
      return {};
    }
    if (static_cast<std::size_t>(n) < buffer.size()) {
      ec.clear();
      return path::fromUnixyPath(std::string(buffer.data(), static_cast<std::size_t>(n)));
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool posix_filesystem::is_writable(const path& p, std::error_code& ec) const {
  // Asks for reading as well as writing, by the real user and group, as access does. A refusal by
  // permissions is a plain false; a missing file or a read-only filesystem is reported in ec.
  if (::access(p.toUnixyPath().c_str(), R_OK | W_OK) == 0) {
    ec.clear();
    return true;
  }
  if (errno == EACCES) {
    ec.clear();
  } else {
    assign_last_error(ec);
  }
  return false;
}

std::unique_ptr<base_directory> posix_filesystem::open_directory(const path& p, std::error_code& ec) const {
  DIR* dir = ::opendir(p.toUnixyPath().c_str());
  if (dir == nullptr) {
    assign_last_error(ec);
  } else {
    ec.clear();
  }
  // The object is returned even when opendir failed, and is then finished from the start: ec
  // tells, not a null pointer.
  return std::make_unique<posix_directory>(dir);
}

space_info posix_filesystem::space(const path& p, std::error_code& ec) const {
  // Climbs to the nearest existing ancestor, so that the space for a folder yet to be made can be
  // asked: for /a/b/c with only /a there, it measures /a. Running out of components ends the
  // climb.
  path probe = p;
  for (;;) {
    const file_status st = status(probe, ec);
    if (ec) return {};
    if (st.type != file_type::not_found) break;
    if (probe.components.empty()) break;
    probe = probe.parent_path();
  }
  struct statfs fs {};
  if (::statfs(probe.toUnixyPath().c_str(), &fs) != 0) {
    assign_last_error(ec);
    return {};
  }
  ec.clear();
  // The counts are in these units: 1000 blocks of 4096 make 4096000 bytes. f_bavail leaves out
  // what is kept for the superuser.
  const auto block = static_cast<std::uint64_t>(fs.f_bsize);
  return {true, block * fs.f_blocks, block * fs.f_bfree, block * fs.f_bavail};
}

bool posix_filesystem::resize(const path& p, std::uint64_t size, std::error_code& ec) const {
  // Mode "w" empties an existing file first, so its old contents do not survive and the result
  // reads as zeros.
  file_handle handle = open_file(p, "w", ec);
  if (ec) return false;
  if (!handle) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  bool ok = true;
  // An empty file is already what size 0 asks for.
  if (size > 0) {
    // Writing the last byte sets the length: for size 100 it seeks to 99 and writes one zero,
    // leaving a hole before it where the filesystem supports holes.
    ok = set_file_pointer(handle, size - 1, ec);
    const char zero = 0;
    ok = ok && write_file(handle, &zero, 1, ec);
  }
  std::error_code closeError;
  close_file(handle, closeError);
  // The byte may leave the stream's buffer only at closing, so a failed write can show up here
  // first.
  if (ok && closeError) {
    ec = closeError;
    ok = false;
  }
  if (ok) ec.clear();
  return ok;
}

path posix_filesystem::temp_directory_path(std::error_code& ec) const {
  ec.clear();
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = std::getenv(name)) return path::fromUnixyPath(value);
  }
  return path::fromUnixyPath("/tmp");
}

path posix_filesystem::getcwd(std::error_code& ec) const {
  long size = ::pathconf(".", _PC_PATH_MAX);
  // The system's limit is only a first guess, kept to 10240 bytes; a longer path makes getcwd
  // answer ERANGE and the buffer double.
  if (size <= 0) size = 1024;
  if (size > 10240) size = 10240;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      ec.clear();
      return path::fromUnixyPath(buffer.data());
    }
    if (errno != ERANGE) {
      assign_last_error(ec);
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool posix_filesystem::chdir(const path& p, std::error_code& ec) const {
  // Changes the folder of the whole process, so relative paths in its other threads resolve
  // differently too.
  if (::chdir(p.toUnixyPath().c_str()) != 0) {
    assign_last_error(ec);
    return false;
  }
  ec.clear();
  return true;
}

path posix_filesystem::absolute_path(const path& p, std::error_code& ec) const {
  // realpath resolves links and needs the whole path to exist; given a null buffer it allocates
  // the result, which is freed below once copied.
  char* resolved = ::realpath(p.toUnixyPath().c_str(), nullptr);
  if (resolved == nullptr) {
    assign_last_error(ec);
    return {};
  }
  path out = path::fromUnixyPath(resolved);
  std::free(resolved);
  ec.clear();
  return out;
}

bool posix_filesystem::mkdir(const path& p, std::error_code& ec) const {
  const file_status st = symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return false;
  // The look did not follow links: a folder already there is success, while a link to one goes on
  // to ::mkdir and fails as existing.
  if (st.type == file_type::directory) {
    ec.clear();
    return true;
  }
  if (::mkdir(p.toUnixyPath().c_str(), 0775) != 0) {
    assign_last_error(ec);
    return false;
  }
  ec.clear();
  return true;
}

bool posix_filesystem::rmdir(const path& p, std::error_code& ec) const {
  symlink_status(p, ec);
  if (ec == std::errc::no_such_file_or_directory) return true;
  if (::rmdir(p.toUnixyPath().c_str()) != 0) {
    assign_last_error(ec);
    return false;
  }
  ec.clear();
  return true;
}

bool posix_filesystem::rename(const path& from, const path& to, std::error_code& ec) const {
  // Replaces an existing file at `to` in one step; names on different filesystems fail with EXDEV,
  // and no copy is tried.
  if (::rename(from.toUnixyPath().c_str(), to.toUnixyPath().c_str()) != 0) {
    assign_last_error(ec);
    return false;
  }
  ec.clear();
  return true;
}

bool posix_filesystem::symlink(const path& link, const path& target, std::error_code& ec) const {
  const std::string targetText = target.toUnixyPath();
  const std::string linkText = link.toUnixyPath();
  // The system call takes the target first and the link second, the reverse of this method's
  // order. The target is stored as text and need not exist.
  if (::symlink(targetText.c_str(), linkText.c_str()) != 0) {
    assign_last_error(ec);
    return false;
  }
  ec.clear();
  return true;
}

bool posix_filesystem::set_executable(const path& p, bool executable, std::error_code& ec) const {
  const std::string text = p.toUnixyPath();
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) {
    assign_last_error(ec);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  // Adds only the execute bits that executable_file_mode has, but removes all three. With an
  // executable mode of 0750, 0640 becomes 0750; taking the bits from 0755 leaves 0644.
  const mode_t mode = executable ? (st.st_mode | (executable_file_mode() & 0111)) : (st.st_mode & ~mode_t{0111});
  if (mode == st.st_mode) {  // already so
    ec.clear();
    return true;
  }
  if (::chmod(text.c_str(), mode & 07777) != 0) {
    assign_last_error(ec);
    return false;
  }
  ec.clear();
  return true;
}

std::chrono::system_clock::time_point posix_filesystem::last_write_time(const path& p, std::error_code& ec) const {
  struct stat st {};
  // For a link this is the link's own time, not its target's.
  if (::lstat(p.toUnixyPath().c_str(), &st) != 0) {
    assign_last_error(ec);
    return {};
  }
  ec.clear();
  return lastWriteOf(st);
}

file_handle posix_filesystem::open_file(const path& p, const char* mode, std::error_code& ec) const {
  const std::string text = p.toUnixyPath();
  std::FILE* f = retry_interrupted([&] { return std::fopen(text.c_str(), mode); }, true);
  if (f == nullptr) {
    assign_last_error(ec);
    return {};
  }
  ec.clear();
  return file_handle{f};
}

std::uint64_t posix_filesystem::file_size(file_handle& handle, std::error_code& ec) const {
  if (!handle) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return invalid_size;
  }
  // Measures by seeking to the end and back, so the caller's position is kept. fseeko first writes
  // out what the stream has buffered, so pending writes count as well.
  const off_t position = ::ftello(handle.file);
  if (position < 0 || ::fseeko(handle.file, 0, SEEK_END) != 0) {
    assign_last_error(ec);
    return invalid_size;
  }
  const off_t end = ::ftello(handle.file);
  // Kept aside because the seek back, made in either case, may overwrite errno.
  const int endError = end < 0 ? errno : 0;
  if (::fseeko(handle.file, position, SEEK_SET) != 0 || endError != 0) {
    assign_errno(ec, endError != 0 ? endError : errno);
    return invalid_size;
  }
  ec.clear();
  return static_cast<std::uint64_t>(end);
}

bool posix_filesystem::close_file(file_handle& handle, std::error_code& ec) const {
  // Closing an empty handle succeeds, so a second close does no harm: the first one sets the
  // stream to null.
  if (!handle) {
    ec.clear();
    return true;
  }
  // fclose releases the stream even when it reports an error, so it is never called twice
  // on one stream: a retry would touch freed memory.
  const int result = std::fclose(handle.file);
  handle.file = nullptr;
  if (result != 0) {
    assign_last_error(ec);
    return false;
  }
  ec.clear();
  return true;
}

// Reads until `count` bytes are there or the file ends. A short text with a true result means the
// end was reached: asking for 101 bytes of a 100-byte file gives 100 and a clear ec.
bool posix_filesystem::read_file(file_handle& handle, std::string& out, std::size_t count, std::error_code& ec) const {
  if (!handle) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  out.resize(count);
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = std::fread(out.data() + done, 1, count - done, handle.file);
    done += n;
    // After progress it tries again; only a read of nothing decides between the end and an error.
    if (n != 0) continue;
    if (std::ferror(handle.file)) {
      if (retryable(errno)) {
        std::clearerr(handle.file);
        continue;
      }
      out.resize(done);
      ec = std::make_error_code(std::errc::io_error);
      return false;
    }
    break;  // end of file
  }
  out.resize(done);
  ec.clear();
  return true;
}

bool posix_filesystem::write_file(file_handle& handle, const char* data, std::size_t count, std::error_code& ec) const {
  // Success leaves ec as it was, here and at the end, so the result tells the outcome. Buffered
  // bytes count as written; a disk error may appear only in sync_file or close_file.
  if (count == 0) return true;
  if (!handle) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  std::size_t done = 0;
  while (done < count) {
    // Without this, a short fwrite that sets no errno could be taken for an interrupted one
    // because of a stale value.
    errno = 0;
    const std::size_t n = std::fwrite(data + done, 1, count - done, handle.file);
    done += n;
    if (done == count) break;
    if (retryable(errno)) {
      std::clearerr(handle.file);
      continue;
    }
    assign_errno(ec, errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

bool posix_filesystem::set_file_pointer(file_handle& handle, std::uint64_t offset, std::error_code& ec) const {
  if (!handle) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  if (::fseeko(handle.file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    assign_last_error(ec);
    return false;
  }
  ec.clear();
  return true;
}

bool posix_filesystem::write_at(file_handle& handle, std::uint64_t offset, const char* data, std::size_t count,
                                std::error_code& ec) const {
  if (count == 0) return true;
  if (!handle) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  // pwrite goes past the stream's buffer and leaves its position alone, so bytes from write_file
  // that are still buffered can land after these.
  const int fd = ::fileno(handle.file);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = retry_interrupted(
        [&] { return ::pwrite(fd, data + done, count - done, static_cast<off_t>(offset + done)); }, true);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else {
      // A write of 0 bytes sets no errno and would keep the loop going for ever, so it becomes
      // EIO.
      assign_errno(ec, n < 0 ? errno : EIO);
      return false;
    }
  }
  return true;
}

// The file's length stays as it is, so file_size does not show the reservation. fallocate refuses
// a size of 0 with EINVAL, and a filesystem without support for it answers with an error.
bool posix_filesystem::reserve(file_handle& handle, std::uint64_t size, std::error_code& ec) const {
  if (!handle) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  // Unwritten extents: nothing of the disk's old contents can be read through them.
  if (::fallocate(::fileno(handle.file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
    assign_last_error(ec);
    return false;
  }
  ec.clear();
  return true;
}

// Leaves the stream's position alone. Fewer bytes than `count` with ec clear means the file ended;
// with ec set, the returned number was still read.
std::size_t posix_filesystem::read_at(file_handle& handle, std::uint64_t offset, char* out, std::size_t count,
                                      std::error_code& ec) const {
  if (!handle) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return 0;
  }
  const int fd = ::fileno(handle.file);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = retry_interrupted(
        [&] { return ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done)); }, true);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else {
      assign_last_error(ec);
      return done;
    }
  }
  ec.clear();
  return done;
}

bool posix_filesystem::remove_impl(const path& p, std::error_code& ec) const {
  // Takes a file, a link itself or an empty folder; a missing entry is an error here.
  if (std::remove(p.toUnixyPath().c_str()) != 0) {
    assign_last_error(ec);
    return false;
  }
  ec.clear();
  return true;
}

file_details posix_filesystem::symlink_details(const path& p, std::error_code& ec) const {
  // statx, for the mount as well: a bind mount shares its device with what it shows.
  struct statx st {};
  if (::statx(AT_FDCWD, p.toUnixyPath().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      ec.clear();
      return {.type = file_type::not_found};
    }
    assign_errno(ec, error);
    return {.type = file_type::unknown};
  }
  ec.clear();
  // The mount id is 0 when the kernel did not report one, and the mount root flag counts only when
  // stx_attributes_mask says it is known, so an unset bit is not mistaken for an answer.
  return {typeOf(st.stx_mode),
          static_cast<std::uint32_t>(st.stx_mode & 07777),
          static_cast<std::uint32_t>(st.stx_uid),
          static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)),
          static_cast<std::uint64_t>(st.stx_nlink),
          static_cast<std::uint64_t>(st.stx_size),
          microsecondsOf(st.stx_mtime),
          (st.stx_mask & STATX_MNT_ID) != 0 ? static_cast<std::uint64_t>(st.stx_mnt_id) : 0,
          (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0,
          static_cast<std::uint64_t>(st.stx_ino),
          microsecondsOf(st.stx_ctime)};
}

// Makes a new file instead of writing into what is there, so other hard links to a replaced file
// keep their old contents.
file_handle posix_filesystem::create_file(const path& p, bool executable, std::error_code& ec) const {
  const std::string text = p.toUnixyPath();
  const mode_t mode = executable ? executable_file_mode() : file_mode();
  const auto createExclusively = [&] {
    return retry_interrupted(
        [&] { return ::open(text.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); }, true);
  };
  // Most files are new: whatever is in the way is removed only when the creation finds it.
  // unlink removes a link itself, never what it points to; a folder stays and makes the
  // exclusive creation fail again.
  int fd = createExclusively();
  if (fd < 0 && errno == EEXIST) {
    // ENOENT means the entry went away meanwhile, and EISDIR is left for the second creation to
    // report as EEXIST.
    if (::unlink(text.c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
      assign_last_error(ec);
      return {};
    }
    fd = createExclusively();
  }
  if (fd < 0) {
    assign_last_error(ec);
    return {};
  }
  // The creation mask may have taken bits away.
  if (::fchmod(fd, mode) != 0) {
    // The error is taken before close and unlink can change errno; the unlink keeps a failure from
    // leaving an empty file behind.
    assign_last_error(ec);
    ::close(fd);
    ::unlink(text.c_str());
    return {};
  }
  // The stream only writes, but its descriptor was opened for reading too, so read_at works on it.
  // From here on fclose closes the descriptor.
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    assign_last_error(ec);
    ::close(fd);
    ::unlink(text.c_str());
    return {};
  }
  ec.clear();
  return file_handle{f};
}

bool posix_filesystem::create_directory(const path& p, std::uint32_t mode, std::error_code& ec) const {
  const std::string text = p.toUnixyPath();
  // Unlike mkdir above, an existing folder is a failure, so success means this call made it.
  if (::mkdir(text.c_str(), static_cast<mode_t>(mode)) != 0) {
    assign_last_error(ec);
    return false;
  }
  // The creation mask may have taken bits away; the folder is ours and nobody else's yet.
  struct stat st {};
  // Asked for 0775 under a mask of 022, ::mkdir leaves 0755 and the chmod adds what is lacking; a
  // mode that already matches needs none.
  if (::lstat(text.c_str(), &st) != 0 || ((st.st_mode & 07777) != mode && ::chmod(text.c_str(), mode) != 0)) {
    assign_last_error(ec);
    return false;
  }
  ec.clear();
  return true;
}

bool posix_filesystem::set_mode(const path& p, std::uint32_t mode, std::error_code& ec) const {
  // Opened without following a link and without blocking on a pipe, then changed through
  // the descriptor, so the mode lands on the entry that was checked.
  const int fd = ::open(p.toUnixyPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    assign_last_error(ec);
    return false;
  }
  const int result = ::fchmod(fd, static_cast<mode_t>(mode));
  // Saved because closing the descriptor may change errno.
  const int error = errno;
  ::close(fd);
  if (result != 0) {
    assign_errno(ec, error);
    return false;
  }
  ec.clear();
  return true;
}

bool posix_filesystem::hard_link(const path& existing, const path& link, std::error_code& ec) const {
  if (::link(existing.toUnixyPath().c_str(), link.toUnixyPath().c_str()) != 0) {
    assign_last_error(ec);
    return false;
  }
  ec.clear();
  return true;
}

bool posix_filesystem::exchange(const path& a, const path& b, std::error_code& ec) const {
  // Both names must exist; they swap in one step, so neither is missing at any moment.
  if (::renameat2(AT_FDCWD, a.toUnixyPath().c_str(), AT_FDCWD, b.toUnixyPath().c_str(), RENAME_EXCHANGE) != 0) {
    const int error = errno;
    // Filesystems without the exchange answer EINVAL (or ENOSYS on old kernels).
    assign_errno(ec, error == EINVAL || error == ENOSYS ? ENOTSUP : error);
    return false;
  }
  ec.clear();
  return true;
}

namespace {

// Owns one mapping: bytes() views it without a copy, so the view must not outlive this object. An
// empty file has a null address and no mapping, because mmap refuses length 0; hence the checks of
// size_.
class mapped_file final : public file_view {
 public:
  mapped_file(void* address, std::size_t size) : address_(address), size_(size) {}
  ~mapped_file() override {
    if (size_ > 0) ::munmap(address_, size_);
  }
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  std::string_view bytes() const override { return {static_cast<const char*>(address_), size_}; }
  void forget() const override {
    // The mapping stays valid: the next access to a dropped page brings it in from the file again.
    if (size_ > 0) ::madvise(address_, size_, MADV_DONTNEED);
  }

 private:
  void* address_;
  std::size_t size_;
};

}  // namespace

std::unique_ptr<file_view> posix_filesystem::map_file(const path& p, std::uint64_t limit, std::error_code& ec) const {
  const std::string text = p.toUnixyPath();
  // O_NONBLOCK keeps a pipe without a writer from holding up the open; the check of the type then
  // refuses it.
  const int fd =
      retry_interrupted([&] { return ::open(text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }, true);
  if (fd < 0) {
    assign_last_error(ec);
    return nullptr;
  }
  struct stat st {};
  // fstat on the open descriptor judges the same file that is mapped. A size equal to limit passes
  // and one byte more gives EFBIG; describe_refusal has words for it and for the EINVAL of a file
  // that is not regular.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    assign_errno(ec, !S_ISREG(st.st_mode) ? EINVAL : EFBIG);
    ::close(fd);
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* address = nullptr;
  if (size > 0) {
    address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
      assign_last_error(ec);
      ::close(fd);
      return nullptr;
    }
  }
  ::close(fd);
  ec.clear();
  return std::make_unique<mapped_file>(address, size);
}

bool posix_filesystem::sync_file(file_handle& handle, std::error_code& ec) const {
  if (!handle) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  // Flushing comes first: fdatasync only covers what has reached the kernel, not the stream's
  // buffer.
  if (std::fflush(handle.file) != 0 || retry_interrupted([&] { return ::fdatasync(::fileno(handle.file)); }) != 0) {
    assign_last_error(ec);
    return false;
  }
  ec.clear();
  return true;
}

// A new file's name is kept in its folder, so making the file last takes a sync of the file and
// another of the folder.
bool posix_filesystem::sync(const path& p, std::error_code& ec) const {
  return syncThrough(p, ec, [](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return EINVAL;
    // A folder's entries are its data.
    return (S_ISDIR(st.st_mode) ? ::fsync(fd) : ::fdatasync(fd)) == 0 ? 0 : errno;
  });
}

bool posix_filesystem::sync_filesystem(const path& p, std::error_code& ec) const {
  // The path only picks the filesystem: syncfs writes out everything on it, other programs' data
  // included.
  return syncThrough(p, ec, [](int fd) { return ::syncfs(fd) == 0 ? 0 : errno; });
}

namespace {

// Starts the writing out of every regular file below the folder open at `dir` (it is closed),
// links never followed; false when the walk failed.
bool startWriteBack(int dir) {
  // fdopendir takes the descriptor over, so closedir closes it; only after a failure is it closed
  // by hand. Each level of depth holds one descriptor open during the walk.
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    return false;
  }
  bool ok = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int fd = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // a link, or gone meanwhile
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      // The call stands before && so that one failed subfolder does not keep later ones from being
      // walked. It also closes fd, hence the continue past the close below.
      ok = startWriteBack(fd) && ok;
      continue;
    }
    // Offset 0 with length 0 means the whole file, to its end.
    if (S_ISREG(st.st_mode)) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
  ::closedir(listing);
  return ok;
}

}  // namespace

// Only the start of each file's writing out, never waiting for it nor for the journal's
// commit: nothing here is a promise.
bool posix_filesystem::write_back(const path& p, std::error_code& ec) const {
  const int dir = retry_interrupted(
      [&] { return ::open(p.toUnixyPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (dir < 0) {
    assign_last_error(ec);
    return false;
  }
  if (!startWriteBack(dir)) {
    ec = std::make_error_code(std::errc::io_error);
    return false;
  }
  ec.clear();
  return true;
}

}  // namespace brelin::filesystem
