/*
 * Checks SHA-1 digests made with two compression functions, a portable one and one for the x86 SHA
 * extensions. The fixture selects one of them through a switch shared by the whole process, so
 * each of its tests runs once per function. Known digests, padding borders, input in pieces and
 * files are covered that way, and a last test compares the two functions directly without the
 * switch.
 */
#include "codec/sha1.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "fs/posix_filesystem.h"
#include "temp_dir.h"

namespace {

// The digest of no bytes at all. It is also what from_file gives for a file it cannot or will not
// read.
constexpr const char* empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// Runs every case with both compression functions (where the processor has the extensions).
class Sha1Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !sha1_detail::hasShaExtensions()) GTEST_SKIP() << "no SHA extensions on this processor";
    sha1_detail::useShaExtensions(GetParam());
  }
  // The switch outlives the test object, so a portable run would otherwise decide the function for
  // whatever test comes next.
  void TearDown() override { sha1_detail::useShaExtensions(true); }
};

TEST_P(Sha1Test, KnownAnswers) {
  // Proves that the switch took effect; without this both runs could pass on the same function.
  EXPECT_STREQ(SHA1::implementation(), GetParam() ? "x86-sha" : "portable");
  struct Row {
    std::string message;
    const char* digest;
  };
  for (const Row& r : {
           Row{"", empty},
           Row{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
           Row{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
           Row{"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
               "tnopqrstu",
               "a49b2446a02c645bf419f995b67091253a04a259"},
           Row{"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
           Row{std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
       }) {
    EXPECT_EQ(sha1(r.message), r.digest) << r.message.size();
    std::istringstream in(r.message);
    EXPECT_EQ(SHA1::from_stream(in), r.digest);
  }
}

TEST_P(Sha1Test, PaddingBoundariesAgreeWithTheOtherImplementation) {
  // Lengths around the one-block and two-block padding cases, checked against digests
  // computed by the portable function over the same bytes, piece by piece.
  for (std::size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u}) {
    const std::string message(length, 'x');
    sha1_detail::useShaExtensions(false);
    const std::string reference = sha1(message);
    // Goes back to the function under test. In the portable run both digests come from the same
    // function, so the fixed digests below are the independent check there.
    sha1_detail::useShaExtensions(GetParam());
    EXPECT_EQ(sha1(message), reference) << length;
  }
  EXPECT_EQ(sha1(std::string(55, 'a')), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
  EXPECT_EQ(sha1(std::string(56, 'a')), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
  EXPECT_EQ(sha1(std::string(64, 'a')), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
}

TEST_P(Sha1Test, PiecesOfEverySizeGiveTheSameDigest) {
  std::string message;
  for (int i = 0; i < 1000; ++i) message.push_back(static_cast<char>(i * 31 + 7));
  const std::string whole = sha1(message);
  // Pieces of up to 200 bytes leave the block buffer filled to many different levels and also span
  // more than three blocks in one call.
  for (std::size_t piece = 1; piece <= 200; ++piece) {
    SHA1 h;
    for (std::size_t at = 0; at < message.size(); at += piece) {
      const std::size_t n = std::min(piece, message.size() - at);
      h.update(message.data() + at, static_cast<unsigned long>(n));
    }
    ASSERT_EQ(h.final(), whole) << "pieces of " << piece;
  }
}

TEST_P(Sha1Test, FinalResetsAndEmptyUpdatesChangeNothing) {
  SHA1 h;
  h.update(std::string("abc"));
  // A null pointer must be ignored even with a length that is not zero.
  h.update(nullptr, 5);
  h.update("xyz", 0);
  EXPECT_EQ(h.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Calling final also starts a new message, so a second call sees no input.
  EXPECT_EQ(h.final(), empty);
  h.update(std::string("abc"));
  h.reset();
  EXPECT_EQ(h.final(), empty);
}

TEST_P(Sha1Test, FromFile) {
  testsupport::TempDir dir;
  // The 17 additional bytes leave a last block that is not full. The pattern changes from one
  // 256-byte stretch to the next, so stretches read in the wrong order would change the digest.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i ^ (i >> 8));
  testsupport::writeFile(dir / "blob", content);
  const brelin::filesystem::posix_filesystem fs;
  EXPECT_EQ(SHA1::from_file(fs, dir / "blob"), sha1(content));
  // There is no error to look at here: the digest alone does not tell a missing file from an empty
  // one.
  EXPECT_EQ(SHA1::from_file(fs, dir / "missing"), empty);
  testsupport::writeFile(dir / "empty", "");
  EXPECT_EQ(SHA1::from_file(fs, dir / "empty"), empty);
  // What is not a regular file is not read: a pipe would block for ever.
  ASSERT_EQ(::mkfifo((dir / "pipe").toUnixyPath().c_str(), 0600), 0);
  EXPECT_EQ(SHA1::from_file(fs, dir / "pipe"), empty);
}

// Names the two runs in the test output, where a plain index would stand otherwise.
INSTANTIATE_TEST_SUITE_P(Implementations, Sha1Test, ::testing::Values(false, true), [](const auto& param) {
  return param.param ? std::string("ShaExtensions") : std::string("Portable");
});

TEST(Sha1Compression, BothFormsAgreeOnManyBlocks) {
  if (!sha1_detail::hasShaExtensions()) GTEST_SKIP() << "no SHA extensions on this processor";
  std::string blocks(64 * 1000, '\0');
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<char>((i * 2654435761u) >> 24);
  std::uint32_t a[5] = {1, 2, 3, 4, 5};
  std::uint32_t b[5] = {1, 2, 3, 4, 5};
  // Both functions update the five state words in place over whole blocks, without padding.
  // Starting from equal states, they must end in equal ones after 1000 blocks.
  sha1_detail::compressPortable(a, reinterpret_cast<const unsigned char*>(blocks.data()), 1000);
  sha1_detail::compressShaExtensions(b, reinterpret_cast<const unsigned char*>(blocks.data()), 1000);
  EXPECT_EQ(std::vector<std::uint32_t>(a, a + 5), std::vector<std::uint32_t>(b, b + 5));
}

}  // namespace
