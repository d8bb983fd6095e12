/*
 * Checks how linkDownloads relates the operations of an update to its downloads. The result is
 * three index lists: download_of has one entry per operation, first_use and last_use one per
 * download, with none where nothing matches. A table compares hand-built solutions with expected
 * lists, and a second test takes its solution from computeUpdateSolution, so that both functions
 * must agree on how staged files are named.
 */
#include "tessel/download_links.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace {

using brelin::filesystem::path;
using tessel::download_links;
using Op = tessel::update_operation;

path P(const std::string& s) { return path::fromUnixyPath(s); }
const path staging = P("/s");
constexpr std::size_t none = download_links::none;

// The content letter is repeated 40 times, the length of a SHA-1 in hex, and names the staged file
// the operation reads; download() makes the same text from the same letter, which is what lets the
// two match.
Op use(Op::Type type, char content, const char* file) {
  return {type, staging / std::string(40, content), P(file), false};
}
Op other(Op::Type type, const char* file) { return {type, {}, P(file), false}; }
tessel::download_operation download(char content) {
  // A download views its texts: these stay for the whole program.
  static std::deque<std::string> shas;
  // Growing a deque at its end leaves references to earlier elements valid, so the views in older
  // downloads still hold.
  const std::string& sha = shas.emplace_back(40, content);
  return tessel::download_operation(sha, 1, tessel::source_view(2, tessel::CompressionType::Raw, sha, "u", 1));
}

TEST(DownloadLinks, Table) {
  struct Row {
    const char* name;
    std::vector<Op> operations;
    std::vector<char> downloads;
    std::vector<std::size_t> downloadOf;
    // With one content for three files, 'a' serves operations 0, 2 and 3 and 'b' serves operation
    // 1, so the first uses are {0, 1} and the last uses {3, 1}.
    std::vector<std::size_t> firstUse;
    std::vector<std::size_t> lastUse;
  };
  const std::vector<Row> rows = {
      {"nothing", {}, {}, {}, {}, {}},
      {"one use each",
       {use(Op::CopyFile, 'a', "x"), use(Op::Decompress, 'b', "y")},
       {'a', 'b'},
       {0, 1},
       {0, 1},
       {0, 1}},
      {"other kinds take nothing",
       {other(Op::DeleteFile, "d"), other(Op::Mkdir, "m"), use(Op::CopyFile, 'a', "x"), other(Op::SetPermissions, "x")},
       {'a'},
       {none, none, 0, none},
       {2},
       {2}},
      {"one content, three files",
       {use(Op::CopyFile, 'a', "1"), use(Op::CopyFile, 'b', "2"), use(Op::CopyFile, 'a', "3"),
        use(Op::CopyFile, 'a', "4")},
       {'a', 'b'},
       {0, 1, 0, 0},
       {0, 1},
       {3, 1}},
      {"a staged file no download names", {use(Op::CopyFile, 'z', "x")}, {'a'}, {none}, {none}, {none}},
      {"a link's target is no staged file",
       {{Op::Mklink, P("l"), staging / std::string(40, 'a'), false}},
       {'a'},
       {none},
       {none},
       {none}},
  };
  for (const Row& row : rows) {
    tessel::update_solution solution;
    solution.valid = true;
    solution.staging = staging;
    solution.operations = row.operations;
    for (char c : row.downloads) solution.downloads.push_back(download(c));
    const download_links links = tessel::linkDownloads(solution);
    EXPECT_EQ(links.download_of, row.downloadOf) << row.name;
    EXPECT_EQ(links.first_use, row.firstUse) << row.name;
    EXPECT_EQ(links.last_use, row.lastUse) << row.name;
  }
}

TEST(DownloadLinks, MatchTheSolutionOfTwoReleases) {
  tessel::release current;
  current.valid = true;
  current.directories.insert(path());
  tessel::release target = current;
  // Three files share one content, so a single download must serve operations 0 to 2.
  for (const char* f : {"a", "b", "c"}) target.files[P(f)] = tessel::file_entry{std::string(40, '1'), false, 5};
  target.sources.insert(std::string(40, '1'),
                        tessel::source_entry{2, tessel::CompressionType::Raw, std::string(40, '1'), "u", 5});
  const tessel::update_solution solution = tessel::computeUpdateSolution(staging, current, target);
  const download_links links = tessel::linkDownloads(solution);
  ASSERT_EQ(solution.downloads.size(), 1u);
  EXPECT_EQ(links.download_of, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(links.first_use, std::vector<std::size_t>{0});
  EXPECT_EQ(links.last_use, std::vector<std::size_t>{2});
}

}  // namespace
