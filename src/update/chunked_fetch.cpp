/*
 * Rebuilds a file from compressed chunks fetched over HTTP and chunks already present in the
 * installed copy. prepare() creates the new file and one request per planned range; once those
 * requests have ended, complete() fills the gaps from the installed file and compares the result
 * with the expected SHA-1. In between, the range handlers decode, check and write chunks as the
 * bytes arrive. They share the owner's file, byte count and first failure without a lock, so their
 * callbacks must not run at the same time, and the owner must outlive the requests. A separate
 * handler collects an index in memory up to a size limit.
 */
#include "update/chunked_fetch.h"

#include <cinttypes>
#include <cstdio>

#include "chunks/chunk_codec.h"
#include "util/strings.h"

using brelin::filesystem::path;
using brelin::net::NetHandler;
using brelin::net::NetRequest;

namespace {

// Retries after the first attempt, so a range is asked for three times at most.
constexpr int rangeRetries = 2;

}  // namespace

// Header names are compared without regard to case and the first match counts. A missing header
// gives an empty string, just like an empty one.
std::string responseHeader(const NetRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.responseHeaders) {
    if (util::compareNoCase(key, name)) return util::trim(value);
  }
  return {};
}

// One Range request over chunks [first, last] of the copy: frames are decoded and written
// as soon as each is whole, so no more than one frame is held.
class ChunkedFetch::RangeHandler : public NetHandler {
 public:
  RangeHandler(ChunkedFetch& owner, const chunks::FetchRange& range, bool whole)
      : owner_(owner), range_(range), whole_(whole) {}

  // Returning true ends the transfer. Each stop() goes with either ignored_ or a failure of the
  // owner, which is how finish() knows not to retry.
  bool write(NetRequest* request, const char* data, std::size_t size) override {
    if (stopped_) return true;
    // Looked at with the first bytes of an attempt, before they count as chunk data: an answer for
    // other bytes would be decoded at the wrong place.
    if (!checked_) {
      checked_ = true;
      if (!whole_ && !rangeAnswered(*request)) {
        ignored_ = true;
        return stop();
      }
    }
    owner_.received(static_cast<long long>(size));
    while (size > 0) {
      if (chunk_ > range_.last) {
        owner_.fail("the server sent more than the range asked for");
        return stop();
      }
      const chunks::IndexedChunk& c = owner_.index_.chunks[chunk_];
      // A network block need not end where a frame does. With 90 of 100 bytes held and 250
      // arriving, 10 complete the frame and the other 240 go on to the next chunk.
      const std::size_t take = std::min<std::size_t>(size, c.packedLength - frame_.size());
      frame_.append(data, take);
      data += take;
      size -= take;
      if (frame_.size() < c.packedLength) break;
      std::string decoded;
      if (!chunks::decompressChunk(frame_, c.length, decoded) || chunks::hashChunk(decoded) != c.hash) {
        owner_.fail("chunk " + std::to_string(chunk_) + " does not match its hash");
        return stop();
      }
      if (!owner_.writeChunk(chunk_, decoded)) return stop();
      frame_.clear();
      ++chunk_;
    }
    return false;
  }

  int finish(NetRequest* request) override {
    if (ignored_) {
      owner_.fail(request->httpCode == 200 ? "the server ignored the Range header"
                                           : "the transfer of a range failed (HTTP " + std::to_string(request->httpCode) + ")");
      return Fail;
    }
    // The failure is the owner's, so one range that failed also keeps the others from finishing as
    // done or trying again.
    if (!owner_.failure_.empty()) return Fail;
    if (request->status == NetRequest::Succeeded && chunk_ > range_.last) return Done;
    if (request->status == NetRequest::Succeeded) {
      owner_.fail("the server sent less than the range asked for");
      return Fail;
    }
    if (retries_ >= rangeRetries) {
      owner_.fail("the transfer of a range failed (HTTP " + std::to_string(request->httpCode) + ")");
      return Fail;
    }
    ++retries_;
    // Takes back what this attempt added to the progress, since the range is fetched again from
    // its first chunk. Chunks already written are simply written again at the same offsets.
    owner_.received(-static_cast<long long>(bytesOfThisAttempt()));
    chunk_ = range_.first;
    frame_.clear();
    checked_ = false;
    return Retry;
  }

