/*
 * Decides which large downloads of an update are cheaper to rebuild from chunks, and then rebuilds
 * them. plan() picks candidates, fetches their chunk indexes while the installed files are cut,
 * and leaves a ChunkedFetch in fetches_ where chunks cost fewer bytes; an empty slot there means a
 * whole download. requests() prepares the network requests of the filled slots, and complete()
 * rebuilds the contents in parallel and returns the downloads that have to be fetched whole after
 * all. They must be called in that order, since the later two work on what plan() left in
 * fetches_.
 */
#include "update/delta_downloads.h"

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "chunks/file_chunks.h"
#include "report/streams.h"
#include "threadpool/executer.h"

using brelin::filesystem::path;
using brelin::net::NetRequest;

// Working state of one download, alive only inside plan(). An index still empty after the answers
// are read drops the candidate; an empty local only means that no installed chunks can be used.
struct DeltaDownloads::Candidate {
  std::size_t download = 0;
  std::string rawUrl;
  std::uint64_t size = 0;  // of the content
  path installed;          // the file it replaces, or empty
  std::uint64_t installedSize = 0;
  std::shared_ptr<NetRequest> request;
  std::shared_ptr<IndexHandler> handler;
  std::optional<chunks::ChunkIndex> index;
  std::optional<std::vector<chunks::LocalChunk>> local;
};

namespace {

// hardware_concurrency() may return 0 when the number is unknown, which the clamp turns into 1
// thread; a machine with 32 gets 8.
int threadsForChunking() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)); }

}  // namespace

// fetches_ gets one empty slot per download, so a download's index in the solution is also its
// index here.
DeltaDownloads::DeltaDownloads(const brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue,
                               const tessel::release& current, const tessel::release& target, const path& installed,
                               const tessel::update_solution& solution, StagedContents& staged, Progress progress)
    : fs_(fs),
      queue_(queue),
      current_(current),
      target_(target),
      installed_(installed),
      solution_(solution),
      staged_(staged),
      progress_(std::move(progress)),
      fetches_(solution.downloads.size()) {}

DeltaDownloads::~DeltaDownloads() = default;

