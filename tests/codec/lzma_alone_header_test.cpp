/*
 * Checks reading the 13-byte header of an LZMA Alone stream and the dictionary size that follows
 * from it.
 */
#include "codec/lzma_alone_header.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds the header as one properties byte, four bytes of dictionary size and eight of
// uncompressed size, both lowest byte first: 1 + 4 + 8 = 13.
std::string header(std::uint8_t properties, std::uint32_t dictionary, std::uint64_t size) {
  std::string h(1, static_cast<char>(properties));
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(dictionary >> (8 * i)));
  for (int i = 0; i < 8; ++i) h.push_back(static_cast<char>(size >> (8 * i)));
  return h;
}

TEST(LzmaAloneHeader, ParsesTheThirteenBytes) {
  struct Row {
    std::string bytes;
    bool parsed;
    std::uint32_t dictionary;
    std::uint64_t size;
    bool sizeKnown;
    std::uint64_t dictionaryNeeded;
  };
  // A size with all bits set means that it is unknown, so the stated dictionary stands. With a
  // known size the smaller of the two numbers is needed: 1000 against 8 MiB gives 1000.
  const Row rows[] = {
      {header(0x5d, 1u << 23, 1000), true, 1u << 23, 1000, true, 1000},              // small output: small dictionary
      {header(0x5d, 1u << 16, 1u << 30), true, 1u << 16, 1u << 30, true, 1u << 16},  // large output: as stated
      {header(0x5d, 1u << 26, ~std::uint64_t{0}), true, 1u << 26, ~std::uint64_t{0}, false, 1u << 26},
      {header(0x5d, 0xFFFFFFFF, 0) + "data after the header", true, 0xFFFFFFFF, 0, true, 0},
      {header(0x5d, 1, 1).substr(0, 12), false, 0, 0, false, 0},
      {"", false, 0, 0, false, 0},
  };
  for (const Row& r : rows) {
    const auto h = LzmaAloneHeader::parse(r.bytes);
    ASSERT_EQ(h.has_value(), r.parsed) << r.bytes.size() << " bytes";
    // A refused row has no header to look into.
    if (!h) continue;
    EXPECT_EQ(h->properties, 0x5d);
    EXPECT_EQ(h->dictionary, r.dictionary);
    EXPECT_EQ(h->uncompressedSize, r.size);
    EXPECT_EQ(h->sizeKnown(), r.sizeKnown);
    EXPECT_EQ(h->dictionaryNeeded(), r.dictionaryNeeded);
  }
}

}  // namespace
