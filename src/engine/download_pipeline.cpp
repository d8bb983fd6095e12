/*
 * Turns transfers into checked results: a manifest gathered into a string, or a content written to
 * a file. Both handlers follow one cycle: write() takes the bytes of an attempt, finish() judges
 * them and either ends the request or clears the attempt's state and asks for another.
 * ReleaseManifestFetch queues its request when constructed and hands the text over in finish().
 * tesselGetSingleFile joins the steps, blocking its caller: manifest, parsing, lookup of the
 * file's sources, then a TransferEngine for the content.
 */
#include "engine/download_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "engine/transfer_engine.h"
#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "report/streams.h"
#include "signing/manifest_signature.h"
#include "tessel/release.h"

using brelin::filesystem::path;
using brelin::net::NetRequest;

namespace engine {

// `body` is held by reference and filled on the queue's worker thread, so it must outlive the
// request.
CheckedManifestHandler::CheckedManifestHandler(const std::string& expectedSha1, std::string& body,
                                               DownloadProgress progress)
    : check_(expectedSha1), body_(body), progress_(std::move(progress)) {}

// Returning false lets the transfer go on; TesselDownloadHandler::write returns true when its
// bytes cannot be stored.
bool CheckedManifestHandler::write(NetRequest*, const char* data, std::size_t size) {
  check_.update(data, size);
  body_.append(data, size);
  return false;
}

void CheckedManifestHandler::progress(NetRequest*, long long received, long long total) {
  if (progress_) progress_(0, received, total);
}

// matches() closes the hash and starts it again, so it is asked once per attempt, and only after a
// complete transfer.
int CheckedManifestHandler::finish(NetRequest* request) {
  const bool transferred = request->status == NetRequest::Succeeded;
  if (transferred && check_.matches()) return NetHandler::finish(request);
  if (transferred) {
    REPORT_CRUMB(Update, Warning) << "The release manifest " << request->getDescription()
                                  << " does not match its SHA-1 (expected " << check_.expected() << ", received "
                                  << check_.received() << ").";
    request->status = NetRequest::Failed;  // delivered, and refused
  }
  // Hash and text are cleared together, since the next attempt is gathered from its first byte.
  // This happens even when no retry follows, so a failure leaves no partial text in the caller's
  // string.
  check_.reset();
  body_.clear();
  // retries_ + 2 is the number of the attempt asked for: after the first failure retries_ is 0,
  // and attempt 2 would come next.
  if (!policy_.scheduleRetry(*request, retries_ + 2)) return Fail;
  ++retries_;
  return Retry;
}

// With `decompress` there are two digests: expectedSha1 covers the bytes as received, `decoded`
// the file they decode to. Without it expectedSha1 is the file's own, `decoded` is ignored and
// check_ decides nothing. The decoder's callback holds `this`, so the handler must stay at one
// address.
TesselDownloadHandler::TesselDownloadHandler(const brelin::filesystem::base_filesystem& fs,
                                             const std::string& expectedSha1, const path& destination, int index,
                                             DownloadProgress progress, bool decompress, ExpectedContent decoded)
    : check_(expectedSha1),
      fs_(fs),
      destination_(destination),
      expected_(decompress ? std::move(decoded) : ExpectedContent{expectedSha1}),
      decoder_([this](std::string_view chunk) { return store(chunk); }),
      index_(index),
      progress_(std::move(progress)),
      decompress_(decompress) {}

// A file that already exists in this attempt is not made again, even when it has failed; only
// finish() drops it, which lets the next attempt create a new one.
bool TesselDownloadHandler::openIfNotOpen() {
  if (file_) return !file_->failed();
  // The destination is written directly: made anew at the first byte of every attempt.
  file_ = std::make_unique<VerifiedFile>(fs_, destination_, expected_);
  if (file_->create()) return true;
  REPORT_CRUMB(Update, Error) << "Failed to open file " << destination_;
  // The first error is kept through later attempts, as nothing resets fileError_.
  if (!fileError_) fileError_ = file_->error();
  return false;
}

bool TesselDownloadHandler::store(std::string_view bytes) {
  if (!openIfNotOpen()) return false;
  if (file_->append(bytes.data(), bytes.size())) return true;
  const std::error_code ec = file_->error();
  // An error of the content category means wrong bytes, not trouble with the disk, so it stays out
  // of fileError().
  if (!fileError_ && ec.category() != contentCategory()) fileError_ = ec;
  return false;
}

// A compressed copy is hashed as received, then decoded, and the decoder passes its output to
// store() through the callback. A raw copy goes straight to store(), where the verified file does
// the hashing.
bool TesselDownloadHandler::write(NetRequest*, const char* data, std::size_t size) {
  if (decompress_) {
    check_.update(data, size);
    return !decoder_.write(data, size);
  }
  return !store(std::string_view(data, size));
}

void TesselDownloadHandler::progress(NetRequest*, long long received, long long total) {
  if (progress_) progress_(index_, received, total);
}

int TesselDownloadHandler::finish(NetRequest* request) {
  const bool transferred = request->status == NetRequest::Succeeded;
  // An empty download still makes an empty file.
  bool done = transferred && (!decompress_ || (check_.matches() && decoder_.finish())) && openIfNotOpen();
  if (done) {
    // The file gives its verdict only after the compressed bytes matched and the decoder finished,
    // so a damaged LZMA copy is refused before the file is asked.
    const std::error_code verdict = file_->finish();
    done = !verdict;
    if (verdict && verdict.category() != contentCategory() && !fileError_) fileError_ = verdict;
    // Logged only for bytes stored as received: after decoding, the file's SHA-1 would be that of
    // the decoded content, not of the download.
    if (verdict == ContentError::different && !decompress_) {
      REPORT_CRUMB(Update, Warning) << "The bytes of " << request->getDescription()
                                    << " do not match their SHA-1 (expected " << expected_.sha1 << ", received "
                                    << file_->receivedSha1() << ").";
    }
  }
  if (done) return Done;
  if (transferred) request->status = NetRequest::Failed;  // delivered, and refused
  // Hash, decoder and file start afresh together; keeping one would mix the bytes of two attempts.
  check_.reset();
  decoder_.reset();
  file_.reset();
  if (!policy_.scheduleRetry(*request, retries_ + 2)) return Fail;
  ++retries_;
  return Retry;
}

std::shared_ptr<NetRequest> make_download_operation(const brelin::filesystem::base_filesystem& fs,
                                                    const tessel::download_operation& op, const path& destination,
                                                    int index, DownloadProgress progress, bool decompress) {
  std::shared_ptr<TesselDownloadHandler> handler;
  switch (op.compression) {
    case tessel::CompressionType::Lzma:
      // The transfer is checked against download_sha1 and the decoded file against sha1 and
      // content_size. With `decompress` false the compressed copy itself is stored, checked
      // against download_sha1 alone.
      handler = std::make_shared<TesselDownloadHandler>(fs, std::string(op.download_sha1), destination, index,
                                                        std::move(progress), decompress,
                                                        ExpectedContent{std::string(op.sha1), op.content_size});
      break;
    case tessel::CompressionType::Raw:
      // A raw copy is the content itself, so its own SHA-1 serves and `decompress` has no effect.
      handler = std::make_shared<TesselDownloadHandler>(fs, std::string(op.sha1), destination, index,
                                                        std::move(progress), false);
      break;
    default: return nullptr;
  }
  auto request = std::make_shared<NetRequest>(std::string(op.url));
  // The bound is signed while op.size is not: without the cap, a size of 2^63 or more would turn
  // negative.
  request->maxBytes =
      static_cast<std::int64_t>(std::min<std::uint64_t>(op.size, std::numeric_limits<std::int64_t>::max()));
  request->setHandler(std::move(handler));
  return request;
}

ReleaseManifestFetch::ReleaseManifestFetch(brelin::net::NetQueue& queue, const UpdateEntry& entry,
                                           std::function<void(long long, long long)> progress)
    : queue_(queue), entry_(entry) {
  // Leaving here keeps request_ empty and done_ invalid, the state that finish(), cancel() and the
  // destructor each test for.
  if (entry.releaseManifestSize > maxReleaseManifestBytes) return;
  // Room for the stated size at once: a text grown by doubling holds up to twice its size,
  // and three times while it moves.
  body_.reserve(entry.releaseManifestSize);
  request_ = std::make_shared<NetRequest>(entry.releaseManifestUrl);
  // A stated size of 0 means none was stated, and the general limit of 512 MiB bounds the read
  // instead.
  request_->maxBytes =
      static_cast<std::int64_t>(entry.releaseManifestSize != 0 ? entry.releaseManifestSize : maxReleaseManifestBytes);
  request_->setHandler(std::make_shared<CheckedManifestHandler>(
      entry.releaseManifestSha1, body_,
      [progress = std::move(progress)](int, long long received, long long total) { progress(received, total); }));
  // The future is taken before queueing, while no other thread can be using the request.
  done_ = request_->completion.get_future();
  queue.queue_action(request_);
}

// Blocks until the request has ended; calling cancel() first asks for an earlier end. After
// finish() the future is still valid, and this wait returns at once.
ReleaseManifestFetch::~ReleaseManifestFetch() {
  if (done_.valid()) done_.wait();  // the handler writes into body_
}

void ReleaseManifestFetch::cancel() {
  if (request_) queue_.abort(request_);
}

bool ReleaseManifestFetch::finish(std::string& body, FailureCause* cause) {
  body.clear();
  if (!request_) {
    REPORT_CRUMB(Update, Error) << "The release manifest " << entry_.releaseManifestUrl << " is stated to have "
                                << entry_.releaseManifestSize << " bytes, more than the " << maxReleaseManifestBytes
                                << " an update reads.";
    if (cause != nullptr) *cause = FailureCause::of(FailureCause::Kind::RefusedManifest);
    return false;
  }
  done_.wait();
  const NetRequest& request = *request_;
  if (request.status != NetRequest::Succeeded) {
    // The HTTP status is named only when it is what failed: 400 or above, with no transport
    // problem and no overrun. An empty errorText is left for bytes that arrived and were refused,
    // as after a SHA-1 mismatch.
    const bool status =
        request.httpCode >= 400 && request.problem == brelin::net::TransferProblem::None && !request.overLimit;
    const std::string answer = status ? "HTTP status " + std::to_string(request.httpCode)
                                      : (request.errorText.empty() ? "its bytes were refused" : request.errorText);
    REPORT_CRUMB(Update, Error) << "The release manifest " << entry_.releaseManifestUrl << " of version "
                                << entry_.versionName << " could not be fetched: " << answer << ".";
    if (cause != nullptr) {
      *cause = request.status == NetRequest::Aborted ? FailureCause::of(FailureCause::Kind::Cancelled)
                                                     : FailureCause::of(request.outcome());
    }
    return false;
  }
  // Bytes that match the SHA-1 but not the signed SHA-256 were made to collide: asking again
  // would give them again.
  if (!entry_.releaseManifestSha256.empty() && signing::sha256Hex(body_) != entry_.releaseManifestSha256) {
    REPORT_EVENT << "The release manifest " << entry_.releaseManifestUrl << " does not match its signed SHA-256.";
    if (cause != nullptr) *cause = FailureCause::of(FailureCause::Kind::DamagedFile);
    return false;
  }
  // The text is moved out, not copied, so finish() can deliver it only once; clear() gives the
  // moved-from string a known state.
  body = std::move(body_);
  body_.clear();
  return true;
}

bool fetchReleaseManifest(brelin::net::NetQueue& queue, const UpdateEntry& entry, std::string& body,
                          std::function<void(long long, long long)> progress, FailureCause* cause) {
  return ReleaseManifestFetch(queue, entry, std::move(progress)).finish(body, cause);
}

namespace {

// Waits for one content of the engine.
FetchResult fetchOne(brelin::net::NetQueue& queue, ContentToFetch content, const TransferEngine::Progress& progress) {
  // These locals are declared outside the engine's block, so they outlive the engine, whose
  // callback writes to them by reference.
  const brelin::filesystem::posix_filesystem fs;
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<FetchResult> result;
  {
    TransferEngine engine(fs, queue);
    engine.fetch(std::move(content), progress, [&](const FetchResult& r) {
      // Notifying under the lock keeps the waiter from going on, and the locals from ending, while
      // the callback still uses them.
      std::lock_guard lock(mutex);
      result = r;
      ended.notify_all();
    });
    // Declared after the engine, the lock is released before the engine's destructor runs, so a
    // callback can never be held up by it there.
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return result.has_value(); });
  }
  return *result;
}

}  // namespace

