/*
 * Feeds LZMA Alone streams to a decoder that takes its input in pieces and hands its output to a
 * sink, and checks the output, the messages on stderr and the final verdict. Data goes in through
 * write, which fails on bad input or when the sink refuses a chunk; finish then tells whether the
 * stream was complete. After a failure, reset makes the same object ready for a new stream. Most
 * messages are compared word for word, so changing one in the decoder means changing it here.
 */
#include "codec/lzma_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "lzma_streams.h"
#include "temp_dir.h"

namespace {

using testsupport::lzmaAlone;
using testsupport::LzmaOptions;

// The lines repeat every 97 and compress well; the random tail does not. Together they come to
// roughly 600 KB.
std::string sampleText() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i % 97) + " of the release\n";
  return s + testsupport::pseudoRandomBytes(150000, 7);  // several output chunks, some incompressible
}

// What one run left behind. A true finished implies a true ok, because finish is called only when
// each write succeeded.
struct Decoded {
  std::string out;
  std::size_t largestChunk = 0;
  bool ok = true;
  bool finished = false;
  std::string errors;
};

Decoded decodeInPieces(const std::string& stream, std::size_t piece) {
  Decoded d;
  LZMADecoder decoder([&](std::string_view chunk) {
    d.out.append(chunk);
    d.largestChunk = std::max(d.largestChunk, chunk.size());
    return true;
  });
  // GoogleTest allows one capture of stderr at a time, so this one has to be collected before
  // another begins.
  testing::internal::CaptureStderr();
  for (std::size_t at = 0; at < stream.size() && d.ok; at += piece) {
    // The last piece may be shorter, and the loop ends at the first piece refused.
    d.ok = decoder.write(stream.data() + at, std::min(piece, stream.size() - at));
  }
  // Skipping finish after a failed write keeps errors down to what the write itself printed.
  d.finished = d.ok && decoder.finish();
  d.errors = testing::internal::GetCapturedStderr();
  return d;
}

TEST(LZMADecoder, DecodesWholeOrInPiecesWithKnownOrUnknownSize) {
  const std::string text = sampleText();
  for (bool knownSize : {true, false}) {
    const std::string stream = lzmaAlone(text, LzmaOptions{knownSize, true});
    // The sizes 12, 13 and 14 end the first piece just before, at and just after the end of the
    // 13-byte header; 1 and 5 spread the header over several writes.
    for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{5}, std::size_t{12}, std::size_t{13},
                              std::size_t{14}, std::size_t{4096}, std::size_t{65537}}) {
      const Decoded d = decodeInPieces(stream, piece);
      EXPECT_TRUE(d.ok) << "piece " << piece << " known " << knownSize << ": " << d.errors;
      EXPECT_TRUE(d.finished) << "piece " << piece << " known " << knownSize << ": " << d.errors;
      // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, some 600 KB each.
      EXPECT_TRUE(d.out == text) << "piece " << piece << " known " << knownSize;
      EXPECT_LE(d.largestChunk, LZMADecoder::outputSize);
      EXPECT_EQ(d.errors, "");
    }
  }
}

// A round that may stop anywhere can produce exactly the bytes still missing; the end marker
// after them must still be read, or a sound stream is refused at its end.
TEST(LZMADecoder, AKnownSizeEndingOnAFullOutputChunkStillReadsItsEndMarker) {
  // The sizes lie on a chunk border and one byte to either side of one, where output that exactly
  // fills a chunk could be taken for the end.
  for (std::size_t size : {LZMADecoder::outputSize, 2 * LZMADecoder::outputSize, LZMADecoder::outputSize + 1,
                           3 * LZMADecoder::outputSize - 1}) {
    const std::string text = testsupport::pseudoRandomBytes(size, 3);
    const std::string stream = lzmaAlone(text, LzmaOptions{true, true});
    for (std::size_t piece : {stream.size(), std::size_t{1000}, std::size_t{1}}) {
      const Decoded d = decodeInPieces(stream, piece);
      EXPECT_TRUE(d.finished) << "size " << size << " piece " << piece << ": " << d.errors;
      EXPECT_TRUE(d.out == text) << "size " << size << " piece " << piece;
    }
  }
}

