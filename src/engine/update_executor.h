// Brings one component folder to the state of a release in named steps: fetch the manifest,
// inspect and plan, download, build the new version beside the folder and exchange the two,
// clean up. The old version stays whole until the new one is, whenever the run stops, and a
// run that fails keeps of what it staged only what the next run may take again, verified
// (large downloads of its release, and parts the network cut off); the caller holds the
// update lock (update_lock.h). An LZMA copy that does not decode to its file is replaced by
// the raw copy, once; a content rebuilt from chunks that fails is downloaded whole, once.
// Blocks; progress may come from the net thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/filesystem.h"
#include "net/net_queue.h"
#include "tessel/release.h"
#include "tessel/update_solution.h"
#include "engine/delta_downloads.h"
#include "engine/download_tally.h"
#include "engine/failure_cause.h"
#include "engine/folder_exchange.h"
#include "engine/install_record.h"
#include "engine/kept_entries.h"
#include "engine/staged_contents.h"
#include "engine/transfer_engine.h"
#include "engine/update_entry.h"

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
  // Stops the update as soon as it can; any thread. Its transfers end, what a later update
  // may resume is kept as after a network cut, nothing more is started, and the installed
  // version stays as it was: run() returns false with a failure of kind Cancelled. Once the
  // new version has taken the folder's place it is too late, and run() returns true.
  void cancel();

  // The byte counts of the downloads, once they are planned.
  const DownloadTally* tally() const { return tally_.get(); }
  // After run() failed: why, when the failure tells (the network, the disk, the server's
  // files); the kind is Unknown otherwise.
  const FailureCause& failure() const { return failure_; }

 private:
  bool fetch();
  // The folder as installed, read beside the fetch (no window, no failure_ but through
  // folderFailure_): its link followed, what killed runs left cleared, and when it is there,
  // its files inspected (inspectFolder, which tells why it failed in `cause`).
  bool readFolder();
  bool inspectFolder(FailureCause& cause);
  // Makes a folder that was not there and inspects it, then plans the update.
  bool inspect();
  bool download();
  bool downloadRawForUndecodable();
  bool apply();
  // Records the SHA-1, time and size of every file of the folder as now installed, so that
  // the next inspection hashes only what changes in between.
  void rememberHashes();
  void cleanUp();
  // After a failed run: the new tree goes, and of the staging folder only what the next run
  // may take again stays (keepOnlyResumable).
  void discard();
  // Removes from the staging folder what an earlier run left that this update cannot take
  // again: only large downloads of this release (and their parts) stay, to be verified.
  void keepOnlyResumable();
  // Fetches the contents of those downloads, in that order, through one transfer engine;
  // each verified one is handed to the staged contents. `contentOf` gives a download's
  // content, `whole` when it must not be rebuilt from chunks: one that fails by chunks is
  // fetched again whole, once. `order` starts at once; the downloads of a `planning` start
  // when their plans are made, before what is still waiting then.
  bool fetchAll(const std::vector<std::size_t>& order,
                const std::function<ContentToFetch(std::size_t index, bool whole)>& contentOf,
                ChunkPlanning* planning = nullptr);
  // Keeps, for every LZMA download, the raw copy the release also offers: taken instead
  // when the stream does not decode to its file.
  void rememberRawCopies();
  void reportDownload(std::size_t index, long long received, long long total);

  bool nothingToDo() const { return solution_.operations.empty() && solution_.downloads.empty(); }
  bool perform(std::size_t index, std::error_code& ec);
  // Records why the update fails and returns false, for `return failed(...)`.
  bool failed(FailureCause cause);
  // The bytes the new tree still has to write: all of them before the downloads, the rest after.
  std::uint64_t treeBytes(bool afterDownloads) const;
  // Whether the new tree (and, before the downloads, what they stage) fits on its disks;
  // `cause` says by how much it does not.
  bool fits(bool afterDownloads, FailureCause& cause) const;

  brelin::filesystem::base_filesystem& fs_;
  brelin::net::NetQueue& queue_;
  const UpdateEntry entry_;
  const brelin::filesystem::path targetFolder_;
  const brelin::filesystem::path requestedStaging_;
  std::function<void(double)> progress_;
  std::function<void(const std::string&)> status_;
  std::atomic<bool> cancelled_{false};
  InstallRecord record_;
  bool leavePrevious_ = false;
  std::function<void(long long, long long)> transferred_;
  FailureCause failure_;

  tessel::release target_;
  tessel::release current_;
  brelin::filesystem::path folder_;   // the target folder, or the folder its link leads to
  brelin::filesystem::path staging_;  // private
  brelin::filesystem::path hashCache_;  // beside the folder
  bool folderRead_ = false;               // whether readFolder found the folder and inspected it
  FailureCause folderFailure_;            // why readFolder failed, when it tells
  tessel::update_solution solution_;
  struct RawCopy {
    std::size_t download;
    std::string url;
    std::uint64_t size;
  };
  std::vector<RawCopy> rawCopies_;  // by download
  KeptEntries kept_;
  std::vector<DeltaCandidate> deltaCandidates_;
  std::unique_ptr<DownloadTally> tally_;
  // Declared in this order: the contents (and their decoders, which write into the tree) go
  // before the tree does.
  std::optional<FolderExchange> exchange_;
  std::optional<StagedContents> staged_;
};

}  // namespace engine
