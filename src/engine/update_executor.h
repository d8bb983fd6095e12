// Brings one component folder to the state of a release in named steps: fetch the manifest
// (the installed folder is read meanwhile), inspect and plan, download (update_downloads.h),
// build the new version beside the folder and exchange the two, clean up. The old version
// stays whole until the new one is, whenever the run stops; the staging folder goes just
// before the exchange, so that a run killed after it leaves nothing the next start does not
// clear, and a run that fails keeps of what it staged only what the next run may take again,
// verified (large downloads of its release, and parts the network cut off). The caller
// holds the update lock (update/update_lock.h). run() blocks; progress may come from the
// net thread; cancel() from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/delta_downloads.h"
#include "engine/download_pipeline.h"
#include "engine/download_tally.h"
#include "engine/durable_tree.h"
#include "engine/failure_cause.h"
#include "engine/folder_exchange.h"
#include "engine/hints_fetch.h"
#include "engine/install_record.h"
#include "engine/installed_folder.h"
#include "engine/kept_entries.h"
#include "engine/kept_manifest.h"
#include "engine/manifest_patch.h"
#include "engine/staged_contents.h"
#include "engine/update_downloads.h"
#include "engine/update_entry.h"
#include "fs/filesystem.h"
#include "net/net_queue.h"
#include "tessel/release.h"
#include "tessel/update_solution.h"

namespace engine {

class UpdateExecutor {
 public:
  // progress: 0-5 manifest, 5-85 downloads, 85-100 operations, -1 no measure.
  UpdateExecutor(brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue, const UpdateEntry& entry,
                 const brelin::filesystem::path& targetFolder, const brelin::filesystem::path& stagingFolder,
                 std::function<void(double)> progress, std::function<void(const std::string&)> status);
  ~UpdateExecutor();
  UpdateExecutor(const UpdateExecutor&) = delete;
  UpdateExecutor& operator=(const UpdateExecutor&) = delete;

  // The update records `record` (the component's version file) in the same exchange as the
  // files.
  UpdateExecutor& recording(InstallRecord record);
  // The version the update replaces is left beside the folder, where removeLeftovers finds
  // it, for the program's next start to remove (LeftoverSweep) while it waits for the
  // network, instead of at the end of the update while the player waits.
  UpdateExecutor& leavingPreviousVersion();
  // `transferred` receives the bytes of all the downloads received so far and expected in
  // all, as they arrive (on the net queue's worker thread).
  UpdateExecutor& reportingTransfers(std::function<void(long long received, long long expected)> transferred);
  // True when the folder now holds the release.
  bool run();
  // Any thread: the update ends as soon as it can, as a cut network would end it (what
  // resume needs is kept), the installed version whole; run() then returns false with the
  // cause Cancelled. Once the new version has taken the folder's place, the update is done
  // and this changes nothing.
  void cancel();

  // The byte counts of the downloads, once they are planned.
  const DownloadTally* tally() const { return tally_.get(); }
  // After run() failed: why, when the failure tells (the network, the disk, the server's
  // files, the player); the kind is Unknown otherwise.
  const FailureCause& failure() const { return failure_; }

 private:
  // The release manifest, whole or as a patch from the one kept with the installed version,
  // and the release's hints; then the target release read from it.
  bool fetchManifest();
  // What cancel() reaches, set and cleared under its lock.
  template <typename T>
  void watch(T*& slot, T* fetch) {
    std::lock_guard lock(cancelMutex_);
    slot = fetch;
    if (fetch != nullptr && cancelled_) fetch->cancel();
  }
  // The release manifest kept beside the folder for the next update's patch, once the
  // update is done (a failure is logged).
  void keepManifest();
  // Makes a folder that was not there and inspects it, then plans the update.
  bool inspect();
  bool download();
  bool apply();
  void cleanUp();
  // After a failed run: the new tree goes, and of the staging folder only what the next run
  // may take again stays (keepOnlyResumable).
  void discard();
  void reportDownload(std::size_t index, long long received, long long total);

  // The target folder, or the folder its link leads to.
  const brelin::filesystem::path& folder() const { return installed_.folder(); }
  bool nothingToDo() const { return solution_.operations.empty() && solution_.downloads.empty(); }
  bool perform(std::size_t index, std::error_code& ec);
  // Records why the update fails and returns false, for `return failed(...)`.
  bool failed(FailureCause cause);
  bool cancelled();

  brelin::filesystem::base_filesystem& fs_;
  brelin::net::NetQueue& queue_;
  const UpdateEntry entry_;
  const brelin::filesystem::path targetFolder_;
  const brelin::filesystem::path requestedStaging_;
  std::function<void(double)> progress_;
  std::function<void(const std::string&)> status_;
  InstallRecord record_;
  bool leavePrevious_ = false;
  std::function<void(long long, long long)> transferred_;
  FailureCause failure_;

  tessel::release target_;
  // Read while the manifest is on the way (it may not touch failure_: folderFailure_ holds
  // why reading it failed, when it tells).
  InstalledFolder installed_;
  FailureCause folderFailure_;
  brelin::filesystem::path staging_;  // private
  tessel::update_solution solution_;
  KeptEntries kept_;
  std::vector<DeltaCandidate> deltaCandidates_;
  std::optional<patches::Hints> hints_;
  std::string manifestBody_;  // kept with the new version
  std::vector<std::optional<PatchFrom>> patches_;
  std::unique_ptr<DownloadTally> tally_;
  // Declared in this order: the contents go before the tree does.
  std::optional<FolderExchange> exchange_;
  std::optional<StagedContents> staged_;
  std::optional<EarlyWriteback> writeback_;  // while the new tree is built

  // What cancel() reaches while run() runs.
  std::atomic<bool> cancelled_{false};
  std::mutex cancelMutex_;
  ReleaseManifestFetch* manifest_ = nullptr;
  HintsFetch* hintsFetch_ = nullptr;
  ManifestPatchFetch* manifestPatch_ = nullptr;
  UpdateDownloads* downloads_ = nullptr;
};

}  // namespace engine