bool tesselGetSingleFile(brelin::net::NetQueue& queue, const UpdateEntry& entry, const path& file,
                         const path& destination, std::function<void(double)> progress,
                         std::function<void(const std::string&)> status) {
  if (!progress) progress = [](double) {};
  if (!status) status = [](const std::string&) {};
  progress(0);
  status("Downloading manifest");

  std::string body;
  const bool fetched = fetchReleaseManifest(queue, entry, body, [&progress](long long received, long long total) {
    // The manifest fills the first 10 percent: 50 of 200 bytes report 2.5. An unknown total
    // reports 0, and a count beyond the total stops at 10.
    progress(total > 0 ? std::min(10.0, 10.0 * static_cast<double>(received) / static_cast<double>(total)) : 0.0);
  });
  if (!fetched) {
    REPORT_EVENT << "Could not get manifest from tessel backend.\n";
    return false;
  }
  const tessel::release release = tessel::release::fromTesselManifestContents(body);
  if (!release.valid) {
    REPORT_EVENT << "Specified file is not a valid manifest or there was an error while reading the file.\n";
    return false;
  }
  const auto found = release.files.find(file);
  if (found == release.files.end()) {
    REPORT_CRUMB(Update, Error) << "The manifest does not contain the requested file (" << file << ").\n";
    return false;
  }
  const auto sources = release.sources.find(found->second.sha1);
  if (sources == release.sources.end() || sources->second.empty()) {
    REPORT_CRUMB(Update, Error) << "The manifest does not contain any usable source of requested file (" << file
                                << ").\n";
    return false;
  }
  // Only the first source is considered as the main copy, so the order of a content's sources
  // matters here.
  const tessel::source_view source = *sources->second.begin();
  if (source.kind != tessel::source_entry::download) {
    REPORT_CRUMB(Update, Error) << "The source for the requested file (" << file << ") is not a download.\n";
    return false;
  }
  const tessel::download_operation op(found->second, source);
  progress(10);
  status("Downloading " + file.toUnixyPath());
  // Must come before the forms are built, where whatever is not LZMA is taken as raw.
  if (op.compression != tessel::CompressionType::Raw && op.compression != tessel::CompressionType::Lzma) {
    REPORT_CRUMB(Update, Error) << "The requested file (" << file << ") has failed to download to " << destination
                                << "\n";
    return false;
  }
  // The chosen copy first; for an LZMA copy, the raw one the release also offers after it.
  ContentToFetch content{std::string(op.sha1), op.content_size, {}};
  const bool lzma = op.compression == tessel::CompressionType::Lzma;
  content.forms.push_back(Form::of(lzma ? Form::Kind::Lzma : Form::Kind::Raw, std::string(op.url),
                                   std::string(op.download_sha1), op.size, destination));
  if (lzma) {
    // Only the first raw copy is added. Its bytes are the content itself, so it is checked against
    // op.sha1, not download_sha1.
    for (const tessel::source_view s : sources->second) {
      if (s.kind == tessel::source_entry::download && s.compression == tessel::CompressionType::Raw) {
        content.forms.push_back(
            Form::of(Form::Kind::Raw, std::string(s.url), std::string(op.sha1), s.size, destination));
        break;
      }
    }
  }
  const FetchResult result = fetchOne(queue, std::move(content), [&progress](long long received, long long total) {
    // The content fills the remaining 90 percent: 50 of 200 bytes report 32.5. An unknown total
    // stays at 10.
    progress(total > 0 ? 10.0 + 90.0 * static_cast<double>(received) / static_cast<double>(total) : 10.0);
  });
  if (result.verified) return true;
  REPORT_CRUMB(Update, Error) << "The requested file (" << file << ") has failed to download to " << destination
                              << "\n";
  return false;
}

}  // namespace engine
