#include "engine/delta_downloads.h"

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "chunks/file_chunks.h"
#include "platform/platform.h"
#include "util/processors.h"
#include "report/streams.h"
#include "threadpool/executer.h"

using brelin::filesystem::path;
using brelin::net::NetRequest;

namespace engine {

namespace {

int threadsForChunking() { return static_cast<int>(std::clamp(utils::usableProcessors(), 1u, 8u)); }

// Collects a chunk index of at most `limit` bytes; larger answers are stopped. 404, 403 and
// 410 mean that none is offered.
class IndexHandler : public brelin::net::NetHandler {
 public:
  explicit IndexHandler(std::uint64_t limit) : limit_(limit) {}
  int finish(NetRequest* request) override {
    if (request->status == NetRequest::Succeeded && !tooLarge_) return Done;
    if (request->httpCode == 404 || request->httpCode == 403 || request->httpCode == 410) {
      notOffered_ = true;
      return Fail;
    }
    tooLarge_ = tooLarge_ || request->overLimit;
    if (tooLarge_ || retries_ >= 1) return Fail;
    ++retries_;
    body_.clear();
    return Retry;
  }
  bool write(NetRequest*, const char* data, std::size_t size) override {
    if (body_.size() + size > limit_) {
      tooLarge_ = true;
      return true;
    }
    body_.append(data, size);
    return false;
  }

  const std::string& body() const { return body_; }
  bool notOffered() const { return notOffered_; }
  bool tooLarge() const { return tooLarge_; }

