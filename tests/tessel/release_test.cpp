/*
 * Tests the two ways a release comes about: from the text of a manifest and from a folder on disk.
 * The manifest tests pass fragments of JSON through build() and compare the release and the
 * messages it wrote to standard error; one refused entry makes the whole release invalid. The
 * inspection tests create real files, links and a pipe in a temporary folder and check what is
 * recorded, with paths relative to the inspected folder, which is itself the empty path.
 */
#include "tessel/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec/sha1.h"
#include "fs/posix_filesystem.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using brelin::filesystem::path;
using tessel::CompressionType;
using tessel::release;

path P(const char* s) { return path::fromUnixyPath(s); }
const std::string A(40, 'a');
const std::string B(40, 'b');

// Makes the JSON value for one file. extraDownloads is pasted right after the raw entry, so it has
// to begin with a comma. The raw size is fixed at 300, which the tests on the order of sources
// count on.
std::string file(const std::string& sha1, const std::string& extraDownloads = "", bool executable = false) {
  return R"({"type": "File", "executable": )" + std::string(executable ? "true" : "false") +
         R"(, "downloads": {"raw": {"sha1": ")" + sha1 + R"(", "size": 300, "url": "https://cdn/)" + sha1 + "\"}" +
         extraDownloads + "}}";
}

struct Built {
  release r;
  std::string errors;
};

Built build(const std::string& files) {
  tessel::init();
  const testsupport::LogCapture quiet;
  testing::internal::CaptureStderr();
  // The errors start empty because the captured text is complete only once the release has been
  // built.
  Built b{release::fromTesselManifestContents(R"({"files": {)" + files + "}}"), {}};
  b.errors = testing::internal::GetCapturedStderr();
  return b;
}

TEST(ReleaseFromManifest, EmptyManifestIsTheFolderAlone) {
  const Built b = build("");
  EXPECT_TRUE(b.r.valid);
  EXPECT_EQ(b.r.directories, tessel::path_set{path()});
  EXPECT_TRUE(b.r.files.empty());
}

TEST(ReleaseFromManifest, AncestorsAreAddedAndEntriesKept) {
  const Built b = build(R"("a/b/c": )" + file(A, "", true) + R"(, "lib": {"type": "directory"},
                         "bin/java": {"type": "Link", "target": "../jre/bin/java"})");
  ASSERT_TRUE(b.r.valid) << b.errors;
  // Only lib has an entry of its own; a, a/b and bin come from the paths below them.
  EXPECT_EQ(b.r.directories, (tessel::path_set{path(), P("a"), P("a/b"), P("lib"), P("bin")}));
  ASSERT_EQ(b.r.files.count(P("a/b/c")), 1u);
  EXPECT_EQ(b.r.files.at(P("a/b/c")).sha1, A);
  EXPECT_TRUE(b.r.files.at(P("a/b/c")).executable);
  EXPECT_EQ(b.r.files.at(P("a/b/c")).size, 300u);
  EXPECT_EQ(b.r.links.at(P("bin/java")), P("../jre/bin/java"));  // kept as written
}