TEST(LZMADecoder, HeaderSplitAnywhere) {
  const std::string text = "header split test";
  const std::string stream = lzmaAlone(text);
  // At both ends of the range one of the two writes is empty, so an empty write must succeed
  // before the header as well as after the end marker.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    std::string out;
    LZMADecoder decoder([&](std::string_view chunk) {
      out.append(chunk);
      return true;
    });
    ASSERT_TRUE(decoder.write(std::string_view(stream).substr(0, split))) << split;
    ASSERT_TRUE(decoder.write(std::string_view(stream).substr(split))) << split;
    EXPECT_TRUE(decoder.finish()) << split;
    EXPECT_EQ(out, text) << split;
  }
}

TEST(LZMADecoder, EmptyContent) {
  for (bool knownSize : {true, false}) {
    const Decoded d = decodeInPieces(lzmaAlone("", LzmaOptions{knownSize, true}), 1);
    EXPECT_TRUE(d.finished) << d.errors;
    EXPECT_EQ(d.out, "");
  }
}

TEST(LZMADecoder, HeaderAloneIsNotAFinishedStream) {
  const std::string stream = lzmaAlone("some content");
  LZMADecoder decoder([](std::string_view chunk) { return chunk.empty() || true; });
  testing::internal::CaptureStderr();
  EXPECT_TRUE(decoder.write(stream.substr(0, 13)));
  EXPECT_FALSE(decoder.finish());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // cut short: refused without a message

  LZMADecoder nothing([](std::string_view) { return true; });
  EXPECT_FALSE(nothing.finish());  // the header never completed
}

TEST(LZMADecoder, UnsupportedProperties) {
  std::string stream = lzmaAlone("x");
  // The properties byte packs three settings as (pb * 5 + lp) * 9 + lc. With the largest values 4,
  // 4 and 8 that gives 224, so 225 is the first value that stands for nothing.
  stream[0] = static_cast<char>(225);
  const Decoded d = decodeInPieces(stream, stream.size());
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.errors, "Unsupported data - does not seem to be LZMA Alone\nUnLZMA failed: resetting state.\n");
}

TEST(LZMADecoder, SinkThatStopsEndsDecoding) {
  const std::string text = sampleText();
  const std::string stream = lzmaAlone(text);
  int calls = 0;
  // Accepts the first chunk and refuses the second. The message names the size of the refused
  // chunk.
  LZMADecoder decoder([&](std::string_view) { return ++calls < 2; });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(decoder.write(stream));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "LZMA node failed to pass extracted data further. Size: 65536\nUnLZMA failed: resetting state.\n");

  // A decoder without a sink treats its output as refused instead of dropping it silently.
  LZMADecoder noSink(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(noSink.write(stream));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("LZMA node failed"), std::string::npos);
}

TEST(LZMADecoder, BytesAfterTheEndMarkerOfAnUnknownSizeStream) {
  // With an unknown size the marker alone ends the stream. Bytes behind it already make the write
  // fail, without waiting for finish.
  const std::string stream = lzmaAlone("tail follows", LzmaOptions{false, true}) + "garbage";
  const Decoded d = decodeInPieces(stream, stream.size());
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.errors, "Something even worse happened with LZMA: 0\nUnLZMA failed: resetting state.\n");
}

TEST(LZMADecoder, KnownSizeWithoutEndMarkerIsRefusedAtFinish) {
  // The stated size lets all the data come out and each write succeed, yet the missing marker
  // still makes finish refuse. A caller must therefore not take complete output for a complete
  // stream.
  const std::string stream = lzmaAlone(sampleText(), LzmaOptions{true, false});
  const Decoded d = decodeInPieces(stream, 1000);
  EXPECT_TRUE(d.ok);
  EXPECT_FALSE(d.finished);
  EXPECT_EQ(d.errors, "LZMA finishing with bad status: 4\n");
  EXPECT_EQ(d.out, sampleText());  // the data itself decoded
}