 private:
  bool stop() {
    stopped_ = true;
    return true;
  }
  std::uint64_t bytesOfThisAttempt() const {
    // Whole chunks plus the frame in progress. For a range starting at 1000 whose first chunk
    // takes 300 packed bytes, a break 50 bytes into the second gives 1300 - 1000 + 50 = 350.
    return (chunk_ > range_.last ? range_.end : owner_.index_.chunks[chunk_].packedOffset) - range_.begin + frame_.size();
  }
  // "Content-Range: bytes B-E/T" naming exactly the range asked for and the copy's size.
  bool rangeAnswered(const NetRequest& request) const {
    const std::string value = responseHeader(request, "Content-Range");
    std::uint64_t b = 0;
    std::uint64_t e = 0;
    std::uint64_t t = 0;
    char tail = 0;
    if (std::sscanf(value.c_str(), "bytes %" SCNu64 "-%" SCNu64 "/%" SCNu64 "%c", &b, &e, &t, &tail) != 3) return false;
    // The header's last byte is inclusive while range_.end is exclusive: 1000-1499 answers the
    // range from 1000 to 1500.
    return b == range_.begin && e + 1 == range_.end && t == owner_.index_.objectSize;
  }

  ChunkedFetch& owner_;
  const chunks::FetchRange range_;
  const bool whole_;  // the range is the whole copy: asked for without a Range header
  std::size_t chunk_ = range_.first;
  std::string frame_;
  bool checked_ = false;
  bool ignored_ = false;
  bool stopped_ = false;
  int retries_ = 0;
};

ChunkedFetch::ChunkedFetch(const brelin::filesystem::base_filesystem& fs, chunks::ChunkIndex index,
                           chunks::DeltaPlan plan, std::string objectUrl, path installed, path home,
                           std::function<void(long long, long long)> progress)
    : fs_(fs),
      index_(std::move(index)),
      plan_(std::move(plan)),
      objectUrl_(std::move(objectUrl)),
      installed_(std::move(installed)),
      home_(std::move(home)),
      progress_(std::move(progress)),
      written_(index_.chunks.size(), false) {}

// Covers a fetch given up before complete(): the file is closed but not removed from disk.
ChunkedFetch::~ChunkedFetch() {
  std::error_code ignored;
  if (file_) fs_.close_file(file_, ignored);
}

// Call once, before complete(). An empty list can mean that nothing needs fetching or that the
// file could not be made; complete() tells the two apart by the recorded failure.
std::vector<std::shared_ptr<NetRequest>> ChunkedFetch::prepare() {
  std::error_code ec;
  file_ = fs_.create_file(home_, false, ec);
  if (ec) {
    fail("the file cannot be made: " + ec.message());
    return {};
  }
  for (const chunks::FetchRange& range : plan_.ranges) {
    auto request = std::make_shared<NetRequest>(objectUrl_);
    const bool whole = range.begin == 0 && range.end == index_.objectSize;
    if (!whole) request->headers["Range"] = "bytes=" + std::to_string(range.begin) + "-" + std::to_string(range.end - 1);
    request->setHandler(std::make_shared<RangeHandler>(*this, range, whole));
    requests_.push_back(request);
  }
  return requests_;
}

void ChunkedFetch::fail(std::string reason) {
  // The first reason is kept, as later ones tend to follow from it.
  if (failure_.empty()) failure_ = std::move(reason);
}

void ChunkedFetch::received(long long bytes) {
  receivedBytes_ += bytes;
  if (progress_) progress_(receivedBytes_, static_cast<long long>(plan_.fetchBytes));
}