TEST(ReleaseFromManifest, SourcesCheapestFirstAndCompressionByName) {
  const Built both =
      build(R"("f": )" + file(A, R"(, "lzma": {"sha1": ")" + B + R"(", "size": 100, "url": "https://cdn/z"})"));
  ASSERT_TRUE(both.r.valid);
  // Sources are filed under the hash of the finished file, A, even when the download itself is
  // compressed and has a hash of its own, B.
  const auto& sources = both.r.sources.at(A);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources.begin()->compression, CompressionType::Lzma);
  EXPECT_EQ(sources.begin()->size, 100u);
  EXPECT_EQ(sources.begin()->sha1, B);
  EXPECT_EQ(std::next(sources.begin())->compression, CompressionType::Raw);

  // Equal sizes: only the first inserted (key order: "lzma" before "raw") remains.
  const Built same =
      build(R"("f": )" + file(A, R"(, "lzma": {"sha1": ")" + B + R"(", "size": 300, "url": "https://cdn/z"})"));
  ASSERT_EQ(same.r.sources.at(A).size(), 1u);
  EXPECT_EQ(same.r.sources.at(A).begin()->compression, CompressionType::Lzma);

  // The key tells the compression whatever its letter case, and a name such as "xz" is kept as
  // Unknown without refusing the release. Sizes 1, 2 and 300 fix the order in which the sources
  // are met.
  const Built named =
      build(R"("f": )" +
            file(A, R"(, "LZMA": {"sha1": "x", "size": 1, "url": "u"}, "xz": {"sha1": "y", "size": 2, "url": "v"})"));
  ASSERT_TRUE(named.r.valid);
  auto it = named.r.sources.at(A).begin();
  EXPECT_EQ(it->compression, CompressionType::Lzma);
  EXPECT_EQ((++it)->compression, CompressionType::Unknown);
}

TEST(ReleaseFromManifest, RefusedEntries) {
  struct Row {
    std::string files;
    // Compared as a whole, newlines included, so any change of wording has to be made here as
    // well.
    std::string message;
  };
  // The size and hash of the file itself are those of its raw entry, so a compressed download
  // alone is not enough.
  const std::string lzmaOnly = R"({"downloads": {"lzma": {"sha1": ")" + A + R"(", "size": 1, "url": "u"}}})";
  const std::string noUrl = R"({"downloads": {"raw": {"sha1": ")" + A + R"(", "size": 1}}})";
  // Different keys can mean one path: "a//b" and "a/b" both become a/b, and "a/" becomes a. The
  // JSON parser sees no duplicate there, so the release builder has to find it. A path with a
  // space is quoted in the message.
  for (const Row& r : {
           Row{R"("a//b": )" + file(A) + R"(, "a/b": )" + file(A), "we already have this path... a/b\n"},
           Row{R"("f": )" + lzmaOnly, "File f has no raw download entry.\n"},
           Row{R"("f": )" + noUrl,
               "ignoring raw source of f without an URL...\nfile f, has no downloads... it's pure bad.\n"},
           Row{R"("l": {"type": "link"})", "symlink l target is empty...\n"},
           Row{R"("l": {"type": "link", "target": ""})", "symlink l target is empty...\n"},
           Row{R"("my file": {"type": "link"})", "symlink 'my file' target is empty...\n"},
           // What would make the update fail halfway through: a file with entries below it,
           // a file and a folder of one name.
           Row{R"("a": )" + file(A) + R"(, "a/b": )" + file(B),
               "file a is also the parent of other entries, refusing the release\n"},
           Row{R"("a": )" + file(A) + R"(, "a/": {"type": "directory"})", "we already have this path... a\n"},
       }) {
    const Built b = build(r.files);
    EXPECT_FALSE(b.r.valid) << r.files;
    EXPECT_EQ(b.errors, r.message) << r.files;
    EXPECT_EQ(b.r.directories.count(path()), 0u) << r.files;  // an invalid release lacks the folder itself
  }
}

// A path deeper, longer or with a longer name than a release may have refuses the release,
// the message quoting only its beginning; up to the bounds every path is taken.
TEST(ReleaseFromManifest, PathsBeyondTheBoundsRefuseTheRelease) {
  // Joins the given number of one-letter names with slashes, which takes 2n - 1 bytes: 8000 names
  // make 15999.
  const auto deep = [](std::size_t names) {
    std::string key = "a";
    for (std::size_t i = 1; i < names; ++i) key += "/a";
    return key;
  };
  const auto longName = [](std::size_t bytes) { return std::string(bytes, 'n'); };
  // The path has exactly the given length, and its first name is two bytes shorter. At 2048 bytes
  // the length is still allowed, so it is the name of 2046 bytes that gets refused.
  const auto longPath = [](std::size_t bytes) { return std::string(bytes - 2, 'p') + "/q"; };
  struct Row {
    std::string key;
    std::string refusal;  // empty: taken
  };
  // Messages quote the first 100 bytes of a path. For the key that begins with "d/" this leaves 98
  // bytes of the long name.
  const std::string start = std::string(100, 'p') + "...";
  const std::string deepStart = deep(8000).substr(0, 100) + "...";
  // Total length is checked before the other bounds: 8000 names are also too deep, and the path of
  // 2049 bytes also has too long a name, yet both are refused for their length.
  const Row rows[] = {
      {deep(tessel::maxPathDepth), ""},
      {deep(tessel::maxPathDepth + 1),
       "path " + deepStart + " is 65 names deep, more than the 64 a path of a release may have"},
      {deep(8000), "path " + deepStart + " is 15999 bytes long, more than the 2048 a path of a release may have"},
      {longName(tessel::maxNameBytes), ""},
      {"d/" + longName(tessel::maxNameBytes + 1),
       "path d/" + longName(98) + "... holds a name of 256 bytes, more than the 255 a file system allows"},
      {longPath(tessel::maxPathBytes),
       "path " + start + " holds a name of 2046 bytes, more than the 255 a file system allows"},
      {longPath(tessel::maxPathBytes + 1),
       "path " + start + " is 2049 bytes long, more than the 2048 a path of a release may have"},
      {std::string(50000, 'x'),
       "path " + std::string(100, 'x') + "... is 50000 bytes long, more than the 2048 a path of a release may have"},
  };
  for (const Row& r : rows) {
    // Names the row by a short prefix and its size, so that a failure does not print a key of
    // 50000 bytes.
    SCOPED_TRACE(r.key.substr(0, 20) + "... of " + std::to_string(r.key.size()) + " bytes");
    const Built b = build("\"" + r.key + "\": " + file(A));
    EXPECT_EQ(b.r.valid, r.refusal.empty());
    EXPECT_EQ(b.errors, r.refusal.empty() ? "" : r.refusal + ", refusing the release\n");
  }
  // A release of more folders than it may have is refused in the updater's attack table
  // (hostile_server_test), where its memory is measured.
}

TEST(ReleaseFromManifest, HostileManifestsCannotReachOutsideTheFolder) {
  // The rows cover absolute paths, paths that climb out ("a/../../outside" is "../outside"),
  // entries below a link of the same manifest, the folder itself given as a file or link, and
  // control characters, which could start a forged line in a log. The hashes matter because a
  // staged file is named by its hash: one with slashes would lead elsewhere, and 39 letters plus
  // "/" has the right length but a wrong character.
  const std::vector<std::string> hostile = {
      R"("/etc/cron.d/evil": )" + file(A),
      R"("../outside": )" + file(A),
      R"("a/../../outside": )" + file(A),
      R"("lib/../../x": {"type": "directory"})",
      R"("/abs/link": {"type": "link", "target": "x"})",
      R"("../link": {"type": "link", "target": "x"})",
      R"("escape": {"type": "link", "target": "/etc"}, "escape/passwd": )" + file(A),
      R"("d": {"type": "link", "target": "/"}, "d/e": {"type": "directory"})",
      R"("f": )" + file("../../../../etc/passwd"),
      R"("f": )" + file("abc"),
      R"("f": )" + file(std::string(39, 'a') + "/"),
      R"("": )" + file(A),
      R"(".": {"type": "link", "target": "/"})",
      // A NUL would cut the name short at the system call, onto another entry.
      R"("a\u0000b": )" + file(A) + R"(, "a": )" + file(B),
      R"("x\n[Error: 2020-01-01 00:00:00.000000: forged.cpp(1)] FORGED\u001b]0;t\u0007": )" + file(A),
      R"("l": {"type": "link", "target": "a\u0000b"})",
      R"("tab\there": {"type": "directory"})",
      R"("del\u007f": )" + file(A),
  };
  for (const std::string& files : hostile) {
    const Built b = build(files);
    EXPECT_FALSE(b.r.valid) << files;
    // A refusal also has to say why; an invalid release without a message fails the test.
    EXPECT_FALSE(b.errors.empty()) << files;
  }
  // What looks alike but stays inside is accepted: a link may point anywhere, being never followed.
  const Built fine = build(R"("bin/java": {"type": "link", "target": "../../usr/bin/java"}, "..x": )" + file(A) +
                           R"(, ".": {"type": "directory"})");
  // "..x" is an ordinary name that begins with two dots, and "." may be listed as a directory,
  // though not as a link.
  EXPECT_TRUE(fine.r.valid) << fine.errors;
}

TEST(ReleaseFromManifest, ParseErrorsGiveAnEmptyInvalidRelease) {
  tessel::init();
  const testsupport::LogCapture quiet;
  const release r = release::fromTesselManifestContents(R"({"files": {"f": {"unknown": 1}}})");
  EXPECT_FALSE(r.valid);
  EXPECT_TRUE(r.files.empty());
  EXPECT_FALSE(release::fromTesselManifestContents("not json").valid);

  brelin::filesystem::posix_filesystem fs;
  testsupport::TempDir dir;
  std::error_code ec;
  EXPECT_FALSE(release::fromTesselManifestFile(fs, dir / "missing.json", ec).valid);
  EXPECT_TRUE(ec);
  testsupport::writeFile(dir / "m.json", R"({"files": {"a/f": )" + file(A) + "}}");
  const release fromFile = release::fromTesselManifestFile(fs, dir / "m.json", ec);
  // ec still holds the error of the missing file, so this also shows that a successful read clears
  // it.
  EXPECT_FALSE(ec);
  EXPECT_TRUE(fromFile.valid);
  EXPECT_EQ(fromFile.files.size(), 1u);
}

// GoogleTest makes a new fixture for each test, so every test starts with an empty folder of its
// own.
class InspectionTest : public ::testing::Test {
 protected:
  brelin::filesystem::posix_filesystem fs;
  testsupport::TempDir dir;
  std::error_code ec;
};

TEST_F(InspectionTest, RecordsFilesFoldersAndLinksWithoutFollowingLinks) {
  const path root = dir / "jre";
  fs.recursive_mkdir(root / "bin", ec);
  fs.recursive_mkdir(root / "lib/security", ec);
  fs.recursive_mkdir(dir / "outside", ec);
  testsupport::writeFile(root / "bin/java", "#!/bin/sh\necho java\n");
  ::chmod((root / "bin/java").toUnixyPath().c_str(), 0700);
  testsupport::writeFile(root / "bin/notes", "text");
  ::chmod((root / "bin/notes").toUnixyPath().c_str(), 0655);  // group and others may execute, the owner may not
  testsupport::writeFile(root / "lib/security/cacerts", std::string(100000, 'c'));
  testsupport::writeFile(dir / "outside/secret", "not ours");
  ::symlink("../outside", (root / "lib/out").toUnixyPath().c_str());
  ::symlink("bin/java", (root / "java").toUnixyPath().c_str());

  const release r = release::fromInspectedFolder(fs, root, ec);
  EXPECT_FALSE(ec);
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(r.directories, (tessel::path_set{path(), P("bin"), P("lib"), P("lib/security")}));
  // These are java, notes and cacerts. The link named java leads to an existing file and would be
  // a fourth if links were followed.
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files.at(P("bin/java")).sha1, sha1("#!/bin/sh\necho java\n"));
  EXPECT_TRUE(r.files.at(P("bin/java")).executable);
  EXPECT_FALSE(r.files.at(P("bin/notes")).executable);
  EXPECT_EQ(r.files.at(P("lib/security/cacerts")).size, 100000u);
  // The target is recorded as the link holds it, not resolved against lib.
  EXPECT_EQ(r.links.at(P("lib/out")), P("../outside"));
  EXPECT_EQ(r.links.at(P("java")), P("bin/java"));
  // A folder on disk tells what is there, not where to download it.
  EXPECT_TRUE(r.sources.empty());
}

TEST_F(InspectionTest, AMissingFolderIsReportedTwice) {
  testing::internal::CaptureStderr();
  const release r = release::fromInspectedFolder(fs, dir / "missing", ec);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  // Error 2 is ENOENT, the condition ec reports; taking its text from the library keeps the test
  // free of the system's wording.
  const std::string message = std::generic_category().message(2);
  EXPECT_EQ(errors, "symlink_status failed with path " + (dir / "missing").toUnixyPath() + " error: " + message +
                        "\nFailed to iterate over the " + (dir / "missing").toUnixyPath() + " directory: " + message +
                        "\n");
}

// A pipe, socket or device is recorded for removal, never opened: opening a pipe would block.
TEST_F(InspectionTest, WhatItCannotHandleIsRecordedForRemoval) {
  fs.recursive_mkdir(dir / "c", ec);
  testsupport::writeFile(dir / "c/a", "a");
  ::mkfifo((dir / "c/pipe").toUnixyPath().c_str(), 0600);
  testing::internal::CaptureStderr();
  const release r = release::fromInspectedFolder(fs, dir / "c", ec);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.valid);
  // The pipe goes into a set of its own and leaves the release valid, with the regular file beside
  // it still recorded.
  EXPECT_EQ(r.unexpected, tessel::path_set{P("pipe")});
  EXPECT_EQ(r.files.size(), 1u);
  EXPECT_NE(errors.find((dir / "c/pipe").toUnixyPath() + " is something we can't handle yet"), std::string::npos);
}

TEST_F(InspectionTest, ManyFilesAreAllHashed) {
  fs.recursive_mkdir(dir / "many/sub", ec);
  // File i holds i letters, from an empty one up to 499, so no two hashes are equal and a result
  // stored under the wrong path would show in the samples below.
  for (int i = 0; i < 500; ++i) testsupport::writeFile(dir / ("many/sub/f" + std::to_string(i)), std::string(i, 'x'));
  const release r = release::fromInspectedFolder(fs, dir / "many", ec);
  ASSERT_TRUE(r.valid);
  ASSERT_EQ(r.files.size(), 500u);
  for (int i = 0; i < 500; i += 50)
    EXPECT_EQ(r.files.at(P(("sub/f" + std::to_string(i)).c_str())).sha1, sha1(std::string(i, 'x')));
}

TEST_F(InspectionTest, PersistentCacheIsWrittenBack) {
  fs.recursive_mkdir(dir / "c", ec);
  testsupport::writeFile(dir / "c/a", "a");
  const release r = release::fromInspectedFolderWithPersistentCache(fs, dir / "c", dir / "cache.txt", ec);
  ASSERT_TRUE(r.valid);
  // The cache did not exist before the call, so its content comes from this inspection: the
  // relative path, a separator and the hash. What follows the hash is left unchecked.
  const std::string cache = testsupport::readFile(dir / "cache.txt");
  EXPECT_TRUE(cache.starts_with("a /#// " + sha1("a") + " ")) << cache;
}

}  // namespace