TEST(LZMADecoder, CorruptDataFailsAndTheObjectCanStartAgain) {
  const std::string text = sampleText();
  const std::string good = lzmaAlone(text);
  std::string bad = good;
  // Inverts every 997th byte from byte 40 on. The 13 header bytes stay intact, so it is the
  // compressed data that fails.
  for (std::size_t i = 40; i < bad.size(); i += 997) bad[i] = static_cast<char>(~bad[i]);
  const Decoded d = decodeInPieces(bad, 4096);
  // Where the damage is noticed is left open; only a clean run that gives the original text would
  // be wrong.
  EXPECT_FALSE(d.ok && d.finished && d.out == text);
  EXPECT_NE(d.errors.find("UnLZMA failed: resetting state.\n"), std::string::npos);

  std::string out;
  LZMADecoder decoder([&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  testing::internal::CaptureStderr();
  // The result is ignored because this write only serves to leave the decoder in the middle of a
  // broken stream.
  decoder.write(bad);
  decoder.reset();  // a retried download starts again from its first byte
  // Chunks already passed to the sink cannot be taken back by reset, so the receiver has to drop
  // them itself.
  out.clear();
  EXPECT_TRUE(decoder.write(good));
  EXPECT_TRUE(decoder.finish());
  // Ends the capture; its text was checked in the first half of the test.
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out == text);
}

TEST(LZMADecoder, CutShortStreamIsRefused) {
  const std::string stream = lzmaAlone(sampleText());
  for (bool knownSize : {true, false}) {
    const std::string s = lzmaAlone(sampleText(), LzmaOptions{knownSize, true});
    const Decoded d = decodeInPieces(s.substr(0, s.size() / 2), 777);
    // Either a write or finish may refuse the half stream, and finished is false in both cases.
    EXPECT_FALSE(d.finished) << knownSize;
  }
}

TEST(LZMADecoder, FailClearsTheStateWithItsMessage) {
  LZMADecoder decoder([](std::string_view) { return true; });
  testing::internal::CaptureStderr();
  // Works before any data was written, and finish refuses afterwards.
  decoder.fail();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "UnLZMA failed: resetting state.\n");
  EXPECT_FALSE(decoder.finish());
}

// A stream made by the xz tool, as a studio might make one by hand.
TEST(LZMADecoder, DecodesWhatTheXzToolWrites) {
  testsupport::TempDir dir;
  const std::string text = sampleText();
  testsupport::writeFile(dir / "content", text);
  // Runs through the shell, so the test needs xz on the search path and fails at the assertion
  // below without it.
  const std::string command =
      "xz --format=lzma -k -c " + (dir / "content").toUnixyPath() + " > " + (dir / "content.lzma").toUnixyPath();
  ASSERT_EQ(std::system(command.c_str()), 0);
  const Decoded d = decodeInPieces(testsupport::readFile(dir / "content.lzma"), 10000);
  EXPECT_TRUE(d.finished) << d.errors;
  EXPECT_TRUE(d.out == text);
}

}  // namespace

namespace {

// Bytes 1-4 of the header name the dictionary the decoder allocates.
std::string withDictionary(std::string stream, std::uint32_t size) {
  // Overwrites the four bytes behind the properties byte, lowest first, and leaves the rest of the
  // stream as it was.
  for (int i = 0; i < 4; ++i) stream[1 + static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return stream;
}

TEST(LZMADecoder, AHugeDictionaryIsNotAllocated) {
  const std::string text = "a small file with a big claim";
  // Known size: a dictionary never needs to exceed the output, so the stream still decodes.
  const Decoded known = decodeInPieces(withDictionary(lzmaAlone(text), 0xFFFFFFF0u), 7);
  // The stated size is 29 bytes, so no more dictionary than that is needed, whatever the header
  // claims.
  EXPECT_TRUE(known.finished) << known.errors;
  EXPECT_EQ(known.out, text);
  // Unknown size: refused rather than allocating 4 GiB.
  const Decoded unknown = decodeInPieces(withDictionary(lzmaAlone(text, LzmaOptions{false, true}), 0xFFFFFFF0u), 7);
  // Without a size the claim of 4294967280 bytes has to be taken at its word. It exceeds the limit
  // of 64 MiB, so write refuses it.
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.errors,
            "LZMA dictionary of 4294967280 bytes is larger than the 67108864 this decoder accepts\n"
            "UnLZMA failed: resetting state.\n");
}

}  // namespace
