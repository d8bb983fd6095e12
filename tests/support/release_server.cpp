/*
 * Answers HTTP requests from maps that the test fills: publishing stores each content and the
 * manifest as blobs under /blobs/ and returns an entry that points at the manifest. The handler
 * looks in turn at holds, the test's own answers, the product documents, planned failures and the
 * blobs, and counts requests and blob bytes as it goes. Server threads and the test share this
 * state under one mutex that is not recursive, so a method that calls addBlob must not hold it.
 */
#include "release_server.h"

#include <httplib.h>

#include <json/value.h>
#include <json/writer.h>
#include <chrono>
#include <functional>
#include <thread>

#include <cinttypes>
#include <cstdio>

#include "chunks/chunk_index.h"
#include "codec/sha1.h"
#include "lzma_streams.h"
#include "packed_chunks.h"

namespace testsupport {

std::string releaseSha1(const std::string& bytes) { return sha1(bytes); }

// The values are pasted in without JSON escaping, so a version name or URL must hold no quotes or
// backslashes.
std::string productRelease(const std::string& versionName, const UpdateEntry& entry) {
  return R"([{"availability": {"progress": 100}, "manifest": {"sha1": ")" + entry.releaseManifestSha1 +
         R"(", "size": )" + std::to_string(entry.releaseManifestSize) + R"(, "url": ")" + entry.releaseManifestUrl +
         R"("}, "version": {"name": ")" + versionName + R"("}}])";
}

ReleaseServer::ReleaseServer() {
  http.on(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    // Counted before the wait below, so a test can see through requestsFor that a held request has
    // arrived; wait_for gives up the mutex while it waits.
    ++requests_[req.path];
    // A held content is answered once it is let go (or after a minute, so that a failed test
    // cannot hang the server).
    released_.wait_for(lock, std::chrono::minutes(1), [&] { return held_.count(req.path) == 0; });
    if (const auto own = answers_.find(req.path); own != answers_.end()) {
      // The handler is copied and run without the lock: it may call this server's methods, which
      // lock the same mutex, and forgetAnswers may erase the map's copy meanwhile.
      const HttpFixture::Handler answer = own->second;
      lock.unlock();
      answer(req, res);
      return;
    }
    if (req.path == "/v1/products/launcher/abc/linux.json") {
      // As a static server answers: a validator of the bytes, and 304 to a request that has it.
      const std::string etag = "\"" + std::to_string(std::hash<std::string>{}(product_)) + "\"";
      res.set_header("ETag", etag);
      if (req.get_header_value("If-None-Match") == etag) {
        res.status = 304;
        ++notModified_;
        return;
      }
      res.set_content(product_, "application/octet-stream");
      return;
    }
    if (req.path == "/v1/products/launcher/abc/linux.json.sig" && productSignature_) {
      res.set_content(*productSignature_, "application/octet-stream");
      return;
    }
    if (req.path == "/v1/products/launcher/abc/linux.json.signed" && signedProduct_) {
      res.set_content(*signedProduct_, "application/octet-stream");
      return;
    }
    // The count goes down with each refusal: failNext(sha, 2) gives 500 twice and then the
    // content. Refused requests do not reach the range and byte counts below.
    if (auto f = failures_.find(req.path); f != failures_.end() && f->second > 0) {
      --f->second;
      res.status = 500;
      return;
    }
    const auto blob = blobs_.find(req.path);
    if (blob == blobs_.end()) {
      res.status = 404;
      return;
    }
    const std::string range = req.get_header_value("Range");
    if (!range.empty()) {
      ++rangeRequests_[req.path];
      std::uint64_t start = 0;
      if (std::sscanf(range.c_str(), "bytes=%" SCNu64 "-", &start) == 1) rangeStarts_.emplace_back(req.path, start);
    }
    long long rate = 0;
    for (const auto& [content, bytesPerSecond] : throttled_) {
      // Matched as a part of the path, so throttling a SHA-1 also slows its .lzma copy; if several
      // entries match, the last in key order wins.
      if (req.path.find(content) != std::string::npos) rate = bytesPerSecond;
    }
    if (rate > 0) {
      // Sent in slices with pauses; the library cuts what it asks for to any range.
      const std::string bytes = blob->second;
      res.set_content_provider(
          bytes.size(), "application/octet-stream",
          [this, bytes, rate, where = req.path](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t slice = std::min<std::size_t>(length, 64 * 1024);
            // The pause lasts slice / rate seconds: 65536 bytes at 131072 a second wait 500000
            // microseconds. Multiplying first keeps the division from rounding a short pause down
            // to zero.
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(slice) * 1000000 / rate));
            if (!sink.write(bytes.data() + offset, slice)) return false;
            // Locked only now, so that the pause and the write hold up no other request; a slice
            // that the sink refused is not counted.
            std::lock_guard sent(mutex_);
            bytes_[where] += static_cast<long long>(slice);
            return true;
          });
    } else {
      res.set_content(blob->second, "application/octet-stream");
    }
    if (!range.empty() && ranges_ == RangeAnswer::Ignored) {
      // The library cuts every answer to the ranges it parsed: forgetting them makes it send
      // the whole body with 200, as a server that ignores Range does.
      const_cast<httplib::Request&>(req).ranges.clear();
    }
    if (!range.empty() && ranges_ == RangeAnswer::Shifted && !req.ranges.empty()) {
      // The bytes one further on than asked for, under a Content-Range that says so.
      auto& ranges = const_cast<httplib::Request&>(req).ranges;
      // "bytes=100-199" becomes 101-200; a negative end marks an open range and is left as it is.
      ranges[0].first += 1;
      if (ranges[0].second >= 0) ranges[0].second += 1;
    }
    if (rate > 0) return;  // counted as the slices go out
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // The body is still whole here, as the library cuts it later, so the count is worked out from
    // the header: "bytes=0-99" adds 100.
    if (!range.empty() && ranges_ == RangeAnswer::Honoured &&
        std::sscanf(range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last) == 2 && last < blob->second.size()) {
      bytes_[req.path] += static_cast<long long>(last - first + 1);
      return;
    }
    bytes_[req.path] += static_cast<long long>(res.body.size());
  });
}

