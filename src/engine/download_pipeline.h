// The download pipeline's handlers: a release manifest collected in memory and a content
// written to a file (LZMA-decoded on the fly when asked), both hashed as the bytes arrive and
// accepted only when the SHA-1 matches; a failed or mismatching transfer is asked again as
// the retry policy says (at most 4 attempts, after its wait; never an answer over its bound or
// a missing one). The content's file is the engine's verified file, decoded bytes checked
// against the file they must be. No request reads more than the size the release (or the
// product manifest) states. Handlers run on the queue's worker thread.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>

#include "codec/lzma_decoder.h"
#include "codec/sha1.h"
#include "engine/content_check.h"
#include "engine/failure_cause.h"
#include "engine/update_entry.h"
#include "engine/verified_file.h"
#include "fs/filesystem.h"
#include "net/net_queue.h"
#include "net/retry_policy.h"
#include "tessel/update_solution.h"

namespace engine {

using DownloadProgress = std::function<void(int index, long long received, long long total)>;

class CheckSHA1 {
 public:
  explicit CheckSHA1(std::string expected) : expected_(std::move(expected)) {}
  virtual ~CheckSHA1() = default;
  void update(const char* data, std::size_t size) { hash_.update(data, static_cast<unsigned long>(size)); }
  // Whether the bytes so far have the expected SHA-1 (theirs in `received`); starts again.
  bool matches() { return (received_ = hash_.final()) == expected_; }
  void reset() { hash_.reset(); }
  const std::string& expected() const { return expected_; }
  const std::string& received() const { return received_; }

 private:
  std::string expected_;
  SHA1 hash_;
  std::string received_;
};

class CheckedManifestHandler : public brelin::net::NetHandler {
 public:
  CheckedManifestHandler(const std::string& expectedSha1, std::string& body, DownloadProgress progress);
  int finish(brelin::net::NetRequest* request) override;
  bool write(brelin::net::NetRequest* request, const char* data, std::size_t size) override;
  void progress(brelin::net::NetRequest* request, long long received, long long total) override;

 private:
  CheckSHA1 check_;
  std::string& body_;
  DownloadProgress progress_;
  int retries_ = 0;
  const brelin::net::RetryPolicy policy_;
};

class TesselDownloadHandler : public brelin::net::NetHandler {
 public:
  // `fs` outlives the handler. With `decompress`, the decoded bytes must be `decoded`.
  TesselDownloadHandler(const brelin::filesystem::base_filesystem& fs, const std::string& expectedSha1,
                        const brelin::filesystem::path& destination, int index, DownloadProgress progress,
                        bool decompress, ExpectedContent decoded = {});
  int finish(brelin::net::NetRequest* request) override;
  bool write(brelin::net::NetRequest* request, const char* data, std::size_t size) override;
  void progress(brelin::net::NetRequest* request, long long received, long long total) override;
  // The first error of writing the content's file, if one happened (a full disk, say).
  std::error_code fileError() const { return fileError_; }

 private:
  bool openIfNotOpen();
  bool store(std::string_view bytes);

  CheckSHA1 check_;
  const brelin::filesystem::base_filesystem& fs_;
  const brelin::filesystem::path destination_;
  const ExpectedContent expected_;      // of the file
  std::unique_ptr<VerifiedFile> file_;  // made at the first byte of each attempt
  LZMADecoder decoder_;
  int index_;
  DownloadProgress progress_;
  int retries_ = 0;
  const brelin::net::RetryPolicy policy_;
  bool decompress_;
  std::error_code fileError_;
};

// The largest release manifest an update reads: a stated size above it is refused before
// anything is fetched, and a manifest whose size is not stated is read up to it. A release
// of a million files, the most a release may have, takes about 250 MB in compact form.
inline constexpr std::uint64_t maxReleaseManifestBytes = 512u << 20;

// The release manifest of `entry` on its way, asked for at once, verified by its SHA-1 and,
// when the entry has one, its signed SHA-256, reading no more than its stated size;
// `progress` receives (received, total) as the transfer reports them. finish() waits for it:
// `body` holds it (empty after a failure, when `cause` tells why and the log which manifest
// and what answered). cancel() from any thread.
class ReleaseManifestFetch {
 public:
  ReleaseManifestFetch(brelin::net::NetQueue& queue, const UpdateEntry& entry,
                       std::function<void(long long received, long long total)> progress);
  ~ReleaseManifestFetch();
  ReleaseManifestFetch(const ReleaseManifestFetch&) = delete;
  ReleaseManifestFetch& operator=(const ReleaseManifestFetch&) = delete;

  bool finish(std::string& body, FailureCause* cause = nullptr);
  void cancel();

 private:
  brelin::net::NetQueue& queue_;
  const UpdateEntry entry_;
  std::string body_;
  std::shared_ptr<brelin::net::NetRequest> request_;  // none when the stated size is refused
  std::future<void> done_;
};

// The same, waited for at once.
bool fetchReleaseManifest(brelin::net::NetQueue& queue, const UpdateEntry& entry, std::string& body,
                          std::function<void(long long received, long long total)> progress,
                          FailureCause* cause = nullptr);

// A request for one download into `destination`, not yet queued, that reads no more than
// op.size bytes; empty for a compression other than Raw or Lzma. `fs` outlives the request.
std::shared_ptr<brelin::net::NetRequest> make_download_operation(const brelin::filesystem::base_filesystem& fs,
                                                                 const tessel::download_operation& op,
                                                                 const brelin::filesystem::path& destination, int index,
                                                                 DownloadProgress progress, bool decompress);

// Fetches one file of a release to `destination`, without inspecting any folder, through the
// transfer engine (an LZMA copy decoded as it arrives, the raw copy when it fails).
bool tesselGetSingleFile(brelin::net::NetQueue& queue, const UpdateEntry& entry, const brelin::filesystem::path& file,
                         const brelin::filesystem::path& destination, std::function<void(double)> progress,
                         std::function<void(const std::string&)> status);

}  // namespace engine
