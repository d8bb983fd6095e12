// The downloads of one update, through one transfer engine: every content the new version
// needs, each made verified at its home in the new tree (or, for a large raw one, in the
// staging folder). What an earlier run left in the staging folder is taken again (a large raw
// content verified again, an LZMA stream decoded from it) or continued (a part the network
// cut off); a content the hints offer a patch for goes by that patch from the installed
// file; other large contents whose chunk index pays go by chunks, planned while the others
// download; the largest start first. Contents are started a window at a time, so that
// requests exist only for what is about to run. Blocks; cancel() from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/delta_downloads.h"
#include "engine/failure_cause.h"
#include "engine/patch_offers.h"
#include "engine/staged_contents.h"
#include "engine/transfer_engine.h"
#include "tessel/release.h"
#include "tessel/update_solution.h"

namespace engine {

class UpdateDownloads {
 public:
  using Report = std::function<void(std::size_t download, long long received, long long total)>;

  // Everything given outlives the object.
  UpdateDownloads(const brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue,
                  const tessel::update_solution& solution, const tessel::release& target, StagedContents& staged,
                  Report report);

  // The downloads an earlier run left verified in the staging folder: taken again, without
  // a transfer (reported as received). Those of `reused` are not fetched again.
  void reuseKept(std::vector<bool>& reused);
  // The patches offered, one per download (patch_offers.h): those go by their patch first.
  void takePatches(std::vector<std::optional<PatchFrom>> patches) { patches_ = std::move(patches); }
  // Fetches every download not `reused`, `candidates` by chunks where that pays. False after
  // a failure, whose cause is in `cause`.
  bool run(const std::vector<bool>& reused, std::vector<DeltaCandidate> candidates, FailureCause& cause);
  void cancel();

 private:
  // The forms of a download, the cheapest first.
  ContentToFetch contentOf(std::size_t download, const std::shared_ptr<const ChunkedCopy>& chunks) const;
  ContentToFetch formsOf(std::size_t download, const std::shared_ptr<const ChunkedCopy>& chunks) const;
  // Contents rebuilt from chunks with nothing installed: what an earlier run kept of them (in
  // the staging folder) is the file their chunks are taken from.
  void seedFreshRebuilds(std::vector<DeltaCandidate>& candidates) const;
  // A fetch has ended: its files named for what they hold, or the parts of its failure
  // kept only when the network cut them off.
  std::optional<FailureCause> ended(std::size_t download, const FetchResult& result, const ContentToFetch& content);

  const brelin::filesystem::base_filesystem& fs_;
  brelin::net::NetQueue& queue_;
  const tessel::update_solution& solution_;
  const tessel::release& target_;
  StagedContents& staged_;
  const Report report_;
  std::vector<bool> keptStream_;                   // per download: an LZMA stream verified by an earlier run
  std::vector<std::optional<PatchFrom>> patches_;  // per download, or empty
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  TransferEngine* engine_ = nullptr;  // while run() runs
};

}  // namespace engine
