#include "engine/update_executor.h"

#include <future>
#include <sstream>

#include "engine/private_staging.h"
#include "engine/update_space.h"
#include "log/log_stream.h"
#include "platform/output_line.h"
#include "report/streams.h"
#include "signing/manifest_signature.h"
#include "threadpool/pool.h"
#include "util/strings.h"

using brelin::filesystem::file_type;
using brelin::filesystem::path;
using tessel::update_operation;
using LSeverity = logging::Severity;

namespace engine {

namespace {

std::string describe(const tessel::update_solution& solution, const update_operation& op, const path& folder) {
  std::ostringstream out;
  out << tessel::operationName(op.type) << "(";
  switch (op.type) {
    case update_operation::CopyFile:
    case update_operation::Decompress:
      out << solution.sourceOf(op) << ", " << folder / op.destination << (op.executable ? ", executable" : "");
      break;
    case update_operation::Mklink: out << folder / op.source << ", " << op.destination; break;
    case update_operation::SetPermissions:
      out << folder / op.destination << ", " << (op.executable ? "executable" : "not executable");
      break;
    default: out << folder / op.destination;
  }
  out << ")";
  return out.str();
}

}  // namespace

UpdateExecutor::UpdateExecutor(brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue,
                               const UpdateEntry& entry, const path& targetFolder, const path& stagingFolder,
                               std::function<void(double)> progress, std::function<void(const std::string&)> status)
    : fs_(fs),
      queue_(queue),
      entry_(entry),
      targetFolder_(targetFolder),
      requestedStaging_(stagingFolder),
      progress_(progress ? std::move(progress) : [](double) {}),
      status_(status ? std::move(status) : [](const std::string&) {}),
      installed_(fs, targetFolder, entry.verifyEverything) {}

UpdateExecutor::~UpdateExecutor() = default;

UpdateExecutor& UpdateExecutor::recording(InstallRecord record) {
  record_ = std::move(record);
  return *this;
}

UpdateExecutor& UpdateExecutor::leavingPreviousVersion() {
  leavePrevious_ = true;
  return *this;
}

UpdateExecutor& UpdateExecutor::reportingTransfers(std::function<void(long long, long long)> transferred) {
  transferred_ = std::move(transferred);
  return *this;
}

bool UpdateExecutor::failed(FailureCause cause) {
  failure_ = std::move(cause);
  return false;
}

bool UpdateExecutor::cancelled() { return cancelled_ && !failed(FailureCause::of(FailureCause::Kind::Cancelled)); }

void UpdateExecutor::cancel() {
  cancelled_ = true;
  std::lock_guard lock(cancelMutex_);
  if (manifest_ != nullptr) manifest_->cancel();
  if (hintsFetch_ != nullptr) hintsFetch_->cancel();
  if (manifestPatch_ != nullptr) manifestPatch_->cancel();
  if (downloads_ != nullptr) downloads_->cancel();
}

bool UpdateExecutor::run() {
  // The installed folder is read on a thread of its own while the release manifest comes:
  // neither needs the other. A failed fetch stands before anything the reading found.
  status_("Downloading manifest...");
  std::future<bool> reading =
      std::async(std::launch::async, [this] { return installed_.read(record_.files, folderFailure_); });
  const bool fetched = fetchManifest();
  const bool read = reading.get();
  if (fetched && !read) failure_ = folderFailure_;
  const bool done = fetched && read && !cancelled() && inspect() && !cancelled() && download() && apply();
  if (done) {
    // The plan is carried out: it goes before the hashes of every file are gathered.
    staged_.reset();
    solution_ = {};
    installed_.rememberHashes(target_, record_);
    keepManifest();
    cleanUp();
  } else {
    discard();
    if (cancelled_) {
      REPORT_CRUMB(Update, Info) << "The update of " << targetFolder_ << " was cancelled.";
      failure_ = FailureCause::of(FailureCause::Kind::Cancelled);
    }
  }
  return done;
}

bool UpdateExecutor::fetchManifest() {
  // The release's hints come too, when a version is installed for a patch to apply to.
  std::error_code ec;
  const bool installed = fs_.symlink_details(targetFolder_, ec).type != file_type::not_found && !ec;
  std::optional<HintsFetch> hints;
  if (installed) {
    hints.emplace(queue_, entry_.releaseManifestUrl);
    watch(hintsFetch_, &*hints);
  }
  bool hintsRead = false;
  const auto readHints = [&] {
    if (hints && !hintsRead) hints_ = hints->finish();
    hintsRead = true;
  };
  std::string body;
  bool fromKept = false;
  // With the manifest the installed version came from, the hints come first: they may offer
  // the new manifest as a patch from it.
  const std::optional<KeptManifest> kept = installed ? readKeptManifest(fs_, targetFolder_) : std::nullopt;
  if (kept && kept->sha1 == util::toLower(entry_.releaseManifestSha1) &&
      (entry_.releaseManifestSha256.empty() || signing::sha256Hex(kept->bytes) == entry_.releaseManifestSha256)) {
    // The manifest asked for is the one kept: verified as a download would be.
    body = kept->bytes;
    fromKept = true;
  } else if (kept && entry_.releaseManifestSize > 0 && entry_.releaseManifestSize <= keptManifestLimit && !cancelled_) {
    // Only a manifest that is kept in its turn comes as a patch: a larger one's decoder would
    // hold as much again as the manifest.
    readHints();
    const patches::PatchOffer* offer =
        hints_ ? hints_->patch(kept->sha1, util::toLower(entry_.releaseManifestSha1)) : nullptr;
    if (offer != nullptr && offer->size < entry_.releaseManifestSize) {
      ManifestPatchFetch patch(queue_, entry_, *kept, *offer);
      watch(manifestPatch_, &patch);
      std::string why;
      if (patch.finish(body, why)) {
        REPORT_CRUMB(Update, Info) << "The release manifest " << entry_.releaseManifestUrl << " came as a patch of "
                                   << offer->size << " bytes from the installed one.";
      } else if (!cancelled_) {
        REPORT_CRUMB(Update, Warning) << "The patch " << patch.url() << " of the release manifest cannot be used ("
                                      << why << "); the manifest is downloaded whole.";
      }
      watch(manifestPatch_, static_cast<ManifestPatchFetch*>(nullptr));
    }
  }
  if (body.empty()) {
    ReleaseManifestFetch manifest(queue_, entry_, [this](long long received, long long total) {
      progress_(total > 0 ? 5.0 * static_cast<double>(received) / static_cast<double>(total) : 0.0);
    });
    watch(manifest_, &manifest);
    FailureCause cause;
    const bool fetched = manifest.finish(body, &cause);
    watch(manifest_, static_cast<ReleaseManifestFetch*>(nullptr));
    if (!fetched) {
      watch(hintsFetch_, static_cast<HintsFetch*>(nullptr));
      if (cancelled()) return false;
      REPORT_CRUMB(Update, Error) << "Could not get manifest from tessel backend.";
      return failed(cause);
    }
  }
  readHints();
  watch(hintsFetch_, static_cast<HintsFetch*>(nullptr));
  target_ = tessel::release::fromTesselManifestContents(body);
  if (!target_.valid) {
    REPORT_CRUMB(Update, Error)
        << "Specified file is not a valid manifest or there was an error while reading the file.";
    return failed(FailureCause::of(FailureCause::Kind::RefusedManifest));
  }
  // Kept with the new version, for the next update's patch (unless it is the copy kept).
  if (!fromKept && body.size() <= keptManifestLimit) manifestBody_ = std::move(body);
  return true;
}

bool UpdateExecutor::inspect() {
  status_("Inspecting current version and preparing for update...");
  progress_(-1);
  FailureCause cause;
  if (!installed_.found() && !installed_.make(record_.files, cause)) return failed(cause);
  tessel::release& current = installed_.release();
  std::error_code ec;

  REPORT_CRUMB(Update, Info) << "Staging path: " << requestedStaging_;
  std::string refusal;
  const auto staging = privateStagingFolder(fs_, requestedStaging_, ec, &refusal);
  if (!staging) {
    REPORT_CRUMB(Update, Error) << requestedStaging_ << " could not be created as a directory. Error: " << ec.message();
    return failed(refusal.empty() ? FailureCause::ofFileError(ec) : FailureCause::unsafeFolder(refusal));
  }
  staging_ = *staging;
  solution_ = tessel::computeUpdateSolution(staging_, current, target_);
  if (!nothingToDo()) kept_ = KeptEntries::of(fs_, current, target_, folder());
  // The contents that may be rebuilt from chunks, and the installed files they replace.
  if (!nothingToDo()) deltaCandidates_ = deltaCandidates(current, target_, folder(), solution_);
  // And those the hints offer a patch for, from the installed file they replace.
  if (!nothingToDo() && hints_) patches_ = patchesFor(current, target_, folder(), solution_, *hints_);
  hints_.reset();
  // The plan holds what the rest needs (its downloads are views into the target release): the
  // folder as found goes now rather than stay for the downloads.
  current = tessel::release{};
  return true;
}

void UpdateExecutor::reportDownload(std::size_t index, long long received, long long total) {
  tally_->report(index, received, total);
  const long long expected = tally_->expected();
  if (expected > 0) progress_(5.0 + 80.0 * static_cast<double>(tally_->received()) / static_cast<double>(expected));
  if (transferred_) transferred_(tally_->received(), expected);
  if (writeback_) writeback_->received(tally_->received());
}

bool UpdateExecutor::download() {
  exchange_.emplace(fs_, folder());
  staged_.emplace(fs_, solution_, exchange_->tree());
  tally_ = std::make_unique<DownloadTally>(solution_.downloads);
  for (const tessel::download_operation& download : solution_.downloads) {
    if (download.compression != tessel::CompressionType::Raw && download.compression != tessel::CompressionType::Lzma) {
      REPORT_CRUMB(Update, Error) << "Could not construct download object for " << download.url;
      return false;
    }
  }
  const UpdateSpace space{fs_, solution_, target_, *staged_, kept_.copiedBytes, folder(), staging_, targetFolder_};
  if (FailureCause shortfall; !nothingToDo() && !space.fits(false, shortfall)) return failed(shortfall);
  // What an earlier run downloaded and verified is taken again once verified again; what it
  // left unfinished is continued; anything else it left goes.
  keepOnlyResumable(fs_, staging_, solution_);
  UpdateDownloads downloads(
      fs_, queue_, solution_, target_, *staged_,
      [this](std::size_t i, long long received, long long total) { reportDownload(i, received, total); });
  downloads.takePatches(std::move(patches_));
  std::vector<bool> reused(solution_.downloads.size(), false);
  if (!nothingToDo()) {
    std::error_code ec;
    if (!exchange_->create(ec)) {
      REPORT_CRUMB(Update, Error) << exchange_->tree()
                                  << " could not be created as a directory. Error: " << ec.message();
      return failed(FailureCause::ofFileError(ec));
    }
    writeback_.emplace(fs_, std::vector<path>{exchange_->tree(), staging_});
    path folder;
    if (!KeptEntries::makeFolders(fs_, target_, exchange_->tree(), folder, ec)) {
      REPORT_CRUMB(Update, Error) << "Update failed for: " << folder << ", Error: " << ec.message();
      return failed(FailureCause::ofFileError(ec));
    }
    downloads.reuseKept(reused);
  }

  status_("Downloading update files...");
  // What stays as it was goes into the new tree while the contents download: other paths
  // than theirs.
  std::error_code carryError;
  path notCarried;
  std::promise<bool> carrying;
  std::future<bool> carried = carrying.get_future();
  if (nothingToDo()) {
    carrying.set_value(true);
  } else {
    threadpool::Pool::shared().postBulk(
        [&] { carrying.set_value(kept_.carry(fs_, folder(), exchange_->tree(), notCarried, carryError)); });
  }
  FailureCause cause;
  bool fetched = false;
  {
    {
      std::lock_guard lock(cancelMutex_);
      downloads_ = &downloads;
    }
    if (cancelled_) downloads.cancel();
    fetched = downloads.run(reused, std::move(deltaCandidates_), cause);
    std::lock_guard lock(cancelMutex_);
    downloads_ = nullptr;
  }
  deltaCandidates_ = {};
  const bool carriedAll = carried.get();
  if (!fetched) return failed(cause);
  if (!carriedAll) {
    REPORT_CRUMB(Update, Error) << "Update failed for: " << notCarried << ", Error: " << carryError.message();
    return failed(FailureCause::ofFileError(carryError));
  }
  return true;
}

bool UpdateExecutor::perform(std::size_t index, std::error_code& ec) {
  const update_operation& op = solution_.operations[index];
  const path& tree = exchange_->tree();
  switch (op.type) {
    case update_operation::CopyFile:
    case update_operation::Decompress: staged_->place(index, ec); return true;
    // What goes away is simply not carried into the new tree.
    case update_operation::DeleteFile:
    case update_operation::Rmdir: return true;
    case update_operation::Mklink: fs_.symlink(tree / op.source, op.destination, ec); return true;
    case update_operation::Mkdir: fs_.mkdir(tree / op.destination, ec); return true;
    // A new file: the old one may share its inode with the old version.
    case update_operation::SetPermissions:
      fs_.copy_into_new_file(folder() / op.destination, tree / op.destination, op.executable, ec);
      return true;
  }
  return false;
}

bool UpdateExecutor::apply() {
  status_("Updating...");
  if (nothingToDo()) {
    if (record_.write && !record_.current(folder())) {
      REPORT_CRUMB(Update, Info) << "Tessel update succeeded, writing version file to: "
                                 << targetFolder_ / record_.files.front() << " !";
      std::error_code ec;
      if (!record_.write(fs_, folder(), ec)) return failed(FailureCause::ofFileError(ec));
    }
    brelin::platform::printLine(brelin::platform::Stream::Output, "OK");
    return true;
  }
  const UpdateSpace space{fs_, solution_, target_, *staged_, kept_.copiedBytes, folder(), staging_, targetFolder_};
  if (FailureCause shortfall; !space.fits(true, shortfall)) return failed(shortfall);

  const path& tree = exchange_->tree();
  std::error_code ec;
  const std::size_t n = solution_.operations.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (cancelled()) return false;  // the new tree goes; the installed version is untouched
    const update_operation& op = solution_.operations[i];
    ec.clear();
    logging::log(LSeverity::Info, __FILE__, __LINE__) << describe(solution_, op, targetFolder_);
    if (!perform(i, ec)) {
      REPORT_CRUMB(Update, Error) << "Unhandled update operation: " << static_cast<int>(op.type) << ". This is a bug!";
      return false;
    }
    if (ec) {
      REPORT_CRUMB(Update, Error) << "Update failed for: " << op.destination << ", Error: " << ec.message();
      return failed(FailureCause::ofFileError(ec));
    }
    const double fraction = static_cast<double>(i) / static_cast<double>(n);
    progress_(85.0 + 0.15 * (fraction + 100.0 * fraction));
  }
  if (record_.write) {
    REPORT_CRUMB(Update, Info) << "Tessel update succeeded, writing version file to: "
                               << targetFolder_ / record_.files.front() << " !";
    if (!record_.write(fs_, tree, ec)) return failed(FailureCause::ofFileError(ec));
  }
  if (cancelled()) return false;
  // Everything the new version needs is in its tree: what the staging folder holds goes now,
  // so that a run killed right after the exchange leaves nothing behind.
  writeback_.reset();
  std::error_code ignored;
  fs_.recursive_remove(staging_, ignored);
  if (!exchange_->commit(ec)) {
    if (exchange_->committed()) {
      REPORT_CRUMB(Update, Error) << "The new version of " << targetFolder_
                                  << " is in place, but could not be written to the disk. Error: " << ec.message();
    } else {
      REPORT_CRUMB(Update, Error) << targetFolder_
                                  << " could not be replaced by its new version. Error: " << ec.message();
    }
    return failed(FailureCause::ofFileError(ec));
  }
  brelin::platform::printLine(brelin::platform::Stream::Output, "OK");
  return true;
}

