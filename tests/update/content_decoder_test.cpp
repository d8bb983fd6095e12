#include "update/content_decoder.h"

#include <sys/stat.h>

#include "lzma_streams.h"
#include "temp_dir.h"
#include "fs/posix_filesystem.h"

#include <gtest/gtest.h>

namespace {

class ContentDecoderTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  brelin::filesystem::posix_filesystem fs;
};

mode_t modeOf(const brelin::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.toUnixyPath().c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(ContentDecoderTest, DecompressFile) {
  const std::string content = testsupport::pseudoRandomBytes(100000, 9);
  testsupport::writeFile(dir / "in.lzma", testsupport::lzmaAlone(content));
  EXPECT_FALSE(decompressFile(fs, dir / "in.lzma", dir / "out"));
  EXPECT_TRUE(testsupport::readFile(dir / "out") == content);

  testsupport::writeFile(dir / "plain", "this is not an LZMA stream at all, just text");
  testing::internal::CaptureStderr();
  EXPECT_EQ(decompressFile(fs, dir / "plain", dir / "out2"), std::errc::no_message_available);
  const std::string cut = testsupport::lzmaAlone(content);
  testsupport::writeFile(dir / "cut.lzma", cut.substr(0, cut.size() / 2));
  EXPECT_EQ(decompressFile(fs, dir / "cut.lzma", dir / "out3"), std::errc::no_message_available);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(decompressFile(fs, dir / "missing", dir / "out4"), std::errc::no_such_file_or_directory);
}

// The decoded file is new, with exactly the mode asked for: a link or a file left where it
// goes is replaced, never written through.
TEST_F(ContentDecoderTest, DecodesIntoANewFileOfItsOwn) {
  const std::string content = std::string(50000, 'd') + "end";
  testsupport::writeFile(dir / "in.lzma", testsupport::lzmaAlone(content));
  testsupport::writeFile(dir / "victim", "precious");
  ASSERT_EQ(::symlink((dir / "victim").toUnixyPath().c_str(), (dir / "out").toUnixyPath().c_str()), 0);
  const mode_t mask = ::umask(077);
  EXPECT_FALSE(decompressFile(fs, dir / "in.lzma", dir / "out", true));
  ::umask(mask);
  EXPECT_EQ(testsupport::readFile(dir / "victim"), "precious");
  EXPECT_TRUE(testsupport::readFile(dir / "out") == content);
  EXPECT_EQ(modeOf(dir / "out"), 0755u);
}

TEST_F(ContentDecoderTest, ManyAtOnceEachIntoItsPlace) {
  ContentDecoder decoder(fs);
  std::vector<std::string> contents;
  std::vector<std::shared_future<std::error_code>> done;
  for (int i = 0; i < 12; ++i) {
    contents.push_back(testsupport::pseudoRandomBytes(20000 + 5000 * i, i) + std::string(30000, 'a' + i));
    const auto encoded = dir / ("s" + std::to_string(i));
    testsupport::writeFile(encoded, testsupport::lzmaAlone(contents.back()));
    done.push_back(decoder.decode(encoded, 1000u * i, dir / ("f" + std::to_string(i)), i % 2 == 0));
  }
  testsupport::writeFile(dir / "broken", "not a stream");
  testing::internal::CaptureStderr();
  auto broken = decoder.decode(dir / "broken", 5, dir / "broken-out", false);
  for (int i = 0; i < 12; ++i) {
    EXPECT_FALSE(done[i].get()) << i;
    EXPECT_TRUE(testsupport::readFile(dir / ("f" + std::to_string(i))) == contents[i]) << i;
    EXPECT_EQ(modeOf(dir / ("f" + std::to_string(i))), i % 2 == 0 ? 0755u : 0644u) << i;
    std::error_code ec;
    EXPECT_FALSE(fs.exists(dir / ("s" + std::to_string(i)), ec)) << "the stream goes once decoded";
  }
  EXPECT_EQ(broken.get(), std::errc::no_message_available);
  testing::internal::GetCapturedStderr();
  std::error_code ec;
  EXPECT_FALSE(fs.exists(dir / "broken-out", ec));
}

}  // namespace
