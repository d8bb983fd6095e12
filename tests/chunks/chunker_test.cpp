/*
 * Tests cutting content into chunks at places chosen by the bytes themselves, and packing a chunk
 * into a compressed frame. The cut made in memory is the reference for sizes, for stability under
 * edits and for the chunks found in a file; the chunks of the whole file are then the reference
 * for ranges cut apart and joined. Random bytes offer many places to cut, while a run of one byte
 * offers none and leaves the maximum length to decide.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "chunks/chunk_codec.h"
#include "chunks/chunker.h"
#include "chunks/file_chunks.h"
#include "fs/posix_filesystem.h"
#include "temp_dir.h"

using chunks::defaultParameters;

namespace {

// Keeps the low byte of each draw. The C++ standard fixes the output of this engine, so a seed
// gives the same bytes in every run and the bounds tested below do not flicker.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<std::string> cut(const std::string& bytes) {
  std::vector<std::string> out;
  // The view is copied so that the pieces own their bytes, and returning true asks for the next
  // chunk.
  chunks::forEachChunk(bytes, defaultParameters, [&out](std::uint64_t, std::string_view chunk) {
    out.emplace_back(chunk);
    return true;
  });
  return out;
}

}  // namespace

TEST(Chunker, SizesStayWithinTheBoundsAndNearTheAverage) {
  const std::string data = randomBytes(8 << 20, 1);
  const auto pieces = cut(data);
  std::size_t total = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    total += pieces[i].size();
    EXPECT_LE(pieces[i].size(), defaultParameters.maximum);
    // The last piece is whatever remains and may be shorter than the minimum.
    if (i + 1 < pieces.size()) {
      EXPECT_GE(pieces[i].size(), defaultParameters.minimum);
    }
  }
  EXPECT_EQ(total, data.size());
  const double average = static_cast<double>(data.size()) / static_cast<double>(pieces.size());
  // The band is wide because the minimum, the maximum and the chance of one random input all move
  // the mean away from the nominal average.
  EXPECT_GT(average, 0.75 * defaultParameters.average);
  EXPECT_LT(average, 1.5 * defaultParameters.average);
}

TEST(Chunker, BytesWithoutAnyCutAreCutAtTheMaximum) {
  const auto pieces = cut(std::string(1 << 20, '\0'));
  // This needs a maximum that divides 1 MiB. Otherwise a shorter piece would follow, which the
  // division rounds away.
  ASSERT_EQ(pieces.size(), (1u << 20) / defaultParameters.maximum);
  for (const std::string& p : pieces) EXPECT_EQ(p.size(), defaultParameters.maximum);
}

// An edit changes the chunks around it only: every chunk that does not touch the edited
// bytes is found again, so what a reader lacks is at most the edit and a chunk either side.
TEST(Chunker, BoundariesAreStableUnderEdits) {
  const std::string original = randomBytes(4 << 20, 7);
  struct Case {
    const char* name;
    std::size_t at;
    std::size_t removed;
    std::string inserted;
  };
  const std::size_t middle = original.size() / 2;
  const std::size_t end = original.size() - 10;
  // Each case replaces a number of bytes at a position: nothing removed makes it an insertion, an
  // empty text makes it a deletion.
  const Case cases[] = {
      {"insert at the start", 0, 0, "inserted bytes"},
      {"insert in the middle", middle, 0, randomBytes(1000, 2)},
      {"insert at the end", original.size(), 0, "tail"},
      {"delete at the start", 0, 5000, ""},
      {"delete in the middle", middle, 100, ""},
      {"delete at the end", end, 10, ""},
      {"change a byte at the start", 0, 1, "x"},
      {"change a byte in the middle", middle, 1, "x"},
      {"change bytes at the end", end, 10, randomBytes(10, 3)},
  };
  const auto before = cut(original);
  // Chunks are looked up by their bytes and not by their offset, since an insertion shifts
  // everything behind it.
  const std::set<std::string> known(before.begin(), before.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string edited = original;
    edited.replace(c.at, c.removed, c.inserted);
    std::size_t newBytes = 0;
    std::size_t newChunks = 0;
    for (const std::string& piece : cut(edited)) {
      if (known.count(piece) == 0) {
        newBytes += piece.size();
        ++newChunks;
      }
    }
    // At least one new chunk shows that the edit reached the cutting at all. The byte limit then
    // allows two chunks of maximum length besides the inserted text, so an insertion of 1000 bytes
    // may cost 1000 plus twice the maximum.
    EXPECT_GE(newChunks, 1u);
    EXPECT_LE(newChunks, 3u);
    EXPECT_LE(newBytes, c.inserted.size() + 2 * defaultParameters.maximum);
  }
}

TEST(Chunker, AFileIsCutAsItsBytesAre) {
  testsupport::TempDir dir;
  // The random part is cut by content and the run of equal bytes by the maximum length, so the
  // file reader has to carry both rules across its reads.
  const std::string data = randomBytes(3 << 20, 11) + std::string(300000, 'a');
  testsupport::writeFile(dir / "f", data);
  brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  // The limit equals the file size exactly, which is still accepted; one byte less is refused
  // further down.
  const auto local = chunks::chunkFile(fs, dir / "f", defaultParameters, data.size(), ec);
  ASSERT_TRUE(local) << ec.message();
  const auto pieces = cut(data);
  ASSERT_EQ(local->size(), pieces.size());
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ((*local)[i].offset, offset);
    EXPECT_EQ((*local)[i].hash, chunks::hashChunk(pieces[i]));
    offset += pieces[i].size();
  }
  // A file larger than the limit is refused, not read to its end.
  EXPECT_FALSE(chunks::chunkFile(fs, dir / "f", defaultParameters, data.size() - 1, ec));
  EXPECT_EQ(ec, std::errc::file_too_large);
}

// A file cut in ranges apart and joined has exactly the chunks one cut from its start finds,
// wherever the ranges begin: inside a chunk, on a cut, in a run of equal bytes with no cut
// (the maximum length decides), in a range too short to meet a cut of its own.
TEST(Chunker, RangesCutApartJoinToTheWholeFilesChunks) {
  testsupport::TempDir dir;
  // The run of equal bytes covers offsets 2097152 to 2497152. The row that begins 100000 bytes
  // into it therefore has no cut by content near its start.
  const std::string data = randomBytes(2 << 20, 12) + std::string(400000, 'a') + randomBytes(1 << 20, 13);
  testsupport::writeFile(dir / "f", data);
  brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  const auto whole = chunks::chunkFile(fs, dir / "f", defaultParameters, data.size(), ec);
  ASSERT_TRUE(whole);
  // A border known from the whole file, so that one row can begin a range exactly on a cut.
  const std::uint64_t aCut = (*whole)[10].offset;
  const std::uint64_t size = data.size();
  struct Row {
    const char* what;
    std::vector<std::uint64_t> begins;  // after the first, at 0
  } rows[] = {
      {"one range", {}},
      {"two halves", {size / 2}},
      {"eight equal ranges", {size / 8, size / 4, 3 * size / 8, size / 2, 5 * size / 8, 3 * size / 4, 7 * size / 8}},
      {"a range that begins on a cut", {aCut}},
      {"a range inside a run of equal bytes", {(2u << 20) + 100000}},
      {"a range of a few bytes", {size / 3, size / 3 + 10}},
      {"a range that begins past the last cut", {size - 5}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::uint64_t> begins{0};
    begins.insert(begins.end(), r.begins.begin(), r.begins.end());
    std::vector<std::vector<chunks::LocalChunk>> ranges(begins.size());
    for (std::size_t i = 0; i < begins.size(); ++i) {
      // A range ends where the next begins. The last one gets the largest value as its end and so
      // runs to the end of the file.
      const std::uint64_t end = i + 1 < begins.size() ? begins[i + 1] : UINT64_MAX;
      // Each range is cut without knowing where the chunk before it began, so its first chunks may
      // differ from those of the whole file until the join puts them right.
      ASSERT_TRUE(chunks::chunkRange(fs, dir / "f", defaultParameters, begins[i], end, ranges[i], ec));
    }
    std::vector<chunks::LocalChunk> joined;
    ASSERT_TRUE(chunks::joinRanges(fs, dir / "f", defaultParameters, ranges, joined, ec));
    // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(joined.size(), whole->size());
    for (std::size_t i = 0; i < joined.size(); ++i) {
      EXPECT_EQ(joined[i].offset, (*whole)[i].offset) << i;
      EXPECT_EQ(joined[i].length, (*whole)[i].length) << i;
      EXPECT_EQ(joined[i].hash, (*whole)[i].hash) << i;
    }
  }
}

TEST(ChunkCodec, AFrameDecodesOnlyWholeAndToItsLength) {
  // The random bytes hardly compress and the run does, so the frame holds both kinds and still
  // comes out smaller than the chunk.
  const std::string chunk = randomBytes(1000, 5) + std::string(20000, 'z');
  const auto packed = chunks::compressChunk(chunk, 3);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), chunk.size());
  std::string out;
  EXPECT_TRUE(chunks::decompressChunk(*packed, chunk.size(), out));
  EXPECT_EQ(out, chunk);
  // The length given must be met exactly. One byte too many, a byte after the frame and a frame
  // cut by one byte are all refused.
  EXPECT_FALSE(chunks::decompressChunk(*packed, chunk.size() + 1, out));
  EXPECT_FALSE(chunks::decompressChunk(*packed + "x", chunk.size(), out));
  EXPECT_FALSE(chunks::decompressChunk(packed->substr(0, packed->size() - 1), chunk.size(), out));
  std::string damaged = *packed;
  damaged[damaged.size() / 2] ^= 0x55;
  // Flipped bits may break the frame or merely change the output, so both results are allowed, but
  // never the original chunk.
  if (chunks::decompressChunk(damaged, chunk.size(), out)) {
    EXPECT_NE(out, chunk);  // no checksum in the frame: the chunk hash catches it
  }
}
