/*
 * Checks a cache of SHA-1s kept as text lines that hold a file's digest and the details telling
 * whether the file has changed. Tests write such lines by hand, build a Sha1Cacher over them and
 * look at its entries, its log lines and its answers. An invented digest in a line shows where an
 * answer came from: getting it back means the entry was used, getting the real one means the file
 * was hashed.
 */
#include "tessel/sha1_cacher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "codec/sha1.h"
#include "fs/posix_filesystem.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using brelin::filesystem::path;

class Sha1CacherTest : public ::testing::Test {
 protected:
  // Sets the access and write times of `p` itself, not of what a link points to. The system moves
  // the change time to now as it does so, so a line from lineFor must be made after this call to
  // match the file.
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
  // Only a digest and a time, in microseconds since the epoch: 1600000000 s and 123456 µs. The
  // absent size, inode and change time are no error.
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
  for (const std::string& bad :
       std::vector<std::string>{"a /#// " + H + " 1600000000123456 \n",  // a space after the time
                                "a /#/ " + H + " 1\n",                   // no separator
                                "\n",                                    // an empty line
                                "a /#// " + H + "\n",                    // no time
                                "a /#// " + H + " 12x\n"}) {
    // The bad line sits between two good ones: neither the entry already read nor the one after it
    // may be kept.
    testsupport::writeFile(dir / "cache", "good /#// " + H + " 5\n" + bad + "late /#// " + H + " 6\n");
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

// A cache line naming the file at `p` as it is now (its inode, times and size), with `hash`.
std::string lineFor(const std::string& key, const path& p, const std::string& hash) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.toUnixyPath().c_str(), &st), 0);
  // Whole microseconds, the rest cut off: 1600000000 s and 7000 ns give 1600000000000007. A file's
  // time must be cut the same way to match an entry.
  const auto micros = [](const struct timespec& t) { return std::to_string(t.tv_sec * 1000000LL + t.tv_nsec / 1000); };
  return key + " /#// " + hash + " " + micros(st.st_mtim) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_ino) + " " + micros(st.st_ctim) + "\n";
}

// A file rewritten with its old time put back, or given another time, is hashed again: its
// change time moved. While nothing changed, the entry stands, whatever the bytes.
TEST_F(Sha1CacherTest, AnEntryStandsOnlyWhileTheFileIsUnchanged) {
  const path f = dir / "f";
  const path key = path::fromUnixyPath("f");
  testsupport::writeFile(f, "first");
  setTime(f, 1600000000, 500000000);
  const std::string stale(40, '5');
  testsupport::writeFile(dir / "cache", lineFor("f", f, stale));
  Sha1Cacher cache(fs, dir / "cache");
  EXPECT_EQ(cache.getHash(f, key), stale);  // nothing read

  // Five bytes, as "first" has, so once the write time is put back neither it nor the size tells
  // the two apart.
  testsupport::writeFile(f, "secnd");
  setTime(f, 1600000000, 500000000);  // same size, same time
  EXPECT_EQ(cache.getHash(f, key), sha1("secnd"));
  EXPECT_EQ(cache.getHash(f, key), sha1("secnd"));

  setTime(f, 1500000000, 0);  // only the time: hashed again, and recorded
  EXPECT_EQ(cache.getHash(f, key), sha1("secnd"));
  EXPECT_EQ(cache.entries().at(key).time.time_since_epoch().count(), 1500000000000000LL);

  EXPECT_EQ(cache.getHash(dir / "missing", path::fromUnixyPath("missing")), "");
}

TEST_F(Sha1CacherTest, SaveWritesTheFormatToTheByteAndReloads) {
  testsupport::writeFile(dir / "b", "bbb");
  testsupport::writeFile(dir / "aa", "a");
  setTime(dir / "b", 1600000000, 7000);
  setTime(dir / "aa", 1600000001, 0);
  {
    Sha1Cacher cache(fs, dir / "cache");
    // Hashed in the opposite order to the saved one, so the file's order cannot come from the
    // order of the calls.
    cache.getHash(dir / "b", path::fromUnixyPath("x/b"));
    cache.getHash(dir / "aa", path::fromUnixyPath("y"));
    cache.saveNow();
    // Fewer components first, as the map orders them.
    EXPECT_EQ(testsupport::readFile(dir / "cache"),
              lineFor("y", dir / "aa", sha1("a")) + lineFor("x/b", dir / "b", sha1("bbb")));
  }
  std::error_code ec;
  EXPECT_EQ(fs.symlink_status(dir / "cache_tmp", ec).type, brelin::filesystem::file_type::not_found);
  Sha1Cacher again(fs, dir / "cache");
  EXPECT_EQ(again.entries().size(), 2u);
  EXPECT_EQ(again.entries().at(path::fromUnixyPath("x/b")).sha1, sha1("bbb"));
  EXPECT_EQ(again.getHash(dir / "aa", path::fromUnixyPath("y")), sha1("a"));
}

