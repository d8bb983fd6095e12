// Updates by chunks against a real HTTP server: only the chunks the installed file lacks
// cross the wire, and every way this can fail ends with the whole content, verified.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chunks/chunk_index.h"
#include "codec/sha1.h"
#include "engine/update_executor.h"
#include "lzma_streams.h"
#include "net/net_queue.h"
#include "update_fixture.h"

namespace {

using engine::UpdateEntry;
using engine::UpdateExecutor;

using testsupport::ReleaseItem;

class DeltaUpdate : public UpdateTest {
 protected:
  DeltaUpdate() {
    base_ = testsupport::pseudoRandomBytes(3 << 20, 21);
    edited_ = base_;
    // Scattered small changes: a few chunks of the 3 MiB differ.
    for (std::size_t at : {std::size_t{1000}, edited_.size() / 3, edited_.size() / 2, edited_.size() - 50}) {
      edited_.replace(at, 20, "twenty changed bytes");
    }
    edited_.insert(edited_.size() / 4, "an insertion that shifts everything after it");
  }

  bool run(const UpdateEntry& entry) {
    brelin::net::NetQueue queue;
    return UpdateExecutor(fs, queue, entry, component(), dir / "staging", {}, {}).run();
  }
  brelin::filesystem::path component() const { return dir / "component"; }
  std::vector<ReleaseItem> items(const std::string& big) const {
    return {{ReleaseItem::File, "lib/modules", big, true}, {ReleaseItem::File, "small", "small file", false}};
  }
  // Installs the first release, then publishes the second with its chunked copy.
  UpdateEntry installThenPublish(bool lzma = false) {
    EXPECT_TRUE(run(server.publish("1", items(base_), lzma)));
    const UpdateEntry second = server.publish("2", items(edited_), lzma);
    server.offerChunks(sha1(edited_));
    return second;
  }
  std::string installed() const { return testsupport::readFile(component() / "lib/modules"); }
  bool executable() const {
    std::error_code ec;
    return fs.status(component() / "lib/modules", ec).permissions == 1;
  }
  long long rawBytes() const { return server.bytesFor("/blobs/" + sha1(edited_)) - chunkBytes() - indexBytes(); }
  long long chunkBytes() const { return server.bytesFor(chunks::chunkedCopyOf(sha1(edited_))) - indexBytes(); }
  long long indexBytes() const { return server.bytesFor(chunks::indexOf(sha1(edited_))); }

  // Flips the byte at `at` of chunk `chunk`'s frame in the chunked copy of `content` (the
  // middle of the frame when `at` is past its end).
  static void spoilChunk(testsupport::ReleaseServer& s, const std::string& content, std::size_t chunk, std::size_t at) {
    std::string error;
    const chunks::ChunkIndex index = chunks::parseIndex(s.blob(chunks::indexOf(content)), error).value();
    const chunks::IndexedChunk& c = index.chunks.at(chunk);
    std::string object = s.blob(chunks::chunkedCopyOf(content));
    char& byte = object[c.packedOffset + (at < c.packedLength ? at : c.packedLength / 2)];
    byte = static_cast<char>(~byte);
    s.addBlob(chunks::chunkedCopyOf(content), object);
  }

