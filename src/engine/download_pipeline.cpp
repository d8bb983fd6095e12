#include "engine/download_pipeline.h"

#include <algorithm>
#include <limits>

#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "report/streams.h"
#include "signing/manifest_signature.h"
#include "tessel/release.h"

using brelin::filesystem::path;
using brelin::net::NetRequest;
using SSeverity = sentry::details::Severity;

namespace engine {

CheckedManifestHandler::CheckedManifestHandler(const std::string& expectedSha1, std::string& body,
                                               DownloadProgress progress)
    : check_(expectedSha1), body_(body), progress_(std::move(progress)) {}

bool CheckedManifestHandler::write(NetRequest*, const char* data, std::size_t size) {
  check_.update(data, size);
  body_.append(data, size);
  return false;
}

void CheckedManifestHandler::progress(NetRequest*, long long received, long long total) {
  if (progress_) progress_(0, received, total);
}

int CheckedManifestHandler::finish(NetRequest* request) {
  if (request->status == NetRequest::Succeeded && check_.matches()) return NetHandler::finish(request);
  check_.reset();
  body_.clear();
  if (retries_ >= maxRetries_) return Fail;
  ++retries_;
  return Retry;
}

TesselDownloadHandler::TesselDownloadHandler(const brelin::filesystem::base_filesystem& fs,
                                             const std::string& expectedSha1, const path& destination, int index,
                                             DownloadProgress progress, bool decompress, ExpectedContent decoded)
    : check_(expectedSha1),
      destination_(destination),
      fs_(fs),
      decoder_([this](std::string_view chunk) { return decodedCheck_.add(chunk) && writeDecoded(chunk); }),
      decodedCheck_(std::move(decoded)),
      index_(index),
      progress_(std::move(progress)),
      decompress_(decompress) {}

TesselDownloadHandler::~TesselDownloadHandler() { closeFile(); }

bool TesselDownloadHandler::openIfNotOpen() {
  if (file_) return true;
  std::error_code ec;
  file_ = fs_.create_file(destination_, false, ec);
  if (ec) {
    REPORT_CRUMB(Update, Error) << "Failed to open file " << destination_;
    if (!fileError_) fileError_ = ec;
    return false;
  }
  return true;
}

void TesselDownloadHandler::closeFile() {
  std::error_code ignored;
  if (file_) fs_.close_file(file_, ignored);
}

bool TesselDownloadHandler::writeDecoded(std::string_view chunk) {
  if (!openIfNotOpen()) return false;
  std::error_code ec;
  if (!fs_.write_file(file_, chunk.data(), chunk.size(), ec)) {
    if (!fileError_) fileError_ = ec;
    closeFile();
    return false;
  }
  return true;
}

bool TesselDownloadHandler::write(NetRequest*, const char* data, std::size_t size) {
  check_.update(data, size);
  if (decompress_) return !decoder_.write(data, size);
  return !writeDecoded(std::string_view(data, size));
}

void TesselDownloadHandler::progress(NetRequest*, long long received, long long total) {
  if (progress_) progress_(index_, received, total);
}

int TesselDownloadHandler::finish(NetRequest* request) {
  if (request->status == NetRequest::Succeeded && check_.matches() &&
      (!decompress_ || (decoder_.finish() && !decodedCheck_.finish())) && openIfNotOpen()) {
    std::error_code ec;
    if (fs_.close_file(file_, ec)) return Done;
  }
  check_.reset();
  decoder_.reset();
  decodedCheck_.reset();
  closeFile();
  if (retries_ >= maxRetries_) return Fail;
  ++retries_;
  return Retry;
}

std::shared_ptr<NetRequest> make_download_operation(const brelin::filesystem::base_filesystem& fs,
                                                    const tessel::download_operation& op, const path& destination,
                                                    int index, DownloadProgress progress, bool decompress) {
  std::shared_ptr<TesselDownloadHandler> handler;
  switch (op.compression) {
    case tessel::CompressionType::Lzma:
      handler = std::make_shared<TesselDownloadHandler>(fs, std::string(op.download_sha1), destination, index,
                                                        std::move(progress), decompress,
                                                        ExpectedContent{std::string(op.sha1), op.content_size});
      break;
    case tessel::CompressionType::Raw:
      handler = std::make_shared<TesselDownloadHandler>(fs, std::string(op.sha1), destination, index,
                                                        std::move(progress), false);
      break;
    default: return nullptr;
  }
  auto request = std::make_shared<NetRequest>(std::string(op.url));
  request->maxBytes = static_cast<std::int64_t>(std::min<std::uint64_t>(op.size, std::numeric_limits<std::int64_t>::max()));
  request->setHandler(std::move(handler));
  return request;
}

bool fetchReleaseManifest(brelin::net::NetQueue& queue, const UpdateEntry& entry, std::string& body,
                          std::function<void(long long, long long)> progress, FailureCause* cause) {
  body.clear();
  if (entry.releaseManifestSize > maxReleaseManifestBytes) {
    REPORT_CRUMB(Update, Error) << "The release manifest " << entry.releaseManifestUrl << " is stated to have "
                                << entry.releaseManifestSize << " bytes, more than the " << maxReleaseManifestBytes
                                << " an update reads.";
    if (cause != nullptr) *cause = FailureCause::of(FailureCause::Kind::RefusedManifest);
    return false;
  }
  // Room for the stated size at once: a text grown by doubling holds up to twice its size,
  // and three times while it moves.
  body.reserve(entry.releaseManifestSize);
  auto request = std::make_shared<NetRequest>(entry.releaseManifestUrl);
  request->maxBytes =
      static_cast<std::int64_t>(entry.releaseManifestSize != 0 ? entry.releaseManifestSize : maxReleaseManifestBytes);
  request->setHandler(std::make_shared<CheckedManifestHandler>(
      entry.releaseManifestSha1, body,
      [progress = std::move(progress)](int, long long received, long long total) { progress(received, total); }));
  if (!brelin::net::runRequest(queue, request)) {
    if (cause != nullptr) *cause = FailureCause::ofTransfer(*request);
    return false;
  }
  // Bytes that match the SHA-1 but not the signed SHA-256 were made to collide: asking again
  // would give them again.
  if (!entry.releaseManifestSha256.empty() && signing::sha256Hex(body) != entry.releaseManifestSha256) {
    REPORT_EVENT << "The release manifest " << entry.releaseManifestUrl << " does not match its signed SHA-256.";
    body.clear();
    if (cause != nullptr) *cause = FailureCause::of(FailureCause::Kind::DamagedFile);
    return false;
  }
  return true;
}

FailureCause causeOfDownload(const NetRequest& request) {
  const auto handler = std::dynamic_pointer_cast<TesselDownloadHandler>(request.getHandler());
  if (handler && handler->fileError()) return FailureCause::ofFileError(handler->fileError());
  return FailureCause::ofTransfer(request);
}

bool tesselGetSingleFile(brelin::net::NetQueue& queue, const UpdateEntry& entry, const path& file,
                         const path& destination, std::function<void(double)> progress,
                         std::function<void(const std::string&)> status) {
  if (!progress) progress = [](double) {};
  if (!status) status = [](const std::string&) {};
  progress(0);
  status("Downloading manifest");

  std::string body;
  const bool fetched = fetchReleaseManifest(queue, entry, body, [&progress](long long received, long long total) {
    progress(total > 0 ? std::min(10.0, 10.0 * static_cast<double>(received) / static_cast<double>(total)) : 0.0);
  });
  if (!fetched) {
    REPORT_EVENT << "Could not get manifest from tessel backend.\n";
    return false;
  }
  const tessel::release release = tessel::release::fromTesselManifestContents(body);
  if (!release.valid) {
    REPORT_EVENT
        << "Specified file is not a valid manifest or there was an error while reading the file.\n";
    return false;
  }
  const auto found = release.files.find(file);
  if (found == release.files.end()) {
    REPORT_CRUMB(Update, Error) << "The manifest does not contain the requested file (" << file << ").\n";
    return false;
  }
  const auto sources = release.sources.find(found->second.sha1);
  if (sources == release.sources.end() || sources->second.empty()) {
    REPORT_CRUMB(Update, Error) << "The manifest does not contain any usable source of requested file (" << file << ").\n";
    return false;
  }
  const tessel::source_view source = *sources->second.begin();
  if (source.kind != tessel::source_entry::download) {
    REPORT_CRUMB(Update, Error) << "The source for the requested file (" << file << ") is not a download.\n";
    return false;
  }
  const tessel::download_operation op(found->second, source);
  progress(10);
  status("Downloading " + file.toUnixyPath());
  const brelin::filesystem::posix_filesystem fs;
  auto request = make_download_operation(
      fs, op, destination, 0,
      [&progress](int, long long received, long long total) {
        progress(total > 0 ? 10.0 + 90.0 * static_cast<double>(received) / static_cast<double>(total) : 10.0);
      },
      true);
  if (request && brelin::net::runRequest(queue, request)) return true;
  REPORT_CRUMB(Update, Error) << "The requested file (" << file << ") has failed to download to " << destination << "\n";
  return false;
}

}  // namespace engine
