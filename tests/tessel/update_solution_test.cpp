/*
 * Gives computeUpdateSolution a current and a target release and checks the plan it returns: the
 * operations in their exact order, and the downloads they need. Releases are put together with the
 * builder R, expected operations with the small functions below it. The expected ones spell out
 * their staged file, while planned ones can refer to a download by index, so describe passes both
 * through sourceOf and the tests compare text. Nothing is downloaded or changed on disk.
 */
#include "tessel/update_solution.h"

#include <gtest/gtest.h>

namespace {

using brelin::filesystem::path;
using tessel::CompressionType;
using tessel::update_operation;
using Op = update_operation;

path P(const char* s) { return path::fromUnixyPath(s); }
const path staging = P("/tmp/TesselStaging");
// One character names a whole content: repeated 40 times it has the length of a SHA-1 in text.
std::string H(char c) { return std::string(40, c); }

// A small builder for releases of a table row.
struct R {
  tessel::release r;
  // Starts valid and with the root, the empty path, as a folder. Both sides of a row have it, so
  // no row expects the root to be made or removed.
  R() {
    r.valid = true;
    r.directories.insert(path());
  }
  R& dir(const char* d) {
    r.directories.insert(P(d));
    return *this;
  }
  // The size is 10 whatever the content, so two files differ only by digest and executable flag.
  R& file(const char* f, char content, bool executable = false) {
    r.files[P(f)] = tessel::file_entry{H(content), executable, 10};
    return *this;
  }
  R& unexpected(const char* p) {
    r.unexpected.insert(P(p));
    return *this;
  }
  R& link(const char* l, const char* target) {
    r.links[P(l)] = P(target);
    return *this;
  }
  // Adds a way to get `content`. An LZMA source gets a download digest ending in z, so a test can
  // tell the digest of the compressed bytes from that of the content; the address is the same for
  // both compressions.
  R& source(char content, CompressionType c, std::uint64_t size) {
    r.sources.insert(H(content), tessel::source_entry{2, c, H(content) + (c == CompressionType::Lzma ? "z" : ""),
                                                      "https://cdn/" + std::string(1, content), size});
    return *this;
  }
  // Lets a chain of calls stand where a release is expected. The reference points into the
  // builder, so the release must be copied if it is to outlive a temporary one, as the table's
  // rows do.
  operator const tessel::release&() const { return r; }
};

Op del(const char* p) { return {Op::DeleteFile, {}, P(p), false}; }
Op rmdir(const char* p) { return {Op::Rmdir, {}, P(p), false}; }
Op mkdir(const char* p) { return {Op::Mkdir, {}, P(p), false}; }
// The staged file is named by the content's digest, and so it is for unlzma, whose download has
// another digest.
Op copy(char content, const char* p, bool x = false) { return {Op::CopyFile, staging / H(content), P(p), x}; }
Op unlzma(char content, const char* p, bool x = false) { return {Op::Decompress, staging / H(content), P(p), x}; }
// The link itself goes in the first operand and what it points to in the destination, unlike the
// other operations, which act on their destination.
Op mklink(const char* p, const char* target) { return {Op::Mklink, P(p), P(target), false}; }
Op chmod(const char* p, bool x) { return {Op::SetPermissions, {}, P(p), x}; }

// The operations with their first operands as the solution works them out.
std::string describe(const tessel::update_solution& s, const std::vector<Op>& ops) {
  std::string out;
  for (const Op& o : ops) {
    out += std::string(tessel::operationName(o.type)) + " " + s.sourceOf(o).toUnixyPath() + " -> " +
           o.destination.toUnixyPath() + (o.executable ? " +x" : "") + "\n";
  }
  return out;
}

TEST(UpdateSolution, Table) {
  struct Row {
    const char* name;
    tessel::release current;
    tessel::release target;
    std::vector<Op> operations;
    std::vector<std::string> downloads;  // content SHA-1s
  };
  // Removals come before creations, since a path must be free before it is used again. In "folder
  // becomes file", x can be written only after x/g and x/y/f are deleted and x/y and then x
  // removed. Folders go deepest first and are made parents first. A content is downloaded once
  // however many files need it, and not at all if only the executable flag differs.
  const std::vector<Row> rows = {
      {"identical releases",
       R().dir("a").file("a/f", '1').link("l", "a/f"),
       R().dir("a").file("a/f", '1').link("l", "a/f").source('1', CompressionType::Raw, 10),
       {},
       {}},
      {"fresh install",
       R(),
       R().dir("a").dir("a/b").file("a/b/f", '1').source('1', CompressionType::Raw, 10),
       {mkdir("a"), mkdir("a/b"), copy('1', "a/b/f")},
       {H('1')}},
      {"changed content",
       R().file("f", '1'),
       R().file("f", '2').source('2', CompressionType::Raw, 10),
       {del("f"), copy('2', "f")},
       {H('2')}},
      {"executable flag only",
       R().file("f", '1', false),
       R().file("f", '1', true).source('1', CompressionType::Raw, 10),
       {chmod("f", true)},
       {}},
      {"one content three files",
       R(),
       R().file("a", '1').file("b", '1', true).file("c", '1').source('1', CompressionType::Raw, 10),
       {copy('1', "a"), copy('1', "b", true), copy('1', "c")},
       {H('1')}},
      {"folder becomes file",
       R().dir("x").dir("x/y").file("x/y/f", '1').file("x/g", '2'),
       R().file("x", '3').source('3', CompressionType::Raw, 10),
       {del("x/g"), del("x/y/f"), rmdir("x/y"), rmdir("x"), copy('3', "x")},
       {H('3')}},
      {"lzma when smaller",
       R(),
       R().file("f", '1').source('1', CompressionType::Lzma, 100).source('1', CompressionType::Raw, 300),
       {unlzma('1', "f")},
       {H('1')}},
      {"raw when smaller",
       R(),
       R().file("f", '1').source('1', CompressionType::Lzma, 300).source('1', CompressionType::Raw, 100),
       {copy('1', "f")},
       {H('1')}},
      {"a content no source offers is named, not downloaded", R(), R().file("f", '4'), {copy('4', "f")}, {}},
      {"link retargeted", R().link("l", "old"), R().link("l", "new"), {del("l"), mklink("l", "new")}, {}},
      {"link removed, file removed", R().link("l", "x").file("f", '1'), R(), {del("f"), del("l")}, {}},
      {"file becomes link", R().file("p", '1'), R().link("p", "t"), {del("p"), mklink("p", "t")}, {}},
      {"a pipe found in the folder goes",
       R().dir("d").unexpected("d/pipe").file("f", '1'),
       R().dir("d").file("f", '1'),
       {del("d/pipe")},
       {}},
      // By component, shorter names first, whatever the separators or shared first bytes.
      {"files in path order",
       R().file("zz/old", '2').file("z/old", '2').file("z-old", '2'),
       R().file("ab/c", '1')
           .file("aaaaaaaaz", '1')
           .file("a-b", '1')
           .file("a/bc", '1')
           .file("aaaaaaaay/q", '1')
           .file("a/b0/x", '1')
           .file("aaaaaaaa", '1')
           .source('1', CompressionType::Raw, 10),
       {del("z/old"), del("z-old"), del("zz/old"), copy('1', "a/b0/x"), copy('1', "a/bc"), copy('1', "a-b"),
        copy('1', "aaaaaaaa"), copy('1', "aaaaaaaay/q"), copy('1', "aaaaaaaaz"), copy('1', "ab/c")},
       {H('1')}},
      {"directory orders",
       R().dir("a").dir("a/b").dir("a/b/c").dir("z"),
       R().dir("n").dir("n/m").dir("b").dir("n/m/o"),
       {rmdir("a/b/c"), rmdir("a/b"), rmdir("a"), rmdir("z"), mkdir("b"), mkdir("n"), mkdir("n/m"), mkdir("n/m/o")},
       {}},
  };
  for (const Row& row : rows) {
    const tessel::update_solution s = tessel::computeUpdateSolution(staging, row.current, row.target);
    EXPECT_TRUE(s.valid) << row.name;
    EXPECT_EQ(describe(s, s.operations), describe(s, row.operations)) << row.name;
    std::vector<std::string> downloads;
    for (std::size_t d = 0; d < s.downloads.size(); ++d) {
      downloads.emplace_back(s.downloads[d].sha1);
      // Ties the download to the operations: this is the path that copy and unlzma name as their
      // first operand.
      EXPECT_EQ(s.stagedFileOf(d), staging / std::string(s.downloads[d].sha1)) << row.name;
    }
    EXPECT_EQ(downloads, row.downloads) << row.name;
  }
}

TEST(UpdateSolution, DownloadCarriesTheChosenSource) {
  const tessel::release target =
      R().file("f", '1').source('1', CompressionType::Lzma, 100).source('1', CompressionType::Raw, 300);
  const auto s = tessel::computeUpdateSolution(staging, R(), target);
  ASSERT_EQ(s.downloads.size(), 1u);
  // 100 bytes of LZMA win over 300 raw. The content's digest stays as it is, and the one with z
  // belongs to the bytes fetched.
  EXPECT_EQ(s.downloads[0].compression, CompressionType::Lzma);
  EXPECT_EQ(s.downloads[0].sha1, H('1'));
  EXPECT_EQ(s.downloads[0].download_sha1, H('1') + "z");
  EXPECT_EQ(s.downloads[0].size, 100u);
  EXPECT_EQ(s.downloads[0].url, "https://cdn/1");
}

TEST(UpdateSolution, AFewChangedFilesOfALargeReleaseGetTheirOwnSources) {
  // Few files to create among many sources are looked up one by one, many are matched in
  // one walk: both find each content's cheapest download.
  for (const int changed : {1, 3, 40}) {
    R current;
    R target;
    // From '0' to 'z' there are 75 files, each with its own content. The first `changed` of them
    // differ in the target: with 3, those named 0, 1 and 2.
    for (char c = '0'; c <= 'z'; ++c) {
      const std::string name(1, c);
      current.file(name.c_str(), c);
      const bool changes = c - '0' < changed;
      // Flipping the top bit gives a byte outside ASCII, such as 0xB0 for '0' (0x30), so a new
      // content never equals one that a current file has.
      const char content = changes ? static_cast<char>(c ^ 0x80) : c;
      target.file(name.c_str(), content).source(content, CompressionType::Raw, 50);
      // Only changed contents have this cheaper source, 10 against 50, so a plan that picked a
      // neighbour's source or the raw one would fail below.
      if (changes) target.source(content, CompressionType::Lzma, 10);
    }
    const auto s = tessel::computeUpdateSolution(staging, current, target);
    ASSERT_EQ(s.downloads.size(), static_cast<std::size_t>(changed));
    for (std::size_t d = 0; d < s.downloads.size(); ++d) {
      const char content = s.downloads[d].sha1[0];
      EXPECT_EQ(s.downloads[d].sha1, H(content));
      EXPECT_EQ(s.downloads[d].compression, CompressionType::Lzma);
      EXPECT_EQ(s.downloads[d].url, "https://cdn/" + std::string(1, content));
    }
    std::size_t decompressions = 0;
    for (const Op& op : s.operations) {
      if (op.type != Op::Decompress) continue;
      ++decompressions;
      // `download` is an index into the downloads. Following it shows that the operation reads the
      // file staged for that same download.
      EXPECT_EQ(s.sourceOf(op), staging / std::string(s.downloads.at(op.download).sha1));
    }
    // Without this count, a plan with no decompressions would pass the loop above unchecked.
    EXPECT_EQ(decompressions, static_cast<std::size_t>(changed));
  }
}

TEST(UpdateSolution, InvalidReleasesGiveNothing) {
  R invalid;
  // The file list is still filled in, so the flag alone must stop the plan. In the second pair
  // below, a valid target would have led to a copy of f, even with no source for it.
  invalid.r.valid = false;
  invalid.file("f", '1');
  for (const auto& [current, target] : {std::pair<tessel::release, tessel::release>{invalid, R().file("f", '1')},
                                        std::pair<tessel::release, tessel::release>{R(), invalid}}) {
    const auto s = tessel::computeUpdateSolution(staging, current, target);
    EXPECT_FALSE(s.valid);
    EXPECT_TRUE(s.operations.empty());
    EXPECT_TRUE(s.downloads.empty());
  }
}

}  // namespace
