// The transfer engine's flow against a real server: a content whose budget is full (its disk
// does not keep up) pauses its own transfer and holds up no other on the same queue; a form
// that fails for good falls back to the next once, logged with why, and a copy that is missing
// is asked for once; cancelling ends every fetch at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "codec/sha1.h"
#include "engine/transfer_engine.h"
#include "fs/posix_filesystem.h"
#include "http_fixture.h"
#include "log_capture.h"
#include "lzma_streams.h"
#include "net/curl_wrap.h"
#include "temp_dir.h"

namespace {

using engine::FetchResult;
using engine::Form;
using engine::TransferEngine;
using namespace std::chrono_literals;

// Writes into the files it makes wait until opened: a disk that does not keep up.
class GatedFilesystem : public brelin::filesystem::posix_filesystem {
 public:
  brelin::filesystem::file_handle create_file(const brelin::filesystem::path& p, bool executable,
                                              std::error_code& ec) const override {
    brelin::filesystem::file_handle h = posix_filesystem::create_file(p, executable, ec);
    std::lock_guard lock(mutex_);
    gated_.insert(h.file);
    return h;
  }
  bool write_at(brelin::filesystem::file_handle& h, std::uint64_t offset, const char* data, std::size_t count,
                std::error_code& ec) const override {
    {
      std::unique_lock lock(mutex_);
      if (gated_.count(h.file) > 0) opened_.wait(lock, [this] { return open_; });
    }
    return posix_filesystem::write_at(h, offset, data, count, ec);
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  mutable std::set<std::FILE*> gated_;
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};

// The results of fetches, as they end.
class Results {
 public:
  TransferEngine::Done doneFor(const std::string& name) {
    return [this, name](const FetchResult& r) {
      std::lock_guard lock(mutex_);
      results_[name] = r;
      changed_.notify_all();
    };
  }
  std::optional<FetchResult> wait(const std::string& name, std::chrono::milliseconds within = 30s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, within, [&] { return results_.count(name) > 0; })) return std::nullopt;
    return results_[name];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, FetchResult> results_;
};

class TransferFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(brelin::net::initialize()); }
  std::string serve(const std::string& name, const std::string& bytes) {
    http.on("/" + name, [bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes, "application/octet-stream");
    });
    return http.url("/" + name);
  }
  int asked(const std::string& path) const {
    int n = 0;
    for (const auto& r : http.received()) n += r.path == path ? 1 : 0;
    return n;
  }
  static engine::ContentToFetch raw(const std::string& url, const std::string& bytes,
                                    const brelin::filesystem::path& out) {
    return {sha1(bytes), bytes.size(), {Form::of(Form::Kind::Raw, url, sha1(bytes), bytes.size(), out)}};
  }
  static TransferEngine::Options quick() {
    TransferEngine::Options options;
    options.retries.firstDelay = 10ms;
    return options;
  }
  // Fetches one content with an engine of its own; its result once every job of it is over.
  static std::optional<FetchResult> fetchAlone(brelin::net::NetQueue& queue, engine::ContentToFetch content) {
    brelin::filesystem::posix_filesystem fs;
    Results results;
    {
      TransferEngine engine(fs, queue, quick());
      engine.fetch(std::move(content), nullptr, results.doneFor("c"));
    }
    return results.wait("c", 0s);
  }

  testsupport::LogCapture log;
  testsupport::TempDir dir;
  testsupport::HttpFixture http;
};

