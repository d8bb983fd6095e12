#include <zstd.h>

#include <gtest/gtest.h>

#include "lzma_streams.h"
#include "patches/patch_codec.h"
#include "patches/patch_decoder.h"

namespace {

using patches::MakeResult;
using patches::PatchDecoder;

struct Applied {
  bool ok = false;
  std::string bytes;
  std::string error;
};

// Applies `patch` fed in pieces of `piece` bytes, as it would arrive from the network.
Applied apply(std::string_view base, std::string_view patch, std::uint64_t size, std::size_t piece = 4096) {
  Applied a;
  PatchDecoder decoder(base, size, [&](std::string_view out) {
    a.bytes.append(out);
    return true;
  });
  bool ok = true;
  for (std::size_t at = 0; ok && at < patch.size(); at += piece) ok = decoder.write(patch.substr(at, piece));
  a.ok = ok && decoder.finish();
  a.error = decoder.error();
  return a;
}

std::string make(std::string_view base, std::string_view target) {
  const patches::Patch p = patches::makePatch(base, target, target.size() + 1024);
  EXPECT_EQ(p.result, MakeResult::Made);
  return p.bytes;
}

// Three releases of one file: each changes a little of the one before.
struct Releases {
  std::string v1 = testsupport::pseudoRandomBytes(600000, 1);
  std::string v2;
  std::string v3;
  Releases() {
    v2 = v1;
    v2.replace(300000, 5000, testsupport::pseudoRandomBytes(5000, 2));
    v3 = v2;
    v3.replace(100000, 3000, testsupport::pseudoRandomBytes(3000, 3));
    v3 += testsupport::pseudoRandomBytes(2000, 4);
  }
};

TEST(PatchCodec, MadeAndAppliedOverTheTableOfChanges) {
  const Releases r;
  const std::string big = testsupport::pseudoRandomBytes(400000, 5);
  struct Row {
    const char* name;
    std::string base;
    std::string target;
    std::size_t mostBytes;  // what the patch may take at most
  };
  const std::vector<Row> rows{
      {"unchanged", r.v1, r.v1, 200},
      {"appended", r.v1, r.v1 + testsupport::pseudoRandomBytes(10000, 6), 10400},
      {"changed in the middle", r.v1, r.v2, 5400},
      {"truncated", r.v1, r.v1.substr(0, 250000), 200},
      {"an empty base", "", big, big.size() + 200},
      {"a base larger than the target", r.v1 + big, r.v1.substr(1000, 100000), 300},
      {"a base from two releases back", r.v1, r.v3, 10500},
      {"an empty target", r.v1, "", 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string patch = make(row.base, row.target);
    EXPECT_LE(patch.size(), row.mostBytes);
    const Applied whole = apply(row.base, patch, row.target.size(), patch.size() + 1);
    EXPECT_TRUE(whole.ok) << whole.error;
    EXPECT_TRUE(whole.bytes == row.target);
    // Byte by byte, so that the header arrives in pieces too.
    const Applied trickled = apply(row.base, patch, row.target.size(), 1);
    EXPECT_TRUE(trickled.ok) << trickled.error;
    EXPECT_TRUE(trickled.bytes == row.target);
  }
}

TEST(PatchCodec, MadeAgainIsTheSameFile) {
  const Releases r;
  EXPECT_EQ(make(r.v1, r.v3), make(r.v1, r.v3));
}

TEST(PatchCodec, NotKeptWhenNotSmallerThanTheLimit) {
  const std::string base = testsupport::pseudoRandomBytes(100000, 7);
  const std::string target = testsupport::pseudoRandomBytes(100000, 8);  // nothing in common
  EXPECT_EQ(patches::makePatch(base, target, 50000).result, MakeResult::NotSmaller);
  EXPECT_EQ(patches::makePatch(base, target, 0).result, MakeResult::NotSmaller);
  const std::string patch = make(base, base);
  EXPECT_EQ(patches::makePatch(base, base, patch.size()).result, MakeResult::NotSmaller);
  EXPECT_EQ(patches::makePatch(base, base, patch.size() + 1).result, MakeResult::Made);
}

TEST(PatchCodec, WindowCoversBaseAndTarget) {
  struct Row {
    std::uint64_t base, target;
    unsigned log;
  };
  for (const Row& row : std::vector<Row>{{0, 0, 10},
                                         {0, 1024, 10},
                                         {512, 513, 11},
                                         {100 << 20, 30 << 20, 28},
                                         {1ull << 30, 1ull << 30, 31},
                                         {1ull << 30, (1ull << 30) + 1, 0}}) {
    EXPECT_EQ(patches::windowLogFor(row.base, row.target), row.log) << row.base << " + " << row.target;
  }
  EXPECT_GT(patches::compressorMemory(100 << 20, 100 << 20), 0u);
  EXPECT_EQ(patches::compressorMemory(1ull << 31, 1), 0u);
  // The decoder holds about the target, not the window.
  EXPECT_LT(PatchDecoder::memoryFor(100 << 20, 1 << 20), 2u << 20);
}

// A frame made with zstd directly, as a hostile server could write it; without a stated
// size, the input goes in two steps (zstd states the size of what it gets at once).
std::string frame(std::string_view content, bool statesSize) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer first{content.data(), statesSize ? content.size() : content.size() / 2, 0};
  ZSTD_inBuffer rest{content.data() + first.size, content.size() - first.size, 0};
  if (!statesSize) ZSTD_compressStream2(c, &o, &first, ZSTD_e_continue);
  while (ZSTD_compressStream2(c, &o, statesSize ? &first : &rest, ZSTD_e_end) != 0) {}
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

// The header of a frame of `size` bytes with a window of 2^windowLog, then bytes that
// never get decoded.
std::string header(std::uint32_t size, unsigned windowLog) {
  std::string h("\x28\xb5\x2f\xfd", 4);
  h += static_cast<char>(0x84);  // a 4-byte size, a checksum, a window
  h += static_cast<char>((windowLog - 10) << 3);
  for (int i = 0; i < 4; ++i) h += static_cast<char>((size >> (8 * i)) & 0xff);
  return h + std::string(1000, 'x');
}

TEST(PatchCodec, HostilePatchesAreRefused) {
  const Releases r;
  const std::string good = make(r.v1, r.v2);
  std::string flipped = good;
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x40);
  const std::string zeros(64u << 20, '\0');
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8) + "abcd";
  struct Row {
    const char* name;
    std::string base;
    std::string patch;
    std::uint64_t size;
    const char* error;
  };
  const std::vector<Row> rows{
      {"damaged bytes", r.v1, flipped, r.v2.size(), "does not decode"},
      {"for another base", r.v3, good, r.v2.size(), "does not decode"},
      {"longer than stated", r.v1, good, r.v2.size() - 1, "states 600000 bytes, not 599999"},
      {"shorter than stated", r.v1, good, r.v2.size() + 1, "states 600000 bytes, not 600001"},
      {"a bomb that states its size", "", frame(zeros, true), 1000, "states 67108864 bytes, not 1000"},
      {"a bomb that does not state it", "", frame(zeros, false), 1000, "does not state its size"},
      {"a window larger than base and target", r.v1, header(600000, 30), r.v2.size(), "asks for a window"},
      {"cut short", r.v1, good.substr(0, good.size() - 10), r.v2.size(), "ends before its frame"},
      {"cut in its header", r.v1, good.substr(0, 5), r.v2.size(), "ends before its header"},
      {"bytes after its end", r.v1, good + good, r.v2.size(), "goes on after its end"},
      {"not zstd", r.v1, std::string(100, 'x'), r.v2.size(), "is not a zstd frame"},
      {"a skippable frame", r.v1, skippable + good, r.v2.size(), "is not a zstd frame"},
      {"empty", r.v1, "", r.v2.size(), "ends before its header"},
  };
  for (const Row& row : rows) {
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
      SCOPED_TRACE(std::string(row.name) + ", in pieces of " + std::to_string(piece));
      const Applied a = apply(row.base, row.patch, row.size, piece);
      EXPECT_FALSE(a.ok);
      EXPECT_NE(a.error.find(row.error), std::string::npos) << a.error;
      EXPECT_LE(a.bytes.size(), row.size);
    }
  }
}

TEST(PatchCodec, ResetAppliesAgainAndASinkThatStopsRefuses) {
  const Releases r;
  const std::string patch = make(r.v1, r.v2);
  std::string out;
  bool accept = false;
  PatchDecoder decoder(r.v1, r.v2.size(), [&](std::string_view bytes) {
    out.append(bytes);
    return accept;
  });
  EXPECT_FALSE(decoder.write(patch));
  EXPECT_EQ(decoder.error(), "could not be stored");
  decoder.reset();
  out.clear();
  accept = true;
  EXPECT_TRUE(decoder.write(patch));
  EXPECT_TRUE(decoder.finish());
  EXPECT_TRUE(out == r.v2);
}

}  // namespace
