// The transfer engine against nginx, over HTTP/1.1 and over HTTP/2 (TLS): a large content in
// several Range requests, a server that ignores Range, a range that comes back wrong, answers
// that are wrong whole or longer than the content, a byte budget far below the content, and
// a content rebuilt from its whole chunked copy; and against a lying server, ranges answered
// with more bytes than asked.
#include "engine/transfer_engine.h"

#include "threadpool/pool.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "chunks/chunk_index.h"
#include "chunks/delta_plan.h"
#include "codec/sha1.h"
#include "fs/posix_filesystem.h"
#include "http_fixture.h"
#include "log_capture.h"
#include "lzma_streams.h"
#include "net/curl_wrap.h"
#include "nginx_server.h"
#include "packed_chunks.h"
#include "temp_dir.h"

namespace {

using engine::ChunkedCopy;
using engine::ContentToFetch;
using engine::FetchResult;
using engine::Form;
using engine::TransferEngine;

using brelin::filesystem::path;
using testsupport::NginxServer;

constexpr std::size_t contentSize = 3u << 20;

class TransferEngineTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(brelin::net::initialize());
    testsupport::HttpFixture::trustCertificates();
  }
  TransferEngineTest() : content(testsupport::pseudoRandomBytes(contentSize, 7)) {
    std::error_code ec;
    fs.recursive_mkdir(dir / "root/blobs", ec);
    fs.recursive_mkdir(dir / "root/corrupt", ec);
    testsupport::writeFile(dir / "root/blobs/c", content);
    std::string wrong = content;
    wrong[contentSize - 1000] ^= 0x55;  // in the last range
    testsupport::writeFile(dir / "root/corrupt/c", wrong);
  }
  bool https() const { return GetParam(); }
  // The server block: TLS with HTTP/2, or plain HTTP/1.1, and what the case adds.
  std::string server(const std::string& extra) const {
    const auto& c = testsupport::TestCertificates::get();
    std::string block = https() ? "listen 127.0.0.1:{port} ssl http2; ssl_certificate " + c.certFile +
                                      "; ssl_certificate_key " + c.keyFile + ";\n"
                                : "listen 127.0.0.1:{port};\n";
    return block + "root " + (dir / "root").toUnixyPath() + ";\n" + extra;
  }
  // Fetches one content.
  FetchResult fetch(NginxServer& nginx, const std::string& urlPath, std::uint64_t size, TransferEngine::Options options,
                    std::uint64_t* peak = nullptr) {
    return fetchUrl(nginx.url(urlPath, https()), size, options, peak);
  }
  // The content as its raw copy at `url`, into dir/out.
  ContentToFetch rawCopy(const std::string& url, std::uint64_t size, const std::string& out = "out") const {
    return ContentToFetch{sha1(content), size, {Form::of(Form::Kind::Raw, url, sha1(content), size, dir / out)}};
  }
  FetchResult fetchUrl(const std::string& url, std::uint64_t size, TransferEngine::Options options,
                       std::uint64_t* peak = nullptr, std::shared_ptr<const ChunkedCopy> chunked = nullptr,
                       unsigned threads = 0) {
    brelin::net::NetQueue queue("Test/1.0", brelin::net::NetQueue::contentLimits);
    std::mutex m;
    std::condition_variable cv;
    std::optional<FetchResult> outcome;
    std::optional<threadpool::Pool> own;
    if (threads > 0) own.emplace(threads);
    {
      TransferEngine engine(fs, queue, options, own ? *own : threadpool::Pool::shared());
      ContentToFetch wanted = rawCopy(url, size);
      if (chunked) {
        Form rebuilt = Form::of(Form::Kind::Chunks, url, sha1(content), size, dir / "out");
        rebuilt.chunks = std::move(chunked);
        wanted.forms = {rebuilt};
      }
      engine.fetch(std::move(wanted), nullptr, [&](const FetchResult& r) {
        std::lock_guard lock(m);
        outcome = r;
        cv.notify_all();
      });
      std::unique_lock lock(m);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return outcome.has_value(); }));
      lock.unlock();
      if (peak != nullptr) *peak = engine.peakBuffered();
    }
    return outcome.value_or(FetchResult{});
  }
  // nginx logs a request once it has answered; the client may be faster.
  std::vector<NginxServer::Logged> logged(const NginxServer& nginx, std::size_t atLeast) const {
    for (int i = 0; i < 200 && nginx.requests().size() < atLeast; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return nginx.requests();
  }

  // Publishes `bytes` as /blobs/z with its chunked copy, each chunk at `level`, and gives what
  // the engine rebuilds it from when nothing is installed: the whole copy.
  std::shared_ptr<const ChunkedCopy> publishChunked(NginxServer& nginx, const std::string& bytes, int level) {
    testsupport::PackedChunks packed = testsupport::packChunks(bytes, level);
    testsupport::writeFile(dir / "root/blobs/z.zchunks", packed.object);
    chunks::ChunkIndex& index = packed.index;
    chunks::DeltaPlan plan = chunks::planDelta(index, {});
    return std::make_shared<const ChunkedCopy>(
        ChunkedCopy{nginx.url("/blobs/z.zchunks", https()), std::move(index), std::move(plan), path()});
  }

  testsupport::LogCapture log;
  testsupport::TempDir dir;
  brelin::filesystem::posix_filesystem fs;
  // Not const: a case may fetch another content.
  std::string content;
  // Ranges from 1 MiB, of at least 384 KiB: the content goes in 8 ranges. Retries wait little.
  static TransferEngine::Options quick() {
    TransferEngine::Options options;
    options.retries.firstDelay = std::chrono::milliseconds(10);
    return options;
  }
  const TransferEngine::Options ranged = [] {
    TransferEngine::Options options = quick();
    options.bufferedBytes = 16u << 20;
    options.rangesFrom = 1u << 20;
    options.rangeSize = 384u << 10;
    return options;
  }();
};

