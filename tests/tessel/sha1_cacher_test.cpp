/*
 * Tests the cache that spares files from being hashed again while their modification time, and
 * their size where it is given, stay the same. A cache may be backed by a text file: the
 * constructor loads it, and saveNow() or the destructor writes it back by way of a temporary file
 * beside it. Most tests write such a file by hand or set a file's time, ask for a hash, then look
 * at the entries or at the bytes saved.
 */
#include "tessel/sha1_cacher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "codec/sha1.h"
#include "fs/posix_filesystem.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using brelin::filesystem::path;

class Sha1CacherTest : public ::testing::Test {
 protected:
  // Sets the access and modification times alike. Tests need exact times because the cache
  // compares them, and two writes in quick succession might not differ reliably.
  void setTime(const path& p, long long seconds, long nanos) {
    struct timespec t[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.toUnixyPath().c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }

  brelin::filesystem::posix_filesystem fs;
  testsupport::TempDir dir;
  testsupport::LogCapture log;
};

const std::string H(40, 'e');

TEST_F(Sha1CacherTest, LoadsAValidLine) {
  // A line is the path, the separator " /#// ", the SHA-1 and the time in microseconds since 1970:
  // here 1600000000 seconds and 123456 microseconds.
  testsupport::writeFile(dir / "cache", "bin/java /#// " + H + " 1600000000123456\n");
  Sha1Cacher cache(fs, dir / "cache");
  const auto entries = cache.entries();
  ASSERT_EQ(entries.size(), 1u);
  const auto& [key, value] = *entries.begin();
  EXPECT_EQ(key, path::fromAbstractPath("bin/java"));
  EXPECT_EQ(value.sha1, H);
  EXPECT_EQ(value.time.time_since_epoch().count(), 1600000000123456LL);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Sha1CacherTest, MalformedLinesEmptyTheCache) {
  for (const std::string& bad : std::vector<std::string>{"a /#// " + H + " 1600000000123456 \n",  // a space after the time
                                 "a /#/ " + H + " 1\n",                     // no separator
                                 "\n",                                     // an empty line
                                 "a /#// " + H + "\n",                      // no time
                                 "a /#// " + H + " 12x\n"}) {
    // The bad line stands between two good ones. The entry read before it is dropped and the one
    // after it is not taken, so a damaged file is not used in part.
    testsupport::writeFile(dir / "cache", "good /#// " + H + " 5\n" + bad + "late /#// " + H + " 6\n");
    // The log is shared by the whole loop; without this the count of one line below would hold for
    // the first round alone.
    log.clear();
    Sha1Cacher cache(fs, dir / "cache");
    EXPECT_TRUE(cache.entries().empty()) << bad;
    ASSERT_EQ(log.lines().size(), 1u) << bad;
    EXPECT_NE(log.lines()[0].find("] Error reading cached SHA-1: "), std::string::npos) << log.lines()[0];
  }
}

TEST_F(Sha1CacherTest, LaterLinesWinAndALastLineNeedsNoLineFeed) {
  testsupport::writeFile(dir / "cache", "k /#// " + std::string(40, '1') + " 1\nk /#// " + std::string(40, '2') + " 2");
  Sha1Cacher cache(fs, dir / "cache");
  ASSERT_EQ(cache.entries().size(), 1u);
  EXPECT_EQ(cache.entries().begin()->second.sha1, std::string(40, '2'));
}

TEST_F(Sha1CacherTest, MissingCacheFileIsAnEmptyCache) {
  Sha1Cacher cache(fs, dir / "none");
  EXPECT_TRUE(cache.entries().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Sha1CacherTest, HashIsReusedWhileTheTimeMatches) {
  const path f = dir / "f";
  testsupport::writeFile(f, "first");
  setTime(f, 1600000000, 500000000);
  Sha1Cacher cache(fs);
  const path key = path::fromUnixyPath("f");
  EXPECT_EQ(cache.getHash(f, key), sha1("first"));

  testsupport::writeFile(f, "second");
  setTime(f, 1600000000, 500000000);  // same time: the stored hash stands
  // The file now holds "second", so getting the hash of "first" proves that its content was not
  // read.
  EXPECT_EQ(cache.getHash(f, key), sha1("first"));

  setTime(f, 1500000000, 0);  // any other time, earlier too: hashed again
  EXPECT_EQ(cache.getHash(f, key), sha1("second"));
  EXPECT_EQ(cache.entries().at(key).time.time_since_epoch().count(), 1500000000000000LL);

  // A file that cannot be read gives an empty hash instead of an error.
  EXPECT_EQ(cache.getHash(dir / "missing", path::fromUnixyPath("missing")), "");
}

TEST_F(Sha1CacherTest, SaveWritesTheFormatToTheByteAndReloads) {
  testsupport::writeFile(dir / "b", "bbb");
  testsupport::writeFile(dir / "aa", "a");
  // 7000 nanoseconds are 7 microseconds, hence the saved time 1600000000000007.
  setTime(dir / "b", 1600000000, 7000);
  setTime(dir / "aa", 1600000001, 0);
  {
    Sha1Cacher cache(fs, dir / "cache");
    // No size is passed, so the saved lines end with the time. The key is given apart from the
    // file's path: dir/b is stored as x/b.
    cache.getHash(dir / "b", path::fromUnixyPath("x/b"));
    cache.getHash(dir / "aa", path::fromUnixyPath("y"));
    cache.saveNow();
    // Fewer components first, as the map orders them.
    EXPECT_EQ(testsupport::readFile(dir / "cache"), "y /#// " + sha1("a") + " 1600000001000000\n" + "x/b /#// " + sha1("bbb") +
                                                        " 1600000000000007\n");
  }
  std::error_code ec;
  // The temporary file must be gone after a save.
  EXPECT_EQ(fs.symlink_status(dir / "cache_tmp", ec).type,
            brelin::filesystem::file_type::not_found);
  Sha1Cacher again(fs, dir / "cache");
  EXPECT_EQ(again.entries().size(), 2u);
  EXPECT_EQ(again.entries().at(path::fromUnixyPath("x/b")).sha1, sha1("bbb"));
}

// An inspection asks with the file's size (and, without reading the file, with its time):
// an entry is trusted only when time and size are both the file's, and a line of the older
// form (no size) never is.
TEST_F(Sha1CacherTest, ASizedAskTrustsOnlyAnEntryOfThatSize) {
  const path f = dir / "f";
  testsupport::writeFile(f, "abcd");
  setTime(f, 1600000000, 0);
  // Not the hash of the file's content, so the answer tells whether the entry was used or the file
  // was hashed.
  const std::string stale(40, '5');
  struct Case {
    std::string line;
    std::uint64_t size;
    std::string expected;
  } cases[] = {
      {"f /#// " + stale + " 1600000000000000 4\n", 4, stale},         // time and size match
      {"f /#// " + stale + " 1600000000000000 5\n", 4, sha1("abcd")},  // the size differs
      {"f /#// " + stale + " 1600000000000001 4\n", 4, sha1("abcd")},  // the time differs
      {"f /#// " + stale + " 1600000000000000\n", 4, sha1("abcd")},    // no size recorded
  };
  for (const Case& c : cases) {
    // Written afresh for each case, as the cache of the round before may have saved its own entry
    // when it was destroyed.
    testsupport::writeFile(dir / "cache", c.line);
    Sha1Cacher cache(fs, dir / "cache");
    ASSERT_EQ(cache.entries().size(), 1u) << c.line;
    const Sha1Cacher::Time time{std::chrono::seconds(1600000000)};
    // knownHash gives an empty string where the entry does not hold, while getHash below goes on
    // to hash the file. 1600000000 seconds are 1600000000000000 microseconds, so the third case is
    // off by a single one.
    EXPECT_EQ(cache.knownHash(path::fromUnixyPath("f"), time, c.size), c.expected == stale ? stale : "") << c.line;
    EXPECT_EQ(cache.getHash(f, path::fromUnixyPath("f"), c.size), c.expected) << c.line;
  }
  // What is saved carries the size, and reads back.
  {
    // saveNow() is not called in this test; the new line reaches the file when a cache is
    // destroyed.
    Sha1Cacher cache(fs, dir / "cache");
    cache.getHash(f, path::fromUnixyPath("f"), 4);
  }
  EXPECT_EQ(testsupport::readFile(dir / "cache"), "f /#// " + sha1("abcd") + " 1600000000000000 4\n");
  // The size is read as strictly as the time: a trailing space, a doubled space or a letter
  // empties the cache.
  for (const std::string bad : {" 1600000000000000 4 \n", " 1600000000000000  4\n", " 1600000000000000 x\n"}) {
    testsupport::writeFile(dir / "cache", "f /#// " + stale + bad);
    Sha1Cacher cache(fs, dir / "cache");
    EXPECT_TRUE(cache.entries().empty()) << bad;
  }
}

TEST_F(Sha1CacherTest, AFailedSaveKeepsTheOldFile) {
  testsupport::writeFile(dir / "cache", "k /#// " + H + " 1\n");
  std::error_code ec;
  fs.recursive_mkdir(dir / "cache_tmp", ec);  // the temporary cannot be opened
  testsupport::writeFile(dir / "f", "x");
  {
    // Loads the old entry and gains a second one, so there is something new to save when the block
    // ends. The folder in the temporary file's place makes that save fail, and the old file must
    // keep its bytes.
    Sha1Cacher cache(fs, dir / "cache");
    cache.getHash(dir / "f", path::fromUnixyPath("f"));
  }
  EXPECT_EQ(testsupport::readFile(dir / "cache"), "k /#// " + H + " 1\n");
}

TEST_F(Sha1CacherTest, InMemoryFormWritesNothing) {
  testsupport::writeFile(dir / "f", "x");
  {
    // Without a cache file, neither saveNow() nor the destructor has anywhere to write.
    Sha1Cacher cache(fs);
    cache.getHash(dir / "f", path::fromUnixyPath("f"));
    cache.saveNow();
  }
  std::error_code ec;
  auto d = fs.open_directory(dir.path(), ec);
  std::string name;
  std::vector<std::string> names;
  while (d->advance(ec, name)) names.push_back(name);
  // Listing the folder, instead of looking for one name, would reveal a file written under any
  // name.
  EXPECT_EQ(names, std::vector<std::string>{"f"});
}

}  // namespace
