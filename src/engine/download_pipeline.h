// Fetching release manifests and contents through the net queue: both handlers hash the
// bytes as they arrive and accept a transfer only when the SHA-1 matches, retrying a failed
// or mismatching transfer up to 3 times (4 attempts in all). No request reads more than the
// size the release (or the product manifest) states. A content is written to a file made
// fresh for every attempt, and may be LZMA-decoded on the fly, checked against its file.
// Handlers run on the queue's worker thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "codec/lzma_decoder.h"
#include "codec/sha1.h"
#include "fs/filesystem.h"
#include "net/net_queue.h"
#include "tessel/update_solution.h"
#include "engine/content_decoder.h"
#include "engine/failure_cause.h"
#include "engine/update_entry.h"

namespace engine {

using DownloadProgress = std::function<void(int index, long long received, long long total)>;

class CheckSHA1 {
 public:
  explicit CheckSHA1(std::string expected) : expected_(std::move(expected)) {}
  virtual ~CheckSHA1() = default;
  void update(const char* data, std::size_t size) { hash_.update(data, static_cast<unsigned long>(size)); }
  bool matches() { return hash_.final() == expected_; }
  void reset() { hash_.reset(); }

 private:
  std::string expected_;
  SHA1 hash_;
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
  const int maxRetries_ = 3;
};

class TesselDownloadHandler : public brelin::net::NetHandler {
 public:
  // `fs` outlives the handler. With `decompress`, the decoded bytes must be `decoded`.
  TesselDownloadHandler(const brelin::filesystem::base_filesystem& fs, const std::string& expectedSha1,
                        const brelin::filesystem::path& destination, int index, DownloadProgress progress,
                        bool decompress, ExpectedContent decoded = {});
  ~TesselDownloadHandler() override;
  int finish(brelin::net::NetRequest* request) override;
  bool write(brelin::net::NetRequest* request, const char* data, std::size_t size) override;
  void progress(brelin::net::NetRequest* request, long long received, long long total) override;
  // The first error of writing the content's file, if one happened (a full disk, say).
  const std::error_code& fileError() const { return fileError_; }

 private:
  bool openIfNotOpen();
  void closeFile();
  bool writeDecoded(std::string_view chunk);

  CheckSHA1 check_;
  brelin::filesystem::path destination_;
  brelin::filesystem::file_handle file_;
  const brelin::filesystem::base_filesystem& fs_;
  LZMADecoder decoder_;
  ContentCheck decodedCheck_;
  int index_;
  DownloadProgress progress_;
  int retries_ = 0;
  const int maxRetries_ = 3;
  bool decompress_;
  std::error_code fileError_;
};

// The largest release manifest an update reads: a stated size above it is refused before
// anything is fetched, and a manifest whose size is not stated is read up to it. A release
// of a million files, the most a release may have, takes about 250 MB in compact form.
inline constexpr std::uint64_t maxReleaseManifestBytes = 512u << 20;

// Fetches the release manifest of `entry`, verified by its SHA-1 and, when the entry has
// one, its signed SHA-256, into `body` (empty after a failure), reading no more than its
// stated size; `progress` receives (received, total) as the transfer reports them. After a
// failure `cause`, when given, tells why.
bool fetchReleaseManifest(brelin::net::NetQueue& queue, const UpdateEntry& entry, std::string& body,
                          std::function<void(long long received, long long total)> progress,
                          FailureCause* cause = nullptr);
// Why a content's download failed: the error of writing its file, else its transfer's cause.
FailureCause causeOfDownload(const brelin::net::NetRequest& request);

// A request for one download into `destination`, not yet queued, that reads no more than
// op.size bytes; empty for a compression other than Raw or Lzma. `fs` outlives the request.
std::shared_ptr<brelin::net::NetRequest> make_download_operation(const brelin::filesystem::base_filesystem& fs,
                                                                 const tessel::download_operation& op,
                                                                 const brelin::filesystem::path& destination, int index,
                                                                 DownloadProgress progress, bool decompress);

// Fetches one file of a release to `destination`, without inspecting any folder.
bool tesselGetSingleFile(brelin::net::NetQueue& queue, const UpdateEntry& entry, const brelin::filesystem::path& file,
                         const brelin::filesystem::path& destination, std::function<void(double)> progress,
                         std::function<void(const std::string&)> status);

}  // namespace engine
