// Publishes releases made in a test and serves them from a real HTTP fixture: a release
// manifest per release, every content raw and, when asked, LZMA-compressed or chunked, and
// a product manifest. Range requests are answered as a web server does, or ignored. Contents can be corrupted, made to
// fail a number of times, or held back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/update_entry.h"
#include "http_fixture.h"

namespace testsupport {

using engine::UpdateEntry;

struct ReleaseItem {
  enum Kind { File, Directory, Link } kind = File;
  std::string path;
  std::string content;  // file content, or link target
  bool executable = false;
};

class ReleaseServer {
 public:
  ReleaseServer();
  ~ReleaseServer();

  // Publishes a release; `lzma` also offers LZMA copies (taken when smaller).
  UpdateEntry publish(const std::string& version, const std::vector<ReleaseItem>& items, bool lzma = false);
  // Publishes a manifest text as it is (for hostile or broken manifests).
  UpdateEntry publishManifestText(const std::string& version, const std::string& manifest);
  // Serves bytes under a name; returns their URL.
  std::string addBlob(const std::string& name, const std::string& bytes);
  // Requests for a URL path are answered by `answer` from now on (a hostile answer, say).
  void answer(const std::string& urlPath, HttpFixture::Handler answer);
  void forgetAnswers();
  void setProductManifest(const std::string& json);
  std::string productManifestUrl() const { return http.url("/v1/products/launcher/abc/linux.json"); }
  // The signature document served beside the product manifest; none (404) until set.
  void setProductSignature(const std::string& text);
  // The product manifest's signed form (at its URL + ".signed"); none (404) until set.
  void setSignedProductManifest(const std::string& text);

  // Offers a chunked copy and its index for a content published before, as the publisher
  // writes them.
  void offerChunks(const std::string& content);
  enum class RangeAnswer { Honoured, Ignored, Shifted };
  // Whether Range headers are honoured (206), ignored (the whole body, 200) or answered
  // with the range one byte further on (206, with its own Content-Range).
  void answerRanges(RangeAnswer answer);
  // Bytes received for URL paths containing `part`, and the Range requests among them.
  long long bytesFor(const std::string& urlPathPart) const;
  int rangeRequestsFor(const std::string& urlPathPart) const;
  // The first byte each of those Range requests asked for, in the order they came.
  std::vector<std::uint64_t> rangeStartsFor(const std::string& urlPathPart) const;

  // The content of that SHA-1 (and its copies) is sent at about this many bytes a second.
  void throttle(const std::string& sha1, long long bytesPerSecond);

  // The bytes served for a content SHA-1 (raw, or the LZMA copy) are replaced.
  void corrupt(const std::string& sha1, bool lzmaCopy = false);
  // The next `times` requests for a content SHA-1 answer 500.
  void failNext(const std::string& sha1, int times);
  // Requests for a content SHA-1 wait until letGo() (at most a minute).
  void hold(const std::string& sha1);
  void letGo();
  int requestsFor(const std::string& urlPathPart) const;
  // Requests for exactly this URL path.
  int requestsAt(const std::string& urlPath) const;
  // Requests for the product manifest answered 304 (Not Modified).
  int notModified() const {
    std::lock_guard lock(mutex_);
    return notModified_;
  }
  // The bytes served under blobs/<name>.
  std::string blob(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> blobs_;  // URL path -> bytes
  std::map<std::string, int> failures_;       // URL path -> failures left
  std::map<std::string, int> requests_;
  int notModified_ = 0;
  std::map<std::string, long long> bytes_;
  std::map<std::string, int> rangeRequests_;
  std::vector<std::pair<std::string, std::uint64_t>> rangeStarts_;  // URL path, first byte
  RangeAnswer ranges_ = RangeAnswer::Honoured;
  std::map<std::string, long long> throttled_;           // content SHA-1 -> bytes a second
  std::set<std::string> held_;                           // URL paths
  std::map<std::string, HttpFixture::Handler> answers_;  // URL path -> the test's own answer
  std::condition_variable released_;
  std::string product_ = "{}";
  std::optional<std::string> productSignature_;
  std::optional<std::string> signedProduct_;

 public:
  // Declared last, so that the server stops before the state its handlers use goes away.
  HttpFixture http;
};

std::string releaseSha1(const std::string& bytes);

// A component's list in a product manifest: one release of that version name, offered to
// everyone.
std::string productRelease(const std::string& versionName, const UpdateEntry& entry);

}  // namespace testsupport