// Members are destroyed after this body, http first; a handler still waiting on a hold could
// otherwise delay the server's stop for up to a minute.
ReleaseServer::~ReleaseServer() { letGo(); }

std::string ReleaseServer::addBlob(const std::string& name, const std::string& bytes) {
  std::lock_guard lock(mutex_);
  blobs_["/blobs/" + name] = bytes;
  return http.url("/blobs/" + name);
}

// Takes no lock itself, because addBlob locks for each content. Contents are stored by SHA-1, so
// equal files share one blob, and a path given twice keeps only its last entry.
UpdateEntry ReleaseServer::publish(const std::string& version, const std::vector<ReleaseItem>& items, bool lzma) {
  Json::Value files(Json::objectValue);
  for (const ReleaseItem& item : items) {
    Json::Value e(Json::objectValue);
    switch (item.kind) {
      case ReleaseItem::Directory: e["type"] = "Directory"; break;
      case ReleaseItem::Link:
        e["type"] = "Link";
        e["target"] = item.content;
        break;
      case ReleaseItem::File: {
        e["type"] = "File";
        e["executable"] = item.executable;
        const std::string sha = sha1(item.content);
        Json::Value raw(Json::objectValue);
        raw["sha1"] = sha;
        raw["size"] = Json::UInt64(item.content.size());
        raw["url"] = addBlob(sha, item.content);
        e["downloads"]["raw"] = raw;
        if (lzma) {
          // The size and hash in the manifest describe the packed bytes, but the blob is named
          // after the raw content's SHA-1, which is how corrupt finds it.
          const std::string packed = lzmaAlone(item.content);
          Json::Value z(Json::objectValue);
          z["sha1"] = sha1(packed);
          z["size"] = Json::UInt64(packed.size());
          z["url"] = addBlob(sha + ".lzma", packed);
          e["downloads"]["lzma"] = z;
        }
        break;
      }
    }
    files[item.path] = e;
  }
  Json::Value manifest(Json::objectValue);
  manifest["files"] = files;
  return publishManifestText(version, Json::writeString(Json::StreamWriterBuilder(), manifest));
}