void UpdateExecutor::keepManifest() {
  if (manifestBody_.empty()) return;
  std::error_code ec;
  if (!writeKeptManifest(fs_, targetFolder_, manifestBody_, ec)) {
    REPORT_CRUMB(Update, Info) << "The release manifest could not be kept beside " << targetFolder_
                               << " (the next update fetches its manifest whole). Error: " << ec.message();
  }
  manifestBody_.clear();
}

void UpdateExecutor::discard() {
  // The write-out and the decoders reach into the new tree and the staging folder: they stop
  // first.
  writeback_.reset();
  staged_.reset();
  exchange_.reset();
  if (staging_.empty()) return;
  keepOnlyResumable(fs_, staging_, solution_);
  std::error_code ec;
  fs_.rmdir(staging_, ec);  // when nothing stays
}

void UpdateExecutor::cleanUp() {
  status_("Cleaning up...");
  progress_(-1);
  std::error_code ec;
  if (exchange_ && leavePrevious_) {
    logging::log(logging::Severity::Info, __FILE__, __LINE__)
        << "The previous version of " << targetFolder_ << " is removed at the next start.";
  } else if (exchange_ && !exchange_->removeOld(ec)) {
    REPORT_CRUMB(Update, Info) << "Failed to remove the previous version of " << targetFolder_
                               << "; the next update removes it. Error: " << ec.message();
  }
  if (!fs_.recursive_remove(staging_, ec)) {
    REPORT_CRUMB(Update, Info)
        << "Failed to clean up the staging folder... we will proceed anyway, because this is not critical.";
  }
}

}  // namespace engine
