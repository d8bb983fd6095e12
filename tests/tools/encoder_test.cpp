// The publisher's streaming LZMA encoder against the launcher's decoder.
#include <gtest/gtest.h>

#include "codec/lzma_decoder.h"
#include "lzma_encoder.h"
#include "lzma_streams.h"

namespace {

// Keeps the verdict and the bytes together, so that a test can check `result` before it reads
// anything into `stream`.
struct Encoded {
  lzma_alone::Result result;
  std::string stream;
};

// Encodes `data`, handing it to the encoder in pieces of at most `piece` bytes.
Encoded encode(const std::string& data, std::size_t piece, std::uint32_t dictionary = 1u << 16) {
  // Both lambdas capture by reference: `at` carries the read position from one call to the next,
  // and `e.stream` grows with each write. `e` must therefore outlive the call that fills it.
  std::size_t at = 0;
  Encoded e{lzma_alone::Result::Ok, {}};
  e.result = lzma_alone::encodeStream(
      [&](char* buffer, std::size_t capacity, std::size_t& got) {
        // At the end `data.size() - at` is 0, so the reader reports 0 bytes and still returns
        // true. False is kept for a failed read; an empty input gives 0 on its first call.
        got = std::min({capacity, piece, data.size() - at});
        std::copy_n(data.data() + at, got, buffer);
        at += got;
        return true;
      },
      [&](const char* bytes, std::size_t size) {
        e.stream.append(bytes, size);
        return true;
      },
      data.size(), dictionary);
  return e;
}

// Decodes `stream` fed in pieces of `piece` bytes, as a download or a staged file feeds it.
std::string decode(const std::string& stream, std::size_t piece, bool& ok) {
  std::string out;
  LZMADecoder decoder([&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  ok = true;
  for (std::size_t at = 0; ok && at < stream.size(); at += piece)
    ok = decoder.write(std::string_view(stream).substr(at, piece));
  ok = ok && decoder.finish();
  return out;
}

TEST(StreamingEncoder, TheLaunchersDecoderReadsWhatItWrites) {
  const std::string noise = testsupport::pseudoRandomBytes(300000, 3);
  struct Row {
    std::string data;
    std::size_t piece;
  };
  // The sizes sit around the 65536-byte dictionary that `encode` uses by default: one byte below
  // it, exactly on it and three times its size. The mixed row puts a long run before noise and
  // feeds it 7 bytes at a time, so reads do not line up with powers of two.
  const Row rows[] = {
      {"", 1},
      {"a", 1},
      {std::string(65535, 'x'), 4096},
      {std::string(65536, 'x'), 1},
      {std::string(3 * 65536, 'x'), 65536},
      {std::string(200001, 'y') + noise, 7},
      {noise, 1u << 20},
  };
  for (const Row& row : rows) {
    const Encoded e = encode(row.data, row.piece);
    ASSERT_EQ(e.result, lzma_alone::Result::Ok) << row.data.size();
    // An LZMA-alone header takes 13 bytes: one for properties, four for the dictionary size and
    // eight for the content size. Stopping here on a shorter stream keeps `substr(5, 8)` in range
    // and the last piece size above 0.
    ASSERT_GE(e.stream.size(), 13u);
    // The size is left unknown: the stream ends at its end marker, however it is cut up.
    EXPECT_EQ(e.stream.substr(5, 8), std::string(8, '\xff'));
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{65536}, e.stream.size()}) {
      bool ok = false;
      EXPECT_EQ(decode(e.stream, piece, ok), row.data) << row.data.size() << " in pieces of " << piece;
      EXPECT_TRUE(ok) << row.data.size() << " in pieces of " << piece;
    }
  }
}

TEST(StreamingEncoder, FailuresOfTheReaderAndTheWriterStopIt) {
  const std::string data(500000, 'r');
  std::size_t given = 0;
  const auto failingRead = [&](char* buffer, std::size_t capacity, std::size_t& got) {
    if (given > 100000) return false;
    got = std::min<std::size_t>(capacity, 4096);
    std::fill_n(buffer, got, 'r');
    given += got;
    return true;
  };
  EXPECT_EQ(lzma_alone::encodeStream(
                failingRead, [](const char*, std::size_t) { return true; }, data.size(), 1u << 16),
            lzma_alone::Result::ReadFailed);
  std::size_t written = 0;
  const auto failingWrite = [&](const char*, std::size_t size) {
    written += size;
    return written < 20;
  };
  std::size_t at = 0;
  const auto read = [&](char* buffer, std::size_t capacity, std::size_t& got) {
    got = std::min(capacity, data.size() - at);
    std::copy_n(data.data() + at, got, buffer);
    at += got;
    return true;
  };
  EXPECT_EQ(lzma_alone::encodeStream(read, failingWrite, data.size(), 1u << 16), lzma_alone::Result::WriteFailed);
}

TEST(StreamingEncoder, DictionaryFollowsTheContent) {
  // The expected values fit a quarter of the content rounded up to a power of two, between 64 KiB
  // and the given limit. 1 MiB gives 256 KiB exactly; four bytes more make the quarter 262145,
  // which moves up to 512 KiB.
  EXPECT_EQ(lzma_alone::dictionaryFor(0, 8u << 20), 1u << 16);
  EXPECT_EQ(lzma_alone::dictionaryFor(1u << 20, 8u << 20), 1u << 18);
  EXPECT_EQ(lzma_alone::dictionaryFor((1u << 20) + 4, 8u << 20), 1u << 19);
  EXPECT_EQ(lzma_alone::dictionaryFor(1ull << 40, 8u << 20), 8u << 20);
  EXPECT_GT(lzma_alone::memoryFor(8u << 20), 11ull * (8u << 20));
}

}  // namespace
