// The verified file, fed in every order a content's pieces may come in: the verdict is the
// content's, whatever the order, and the bytes read back are exactly those that came ahead
// of the hash (never those that came in order).
#include "engine/verified_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "codec/sha1.h"
#include "fs/posix_filesystem.h"
#include "lzma_streams.h"
#include "temp_dir.h"

namespace {

using engine::ContentError;
using engine::ExpectedContent;
using engine::VerifiedFile;

// Counts the bytes read back from files.
class CountingFilesystem : public brelin::filesystem::posix_filesystem {
 public:
  std::size_t read_at(brelin::filesystem::file_handle& h, std::uint64_t offset, char* out, std::size_t count,
                      std::error_code& ec) const override {
    const std::size_t got = posix_filesystem::read_at(h, offset, out, count, ec);
    readBack += got;
    return got;
  }
  mutable std::atomic<std::uint64_t> readBack{0};
};

struct Piece {
  std::size_t begin;
  std::size_t end;
  bool bytesAtHand = true;  // false: hashed from the file (written elsewhere, let go)
};

TEST(VerifiedFile, PiecesInAnyOrderMakeTheContentAndOnlyThoseAheadAreReadBack) {
  const std::string content = testsupport::pseudoRandomBytes(100000, 3);
  const std::size_t q = content.size() / 4;
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    std::uint64_t readBack;
    std::error_code verdict;
  } cases[] = {
      {"in order", {{0, q}, {q, 2 * q}, {2 * q, 4 * q}}, 0, {}},
      {"reversed", {{3 * q, 4 * q}, {2 * q, 3 * q}, {q, 2 * q}, {0, q}}, 3 * q, {}},
      {"two ranges interleaved", {{0, q}, {2 * q, 3 * q}, {q, 2 * q}, {3 * q, 4 * q}}, q, {}},
      {"ahead pieces joined before the gap closes", {{q, 2 * q}, {2 * q, 3 * q}, {0, q}, {3 * q, 4 * q}}, 2 * q, {}},
      {"bytes let go after writing", {{0, q, false}, {q, 4 * q}}, q, {}},
      {"a piece given twice", {{0, 2 * q}, {q, 2 * q}, {2 * q, 4 * q}}, 0, {}},
      {"a gap never filled", {{0, q}, {2 * q, 4 * q}}, 0, ContentError::different},
      {"the last byte missing", {{0, 4 * q - 1}}, 0, ContentError::different},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    CountingFilesystem fs;
    VerifiedFile file(fs, dir / "out", ExpectedContent{sha1(content), content.size()});
    ASSERT_TRUE(file.create());
    for (const Piece& p : c.pieces) {
      ASSERT_TRUE(file.write(p.begin, content.data() + p.begin, p.end - p.begin));
      file.hash(p.begin, p.bytesAtHand ? content.data() + p.begin : nullptr, p.end - p.begin);
    }
    EXPECT_EQ(fs.readBack.load(), c.readBack);
    EXPECT_EQ(file.finish(), c.verdict) << file.finish().message();
    if (!c.verdict) {
      EXPECT_TRUE(testsupport::readFile(dir / "out") == content);
    }
  }
}

TEST(VerifiedFile, NothingPastTheSizeIsTakenAndWrongBytesAreNamed) {
  const std::string content(1000, 'c');
  testsupport::TempDir dir;
  brelin::filesystem::posix_filesystem fs;
  VerifiedFile longer(fs, dir / "longer", ExpectedContent{sha1(content), content.size()});
  ASSERT_TRUE(longer.create());
  EXPECT_TRUE(longer.append(content.data(), content.size()));
  EXPECT_FALSE(longer.append("x", 1));
  EXPECT_EQ(longer.finish(), ContentError::longer);
  EXPECT_EQ(testsupport::readFile(dir / "longer").size(), content.size());

  VerifiedFile other(fs, dir / "other", ExpectedContent{sha1(content), content.size()});
  ASSERT_TRUE(other.create());
  const std::string wrong(1000, 'w');
  EXPECT_TRUE(other.append(wrong.data(), wrong.size()));
  EXPECT_EQ(other.finish(), ContentError::different);
  EXPECT_EQ(other.receivedSha1(), sha1(wrong));
}

// A part an earlier run kept counts once hashed (read back); the rest goes on from there.
// Started over, the file is empty again; a server that sends everything again over the kept
// bytes is hashed afresh.
TEST(VerifiedFile, AKeptPartGoesOnOrStartsOver) {
  const std::string content = testsupport::pseudoRandomBytes(50000, 4);
  testsupport::TempDir dir;
  CountingFilesystem fs;
  testsupport::writeFile(dir / "part", content.substr(0, 20000));
  VerifiedFile kept(fs, dir / "part", ExpectedContent{sha1(content), content.size()});
  ASSERT_TRUE(kept.openKept(20000));
  EXPECT_EQ(kept.hashed(), 20000u);
  EXPECT_EQ(fs.readBack.load(), 20000u);
  EXPECT_TRUE(kept.append(content.data() + 20000, content.size() - 20000));
  EXPECT_FALSE(kept.finish());
  EXPECT_TRUE(testsupport::readFile(dir / "part") == content);

  testsupport::writeFile(dir / "wrong", std::string(20000, 'w'));
  VerifiedFile again(fs, dir / "wrong", ExpectedContent{sha1(content), content.size()});
  ASSERT_TRUE(again.openKept(20000));
  again.forget();  // the whole content comes, over the kept bytes
  EXPECT_TRUE(again.append(content.data(), content.size()));
  EXPECT_FALSE(again.finish());
  EXPECT_TRUE(testsupport::readFile(dir / "wrong") == content);

  VerifiedFile restarted(fs, dir / "part", ExpectedContent{sha1(content), content.size()});
  ASSERT_TRUE(restarted.openKept(20000));
  ASSERT_TRUE(restarted.restart());
  EXPECT_EQ(restarted.hashed(), 0u);
  EXPECT_EQ(testsupport::readFile(dir / "part"), "");
}

}  // namespace