// The old engine's receiving thread waited for room in the budget, which stopped the queue's
// one worker and every transfer with it. Now the transfer pauses: another engine's content and
// a plain request on the same queue come meanwhile, and the paused one ends whole.
TEST_F(TransferFlowTest, AContentWhoseBudgetIsFullHoldsUpNoOtherTransfer) {
  const std::string large = testsupport::pseudoRandomBytes(6u << 20, 1);
  const std::string other = testsupport::pseudoRandomBytes(2u << 20, 2);
  const std::string largeUrl = serve("large", large);
  const std::string otherUrl = serve("other", other);
  serve("plain", "a manifest");
  GatedFilesystem slow;
  brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  fs.recursive_mkdir(dir / "slow", ec);
  brelin::net::NetQueue queue("Test/1.0", brelin::net::NetQueue::contentLimits);
  Results results;
  TransferEngine::Options small = quick();
  small.bufferedBytes = 1u << 20;
  {
    TransferEngine stuck(slow, queue, small);
    TransferEngine free(fs, queue, quick());
    stuck.fetch(raw(largeUrl, large, dir / "slow/large"), nullptr, results.doneFor("large"));
    // Once the stuck content's budget is full, its transfer pauses.
    for (int i = 0; i < 2000 && stuck.peakBuffered() < small.bufferedBytes / 2; ++i) std::this_thread::sleep_for(1ms);
    free.fetch(raw(otherUrl, other, dir / "other"), nullptr, results.doneFor("other"));
    const auto otherResult = results.wait("other");
    if (!otherResult) {
      for (const auto& line : log.lines()) std::cerr << line << "\n";
    }
    ASSERT_TRUE(otherResult.has_value()) << "the other content waited for the stuck one";
    EXPECT_TRUE(otherResult->verified);
    std::string body;
    auto plain = std::make_shared<brelin::net::NetRequest>(http.url("/plain"));
    plain->setHandler(std::make_shared<brelin::net::SaveToString>(&body));
    EXPECT_TRUE(brelin::net::runRequest(queue, plain));
    EXPECT_EQ(body, "a manifest");
    EXPECT_FALSE(results.wait("large", 0ms).has_value());
    slow.open();
    const auto largeResult = results.wait("large", 60s);
    ASSERT_TRUE(largeResult.has_value());
    EXPECT_TRUE(largeResult->verified);
    EXPECT_LE(stuck.peakBuffered(), small.bufferedBytes);
  }
  EXPECT_TRUE(testsupport::readFile(dir / "slow/large") == large);
  EXPECT_TRUE(testsupport::readFile(dir / "other") == other);
}

// An LZMA copy that fails for good (missing, damaged, longer than stated, not decoding to the
// file) falls back to the raw copy once, with a line saying why, and is asked for once: an edge
// that cached the failure would give it again.
TEST_F(TransferFlowTest, AnLzmaCopyThatFailsForGoodFallsBackToTheRawCopyOnce) {
  const std::string content = testsupport::pseudoRandomBytes(100000, 3) + std::string(100000, 'r');
  const std::string stream = testsupport::lzmaAlone(content);
  const std::string rawUrl = serve("raw", content);
  http.on("/missing.lzma", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>not here</html>", "text/html");
  });
  std::string damaged = stream;
  damaged[damaged.size() / 2] ^= 0x40;
  serve("damaged.lzma", damaged);
  serve("longer.lzma", stream + "x");
  const std::string otherStream = testsupport::lzmaAlone(std::string(content.size(), 'o'));
  serve("other.lzma", otherStream);
  serve("shorter.lzma", stream.substr(0, stream.size() - 1));
  struct Row {
    const char* what;
    const char* path;
    std::string stated;  // the copy as the release states it (its SHA-1 and size)
    std::string logged;
  } rows[] = {
      {"a missing copy", "/missing.lzma", stream, "(the server answered HTTP status 404); the raw copy"},
      {"damaged bytes", "/damaged.lzma", stream,
       "its bytes do not match their SHA-1 (expected " + sha1(stream) + ", received " + sha1(damaged) + ")"},
      {"a copy one byte longer", "/longer.lzma", stream, "the server announced more than the"},
      {"a copy one byte shorter", "/shorter.lzma", stream,
       "the server sent " + std::to_string(stream.size() - 1) + " of the " + std::to_string(stream.size()) +
           " bytes asked for"},
      {"a copy of another file", "/other.lzma", otherStream,
       "the content decodes to other bytes than the release states"},
  };
  brelin::net::NetQueue queue;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto out = dir / (std::string(r.path).substr(1) + ".out");
    engine::ContentToFetch wanted{sha1(content), content.size(), {}};
    wanted.forms.push_back(Form::of(Form::Kind::Lzma, http.url(r.path), sha1(r.stated), r.stated.size(), out));
    wanted.forms.push_back(Form::of(Form::Kind::Raw, rawUrl, sha1(content), content.size(), out));
    const auto result = fetchAlone(queue, wanted);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->verified);
    EXPECT_EQ(result->form, 1u);
    EXPECT_TRUE(testsupport::readFile(out) == content);
    EXPECT_EQ(asked(r.path), 1);
    EXPECT_TRUE(log.contains("The LZMA copy " + http.url(r.path) + " was refused (")) << r.logged;
    EXPECT_TRUE(log.contains(r.logged)) << r.logged;
    log.clear();
  }
  EXPECT_EQ(asked("/raw"), 5);
}

