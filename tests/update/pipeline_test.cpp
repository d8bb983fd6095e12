/*
 * Runs single downloads against a test server and checks what reaches the disk, how often the
 * server is asked and what is refused. A test puts a blob on the server, describes the download
 * with op(), makes a request of it and hands that to run(), which blocks until the queue has
 * finished it. The descriptions view their texts, so the fixture holds these until the test ends.
 * Fetching one file of a release needs no run(), because that call takes the queue itself.
 */
#include "engine/download_pipeline.h"

#include <deque>
#include <string>

#include "lzma_streams.h"
#include "update_fixture.h"

namespace {

using engine::CheckedManifestHandler;
using engine::DownloadProgress;
using engine::make_download_operation;
using engine::tesselGetSingleFile;
using engine::UpdateEntry;

using brelin::net::NetRequest;

class PipelineTest : public UpdateTest {
 protected:
  bool run(const std::shared_ptr<NetRequest>& r) {
    brelin::net::NetQueue queue;
    // The future is taken before the request is queued, so the wait works however soon the request
    // ends. It can be taken only once, so a request goes through run() a single time.
    auto done = r->completion.get_future();
    queue.queue_action(r);
    done.wait();
    return r->status == NetRequest::Succeeded;
  }
  // A download of `downloadSize` bytes into the file `name` that decodes to `contentSize`
  // bytes (the same for Raw).
  struct Download {
    tessel::download_operation op;
    brelin::filesystem::path destination;
  };
  // A contentSize of 0 stands for downloadSize, so Raw callers leave it out: 300000 alone sets
  // both sizes. LZMA callers pass the packed size, then the decoded one.
  Download op(tessel::CompressionType c, const std::string& sha1, const std::string& downloadSha1,
              const std::string& url, const char* name, std::uint64_t downloadSize, std::uint64_t contentSize = 0) {
    const tessel::source_view s(2, c, kept.emplace_back(downloadSha1), kept.emplace_back(url), downloadSize);
    return {tessel::download_operation(kept.emplace_back(sha1), contentSize != 0 ? contentSize : downloadSize, s),
            dir / name};
  }
  // A deque leaves its elements in place when it grows at the end. A vector would move them, and
  // views taken by earlier calls of op() would dangle.
  std::deque<std::string> kept;  // the texts the downloads view
  static std::shared_ptr<NetRequest> make_download_operation(const brelin::filesystem::base_filesystem& fs,
                                                             const Download& d, int index, DownloadProgress progress,
                                                             bool decompress) {
    // The member hides the engine's function of the same name; unqualified, the call would find
    // only the five-parameter member and not compile.
    return ::make_download_operation(fs, d.op, d.destination, index, std::move(progress), decompress);
  }
};

TEST_F(PipelineTest, RawDownloadsAreVerifiedAndWrittenWhole) {
  const std::string content = testsupport::pseudoRandomBytes(300000, 3);
  const std::string sha = testsupport::releaseSha1(content);
  const std::string url = server.addBlob(sha, content);
  auto r = make_download_operation(fs, op(tessel::CompressionType::Raw, sha, sha, url, "raw.bin", content.size()), 0,
                                   nullptr, false);
  ASSERT_TRUE(run(r));
  EXPECT_TRUE(testsupport::readFile(dir / "raw.bin") == content);

  // With an empty body no arriving bytes can prompt the creation of the file, yet it must exist
  // afterwards.
  const std::string empty = testsupport::releaseSha1("");
  const std::string emptyUrl = server.addBlob(empty, "");
  ASSERT_TRUE(run(make_download_operation(fs, op(tessel::CompressionType::Raw, empty, empty, emptyUrl, "empty", 0), 0,
                                          nullptr, false)));
  std::error_code ec;
  EXPECT_TRUE(fs.exists(dir / "empty", ec));
  EXPECT_EQ(testsupport::readFile(dir / "empty"), "");
}

TEST_F(PipelineTest, AMismatchIsTriedFourTimesThenFails) {
  const std::string url = server.addBlob("wrong", "not what was announced");
  const std::string expected(40, 'a');
  // The text is 22 bytes long, as stated, so the size is right and it is the SHA-1 that fails each
  // of the four attempts.
  auto r = make_download_operation(fs, op(tessel::CompressionType::Raw, expected, expected, url, "bad", 22), 0, nullptr,
                                   false);
  EXPECT_FALSE(run(r));
  EXPECT_EQ(server.requestsFor("/blobs/wrong"), 4);
  EXPECT_EQ(testsupport::readFile(dir / "bad"), "not what was announced");  // the last attempt's bytes stay
}

TEST_F(PipelineTest, LzmaIsDecodedOnTheFlyOrStoredAsItCame) {
  const std::string content = testsupport::pseudoRandomBytes(200000, 5) + std::string(100000, 'z');
  const std::string packed = testsupport::lzmaAlone(content);
  const std::string sha = testsupport::releaseSha1(content);
  const std::string packedSha = testsupport::releaseSha1(packed);
  const std::string url = server.addBlob(sha + ".lzma", packed);
  ASSERT_TRUE(run(make_download_operation(
      fs, op(tessel::CompressionType::Lzma, sha, packedSha, url, "decoded", packed.size(), content.size()), 0, nullptr,
      true)));
  EXPECT_TRUE(testsupport::readFile(dir / "decoded") == content);
  ASSERT_TRUE(run(make_download_operation(
      fs, op(tessel::CompressionType::Lzma, sha, packedSha, url, "packed", packed.size(), content.size()), 0, nullptr,
      false)));
  EXPECT_TRUE(testsupport::readFile(dir / "packed") == packed);

  EXPECT_EQ(make_download_operation(fs, op(tessel::CompressionType::Unknown, sha, sha, url, "x", 1), 0, nullptr, false),
            nullptr);
}

// The size a release states is all a download reads: a server that sends more fails the
// attempt at once, whatever it claims as the length, and is not asked again; a stream decoded
// on the fly must be the file the release states.
TEST_F(PipelineTest, ADownloadReadsNoMoreThanItsStatedSize) {
  const std::string content = testsupport::pseudoRandomBytes(100000, 4);
  const std::string sha = testsupport::releaseSha1(content);
  // The blob begins with the right 100000 bytes and goes on for 4194304 more. A reader that merely
  // stopped at the stated size would find the SHA-1 correct, so this tells refusing the surplus
  // from ignoring it.
  const std::string url = server.addBlob(sha, content + std::string(4u << 20, 'x'));
  EXPECT_FALSE(run(make_download_operation(
      fs, op(tessel::CompressionType::Raw, sha, sha, url, "padded", content.size()), 0, nullptr, false)));
  EXPECT_EQ(server.requestsFor("/blobs/" + sha), 1);
  EXPECT_LE(testsupport::readFile(dir / "padded").size(), content.size());
  EXPECT_TRUE(logged("the server announced more than the 100000 bytes expected"));

  // The size and the packed SHA-1 are both right here; only the SHA-1 of the decoded content
  // differs, so the decoder's output has to be checked too.
  const std::string other = testsupport::pseudoRandomBytes(100000, 5);
  const std::string packed = testsupport::lzmaAlone(other);
  const std::string packedUrl = server.addBlob(sha + ".lzma", packed);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(run(make_download_operation(fs,
                                           op(tessel::CompressionType::Lzma, sha, testsupport::releaseSha1(packed),
                                              packedUrl, "other", packed.size(), content.size()),
                                           0, nullptr, true)));
  // 4194304 zero bytes pack into a small stream that does not state its decoded size, so the
  // excess over 100000 shows only while decoding.
  const std::string bomb = testsupport::lzmaAlone(std::string(4u << 20, '\0'), {.knownSize = false});
  const std::string bombUrl = server.addBlob("bomb.lzma", bomb);
  EXPECT_FALSE(run(make_download_operation(fs,
                                           op(tessel::CompressionType::Lzma, sha, testsupport::releaseSha1(bomb),
                                              bombUrl, "bomb", bomb.size(), content.size()),
                                           0, nullptr, true)));
  testing::internal::GetCapturedStderr();
  EXPECT_LE(testsupport::readFile(dir / "bomb").size(), content.size());
}

TEST_F(PipelineTest, ProgressIsReportedWithTheIndex) {
  const std::string content(200000, 'p');
  const std::string sha = testsupport::releaseSha1(content);
  const std::string url = server.addBlob(sha, content);
  // The callback may run on another thread than the test, so it only writes to atomics, and the
  // checks wait until run() has returned.
  std::atomic<int> badIndex{0};
  std::atomic<long long> last{0};
  auto r = make_download_operation(
      fs, op(tessel::CompressionType::Raw, sha, sha, url, "p", content.size()), 7,
      [&](int index, long long received, long long) {
        if (index != 7) ++badIndex;
        last = received;
      },
      false);
  ASSERT_TRUE(run(r));
  EXPECT_EQ(badIndex.load(), 0);
  EXPECT_EQ(last.load(), 200000);
}

TEST_F(PipelineTest, ManifestHandlerRetriesAndEmptiesTheBody) {
  const std::string url = server.addBlob("m.json", R"({"files": {}})");
  std::string body;
  auto r = std::make_shared<NetRequest>(url);
  // The handler fills the caller's string, which has to outlive the request. The 40 b's have the
  // length of a SHA-1 in hex but do not match the body.
  r->setHandler(std::make_shared<CheckedManifestHandler>(std::string(40, 'b'), body, nullptr));
  EXPECT_FALSE(run(r));
  EXPECT_EQ(body, "");
  EXPECT_EQ(server.requestsFor("/blobs/m.json"), 4);

  // The request count above is checked first, because this request asks for the same URL and would
  // add to it.
  auto good = std::make_shared<NetRequest>(url);
  good->setHandler(
      std::make_shared<CheckedManifestHandler>(testsupport::releaseSha1(R"({"files": {}})"), body, nullptr));
  EXPECT_TRUE(run(good));
  EXPECT_EQ(body, R"({"files": {}})");
}

TEST_F(PipelineTest, SingleFileOfARelease) {
  const UpdateEntry entry = server.publish("1",
                                           {{testsupport::ReleaseItem::File, "bin/tool", "tool bytes", true},
                                            {testsupport::ReleaseItem::File, "big", std::string(50000, 'b'), false}},
                                           true);
  // Both calls share this queue and return their result directly; the second names a path the
  // manifest lacks.
  brelin::net::NetQueue queue;
  EXPECT_TRUE(
      tesselGetSingleFile(queue, entry, brelin::filesystem::path::fromUnixyPath("big"), dir / "big", nullptr, nullptr));
  EXPECT_EQ(testsupport::readFile(dir / "big"), std::string(50000, 'b'));
  EXPECT_FALSE(
      tesselGetSingleFile(queue, entry, brelin::filesystem::path::fromUnixyPath("nope"), dir / "x", nullptr, nullptr));
  // Paths in report lines are shortened to their last component.
  EXPECT_TRUE(logged("The manifest does not contain the requested file (/.../nope)."));
}

}  // namespace
