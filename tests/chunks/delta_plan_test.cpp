/*
 * Checks that planDelta finds the chunks of a target that the installed file lacks and joins them
 * into fetch ranges. indexOf builds the target's index and installed the local chunks, both from
 * strings in which equal letters give equal hashes, so a case reads as two short words. rangesOf
 * turns the plan's ranges into text that both tests compare with an expected string.
 */
#include <gtest/gtest.h>

#include "chunks/delta_plan.h"

namespace {

// An index of chunks of 10,000 bytes packed to 1,000, named by one letter each.
chunks::ChunkIndex indexOf(const std::string& names) {
  chunks::ChunkIndex index;
  index.parameters = *chunks::parametersForAverage(8u << 10);
  for (char name : names) {
    chunks::IndexedChunk c;
    // Both offsets are taken before the totals grow: the third chunk starts at 20,000 in the
    // content and at 2,000 in the packed object.
    c.offset = index.contentSize;
    c.length = 10000;
    c.packedOffset = index.objectSize;
    c.packedLength = 1000;
    c.hash.fill(static_cast<unsigned char>(name));
    index.contentSize += c.length;
    index.objectSize += c.packedLength;
    index.chunks.push_back(c);
  }
  return index;
}

std::vector<chunks::LocalChunk> installed(const std::string& names) {
  std::vector<chunks::LocalChunk> out;
  std::uint64_t offset = 0;
  for (char name : names) {
    chunks::LocalChunk c;
    c.offset = offset;
    c.length = 10000;
    c.hash.fill(static_cast<unsigned char>(name));
    out.push_back(c);
    offset += c.length;
  }
  return out;
}

std::string rangesOf(const chunks::DeltaPlan& plan) {
  std::string out;
  for (const chunks::FetchRange& r : plan.ranges) {
    out += "[" + std::to_string(r.first) + "-" + std::to_string(r.last) + "]";
  }
  return out;
}

}  // namespace

TEST(DeltaPlan, FetchesMissingChunksInCoalescedRanges) {
  struct Case {
    const char* target;
    const char* local;
    std::uint64_t gap;
    const char* ranges;
  };
  // In aXYdeZ the chunks d and e put 2,000 packed bytes between the runs, more than the gap of
  // 1,000, so two ranges remain.
  const Case cases[] = {
      {"abcdef", "abcdef", 0, ""},
      {"abcdef", "", 0, "[0-5]"},
      {"abXdef", "abcdef", 0, "[2-2]"},
      {"XbcdeY", "abcdef", 0, "[0-0][5-5]"},
      {"aXYdZf", "abcdef", 0, "[1-2][4-4]"},
      // One present chunk (1,000 packed bytes) between two runs: merged when the gap allows.
      {"aXYdZf", "abcdef", 1000, "[1-4]"},
      {"aXYdeZ", "abcdef", 1000, "[1-2][5-5]"},
      // Chunks found elsewhere in the installed file, moved or repeated.
      {"fedcba", "abcdef", 0, ""},
      {"aaaaXa", "a", 0, "[4-4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " from " + c.local);
    const auto index = indexOf(c.target);
    const auto plan = chunks::planDelta(index, installed(c.local), c.gap);
    EXPECT_EQ(rangesOf(plan), c.ranges);
    std::uint64_t bytes = 0;
    for (const auto& r : plan.ranges) {
      EXPECT_EQ(r.begin, index.chunks[r.first].packedOffset);
      // The end is exclusive: range [1-2] spans bytes 1,000 to 3,000.
      EXPECT_EQ(r.end, index.chunks[r.last].packedOffset + index.chunks[r.last].packedLength);
      bytes += r.end - r.begin;
    }
    // Bridged chunks count as well: [1-4] costs 4,000 bytes although d is present.
    EXPECT_EQ(plan.fetchBytes, bytes);
  }
}

TEST(DeltaPlan, AChunkOfAnotherLengthIsNotTaken) {
  auto index = indexOf("ab");
  auto local = installed("ab");
  // The hash still matches, so the length alone must rule this chunk out.
  local[1].length = 9999;
  const auto plan = chunks::planDelta(index, local);
  EXPECT_TRUE(plan.local[0]);
  EXPECT_FALSE(plan.local[1]);
  EXPECT_EQ(rangesOf(plan), "[1-1]");
}