// Decoders reserve what a stream made as the publisher makes it needs; a stream whose header
// asks for more takes the rest when it is free, and falls back to the raw copy when it is not.
TEST_F(TransferFlowTest, AnLzmaStreamAskingForMoreMemoryThanIsFreeFallsBackToTheRawCopy) {
  const std::string content = testsupport::pseudoRandomBytes(100000, 5) + std::string(100000, 'm');
  // The encoder's dictionary covers the whole content: four times what the publisher takes.
  const std::string stream = testsupport::lzmaAlone(content);
  const std::string rawUrl = serve("raw", content);
  const std::string lzmaUrl = serve("c.lzma", stream);
  brelin::filesystem::posix_filesystem fs;
  brelin::net::NetQueue queue;
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room ? "with room" : "without room");
    TransferEngine::Options options = quick();
    if (!room) options.decoderBytes = 1;  // only the first reservation is granted, alone
    Results results;
    const auto out = dir / (room ? "with" : "without");
    {
      TransferEngine engine(fs, queue, options);
      engine::ContentToFetch wanted{sha1(content), content.size(), {}};
      wanted.forms.push_back(Form::of(Form::Kind::Lzma, lzmaUrl, sha1(stream), stream.size(), out));
      wanted.forms.push_back(Form::of(Form::Kind::Raw, rawUrl, sha1(content), content.size(), out));
      engine.fetch(wanted, nullptr, results.doneFor("c"));
      const auto result = results.wait("c");
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(result->verified);
      EXPECT_EQ(result->form, room ? 0u : 1u);
    }
    EXPECT_TRUE(testsupport::readFile(out) == content);
  }
  EXPECT_EQ(asked("/raw"), 1);
}

// A raw copy taken before the LZMA copy (it ends first on a fast link) that is missing falls
// back to the LZMA copy once, which decodes to exactly the content; the raw copy is asked once.
TEST_F(TransferFlowTest, ARawCopyTakenFirstThatIsMissingFallsBackToTheLzmaCopyOnce) {
  const std::string content = testsupport::pseudoRandomBytes(100000, 4) + std::string(300000, 'r');
  const std::string stream = testsupport::lzmaAlone(content);
  const std::string lzmaUrl = serve("c.lzma", stream);
  http.on("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  brelin::net::NetQueue queue;
  const auto out = dir / "c";
  engine::ContentToFetch wanted{sha1(content), content.size(), {}};
  wanted.forms.push_back(Form::of(Form::Kind::Raw, http.url("/gone"), sha1(content), content.size(), out));
  wanted.forms.push_back(Form::of(Form::Kind::Lzma, lzmaUrl, sha1(stream), stream.size(), out));
  const auto result = fetchAlone(queue, wanted);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->verified);
  EXPECT_EQ(result->form, 1u);
  EXPECT_TRUE(testsupport::readFile(out) == content);
  EXPECT_EQ(asked("/gone"), 1);
  EXPECT_EQ(asked("/c.lzma"), 1);
  EXPECT_TRUE(log.contains("The raw copy " + http.url("/gone") +
                           " was refused (the server answered HTTP status 404); "
                           "the LZMA copy " +
                           lzmaUrl + " is downloaded instead."));
}

