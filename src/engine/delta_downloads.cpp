#include "engine/delta_downloads.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "engine/installed_chunks.h"
#include "report/streams.h"

using brelin::filesystem::path;
using brelin::net::NetRequest;

namespace engine {

struct ChunkPlanning::Candidate {
  DeltaCandidate c;
  std::string url;  // of the download it would replace
  std::shared_ptr<IndexHandler> handler;
  std::shared_ptr<NetRequest> request;
  std::optional<std::vector<chunks::LocalChunk>> local;
  std::atomic<int> pending{2};  // the index's answer, the installed file's chunks
};

// Collects a chunk index of at most `limit` bytes; larger answers are stopped. 404, 403 and
// 410 mean that none is offered. Tried twice at most.
class ChunkPlanning::IndexHandler : public brelin::net::NetHandler {
 public:
  IndexHandler(std::uint64_t limit, ChunkPlanning& planning, Candidate& candidate, threadpool::Pool& pool)
      : limit_(limit), planning_(planning), candidate_(candidate), pool_(pool) {}
  int finish(NetRequest* request) override {
    int verdict = Done;
    if (request->status != NetRequest::Succeeded || tooLarge_) {
      notOffered_ = request->httpCode == 404 || request->httpCode == 403 || request->httpCode == 410;
      tooLarge_ = tooLarge_ || request->overLimit;
      verdict = Fail;
      if (!notOffered_ && !tooLarge_ && retryPolicy_.scheduleRetry(*request, retries_ + 2)) {
        ++retries_;
        body_.clear();
        return Retry;
      }
    }
    // What the plan reads is the handler's own: the request is the queue's until it is finished.
    succeeded_ = verdict == Done;
    httpCode_ = request->httpCode;
    pool_.post([this] {
      if (--candidate_.pending == 0) planning_.plan(candidate_);
    });
    return verdict;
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
  bool succeeded() const { return succeeded_; }
  int httpCode() const { return httpCode_; }
  bool notOffered() const { return notOffered_; }
  bool tooLarge() const { return tooLarge_; }

 private:
  const std::uint64_t limit_;
  ChunkPlanning& planning_;
  Candidate& candidate_;
  threadpool::Pool& pool_;
  const brelin::net::RetryPolicy retryPolicy_{.attempts = 2};
  std::string body_;
  bool tooLarge_ = false;
  bool notOffered_ = false;
  bool succeeded_ = false;
  int httpCode_ = 0;
  int retries_ = 0;
};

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

ChunkPlanning::ChunkPlanning(const brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue,
                             std::vector<DeltaCandidate> candidates, const tessel::update_solution& solution,
                             const std::vector<bool>& skipped, threadpool::Pool& pool)
    : fs_(fs), solution_(solution), copies_(solution.downloads.size()) {
  for (DeltaCandidate& c : candidates) {
    if (skipped[c.download]) continue;
    downloads_.push_back(c.download);
    auto candidate = std::make_shared<Candidate>();
    candidate->c = std::move(c);
    candidate->url = std::string(solution.downloads[candidate->c.download].url);
    candidates_.push_back(std::move(candidate));
  }
  left_ = candidates_.size();
  for (const auto& candidate : candidates_) {
    const DeltaCandidate& c = candidate->c;
    const std::uint64_t limit = chunks::indexSizeLimit(c.size);
    candidate->handler = std::make_shared<IndexHandler>(limit, *this, *candidate, pool);
    candidate->request = std::make_shared<NetRequest>(chunks::indexOf(c.rawUrl));
    candidate->request->maxBytes = static_cast<std::int64_t>(limit);
    candidate->request->setHandler(candidate->handler);
    queue.queue_action(candidate->request);
    // The installed file is cut, in ranges at once, while the index is on its way.
    Candidate* waiting = candidate.get();
    if (c.installed.empty()) {
      pool.postBulk([this, waiting] {
        if (--waiting->pending == 0) plan(*waiting);
      });
    } else {
      cutOnPool(fs_, c.installed, chunks::defaultParameters, c.installedSize, pool,
                [this, waiting](std::optional<std::vector<chunks::LocalChunk>> local) {
                  waiting->local = std::move(local);
                  if (--waiting->pending == 0) plan(*waiting);
                });
    }
  }
}

ChunkPlanning::~ChunkPlanning() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return settled_ == candidates_.size(); });
}

void ChunkPlanning::whenPlanned(std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    if (left_ > 0) {
      whenPlanned_ = std::move(then);
      return;
    }
  }
  then();
}

std::shared_ptr<const ChunkedCopy> ChunkPlanning::copyOf(std::size_t download) const {
  std::lock_guard lock(mutex_);
  return copies_[download];
}

void ChunkPlanning::plan(Candidate& candidate) {
  const DeltaCandidate& c = candidate.c;
  const IndexHandler& handler = *candidate.handler;
  const tessel::download_operation& download = solution_.downloads[c.download];
  std::shared_ptr<const ChunkedCopy> copy;
  if (!handler.succeeded()) {
    if (handler.notOffered()) {
      REPORT_CRUMB(Update, Info) << "No chunk index is offered for " << candidate.url << "; it is downloaded whole.";
    } else {
      REPORT_CRUMB(Update, Warning) << "The chunk index of " << candidate.url << " could not be fetched ("
                                    << (handler.tooLarge() ? "too large" : "HTTP " + std::to_string(handler.httpCode()))
                                    << "); it is downloaded whole.";
    }
  } else if (std::string error; auto index = chunks::parseIndex(handler.body(), error, download.sha1, c.size)) {
    // An index cut with other sizes than ours cannot match our chunks: the file is cut again.
    if (candidate.local && !(index->parameters == chunks::defaultParameters)) {
      std::error_code ec;
      candidate.local = chunks::chunkFile(fs_, c.installed, index->parameters, c.installedSize, ec);
    }
    chunks::DeltaPlan plan = chunks::planDelta(*index, candidate.local.value_or(std::vector<chunks::LocalChunk>{}));
    if (plan.fetchBytes >= download.size) {
      REPORT_CRUMB(Update, Info) << "The chunks of " << candidate.url << " cost " << plan.fetchBytes
                                 << " bytes, the download " << download.size << "; it is downloaded whole.";
    } else {
      const auto have =
          std::count_if(plan.local.begin(), plan.local.end(), [](const auto& l) { return l.has_value(); });
      REPORT_CRUMB(Update, Info) << "Updating " << candidate.url << " by chunks: " << have << " of "
                                 << index->chunks.size() << " chunks from the installed file, " << plan.fetchBytes
                                 << " bytes in " << plan.ranges.size() << " ranges instead of " << download.size << ".";
      copy = std::make_shared<const ChunkedCopy>(
          ChunkedCopy{chunks::chunkedCopyOf(c.rawUrl), std::move(*index), std::move(plan), c.installed});
    }
  } else {
    REPORT_CRUMB(Update, Warning) << "The chunk index of " << candidate.url << " cannot be used (" << error
                                  << "); it is downloaded whole.";
  }
  candidate.local.reset();
  std::function<void()> then;
  {
    std::lock_guard lock(mutex_);
    copies_[c.download] = std::move(copy);
    if (--left_ == 0) then.swap(whenPlanned_);
  }
  if (then) then();
  // Last: once every plan is settled, the planning may go.
  std::lock_guard lock(mutex_);
  ++settled_;
  done_.notify_all();
}

}  // namespace engine