TEST_P(TransferEngineTest, ALargeContentIsFetchedInRangesWrittenIntoOneFile) {
  NginxServer nginx(server(""));
  ASSERT_TRUE(fetch(nginx, "/blobs/c", contentSize, ranged).verified);
  EXPECT_EQ(testsupport::readFile(dir / "out"), content);
  const auto requests = logged(nginx, 8);
  ASSERT_EQ(requests.size(), 8u);
  std::set<std::string> ranges;
  for (const auto& r : requests) {
    EXPECT_EQ(r.status, 206) << r.range;
    EXPECT_EQ(r.protocol, https() ? "HTTP/2.0" : "HTTP/1.1");
    ranges.insert(r.range);
  }
  EXPECT_EQ(ranges.size(), 8u);
  EXPECT_TRUE(ranges.count("bytes=0-393215"));
}

// What the server answers decides how many requests the content takes and whether it is
// installed; no answer that differs from the content is ever accepted, and one that is
// refused fails the content as a transfer that succeeded, with its HTTP code (a damaged
// file, not a network fault).
TEST_P(TransferEngineTest, RangeAnswersThatCannotBeUsedFallBackToOneRequest) {
  struct Case {
    const char* what;
    std::string config;
    std::string urlPath;
    std::uint64_t size;
    bool ranges;  // whether the content is large enough for them
    bool verified;
    std::size_t requests;  // in all
    std::size_t whole;     // of them without Range
  } cases[] = {
      {"Range ignored", "max_ranges 0;", "/blobs/c", contentSize, true, true, 1, 0},
      {"a range with wrong bytes", "location /blobs/ { if ($http_range) { rewrite ^/blobs/(.*)$ /corrupt/$1 last; } }",
       "/blobs/c", contentSize, true, true, 9, 1},
      {"every answer wrong", "", "/corrupt/c", contentSize, true, false, 11, 3},
      {"a small content", "", "/blobs/c", contentSize, false, true, 1, 1},
      // An answer over its bound is not asked for again.
      {"an answer longer than the content", "max_ranges 0;", "/blobs/c", contentSize - 1, true, false, 1, 0},
  };
  for (const Case& c : cases) {
    NginxServer nginx(server(c.config));
    TransferEngine::Options options = ranged;
    if (!c.ranges) options.rangesFrom = 2 * contentSize;
    const FetchResult result = fetch(nginx, c.urlPath, c.size, options);
    EXPECT_EQ(result.verified, c.verified) << c.what;
    if (c.verified) {
      EXPECT_EQ(testsupport::readFile(dir / "out"), content) << c.what;
    } else {
      EXPECT_EQ(result.transfer.status, brelin::net::NetRequest::Failed) << c.what;
      EXPECT_EQ(result.transfer.httpCode, 200) << c.what;
      EXPECT_EQ(result.transfer.problem, brelin::net::TransferProblem::None) << c.what;
      EXPECT_FALSE(result.fileError) << c.what;
    }
    const auto requests = logged(nginx, c.requests);
    EXPECT_EQ(requests.size(), c.requests) << c.what;
    std::size_t whole = 0;
    for (const auto& r : requests) whole += r.range == "-" ? 1 : 0;
    EXPECT_EQ(whole, c.whole) << c.what;
  }
}

