// The chunk assembler over a table of layouts: what the installed file holds and in which
// order the fetched runs arrive. Whatever the layout, the content is assembled exactly, each
// byte written once (an installed chunk inside a fetched range comes from the installed file,
// not the range), and hashed in order: a run that arrives at the walk from memory, one that
// arrives ahead of it read back once.
#include "chunks/chunk_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <vector>

#include "chunks/file_chunks.h"
#include "codec/sha1.h"
#include "lzma_streams.h"
#include "packed_chunks.h"

namespace {

class Bytes : public chunks::ChunkReader {
 public:
  explicit Bytes(const std::string& bytes) : bytes_(bytes) {}
  bool read(std::uint64_t offset, char* out, std::size_t size) override {
    if (offset + size > bytes_.size()) return false;
    std::copy_n(bytes_.data() + offset, size, out);
    return true;
  }

 private:
  const std::string& bytes_;
};

// A file in memory, hashed in order as the engine's verified file hashes it.
class MemoryTarget : public chunks::AssemblyTarget {
 public:
  explicit MemoryTarget(std::size_t size) : file(size, '\0'), writes(size, 0) {}
  bool write(std::uint64_t offset, const char* data, std::size_t size) override {
    std::copy_n(data, size, file.data() + offset);
    for (std::size_t i = 0; i < size; ++i) ++writes[offset + i];
    return true;
  }
  void hash(std::uint64_t offset, const char* data, std::size_t size) override {
    if (offset == hashed && data != nullptr) {
      sha.update(data, static_cast<unsigned long>(size));
      hashed += size;
    } else {
      ahead[offset] = std::max(ahead[offset], offset + size);
    }
    while (!ahead.empty() && ahead.begin()->first <= hashed) {
      const std::uint64_t end = ahead.begin()->second;
      ahead.erase(ahead.begin());
      if (end <= hashed) continue;
      sha.update(file.data() + hashed, static_cast<unsigned long>(end - hashed));
      readBack += end - hashed;
      hashed = end;
    }
  }

  std::string file;
  std::vector<int> writes;
  SHA1 sha;
  std::uint64_t hashed = 0;
  std::map<std::uint64_t, std::uint64_t> ahead;
  std::uint64_t readBack = 0;
};

// A content of 600,000 bytes of four letters, cut into chunks of 4 KiB on average: frames of
// about 1 KiB, so that a fetched range may bridge installed chunks.
std::string content(unsigned seed) {
  std::string out = testsupport::pseudoRandomBytes(600000, seed);
  for (char& c : out) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 3));
  return out;
}
const chunks::ChunkingParameters smallChunks = *chunks::parametersForAverage(4096);