bool ChunkedFetch::writeChunk(std::size_t chunk, const std::string& bytes) {
  std::error_code ec;
  // Moving and writing are two steps on one shared handle, so another write in between would land
  // at the wrong offset.
  if (!fs_.set_file_pointer(file_, index_.chunks[chunk].offset, ec) || !fs_.write_file(file_, bytes, ec)) {
    fail("the file cannot be written: " + ec.message());
    return false;
  }
  written_[chunk] = true;
  return true;
}

bool ChunkedFetch::complete(const std::string& expectedSha1, bool executable) {
  std::error_code ec;
  auto failed = [&](std::string reason) {
    fail(std::move(reason));
    std::error_code ignored;
    if (file_) fs_.close_file(file_, ignored);
    fs_.remove(home_, ignored);
    return false;
  };
  for (const auto& request : requests_) {
    if (request->status != NetRequest::Succeeded) return failed("a range could not be fetched");
  }
  if (!failure_.empty()) return failed(failure_);
  if (!file_) return failed("the file is not open");

  fs_.set_file_pointer(file_, 0, ec);  // the file's end is set by its last chunk
  brelin::filesystem::file_handle from;
  std::string bytes;
  for (std::size_t i = 0; i < index_.chunks.size() && !ec; ++i) {
    if (written_[i]) continue;
    if (!plan_.local[i]) return failed("chunk " + std::to_string(i) + " was neither fetched nor found");
    // Opened when the first local chunk is needed; if all chunks were fetched, the installed file
    // is not touched.
    if (!from) from = fs_.open_file(installed_, "rb", ec);
    if (ec) break;
    if (!fs_.set_file_pointer(from, *plan_.local[i], ec) || !fs_.read_file(from, bytes, index_.chunks[i].length, ec)) break;
    if (bytes.size() != index_.chunks[i].length) return failed("the installed file changed while it was read");
    // Local chunks are not checked against their own hashes here; the SHA-1 over the whole file
    // below covers them.
    if (!writeChunk(i, bytes)) break;
  }
  std::error_code ignored;
  if (from) fs_.close_file(from, ignored);
  if (ec) return failed("the installed file cannot be read: " + ec.message());
  // writeChunk() reports through the owner's failure and not through this `ec`, so both are looked
  // at after the loop.
  if (!failure_.empty()) return failed(failure_);
  if (!fs_.close_file(file_, ec)) return failed("the file cannot be written: " + ec.message());

  // What is on disk is what counts: read back and compared with the release.
  SHA1 hash;
  std::uint64_t size = 0;
  from = fs_.open_file(home_, "rb", ec);
  while (!ec && fs_.read_file(from, bytes, 1u << 20, ec) && !bytes.empty()) {
    hash.update(bytes.data(), bytes.size());
    size += bytes.size();
  }
  if (from) fs_.close_file(from, ignored);
  if (ec) return failed("the new file cannot be read back: " + ec.message());
  // The hash is compared as text, so expectedSha1 has to be in the form that final() returns.
  if (size != index_.contentSize || hash.final() != expectedSha1) return failed("the rebuilt file has the wrong SHA-1");
  // Done after the comparison, so a file with the wrong content is removed without having been
  // made executable.
  if (executable && !fs_.set_executable(home_, true, ec)) return failed("the file cannot be made executable: " + ec.message());
  return true;
}

// These three codes are taken to mean that there is no index to be had, which notOffered_ records,
// and a retry would not help. Other failures get one more attempt with an empty body, except an
// answer over the limit, which would be just as large again.
int IndexHandler::finish(NetRequest* request) {
  if (request->status == NetRequest::Succeeded && !tooLarge_) return Done;
  if (request->httpCode == 404 || request->httpCode == 403 || request->httpCode == 410) {
    notOffered_ = true;
    return Fail;
  }
  if (tooLarge_ || retries_ >= 1) return Fail;
  ++retries_;
  body_.clear();
  return Retry;
}

bool IndexHandler::write(NetRequest*, const char* data, std::size_t size) {
  // Checked before appending, so the body never grows past limit_; a body of exactly that size is
  // accepted.
  if (body_.size() + size > limit_) {
    tooLarge_ = true;
    return true;
  }
  body_.append(data, size);
  return false;
}