// Far fewer bytes may be on their way than the content has: the receiving thread waits for
// the writers, and the content still arrives whole.
TEST_P(TransferEngineTest, BufferedBytesStayWithinTheBudget) {
  NginxServer nginx(server(""));
  TransferEngine::Options small = ranged;
  small.bufferedBytes = 128u << 10;
  std::uint64_t peak = 0;
  ASSERT_TRUE(fetchUrl(nginx.url("/blobs/c", https()), contentSize, small, &peak, nullptr, 2).verified);
  EXPECT_EQ(testsupport::readFile(dir / "out"), content);
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, small.bufferedBytes);
}

// Contents fetched at once fill their received pieces on one thread: however many there are,
// the pieces not yet full never take so much of the budget that a piece waits for ever on
// them, and every content arrives whole.
TEST_P(TransferEngineTest, ManyContentsAtOnceShareTheBudget) {
  NginxServer nginx(server(""));
  constexpr int contents = 16;
  TransferEngine::Options options = quick();
  options.bufferedBytes = 2u << 20;
  brelin::net::NetQueue queue("Test/1.0", brelin::net::NetQueue::contentLimits);
  std::mutex m;
  std::condition_variable cv;
  int verified = 0;
  int ended = 0;
  std::uint64_t peak = 0;
  {
    TransferEngine engine(fs, queue, options);
    for (int i = 0; i < contents; ++i) {
      engine.fetch(rawCopy(nginx.url("/blobs/c", https()), contentSize, "out" + std::to_string(i)), nullptr,
                   [&](const FetchResult& r) {
                     std::lock_guard lock(m);
                     verified += r.verified ? 1 : 0;
                     ++ended;
                     cv.notify_all();
                   });
    }
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended == contents; }));
    lock.unlock();
    peak = engine.peakBuffered();
  }
  EXPECT_EQ(verified, contents);
  for (int i = 0; i < contents; ++i) {
    EXPECT_TRUE(testsupport::readFile(dir / ("out" + std::to_string(i))) == content) << i;
  }
  EXPECT_LE(peak, options.bufferedBytes);
}