// Works in three passes: choose the candidates, obtain index and local chunks for them, then
// compare costs. A candidate dropped on the way leaves its slot in fetches_ empty. `skipped` is
// indexed like solution_.downloads and must be as long.
void DeltaDownloads::plan(const std::vector<bool>& skipped) {
  const tessel::download_links& links = staged_.links();
  std::vector<Candidate> candidates;
  for (std::size_t d = 0; d < solution_.downloads.size(); ++d) {
    const tessel::download_operation& download = solution_.downloads[d];
    if (skipped[d] || links.first_use[d] == tessel::download_links::none) continue;
    const auto file = target_.files.find(solution_.operations[links.first_use[d]].destination);
    if (file == target_.files.end() || file->second.size < chunks::chunkedThreshold) continue;
    Candidate c;
    c.download = d;
    c.size = file->second.size;
    // The file of the installed version that the content replaces: one of its paths.
    for (std::size_t op = links.first_use[d]; op <= links.last_use[d]; ++op) {
      // Operations of other downloads can lie between the first and last use of this one. The
      // first destination that the current version also has supplies the chunks.
      if (links.download_of[op] != d) continue;
      const auto old = current_.files.find(solution_.operations[op].destination);
      if (old != current_.files.end()) {
        c.installed = installed_ / old->first;
        c.installedSize = old->second.size;
        break;
      }
    }
    // Without a file to take chunks from, the whole chunked copy beats only a raw download.
    if (c.installed.empty() && download.compression != tessel::CompressionType::Raw) continue;
    // The chunk index and chunked copy have names derived from the raw copy's URL, so a content
    // without a raw source cannot go by chunks.
    if (const auto sources = target_.sources.find(download.sha1); sources != target_.sources.end()) {
      for (const tessel::source_entry& s : sources->second) {
        if (s.compression == tessel::CompressionType::Raw) c.rawUrl = s.url;
      }
    }
    if (c.rawUrl.empty()) continue;
    candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return;

  std::vector<std::future<void>> fetched;
  for (Candidate& c : candidates) {
    // The size of the index body is limited according to the content's size; an answer beyond that
    // shows up as tooLarge() below.
    c.handler = std::make_shared<IndexHandler>(chunks::indexSizeLimit(c.size));
    c.request = std::make_shared<NetRequest>(chunks::indexOf(c.rawUrl));
    c.request->setHandler(c.handler);
    // The future must be taken before the request is queued, or the request could complete while
    // this thread is still touching its promise.
    fetched.push_back(c.request->completion.get_future());
    queue_.queue_action(c.request);
  }
  // The installed files are cut while the indexes arrive.
  std::vector<std::future<std::optional<std::vector<chunks::LocalChunk>>>> cut(candidates.size());
  {
    threadpool::Executer pool("delta_chunks", threadsForChunking());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& c = candidates[i];
      // The future in cut[i] stays invalid for a candidate without an installed file, which the
      // valid() test below relies on.
      if (c.installed.empty()) continue;
      const std::uint64_t limit = c.installedSize;
      cut[i] = pool.addTask(
          [this, file = c.installed, limit]() -> std::optional<std::vector<chunks::LocalChunk>> {
            std::error_code ec;
            return chunks::chunkFile(fs_, file, chunks::defaultParameters, limit, ec);
          },
          static_cast<long long>(limit));
    }
    // All answers are awaited before any is examined. The futures only signal the end; the outcome
    // is read from each request's status.
    for (std::future<void>& f : fetched) f.wait();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      Candidate& c = candidates[i];
      const tessel::download_operation& download = solution_.downloads[c.download];
      std::string error;
      if (c.request->status != NetRequest::Succeeded) {
        // A tree that offers no index is an ordinary case and logged as information; other
        // failures are warnings.
        if (c.handler->notOffered()) {
          REPORT_CRUMB(Update, Info) << "No chunk index is offered for " << download.url << "; it is downloaded whole.";
        } else {
          REPORT_CRUMB(Update, Warning) << "The chunk index of " << download.url << " could not be fetched ("
                                        << (c.handler->tooLarge() ? "too large" : "HTTP " + std::to_string(c.request->httpCode))
                                        << "); it is downloaded whole.";
        }
        continue;
      }
      // The expected SHA-1 and size go in with the body, so that the index is held against the
      // content this download must produce.
      c.index = chunks::parseIndex(c.handler->body(), error, download.sha1, c.size);
      if (!c.index) {
        REPORT_CRUMB(Update, Warning) << "The chunk index of " << download.url << " cannot be used (" << error
                                      << "); it is downloaded whole.";
        continue;
      }
      // An index cut with other sizes than ours cannot match our chunks: the file is cut again.
      if (cut[i].valid()) {
        // Blocks until the pool has cut this file. An empty result is not fatal: the plan is then
        // made without local chunks.
        c.local = cut[i].get();
        if (c.local && !(c.index->parameters == chunks::defaultParameters)) {
          std::error_code ec;
          c.local = chunks::chunkFile(fs_, c.installed, c.index->parameters, c.installedSize, ec);
        }
      }
    }
  }

  for (Candidate& c : candidates) {
    if (!c.index) continue;
    const tessel::download_operation& download = solution_.downloads[c.download];
    // Without local chunks the plan has to fetch all of the content's chunks, and the cost test
    // below decides whether that still pays.
    chunks::DeltaPlan plan = chunks::planDelta(*c.index, c.local.value_or(std::vector<chunks::LocalChunk>{}));
    const std::size_t have = std::count_if(plan.local.begin(), plan.local.end(), [](const auto& l) { return l.has_value(); });
    // The comparison is with the size of the download, not of the content. If a 100 MB content has
    // a 40 MB compressed download, a plan fetching 45 MB is dropped, and so is one fetching
    // exactly 40 MB.
    if (plan.fetchBytes >= download.size) {
      REPORT_CRUMB(Update, Info) << "The chunks of " << download.url << " cost " << plan.fetchBytes << " bytes, the download "
                                 << download.size << "; it is downloaded whole.";
      continue;
    }
    REPORT_CRUMB(Update, Info) << "Updating " << download.url << " by chunks: " << have << " of " << c.index->chunks.size()
                               << " chunks from the installed file, " << plan.fetchBytes << " bytes in "
                               << plan.ranges.size() << " ranges instead of " << download.size << ".";
    const std::size_t d = c.download;
    // Index and plan are moved from here, so the log line above has to come first. The progress
    // callback keeps `this`, so this object must outlive the transfers.
    fetches_[d] = std::make_unique<ChunkedFetch>(
        fs_, std::move(*c.index), std::move(plan), chunks::chunkedCopyOf(c.rawUrl), c.installed, staged_.homeOf(d),
        [this, d](long long received, long long total) { progress_(d, received, total); });
  }
}

std::vector<std::shared_ptr<NetRequest>> DeltaDownloads::requests() {
  std::vector<std::shared_ptr<NetRequest>> out;
  for (std::size_t d = 0; d < fetches_.size(); ++d) {
    if (!fetches_[d]) continue;
    auto requests = fetches_[d]->prepare();
    // The slot stays filled, so complete() still handles this fetch, reports its failure and
    // returns it for a whole download.
    if (requests.empty() && !fetches_[d]->failure().empty()) continue;  // completed as failed
    out.insert(out.end(), requests.begin(), requests.end());
  }
  return out;
}

std::vector<std::size_t> DeltaDownloads::complete() {
  std::vector<std::size_t> whole;
  std::vector<std::pair<std::size_t, std::future<bool>>> done;
  {
    threadpool::Executer pool("delta_rebuild", threadsForChunking());
    for (std::size_t d = 0; d < fetches_.size(); ++d) {
      if (!fetches_[d]) continue;
      // The tasks use a plain pointer and a reference, so neither fetches_ nor the solution may
      // change until their results are in.
      ChunkedFetch* fetch = fetches_[d].get();
      const tessel::download_operation& download = solution_.downloads[d];
      const bool executable = staged_.homeExecutable(d);
      done.emplace_back(d, pool.addTask([fetch, &download, executable] { return fetch->complete(download.sha1, executable); },
                                        static_cast<long long>(download.size)));
    }
    // Results are taken in download order on the calling thread, so staged_ is told of finished
    // contents from one thread only.
    for (auto& [d, ok] : done) {
      if (ok.get()) {
        staged_.placedAtHome(d);
        continue;
      }
      REPORT_CRUMB(Update, Warning) << "Updating " << solution_.downloads[d].url << " by chunks failed ("
                                    << fetches_[d]->failure() << "); it is downloaded whole.";
      whole.push_back(d);
    }
  }
  return whole;
}