TEST(ChunkAssembler, AssemblesEveryLayoutExactlyWritingEachByteOnce) {
  const std::string base = content(31);
  auto edited = [&](std::vector<std::size_t> at, bool insert = false) {
    std::string s = base;
    for (const std::size_t a : at) s.replace(a, 16, "sixteen changed!");
    if (insert) s.insert(s.size() / 3, "an insertion shifting the rest");
    return s;
  };
  // Edits in two chunks with one between them whose frame is small: the range fetched for
  // them spans that installed chunk.
  const testsupport::PackedChunks basePacked = testsupport::packChunks(base, 3, smallChunks);
  std::vector<std::size_t> bridged;
  const auto& chunkList = basePacked.index.chunks;
  for (std::size_t i = 0; i + 2 < chunkList.size() && bridged.empty(); ++i) {
    if (chunkList[i + 1].packedLength <= chunks::defaultMergeGap && chunkList[i].length > 64 &&
        chunkList[i + 2].length > 64) {
      bridged = {chunkList[i].offset + chunkList[i].length / 2, chunkList[i + 2].offset + chunkList[i + 2].length / 2};
    }
  }
  ASSERT_FALSE(bridged.empty());
  enum class Order { AsPlanned, Reversed };
  struct Case {
    const char* what;
    std::string installed;
    std::string wanted;
    Order order;
  } cases[] = {
      {"nothing installed", "", base, Order::AsPlanned},
      {"everything installed", base, base, Order::AsPlanned},
      {"one chunk changed", base, edited({300000}), Order::AsPlanned},
      {"an insertion shifts the installed chunks", base, edited({}, true), Order::AsPlanned},
      {"scattered changes, the runs arriving in reverse", base, edited({1000, 150000, 151000, 420000, 599000}),
       Order::Reversed},
      {"runs bridging installed chunks, in reverse", base, edited({bridged[0], bridged[1], 590000}), Order::Reversed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testsupport::PackedChunks packed = testsupport::packChunks(c.wanted, 3, smallChunks);
    std::vector<chunks::LocalChunk> local;
    chunks::forEachChunk(c.installed, packed.index.parameters, [&](std::uint64_t offset, std::string_view chunk) {
      local.push_back({offset, static_cast<std::uint32_t>(chunk.size()), chunks::hashChunk(chunk)});
      return true;
    });
    const chunks::DeltaPlan plan = chunks::planDelta(packed.index, local);
    if (std::string(c.what).find("bridging") != std::string::npos) {
      bool bridges = false;
      for (const chunks::FetchRange& r : plan.ranges) {
        for (std::size_t i = r.first; i <= r.last; ++i) bridges = bridges || plan.local[i].has_value();
      }
      EXPECT_TRUE(bridges) << "the layout should have a range over installed chunks";
    }
    Bytes installed(c.installed);
    MemoryTarget target(c.wanted.size());
    chunks::ChunkAssembler assembler(packed.index, plan, installed, target);
    ASSERT_TRUE(assembler.start());
    std::vector<std::size_t> order(plan.ranges.size());
    std::iota(order.begin(), order.end(), 0);
    if (c.order == Order::Reversed) std::reverse(order.begin(), order.end());
    std::uint64_t ahead = 0;  // fetched bytes that arrive before the walk reaches them
    for (const std::size_t r : order) {
      const chunks::FetchRange& range = plan.ranges[r];
      const chunks::IndexedChunk& first = packed.index.chunks[range.first];
      const chunks::IndexedChunk& last = packed.index.chunks[range.last];
      std::vector<char> decoded(static_cast<std::size_t>(last.offset + last.length - first.offset));
      std::size_t failed = 0;
      ASSERT_TRUE(chunks::decodeRun(packed.index, plan, range.first, range.last, {}, packed.object.data() + range.begin,
                                    decoded.data(), failed));
      ASSERT_TRUE(chunks::writeFetched(packed.index, plan, range.first, range.last, decoded.data(), target));
      const std::uint64_t walk = target.hashed;
      for (std::size_t i = range.first; i <= range.last; ++i) {
        const auto& chunk = packed.index.chunks[i];
        if (!plan.local[i] && chunk.offset > walk) ahead += chunk.length;
      }
      ASSERT_TRUE(assembler.fetched(range.first, range.last, decoded.data())) << assembler.failure();
    }
    EXPECT_TRUE(assembler.complete());
    EXPECT_TRUE(target.file == c.wanted);
    EXPECT_TRUE(std::all_of(target.writes.begin(), target.writes.end(), [](int n) { return n == 1; }));
    EXPECT_EQ(target.hashed, c.wanted.size());
    EXPECT_EQ(target.sha.final(), sha1(c.wanted));
    // Only what came ahead of the walk is read back, and at most that: a run at the walk is
    // hashed from memory, and the walk copies installed chunks as it reaches them.
    EXPECT_LE(target.readBack, ahead);
    if (c.order == Order::AsPlanned) {
      EXPECT_EQ(target.readBack, 0u);
    }
  }
}

TEST(ChunkAssembler, AFailureIsNamed) {
  const std::string wanted = content(32);
  const testsupport::PackedChunks packed = testsupport::packChunks(wanted, 3, smallChunks);
  std::vector<chunks::LocalChunk> local;
  chunks::forEachChunk(wanted, packed.index.parameters, [&](std::uint64_t offset, std::string_view chunk) {
    local.push_back({offset, static_cast<std::uint32_t>(chunk.size()), chunks::hashChunk(chunk)});
    return true;
  });
  const chunks::DeltaPlan plan = chunks::planDelta(packed.index, local);
  const std::string shorter = wanted.substr(0, wanted.size() / 2);  // the installed file shrank since
  Bytes installed(shorter);
  MemoryTarget target(wanted.size());
  chunks::ChunkAssembler assembler(packed.index, plan, installed, target);
  EXPECT_FALSE(assembler.start());
  EXPECT_EQ(assembler.failure(), "the installed file cannot be read");

  // A frame that does not decode names its chunk.
  std::string damaged = packed.object;
  damaged[packed.index.chunks[2].packedOffset] ^= 0x55;
  const chunks::DeltaPlan fetchAll = chunks::planDelta(packed.index, {});
  std::vector<char> out(wanted.size());
  std::size_t failed = 0;
  EXPECT_FALSE(chunks::decodeRun(packed.index, fetchAll, 0, packed.index.chunks.size() - 1, {}, damaged.data(),
                                 out.data(), failed));
  EXPECT_EQ(failed, 2u);

  // A rebuild of other bytes: the first chunk that does not match its hash is blamed.
  std::string other = wanted;
  other[packed.index.chunks[3].offset + 5] ^= 1;
  Bytes rebuilt(other);
  EXPECT_EQ(chunks::ChunkAssembler::blame(packed.index, rebuilt), "chunk 3 does not match its hash");
  Bytes right(wanted);
  EXPECT_EQ(chunks::ChunkAssembler::blame(packed.index, right), "the rebuilt file has the wrong SHA-1");
}

}  // namespace