// A small content's bytes are held until its answer ends, within a share of the budget: held
// whole, held in part (the first bytes handed on until the share has room for the rest), or
// not held at all; and a small content that comes back wrong is fetched again.
TEST_P(TransferEngineTest, ASmallContentArrivesWholeHeldOrNot) {
  NginxServer nginx(server(""));
  const std::string large = content;
  content = testsupport::pseudoRandomBytes(60u << 10, 11);
  testsupport::writeFile(dir / "root/blobs/s", content);
  std::string wrong = content;
  wrong[40000] ^= 0x55;
  testsupport::writeFile(dir / "root/corrupt/s", wrong);
  const struct Case {
    const char* what;
    const char* urlPath;
    std::uint64_t budget;
    bool verified;
  } cases[] = {
      {"held whole", "/blobs/s", 4u << 20, true},
      {"held in part", "/blobs/s", 96u << 10, true},
      {"not held", "/blobs/s", 8u << 10, true},
      {"wrong, held whole", "/corrupt/s", 4u << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs.remove(dir / "out", ec);
    TransferEngine::Options options = quick();
    options.bufferedBytes = c.budget;
    std::uint64_t peak = 0;
    const FetchResult result = fetch(nginx, c.urlPath, content.size(), options, &peak);
    EXPECT_EQ(result.verified, c.verified);
    if (c.verified) {
      EXPECT_TRUE(testsupport::readFile(dir / "out") == content);
    }
    EXPECT_LE(peak, std::max<std::uint64_t>(c.budget, content.size()));
  }
  // The wrong content was asked for in every attempt.
  std::size_t wrongAsked = 0;
  for (const auto& r : logged(nginx, 7)) wrongAsked += r.uri == "/corrupt/s" ? 1 : 0;
  EXPECT_EQ(wrongAsked, 4u);
  content = large;
}

// A fresh install from a chunked copy: its frames are cut as they arrive (most of them across
// two received pieces), decoded on several threads and hashed in order behind the writes,
// whatever the budget and the number of threads; a content that compresses well decodes
// many chunks from each piece.
TEST_P(TransferEngineTest, AContentIsRebuiltFromItsWholeChunkedCopy) {
  NginxServer nginx(server(""));
  std::string compressible;
  for (std::size_t i = 0; compressible.size() < contentSize; ++i) {
    compressible += testsupport::pseudoRandomBytes(512, i % 97) + std::string(1536, static_cast<char>(i));
  }
  const struct Case {
    const char* what;
    const std::string& bytes;
    std::uint64_t budget;
    unsigned threads;
  } cases[] = {
      {"random bytes, the default budget", content, 4u << 20, 0},
      {"random bytes, one thread and a budget of two pieces", content, 32u << 10, 1},
      {"compressible bytes, the default budget", compressible, 4u << 20, 0},
      {"compressible bytes, two threads and a small budget", compressible, 64u << 10, 2},
  };
  const std::string random = content;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    content = c.bytes;
    const auto copy = publishChunked(nginx, content, 3);
    std::error_code ec;
    fs.remove(dir / "out", ec);
    TransferEngine::Options options = quick();
    options.bufferedBytes = c.budget;
    std::uint64_t peak = 0;
    const FetchResult result = fetchUrl(copy->url, content.size(), options, &peak, copy, c.threads);
    EXPECT_TRUE(result.verified) << result.reason;
    EXPECT_TRUE(testsupport::readFile(dir / "out") == content);
    EXPECT_LE(peak, std::max<std::uint64_t>(c.budget, 16u << 10));
  }
  content = random;
}

// A server that answers each range with the bytes asked for and more after them: the answer
// is refused the moment it passes its range, nothing past the range reaches the file, and the
// content is fetched whole instead.
TEST_P(TransferEngineTest, ARangeAnsweredWithMoreBytesThanAskedIsRefused) {
  testsupport::HttpFixture liar(https());
  liar.on("/c", [this](const httplib::Request& req, httplib::Response& res) {
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (std::sscanf(req.get_header_value("Range").c_str(), "bytes=%llu-%llu", &first, &last) != 2) {
      res.set_content(content, "application/octet-stream");
      return;
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                        std::to_string(content.size()));
    const std::string body = content.substr(first, last - first + 1) + std::string(256u << 10, 'x');
    res.set_chunked_content_provider("application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
      if (offset < body.size()) {
        sink.write(body.data() + offset, std::min<std::size_t>(64u << 10, body.size() - offset));
      } else {
        sink.done();
      }
      return true;
    });
  });
  const FetchResult result = fetchUrl(liar.url("/c"), contentSize, ranged);
  EXPECT_TRUE(result.verified);
  EXPECT_TRUE(testsupport::readFile(dir / "out") == content);
  const auto requests = liar.received();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.front().hasHeader("Range"));
  // The other ranges were asked for before the refusal, and may reach the server after the
  // whole fetch did.
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return !r.hasHeader("Range"); }))
      << "fetched whole after the refusal";
}

INSTANTIATE_TEST_SUITE_P(Protocols, TransferEngineTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Http2" : "Http11"; });

}  // namespace