UpdateEntry ReleaseServer::publishManifestText(const std::string& version, const std::string& manifest) {
  const std::string url = addBlob("manifest-" + version + "-" + sha1(manifest) + ".json", manifest);
  return UpdateEntry{version, url, sha1(manifest), "", manifest.size()};
}

void ReleaseServer::answer(const std::string& urlPath, HttpFixture::Handler handler) {
  std::lock_guard lock(mutex_);
  answers_[urlPath] = std::move(handler);
}

void ReleaseServer::forgetAnswers() {
  std::lock_guard lock(mutex_);
  answers_.clear();
}

void ReleaseServer::setProductManifest(const std::string& json) {
  std::lock_guard lock(mutex_);
  product_ = json;
}

void ReleaseServer::setProductSignature(const std::string& text) {
  std::lock_guard lock(mutex_);
  productSignature_ = text;
}

void ReleaseServer::setSignedProductManifest(const std::string& text) {
  std::lock_guard lock(mutex_);
  signedProduct_ = text;
}

void ReleaseServer::corrupt(const std::string& sha, bool lzmaCopy) {
  std::lock_guard lock(mutex_);
  std::string& bytes = blobs_["/blobs/" + sha + (lzmaCopy ? ".lzma" : "")];
  // Inverts the bytes at 13, 20, 27 and so on, which keeps the length, so a size check alone does
  // not notice; raw contents and very short copies grow instead.
  if (lzmaCopy && bytes.size() > 20) {
    for (std::size_t i = 13; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(~bytes[i]);
  } else {
    bytes += "corrupted";
  }
}

void ReleaseServer::offerChunks(const std::string& content) {
  std::string bytes;
  {
    // The lock ends with this block, since addBlob below takes it again. at() throws for a content
    // that was not published.
    std::lock_guard lock(mutex_);
    bytes = blobs_.at("/blobs/" + content);
  }
  PackedChunks packed = packChunks(bytes);
  packed.index.contentSha1 = content;  // the content it was published as
  addBlob(chunks::chunkedCopyOf(content), packed.object);
  addBlob(chunks::indexOf(content), chunks::serializeIndex(packed.index));
}

std::string ReleaseServer::blob(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return blobs_.at("/blobs/" + name);
}

void ReleaseServer::throttle(const std::string& sha1, long long bytesPerSecond) {
  std::lock_guard lock(mutex_);
  throttled_[sha1] = bytesPerSecond;
}

void ReleaseServer::answerRanges(RangeAnswer answer) {
  std::lock_guard lock(mutex_);
  ranges_ = answer;
}

long long ReleaseServer::bytesFor(const std::string& part) const {
  std::lock_guard lock(mutex_);
  long long n = 0;
  for (const auto& [p, bytes] : bytes_) n += p.find(part) != std::string::npos ? bytes : 0;
  return n;
}

std::vector<std::uint64_t> ReleaseServer::rangeStartsFor(const std::string& part) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> starts;
  for (const auto& [p, start] : rangeStarts_) {
    if (p.find(part) != std::string::npos) starts.push_back(start);
  }
  return starts;
}

int ReleaseServer::rangeRequestsFor(const std::string& part) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& [p, count] : rangeRequests_) n += p.find(part) != std::string::npos ? count : 0;
  return n;
}

void ReleaseServer::failNext(const std::string& sha, int times) {
  std::lock_guard lock(mutex_);
  failures_["/blobs/" + sha] = times;
}

void ReleaseServer::hold(const std::string& sha) {
  std::lock_guard lock(mutex_);
  held_.insert("/blobs/" + sha);
}

// Lets go of all held contents at once. The set is emptied under the lock before the notification,
// so a woken handler finds its path gone.
void ReleaseServer::letGo() {
  {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  released_.notify_all();
}

int ReleaseServer::requestsAt(const std::string& urlPath) const {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(urlPath);
  return found == requests_.end() ? 0 : found->second;
}

int ReleaseServer::requestsFor(const std::string& part) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& [p, count] : requests_) {
    if (p.find(part) != std::string::npos) n += count;
  }
  return n;
}

}  // namespace testsupport
