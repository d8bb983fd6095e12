/*
 * Checks the binary form of a chunk index: what serializeIndex writes must read back the same
 * through parseIndex, and a refused parse must leave its reason in the error string. One sample
 * index feeds most of the tests. The refusal table starts from its serialized bytes and mostly
 * changes one field, then recomputes the digest at the end, so that each rule of the parser is met
 * by itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "chunks/chunk_index.h"

using chunks::ChunkIndex;

namespace {

// A consistent index of four chunks, the last one short.
ChunkIndex sampleIndex() {
  ChunkIndex index;
  index.parameters = *chunks::parametersForAverage(32u << 10);
  index.contentSha1 = std::string(40, 'a');
  const std::uint32_t lengths[] = {40000, 100000, 8192, 1234};
  for (std::uint32_t length : lengths) {
    chunks::IndexedChunk c;
    // Both offsets are the totals so far, taken before this chunk is added. Chunks therefore lie
    // back to back in the content and in the packed object: the second one starts at 40000 and at
    // 13333.
    c.offset = index.contentSize;
    c.length = length;
    c.packedOffset = index.objectSize;
    c.packedLength = length / 3;
    // The low byte of the length fills the hash, giving 0x40, 0xa0, 0x00 and 0xd2. The four hashes
    // differ, so entries read back in the wrong order would show.
    c.hash.fill(static_cast<unsigned char>(length));
    index.contentSize += c.length;
    index.objectSize += c.packedLength;
    index.chunks.push_back(c);
  }
  return index;
}

// Overwrites four bytes in place, lowest byte first: 30000 is 0x7530 and becomes 30 75 00 00. The
// string must already reach past at + 3, as it is not grown here.
void put32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Changes a field and seals the index again with a correct digest, so that only the
// field's own check can refuse it.
std::string resealed(std::string bytes, const std::function<void(std::string&)>& change) {
  change(bytes);
  // The digest covers only what stands before it, so the old trailer has to go before hashing.
  bytes.resize(bytes.size() - chunks::indexTrailerSize);
  const chunks::ChunkHash digest = chunks::hashChunk(bytes);
  bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return bytes;
}

}  // namespace

TEST(ChunkIndex, ReadsBackWhatItWrote) {
  const ChunkIndex index = sampleIndex();
  const std::string bytes = chunks::serializeIndex(index);
  EXPECT_EQ(bytes.size(), chunks::indexHeaderSize + 4 * chunks::indexEntrySize + chunks::indexTrailerSize);
  // The limit follows from the content size alone, so it must leave room for the index really
  // written.
  EXPECT_LE(bytes.size(), chunks::indexSizeLimit(index.contentSize));
  std::string error;
  const auto back = chunks::parseIndex(bytes, error, index.contentSha1, index.contentSize);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->parameters, index.parameters);
  EXPECT_EQ(back->objectSize, index.objectSize);
  ASSERT_EQ(back->chunks.size(), index.chunks.size());
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    EXPECT_EQ(back->chunks[i].offset, index.chunks[i].offset);
    EXPECT_EQ(back->chunks[i].packedOffset, index.chunks[i].packedOffset);
    EXPECT_EQ(back->chunks[i].hash, index.chunks[i].hash);
  }
}

// An index without entries is legal as long as both totals match the empty sum. Here parseIndex is
// called without an expected hash or size, which are optional.
TEST(ChunkIndex, AnEmptyContentHasNoChunks) {
  ChunkIndex index;
  index.parameters = chunks::defaultParameters;
  index.contentSha1 = std::string(40, '0');
  std::string error;
  const auto back = chunks::parseIndex(chunks::serializeIndex(index), error);
  ASSERT_TRUE(back) << error;
  EXPECT_TRUE(back->chunks.empty());
}

TEST(ChunkIndex, RefusesAnythingOdd) {
  const std::string good = chunks::serializeIndex(sampleIndex());
  const std::size_t firstEntry = chunks::indexHeaderSize;
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // The edits rely on the layout: version at byte 8, minimum, average and maximum at 12, 16 and
  // 20, content size at 24, object size at 32 and chunk count at 40. An entry begins with its
  // length, then the packed length. The two damaged cases are not sealed again, so there the
  // digest itself must refuse.
  const Case cases[] = {
      {"empty", "", "too short"},
      {"another magic", resealed(good, [](std::string& b) { b[0] = 'X'; }), "not a chunk index"},
      {"a damaged digest", std::string(good).replace(good.size() - 1, 1, "\x01"), "damaged"},
      {"a damaged entry", std::string(good).replace(firstEntry + 9, 1, "\x7f"), "damaged"},
      {"another version", resealed(good, [](std::string& b) { put32(b, 8, 2); }), "version 2"},
      {"an average that is no power of two", resealed(good, [](std::string& b) { put32(b, 16, 30000); }), "bounds"},
      {"a minimum that does not fit", resealed(good, [](std::string& b) { put32(b, 12, 1); }), "bounds"},
      {"an average above 1 MiB",
       resealed(good,
                [](std::string& b) {
                  // All three bounds grow together. An average of 2 MiB alone would exceed the
                  // stored maximum, which is below 200000, and the case would prove nothing about
                  // the ceiling.
                  put32(b, 12, 1u << 19);
                  put32(b, 16, 1u << 21);
                  put32(b, 20, 1u << 23);
                }),
       "bounds"},
      {"more chunks than entries", resealed(good, [](std::string& b) { put32(b, 40, 5); }), "chunk count"},
      {"trailing bytes", resealed(good + std::string(40, '\0'), [](std::string&) {}), "chunk count"},
      {"a chunk of length 0", resealed(good, [&](std::string& b) { put32(b, firstEntry, 0); }), "length outside"},
      {"a chunk above the maximum", resealed(good, [&](std::string& b) { put32(b, firstEntry, 200000); }),
       "length outside"},
      {"a short chunk before the last", resealed(good, [&](std::string& b) { put32(b, firstEntry, 100); }),
       "length outside"},
      {"a frame larger than any chunk needs",
       resealed(good, [&](std::string& b) { put32(b, firstEntry + 4, 1u << 30); }), "packed length"},
      {"a packed length of 0", resealed(good, [&](std::string& b) { put32(b, firstEntry + 4, 0); }), "packed length"},
      {"a content size that does not add up", resealed(good, [](std::string& b) { b[24] ^= 1; }), "add up"},
      {"an object size that does not add up", resealed(good, [](std::string& b) { b[32] ^= 1; }), "add up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(chunks::parseIndex(c.bytes, error));
    // The fragment must occur in the message, so a refusal for some other reason fails the test
    // too, and rewording a parser message means changing this table.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(ChunkIndex, MustDescribeTheExpectedContent) {
  const ChunkIndex index = sampleIndex();
  const std::string bytes = chunks::serializeIndex(index);
  std::string error;
  // The index is sound in itself here; only the caller's expectation differs, first in the hash
  // and then by one byte in the size.
  EXPECT_FALSE(chunks::parseIndex(bytes, error, std::string(40, 'b'), index.contentSize));
  EXPECT_NE(error.find("another content"), std::string::npos);
  EXPECT_FALSE(chunks::parseIndex(bytes, error, index.contentSha1, index.contentSize + 1));
  EXPECT_NE(error.find("another size"), std::string::npos);
}
