/*
 * Checks that LZMA streams decode into exactly the files they stand for, judged by SHA-1 and size.
 * The first tests call decompressFile directly, one stream at a time, and look at its error code
 * and at the file it leaves. The last hands many kept streams to a TransferEngine, whose callbacks
 * report from other threads into a map shared under a mutex. Streams are written to the temporary
 * folder first, since both ways read them from files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "codec/sha1.h"
#include "engine/content_check.h"
#include "engine/lzma_stage.h"
#include "engine/transfer_engine.h"
#include "fs/posix_filesystem.h"
#include "lzma_streams.h"
#include "net/net_queue.h"
#include "temp_dir.h"

namespace {

using engine::ContentError;
using engine::decompressFile;
using engine::ExpectedContent;

class ContentDecoderTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  brelin::filesystem::posix_filesystem fs;
};

// lstat does not follow links, so a link left at the path shows its own mode and not its target's.
// If the call fails the mode is 0, which no expected mode equals.
mode_t modeOf(const brelin::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.toUnixyPath().c_str(), &st);
  return st.st_mode & 07777;
}

// Describes the decoded file, not the stream it comes from.
ExpectedContent expect(const std::string& content) { return {sha1(content), content.size()}; }

// Every stream is checked against the file it must decode to; one that would pass the file's
// size stops there, whatever its header says.
TEST_F(ContentDecoderTest, DecompressFileGivesTheStatedFileOrAnError) {
  const std::string content = testsupport::pseudoRandomBytes(100000, 9);
  // 2 MiB of zeros pack into a very small stream, yet decode to about twenty times the 100000
  // bytes expected.
  const std::string bomb(2u << 20, '\0');
  const std::string packed = testsupport::lzmaAlone(content);
  struct Case {
    const char* name;
    std::string stream;
    ExpectedContent expected;
    std::error_code result;
  };
  // An empty result means success. Only a stream that decodes to too much has an error of its own,
  // with or without a size in its header; one byte too few, 99999, is reported as different
  // content. Text that is no stream and a stream cut in half both give no_message_available.
  const Case cases[] = {
      {"known size", packed, expect(content), {}},
      {"unknown size", testsupport::lzmaAlone(content, {.knownSize = false}), expect(content), {}},
      {"more than the file, unknown size", testsupport::lzmaAlone(bomb, {.knownSize = false}), expect(content),
       ContentError::longer},
      {"more than the file, known size", testsupport::lzmaAlone(bomb), expect(content), ContentError::longer},
      {"other bytes of the same size", testsupport::lzmaAlone(testsupport::pseudoRandomBytes(100000, 10)),
       expect(content), ContentError::different},
      {"fewer bytes", testsupport::lzmaAlone(content.substr(1)), expect(content), ContentError::different},
      {"not a stream", "this is not an LZMA stream at all, just text", expect(content),
       std::make_error_code(std::errc::no_message_available)},
      {"cut short", packed.substr(0, packed.size() / 2), expect(content),
       std::make_error_code(std::errc::no_message_available)},
  };
  for (const Case& c : cases) {
    testsupport::writeFile(dir / "in.lzma", c.stream);
    testing::internal::CaptureStderr();
    const std::error_code ec = decompressFile(fs, dir / "in.lzma", dir / "out", c.expected);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ec, c.result) << c.name << ": " << ec.message();
    const std::string out = testsupport::readFile(dir / "out");
    // The content is compared only after success. A failed row may leave a partial file, but never
    // one longer than the 100000 bytes stated.
    if (!c.result) {
      EXPECT_TRUE(out == content) << c.name;
    }
    EXPECT_LE(out.size(), content.size()) << c.name << ": nothing is written past the file's size";
  }
  EXPECT_EQ(decompressFile(fs, dir / "missing", dir / "out4", expect(content)), std::errc::no_such_file_or_directory);
}

// The decoded file is new, with exactly the mode asked for: a link or a file left where it
// goes is replaced, never written through.
TEST_F(ContentDecoderTest, DecodesIntoANewFileOfItsOwn) {
  const std::string content = std::string(50000, 'd') + "end";
  testsupport::writeFile(dir / "in.lzma", testsupport::lzmaAlone(content));
  testsupport::writeFile(dir / "victim", "precious");
  // Writing through this link would overwrite "precious" in the victim file.
  ASSERT_EQ(::symlink((dir / "victim").toUnixyPath().c_str(), (dir / "out").toUnixyPath().c_str()), 0);
  // Under this mask a mode passed only at creation would lose its bits for group and others, so
  // the check at the end shows that the file gets its full mode regardless. The mask belongs to
  // the whole process and is put back right after the call.
  const mode_t mask = ::umask(077);
  EXPECT_FALSE(decompressFile(fs, dir / "in.lzma", dir / "out", expect(content), true));
  ::umask(mask);
  EXPECT_EQ(testsupport::readFile(dir / "victim"), "precious");
  EXPECT_TRUE(testsupport::readFile(dir / "out") == content);
  EXPECT_EQ(modeOf(dir / "out"), brelin::filesystem::executable_file_mode());
}

// Streams an earlier run kept, decoded by the engine on the pool, many at once: each into its
// file with its mode, one that is not a stream refused.
TEST_F(ContentDecoderTest, ManyAtOnceEachIntoItsPlace) {
  brelin::net::NetQueue queue;
  std::vector<std::string> contents;
  std::mutex m;
  std::condition_variable cv;
  // Filled by the callbacks under `m`, keyed by stream number. It is declared outside the engine's
  // block, so it outlives the engine.
  std::map<int, engine::FetchResult> results;
  // The form carries the hash and size of the stream, the content those of the decoded file. The
  // URL is empty because the stream is already on disk.
  auto kept = [&](int i, const std::string& stream, const std::string& content, bool executable) {
    const auto encoded = dir / ("s" + std::to_string(i));
    testsupport::writeFile(encoded, stream);
    engine::Form form = engine::Form::of(engine::Form::Kind::KeptLzma, "", sha1(stream), stream.size(),
                                         dir / ("f" + std::to_string(i)), executable);
    form.stream = encoded;
    return engine::ContentToFetch{sha1(content), content.size(), {form}};
  };
  testing::internal::CaptureStderr();
  {
    engine::TransferEngine engine(fs, queue);
    for (int i = 0; i < 13; ++i) {
      // Sizes run from 50000 bytes for stream 0 to 105000 for stream 11, each a random part that
      // hardly packs and a run of one letter that packs well. Stream 12 has a content to expect
      // but only text as its stream.
      contents.push_back(testsupport::pseudoRandomBytes(20000 + 5000 * i, i) + std::string(30000, 'a' + i % 12));
      const std::string stream = i < 12 ? testsupport::lzmaAlone(contents.back()) : "not a stream";
      // `i` is captured by value because the callback may run after the loop has moved on.
      engine.fetch(kept(i, stream, contents.back(), i % 2 == 0), nullptr, [&, i](const engine::FetchResult& r) {
        std::lock_guard lock(m);
        results[i] = r;
        cv.notify_all();
      });
    }
    // The lock is declared after the engine and so released before the engine is destroyed, which
    // leaves a callback still waiting for `m` free to finish.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return results.size() == 13; }));
  }
  testing::internal::GetCapturedStderr();
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(results[i].verified) << i;
    EXPECT_TRUE(testsupport::readFile(dir / ("f" + std::to_string(i))) == contents[i]) << i;
    const mode_t wanted = i % 2 == 0 ? brelin::filesystem::executable_file_mode() : brelin::filesystem::file_mode();
    EXPECT_EQ(modeOf(dir / ("f" + std::to_string(i))), wanted) << i;
  }
  // A bad stream counts as unverified content, not as trouble with the file system.
  EXPECT_FALSE(results[12].verified);
  EXPECT_FALSE(results[12].fileError);
}

}  // namespace