 private:
  const std::uint64_t limit_;
  std::string body_;
  bool tooLarge_ = false;
  bool notOffered_ = false;
  int retries_ = 0;
};

}  // namespace

std::vector<DeltaCandidate> deltaCandidates(const tessel::release& current, const tessel::release& target,
                                            const path& installed, const tessel::update_solution& solution) {
  // Few contents are large enough; the rest of a release (thousands of small files, maybe)
  // costs one comparison each, while both versions are in memory.
  std::map<std::size_t, DeltaCandidate> found;
  for (std::size_t d = 0; d < solution.downloads.size(); ++d) {
    if (solution.downloads[d].content_size < chunks::chunkedThreshold) continue;
    DeltaCandidate& c = found[d];
    c.download = d;
    c.size = solution.downloads[d].content_size;
  }
  if (found.empty()) return {};
  // The file of the installed version that each content replaces: one of its paths.
  std::map<path, std::size_t> byStagedFile;
  for (const auto& [d, c] : found) byStagedFile.emplace(solution.stagedFileOf(d), d);
  std::set<std::size_t> taken;  // by an operation: the content has a home
  for (const tessel::update_operation& op : solution.operations) {
    if (op.type != tessel::update_operation::CopyFile && op.type != tessel::update_operation::Decompress) continue;
    const auto staged = byStagedFile.find(solution.sourceOf(op));
    if (staged == byStagedFile.end()) continue;
    DeltaCandidate& c = found[staged->second];
    taken.insert(staged->second);
    const auto old = current.files.find(op.destination);
    if (c.installed.empty() && old != current.files.end()) {
      c.installed = installed / old->first;
      c.installedSize = old->second.size;
    }
  }
  std::vector<DeltaCandidate> candidates;
  for (auto& [d, c] : found) {
    const tessel::download_operation& download = solution.downloads[d];
    if (taken.count(d) == 0 || (c.installed.empty() && download.compression != tessel::CompressionType::Raw)) continue;
    if (const auto sources = target.sources.find(download.sha1); sources != target.sources.end()) {
      for (const tessel::source_view& s : sources->second) {
        if (s.compression == tessel::CompressionType::Raw) c.rawUrl = s.url;
      }
    }
    if (!c.rawUrl.empty()) candidates.push_back(std::move(c));
  }
  return candidates;
}

std::vector<std::shared_ptr<const ChunkedCopy>> planChunkedCopies(const brelin::filesystem::base_filesystem& fs,
                                                                  brelin::net::NetQueue& queue,
                                                                  const std::vector<DeltaCandidate>& all,
                                                                  const tessel::update_solution& solution,
                                                                  const std::vector<bool>& skipped) {
  std::vector<std::shared_ptr<const ChunkedCopy>> copies(solution.downloads.size());
  std::vector<const DeltaCandidate*> candidates;
  for (const DeltaCandidate& c : all) {
    if (!skipped[c.download]) candidates.push_back(&c);
  }
  if (candidates.empty()) return copies;

  std::vector<std::shared_ptr<IndexHandler>> handlers;
  std::vector<std::shared_ptr<NetRequest>> requests;
  std::vector<std::future<void>> fetched;
  for (const DeltaCandidate* c : candidates) {
    handlers.push_back(std::make_shared<IndexHandler>(chunks::indexSizeLimit(c->size)));
    requests.push_back(std::make_shared<NetRequest>(chunks::indexOf(c->rawUrl)));
    requests.back()->maxBytes = static_cast<std::int64_t>(chunks::indexSizeLimit(c->size));
    requests.back()->setHandler(handlers.back());
    fetched.push_back(requests.back()->completion.get_future());
    queue.queue_action(requests.back());
  }
  // The installed files are cut while the indexes arrive.
  std::vector<std::future<std::optional<std::vector<chunks::LocalChunk>>>> cut(candidates.size());
  std::vector<std::optional<chunks::ChunkIndex>> indexes(candidates.size());
  std::vector<std::optional<std::vector<chunks::LocalChunk>>> local(candidates.size());
  {
    threadpool::Executer pool("delta_chunks", threadsForChunking());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const DeltaCandidate& c = *candidates[i];
      if (c.installed.empty()) continue;
      cut[i] = pool.addTask(
          [&fs, file = c.installed, limit = c.installedSize]() -> std::optional<std::vector<chunks::LocalChunk>> {
            std::error_code ec;
            return chunks::chunkFile(fs, file, chunks::defaultParameters, limit, ec);
          },
          static_cast<long long>(c.installedSize));
    }
    for (std::future<void>& f : fetched) f.wait();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const DeltaCandidate& c = *candidates[i];
      const tessel::download_operation& download = solution.downloads[c.download];
      if (requests[i]->status != NetRequest::Succeeded) {
        if (handlers[i]->notOffered()) {
          REPORT_CRUMB(Update, Info) << "No chunk index is offered for " << download.url << "; it is downloaded whole.";
        } else {
          REPORT_CRUMB(Update, Warning) << "The chunk index of " << download.url << " could not be fetched ("
                                        << (handlers[i]->tooLarge() ? "too large"
                                                                    : "HTTP " + std::to_string(requests[i]->httpCode))
                                        << "); it is downloaded whole.";
        }
        continue;
      }
      std::string error;
      indexes[i] = chunks::parseIndex(handlers[i]->body(), error, download.sha1, c.size);
      if (!indexes[i]) {
        REPORT_CRUMB(Update, Warning) << "The chunk index of " << download.url << " cannot be used (" << error
                                      << "); it is downloaded whole.";
        continue;
      }
      // An index cut with other sizes than ours cannot match our chunks: the file is cut again.
      if (cut[i].valid()) {
        local[i] = cut[i].get();
        if (local[i] && !(indexes[i]->parameters == chunks::defaultParameters)) {
          std::error_code ec;
          local[i] = chunks::chunkFile(fs, c.installed, indexes[i]->parameters, c.installedSize, ec);
        }
      }
    }
  }

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!indexes[i]) continue;
    const DeltaCandidate& c = *candidates[i];
    const tessel::download_operation& download = solution.downloads[c.download];
    chunks::DeltaPlan plan = chunks::planDelta(*indexes[i], local[i].value_or(std::vector<chunks::LocalChunk>{}));
    if (plan.fetchBytes >= download.size) {
      REPORT_CRUMB(Update, Info) << "The chunks of " << download.url << " cost " << plan.fetchBytes
                                 << " bytes, the download " << download.size << "; it is downloaded whole.";
      continue;
    }
    const auto have = std::count_if(plan.local.begin(), plan.local.end(), [](const auto& l) { return l.has_value(); });
    REPORT_CRUMB(Update, Info) << "Updating " << download.url << " by chunks: " << have << " of "
                               << indexes[i]->chunks.size() << " chunks from the installed file, " << plan.fetchBytes
                               << " bytes in " << plan.ranges.size() << " ranges instead of " << download.size << ".";
    copies[c.download] = std::make_shared<const ChunkedCopy>(
        ChunkedCopy{chunks::chunkedCopyOf(c.rawUrl), std::move(*indexes[i]), std::move(plan), c.installed});
  }
  return copies;
}

ChunkPlanning::ChunkPlanning(const brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue,
                             std::vector<DeltaCandidate> candidates, const tessel::update_solution& solution,
                             std::vector<bool> skipped)
    : candidates_(std::move(candidates)) {
  for (const DeltaCandidate& c : candidates_) {
    if (!skipped[c.download]) downloads_.push_back(c.download);
  }
  if (downloads_.empty()) {
    copies_.resize(solution.downloads.size());
    planned_ = true;
    return;
  }
  thread_ = std::thread([this, &fs, &queue, &solution, skipped = std::move(skipped)] {
    std::vector<std::shared_ptr<const ChunkedCopy>> copies = planChunkedCopies(fs, queue, candidates_, solution, skipped);
    std::function<void()> planned;
    {
      std::lock_guard lock(mutex_);
      copies_ = std::move(copies);
      planned_ = true;
      planned.swap(whenPlanned_);
    }
    if (planned) planned();
  });
}

ChunkPlanning::~ChunkPlanning() {
  if (thread_.joinable()) thread_.join();
}

void ChunkPlanning::whenPlanned(std::function<void()> planned) {
  {
    std::lock_guard lock(mutex_);
    if (!planned_) {
      whenPlanned_ = std::move(planned);
      return;
    }
  }
  planned();
}

std::shared_ptr<const ChunkedCopy> ChunkPlanning::copyOf(std::size_t download) const {
  std::lock_guard lock(mutex_);
  return copies_[download];
}

}  // namespace engine