  std::string base_;
  std::string edited_;
};

TEST_F(DeltaUpdate, FetchesOnlyTheChunksTheInstalledFileLacks) {
  const UpdateEntry second = installThenPublish();
  ASSERT_TRUE(run(second));
  EXPECT_EQ(installed(), edited_);
  EXPECT_TRUE(executable());
  EXPECT_EQ(rawBytes(), 0);
  EXPECT_GT(chunkBytes(), 0);
  // Five edits cost a few chunks each, far from the 3 MiB of the file.
  EXPECT_LT(chunkBytes(), static_cast<long long>(edited_.size() / 8));
  EXPECT_GE(server.rangeRequestsFor(chunks::chunkedCopyOf(sha1(edited_))), 2);
  EXPECT_TRUE(logged("by chunks:"));
}

TEST_F(DeltaUpdate, AnLzmaDownloadIsReplacedByChunksToo) {
  const UpdateEntry second = installThenPublish(true);
  ASSERT_TRUE(run(second));
  EXPECT_EQ(installed(), edited_);
  EXPECT_EQ(server.bytesFor(sha1(edited_) + ".lzma"), 0);
}

TEST_F(DeltaUpdate, AFreshInstallFetchesTheWholeChunkedCopyInOneRequest) {
  const UpdateEntry entry = server.publish("1", items(base_));
  server.offerChunks(sha1(base_));
  ASSERT_TRUE(run(entry));
  EXPECT_EQ(installed(), base_);
  EXPECT_EQ(server.requestsFor(chunks::chunkedCopyOf(sha1(base_))), 1);
  EXPECT_EQ(server.rangeRequestsFor(chunks::chunkedCopyOf(sha1(base_))), 0);
}

// Every failure of the chunked path ends with the whole content, downloaded once. The cases
// run in this order on one server: the first finds no index at all, the last leaves the
// chunked copy failing.
TEST_F(DeltaUpdate, EveryFailureFallsBackToTheWholeContent) {
  using Server = testsupport::ReleaseServer;
  const std::string content = sha1(edited_);
  struct Case {
    const char* name;
    std::function<void(Server&)> spoil;
    const char* logLine;
  };
  const Case cases[] = {
      {"no index", [](Server&) {}, "No chunk index is offered"},
      {"a damaged index",
       [&](Server& s) {
         s.offerChunks(content);
         s.addBlob(chunks::indexOf(content), "BVZCHUNK and then nonsense of a length that is no index");
       },
       "cannot be used"},
      {"an index larger than any index of the content",
       [&](Server& s) {
         s.offerChunks(content);
         s.addBlob(chunks::indexOf(content), std::string(chunks::indexSizeLimit(edited_.size()) + 1, 'x'));
       },
       "too large"},
      {"the index of another content",
       [&](Server& s) {
         s.offerChunks(sha1(base_));
         s.addBlob(chunks::indexOf(content), s.blob(chunks::indexOf(sha1(base_))));
       },
       "cannot be used"},
      {"a server that ignores Range",
       [&](Server& s) {
         s.offerChunks(content);
         s.answerRanges(Server::RangeAnswer::Ignored);
       },
       "ignored the Range header"},
      {"a chunk that does not decode",
       [&](Server& s) {
         s.offerChunks(content);
         spoilChunk(s, content, 0, 0);  // its frame's magic number
       },
       "chunk 0 cannot be decoded"},
      {"a chunk that decodes to other bytes",
       [&](Server& s) {
         s.offerChunks(content);
         // Random bytes are stored, not compressed: a byte in the middle of the frame is one
         // of the chunk's, and the frame still decodes. The first chunk holds an edit: it is
         // fetched.
         spoilChunk(s, content, 0, ~std::size_t{0});
       },
       "chunk 0 does not match its hash"},
      {"a server that answers another range",
       [&](Server& s) {
         s.offerChunks(content);
         s.answerRanges(Server::RangeAnswer::Shifted);
       },
       "answered another range"},
      {"an index and chunks of other bytes than the content",
       [&](Server& s) {
         // Well formed and each chunk true to its hash, but of a file one byte off.
         std::string other = edited_;
         other[other.size() / 2] ^= 1;
         const std::string forged = sha1(other);
         s.addBlob(forged, other);
         s.offerChunks(forged);
         std::string error;
         chunks::ChunkIndex index = chunks::parseIndex(s.blob(chunks::indexOf(forged)), error).value();
         index.contentSha1 = content;
         s.addBlob(chunks::indexOf(content), chunks::serializeIndex(index));
         s.addBlob(chunks::chunkedCopyOf(content), s.blob(chunks::chunkedCopyOf(forged)));
       },
       "the rebuilt file has the wrong SHA-1"},
      {"a chunked copy that cannot be fetched",
       [&](Server& s) {
         s.offerChunks(content);
         s.failNext(chunks::chunkedCopyOf(content), 1000);
       },
       "a range could not be fetched"},
  };
  const UpdateEntry first = server.publish("1", items(base_));
  const UpdateEntry second = server.publish("2", items(edited_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs.recursive_remove(component(), ec);
    server.answerRanges(Server::RangeAnswer::Honoured);
    ASSERT_TRUE(run(first));
    c.spoil(server);
    const int wholeBefore = server.requestsFor("/blobs/" + content) - server.requestsFor(content + ".zchunks");
    ASSERT_TRUE(run(second));
    EXPECT_EQ(installed(), edited_);
    EXPECT_TRUE(executable());
    EXPECT_EQ(server.requestsFor("/blobs/" + content) - server.requestsFor(content + ".zchunks") - wholeBefore, 1);
    EXPECT_TRUE(logged(c.logLine)) << c.logLine;
  }
}

// An index is fetched beside the other downloads, never before them: while it is held
// (then answered, or then failing), the contents that are no candidates already download.
TEST_F(DeltaUpdate, OtherContentsDownloadWhileAnIndexIsOnItsWay) {
  const std::string content = sha1(edited_);
  const std::string otherSmall = "another small file";
  const UpdateEntry first = server.publish("1", items(base_));
  const UpdateEntry second = server.publish(
      "2", {{ReleaseItem::File, "lib/modules", edited_, true}, {ReleaseItem::File, "small", otherSmall, false}});
  server.offerChunks(content);
  for (const bool indexFails : {false, true}) {
    SCOPED_TRACE(indexFails ? "the index fails" : "the index is answered");
    std::error_code ec;
    fs.recursive_remove(component(), ec);
    ASSERT_TRUE(run(first));
    const int chunkRequestsBefore =
        server.requestsFor(chunks::chunkedCopyOf(content)) - server.requestsFor(chunks::indexOf(content));
    server.hold(chunks::indexOf(content));
    if (indexFails) server.failNext(chunks::indexOf(content), 1000);
    bool updated = false;
    std::thread update([&] { updated = run(second); });
    bool smallWhileHeld = false;
    for (int i = 0; i < 1000 && !smallWhileHeld; ++i) {
      smallWhileHeld = server.requestsFor("/blobs/" + sha1(otherSmall)) > 0;
      if (!smallWhileHeld) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.letGo();
    update.join();
    EXPECT_TRUE(smallWhileHeld);
    ASSERT_TRUE(updated);
    EXPECT_EQ(installed(), edited_);
    EXPECT_EQ(testsupport::readFile(component() / "small"), otherSmall);
    const int chunkRequests = server.requestsFor(chunks::chunkedCopyOf(content)) -
                              server.requestsFor(chunks::indexOf(content)) - chunkRequestsBefore;
    if (indexFails) {
      EXPECT_EQ(chunkRequests, 0);
      EXPECT_TRUE(logged("could not be fetched (HTTP 500); it is downloaded whole."));
    } else {
      EXPECT_GT(chunkRequests, 0);
    }
  }
}

}  // namespace
