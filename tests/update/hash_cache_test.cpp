// The SHA-1 cache beside a component folder: an update records every file it installs, the
// next inspection trusts an entry only while the file is the one recorded (inode, times and
// size), and a repair hashes everything.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/tessel_update.h"
#include "net/net_queue.h"
#include "tessel/sha1_cacher.h"
#include "update_fixture.h"

namespace {

using engine::tesselUpdate;
using engine::UpdateEntry;

using brelin::filesystem::path;
using testsupport::ReleaseItem;

class HashCacheTest : public UpdateTest {
 protected:
  HashCacheTest() {
    entry = server.publish("1", {{ReleaseItem::File, "a", "aaaa", false}, {ReleaseItem::File, "lib/b", "bbbb", false}});
  }
  bool update(bool repair) {
    UpdateEntry e = entry;
    e.verifyEverything = repair;
    brelin::net::NetQueue queue;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = tesselUpdate(queue, e, folder(), dir / "tmp/TesselStaging", nullptr, nullptr);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return ok;
  }
  path folder() const { return dir / "component"; }
  path cacheFile() const { return dir / ".component.sha1"; }
  struct stat statOf(const path& p) const {
    struct stat st {};
    EXPECT_EQ(::lstat(p.toUnixyPath().c_str(), &st), 0);
    return st;
  }
  // Replaces a file's bytes behind the updater's back, its time moved by `shift` (or kept).
  void tamper(const std::string& bytes, std::chrono::nanoseconds shift = {}) {
    const path a = folder() / "a";
    const struct stat before = statOf(a);
    testsupport::writeFile(a, bytes);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    const long long nanos = times[1].tv_nsec + shift.count();
    times[1].tv_sec += nanos / 1000000000 - (nanos < 0 ? 1 : 0);
    times[1].tv_nsec = (nanos % 1000000000 + 1000000000) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, a.toUnixyPath().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  UpdateEntry entry;
};

TEST_F(HashCacheTest, AnUpdateRecordsEveryFileItInstalls) {
  ASSERT_TRUE(update(false));
  std::error_code ec;
  Sha1Cacher cache(fs, cacheFile());
  const auto entries = cache.entries();
  ASSERT_EQ(entries.size(), 2u);
  const auto& b = entries.at(path::fromUnixyPath("lib/b"));
  EXPECT_EQ(b.sha1, testsupport::releaseSha1("bbbb"));
  EXPECT_EQ(b.size, 4);
  const struct stat st = statOf(folder() / "lib/b");
  EXPECT_EQ(b.time.time_since_epoch().count(),
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000);
}

// A file changed behind the updater's back is found by the next update, however the change
// hides: the same size and time put back, the bytes cut short or zeroed in place.
TEST_F(HashCacheTest, AFileChangedBehindTheUpdatersBackIsFound) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  struct Case {
    const char* what;
    std::string bytes;
    std::chrono::nanoseconds shift;
  } cases[] = {
      {"same size and time", "XXXX", {}},
      {"cut short, same time", "aa", {}},
      {"zeroed, same time", std::string(4, '\0'), {}},
      {"another size, same time", "XXXXX", {}},
      {"same size, another time", "XXXX", -seconds(10)},
      {"same size, a microsecond later", "XXXX", microseconds(1)},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs.recursive_remove(folder(), ec);
    fs.remove(cacheFile(), ec);
    ASSERT_TRUE(update(false)) << c.what;
    tamper(c.bytes, c.shift);
    ASSERT_TRUE(update(false)) << c.what;
    EXPECT_EQ(testsupport::readFile(folder() / "a"), "aaaa") << c.what;
    EXPECT_EQ(testsupport::readFile(folder() / "lib/b"), "bbbb") << c.what;
  }
}

// Another user's cache file, or a link in its place, is not read; the folder is hashed.
TEST_F(HashCacheTest, ACacheFileNotOfOurOwnIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  for (const bool link : {false, true}) {
    std::error_code ec;
    fs.recursive_remove(folder(), ec);
    fs.remove(cacheFile(), ec);
    ASSERT_TRUE(update(false));
    tamper("XXXX");
    if (link) {
      ASSERT_EQ(::rename(cacheFile().toUnixyPath().c_str(), (dir / "elsewhere").toUnixyPath().c_str()), 0);
      ASSERT_EQ(::symlink((dir / "elsewhere").toUnixyPath().c_str(), cacheFile().toUnixyPath().c_str()), 0);
    } else {
      ASSERT_EQ(::chown(cacheFile().toUnixyPath().c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(update(false));
    EXPECT_EQ(testsupport::readFile(folder() / "a"), "aaaa") << (link ? "link" : "other user");
    fs.remove(dir / "elsewhere", ec);
  }
}

}  // namespace