// The decoders' memory set aside for a stream is what the publisher's dictionary needs (a
// quarter of the content, a power of two), not the content's size: within a budget of 3 MiB,
// eight streams of 1 MiB decode at once. The server answers none until all are asked.
TEST_F(TransferFlowTest, ManyLzmaCopiesDecodeAtOnce) {
  constexpr int count = 8;
  std::mutex mutex;
  std::condition_variable changed;
  int asking = 0;
  bool waitedInVain = false;
  std::vector<std::string> contents;
  for (int i = 0; i < count; ++i) {
    contents.push_back(testsupport::pseudoRandomBytes(4096, 10 + i) + std::string((1u << 20) - 4096, 'a' + i));
    const std::string stream = testsupport::lzmaAlone(contents.back(), {.dictionary = 256u << 10});
    http.on("/s" + std::to_string(i), [&, stream](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      ++asking;
      changed.notify_all();
      if (!changed.wait_for(lock, 5s, [&] { return asking >= count; })) waitedInVain = true;
      res.set_content(stream, "application/octet-stream");
    });
  }
  brelin::filesystem::posix_filesystem fs;
  brelin::net::NetQueue queue("test", brelin::net::NetQueue::contentLimits);
  TransferEngine::Options options = quick();
  options.decoderBytes = 3u << 20;
  Results results;
  {
    TransferEngine engine(fs, queue, options);
    for (int i = 0; i < count; ++i) {
      const std::string stream = testsupport::lzmaAlone(contents[i], {.dictionary = 256u << 10});
      engine::ContentToFetch wanted{sha1(contents[i]), contents[i].size(), {}};
      wanted.forms.push_back(Form::of(Form::Kind::Lzma, http.url("/s" + std::to_string(i)), sha1(stream), stream.size(),
                                      dir / std::to_string(i)));
      engine.fetch(wanted, nullptr, results.doneFor(std::to_string(i)));
    }
    for (int i = 0; i < count; ++i) {
      const auto result = results.wait(std::to_string(i));
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(result->verified);
    }
  }
  EXPECT_FALSE(waitedInVain);
  for (int i = 0; i < count; ++i) EXPECT_TRUE(testsupport::readFile(dir / std::to_string(i)) == contents[i]);
}

// A raw copy whose bytes do not match is asked again, after a wait, up to 4 times in all,
// each mismatch logged with the SHA-1 expected and received; the result says damaged.
TEST_F(TransferFlowTest, AMismatchIsNamedAndAskedAgain) {
  const std::string content(70000, 'c');
  const std::string wrong(70000, 'w');
  const std::string url = serve("c", wrong);
  brelin::filesystem::posix_filesystem fs;
  brelin::net::NetQueue queue;
  Results results;
  {
    TransferEngine engine(fs, queue, quick());
    engine.fetch(raw(url, content, dir / "c"), nullptr, results.doneFor("c"));
    const auto result = results.wait("c");
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->verified);
    EXPECT_EQ(result->transfer.status, brelin::net::NetRequest::Failed);
    EXPECT_EQ(result->transfer.httpCode, 200);
  }
  EXPECT_EQ(asked("/c"), 4);
  EXPECT_EQ(log.count("were refused: its bytes do not match their SHA-1 (expected " + sha1(content) + ", received " +
                      sha1(wrong) + ")"),
            4);
}

// Cancelled, every fetch ends at once as cancelled: a transfer under way (here one that
// trickles), a retry waiting for its time, and one not yet started.
TEST_F(TransferFlowTest, CancellingEndsEveryFetchAtOnce) {
  http.on("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      std::this_thread::sleep_for(20ms);
      sink.write("s", 1);
      return offset < 100000;
    });
  });
  http.on("/busy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "20");
  });
  brelin::filesystem::posix_filesystem fs;
  brelin::net::NetQueue queue;
  Results results;
  const auto started = std::chrono::steady_clock::now();
  {
    TransferEngine engine(fs, queue, quick());
    const std::string content(100000, 's');
    engine.fetch(raw(http.url("/slow"), content, dir / "slow"), nullptr, results.doneFor("slow"));
    engine.fetch(raw(http.url("/busy"), content, dir / "busy"), nullptr, results.doneFor("busy"));
    for (int i = 0; i < 2000 && asked("/busy") == 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    engine.cancel();
    engine.fetch(raw(http.url("/slow"), content, dir / "late"), nullptr, results.doneFor("late"));
    for (const char* name : {"slow", "busy", "late"}) {
      const auto result = results.wait(name, 10s);
      ASSERT_TRUE(result.has_value()) << name;
      EXPECT_FALSE(result->verified) << name;
      EXPECT_TRUE(result->cancelled) << name;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(asked("/busy"), 1) << "the retry waiting for its time was not made";
}

}  // namespace