// An entry is trusted only for the file it identifies whole: inode, last write, last change
// and size. Lines of the older forms (no size; a size but no inode) are read, kept and
// written back as they were, and never trusted.
TEST_F(Sha1CacherTest, AnEntryIsTrustedOnlyForTheFileItIdentifiesWhole) {
  const path f = dir / "f";
  testsupport::writeFile(f, "abcd");
  setTime(f, 1600000000, 0);
  const std::string stale(40, '5');
  const std::string full = lineFor("f", f, stale);  // f /#// H MTIME SIZE INODE CTIME
  std::vector<std::string> fields;
  // Cuts the line into seven fields, from 0, the key, to 6, the change time. The final line feed
  // is needed: without it the last search would give npos, and npos + 1 is 0, so the loop would
  // start over without end.
  for (std::size_t at = 0, next; at < full.size(); at = next + 1) {
    next = full.find_first_of(" \n", at);
    fields.push_back(full.substr(at, next - at));
  }
  ASSERT_EQ(fields.size(), 7u);
  // Joins the first `length` fields again with field `changed` replaced. An index past the end,
  // such as 99, replaces nothing, so a length of 5 with it only cuts the line after the size.
  const auto line = [&](std::size_t changed, const std::string& value, std::size_t length = 7) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += (text.empty() ? "" : " ") + (i == changed ? value : fields[i]);
    return text + "\n";
  };
  const std::string inode = fields[5];
  // One cache line and whether its digest may be used for `f`. Untrusted rows change one field or
  // are cut short: size 5 for a file of 4 bytes, a write time one microsecond late.
  struct Case {
    const char* what;
    std::string line;
    bool trusted;
  } cases[] = {
      {"the file as it is", full, true},
      {"another size", line(4, "5"), false},
      {"another last write", line(3, "1600000000000001"), false},
      {"another inode", line(5, std::to_string(std::stoull(inode) + 1)), false},
      {"another last change", line(6, "1"), false},
      {"no inode nor change (the form before)", line(99, "", 5), false},
      {"no size either (the oldest form)", line(99, "", 4), false},
  };
  for (const Case& c : cases) {
    testsupport::writeFile(dir / "cache", c.line);
    log.clear();
    Sha1Cacher cache(fs, dir / "cache");
    ASSERT_EQ(cache.entries().size(), 1u) << c.what;
    EXPECT_TRUE(log.lines().empty()) << c.what;
    std::error_code ec;
    EXPECT_EQ(cache.knownHash(path::fromUnixyPath("f"), fs.symlink_details(f, ec)), c.trusted ? stale : "") << c.what;
    // Lets through the two cut forms and also the row whose change time is just 1, as that line is
    // shorter too. The save must come before getHash, which hashes the file again and records a
    // new entry.
    if (!c.trusted && c.line.size() < full.size()) {
      cache.saveNow();  // unchanged: nothing is written
      EXPECT_EQ(testsupport::readFile(dir / "cache"), c.line) << c.what;
    }
    EXPECT_EQ(cache.getHash(f, path::fromUnixyPath("f")), c.trusted ? stale : sha1("abcd")) << c.what;
  }
  // Refused: an inode without a change time, inode 0, a space at the end, a letter for a number,
  // and an eighth field. The line feed is taken off first so that text can be added on the same
  // line.
  for (const std::string& bad : {line(99, "", 6), line(5, "0"), full.substr(0, full.size() - 1) + " \n", line(6, "x"),
                                 full.substr(0, full.size() - 1) + " 9\n"}) {
    testsupport::writeFile(dir / "cache", bad);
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
    Sha1Cacher cache(fs, dir / "cache");
    // Gives the cache an entry its file lacks. Nothing here calls saveNow, so the attempt to write
    // it is left to the cache itself, at the latest when the scope ends.
    cache.getHash(dir / "f", path::fromUnixyPath("f"));
  }
  EXPECT_EQ(testsupport::readFile(dir / "cache"), "k /#// " + H + " 1\n");
  EXPECT_EQ(fs.symlink_status(dir / "cache_tmp", ec).type, brelin::filesystem::file_type::directory);
}

TEST_F(Sha1CacherTest, InMemoryFormWritesNothing) {
  testsupport::writeFile(dir / "f", "x");
  {
    Sha1Cacher cache(fs);
    cache.getHash(dir / "f", path::fromUnixyPath("f"));
    cache.saveNow();
  }
  std::error_code ec;
  // Lists the whole folder, so a file left under some other name than cache or cache_tmp would
  // show too.
  auto d = fs.open_directory(dir.path(), ec);
  std::string name;
  std::vector<std::string> names;
  while (d->advance(ec, name)) names.push_back(name);
  EXPECT_EQ(names, std::vector<std::string>{"f"});
}

}  // namespace
