/*
 * Brings an installed folder to the state a release manifest describes by building a complete new
 * tree beside it and then swapping the two. run() chains fetch, inspect, download and apply, and
 * each step relies on members the earlier ones filled: target_ first, then folder_, staging_ and
 * solution_, then exchange_, staged_ and tally_. A download is known throughout by its index in
 * solution_.downloads, which ties its request, its progress and its staged file together. The
 * installed folder gives way to the new tree at the commit, so a failure before that is answered
 * by throwing away the tree and the staging folder.
 */
#include "update/update_executor.h"

#include <algorithm>
#include <future>
#include <iostream>
#include <sstream>
#include <vector>

#include "log/log_stream.h"
#include "report/streams.h"
#include "update/disk_space.h"
#include "update/download_pipeline.h"
#include "update/private_staging.h"
#include "update/version_file.h"

using brelin::filesystem::file_type;
using brelin::filesystem::path;
using brelin::net::NetRequest;
using tessel::update_operation;
using LSeverity = logging::Severity;

namespace {

// The text of one operation for the log. A link reads the other way round from a copy: its source
// is the place inside the folder where the link is made, as in perform(), and its destination is
// what the link points to, so that one is not joined to the folder.
std::string describe(const update_operation& op, const path& folder) {
  std::ostringstream out;
  out << tessel::operationName(op.type) << "(";
  switch (op.type) {
    case update_operation::CopyFile:
    case update_operation::Decompress:
      out << op.source << ", " << folder / op.destination << (op.executable ? ", executable" : "");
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
      status_(status ? std::move(status) : [](const std::string&) {}) {}

UpdateExecutor::~UpdateExecutor() = default;

// Must be called before run(), because two steps depend on it: inspect() drops the version file
// from the current files, and apply() writes it.
UpdateExecutor& UpdateExecutor::recordingVersion() {
  recordVersion_ = true;
  return *this;
}

UpdateExecutor& UpdateExecutor::reportingTransfers(std::function<void(long long, long long)> transferred) {
  transferred_ = std::move(transferred);
  return *this;
}

// Keeps the cause and returns false, so that a step can end with "return failed(...)". A step that
// returns a plain false leaves failure_ as it was.
bool UpdateExecutor::failed(FailureCause cause) {
  failure_ = std::move(cause);
  return false;
}

// The && chain stops at the first step that fails, so no step runs on members an earlier one did
// not fill. discard() therefore has to cope with any of them still unset.
bool UpdateExecutor::run() {
  const bool done = fetch() && inspect() && download() && apply();
  if (done) {
    cleanUp();
  } else {
    discard();
  }
  return done;
}

// Fills target_ from the manifest. This step owns the first 5 points of the progress scale: with
// half of the body received it reports 2.5.
bool UpdateExecutor::fetch() {
  status_("Downloading manifest...");
  std::string body;
  FailureCause cause;
  const bool fetched = fetchReleaseManifest(
      queue_, entry_, body,
      [this](long long received, long long total) {
        // A total that is not known comes as zero or less; the bar then stays at 0 instead of
        // dividing by it.
        progress_(total > 0 ? 5.0 * static_cast<double>(received) / static_cast<double>(total) : 0.0);
      },
      &cause);
  if (!fetched) {
    REPORT_CRUMB(Update, Error) << "Could not get manifest from tessel backend.";
    return failed(cause);
  }
  target_ = tessel::release::fromTesselManifestContents(body);
  if (!target_.valid) {
    REPORT_CRUMB(Update, Error) << "Specified file is not a valid manifest or there was an error while reading the file.";
    return failed(FailureCause::of(FailureCause::Kind::RefusedManifest));
  }
  return true;
}

// Settles which folder is really updated, what it holds, where downloads are staged and which
// operations lead from current_ to target_. The order matters: the solution needs the staging path
// and the inspected files, and the inspection needs the link resolved and the folder in place.
bool UpdateExecutor::inspect() {
  status_("Inspecting current version and preparing for update...");
  progress_(-1);
  REPORT_CRUMB(Update, Info) << "Target path: " << targetFolder_;
  std::error_code ec;
  folder_ = targetFolder_;
  // A folder the player replaced by a link (to keep it on another disk, say) stays a link:
  // the folder it leads to is updated.
  if (fs_.symlink_details(targetFolder_, ec).type == file_type::symlink && !ec) {
    const path real = fs_.absolute_path(targetFolder_, ec);
    // The link must lead to an existing folder. Nothing is created at the far end of a dangling
    // link; the update stops here instead.
    if (ec || fs_.status(real, ec).type != file_type::directory) {
      REPORT_CRUMB(Update, Error) << targetFolder_ << " is a link that does not lead to a folder, so it cannot be updated."
                                  << (ec ? " Error: " + ec.message() : std::string());
      return false;
    }
    REPORT_CRUMB(Update, Info) << targetFolder_ << " is a link; the folder it leads to is updated: " << real;
    folder_ = real;
  }
  // A path without components has no parent in which the new tree could be built, and no name to
  // swap.
  if (folder_.components.empty()) {
    REPORT_CRUMB(Update, Error) << targetFolder_ << " names no folder that can be replaced, so it cannot be updated.";
    return false;
  }
  // Clears what an earlier update left beside the folder, such as the previous version that
  // cleanUp() could not remove.
  FolderExchange::removeLeftovers(fs_, folder_);
  if (!fs_.recursive_mkdir(folder_, ec)) {
    REPORT_CRUMB(Update, Error) << targetFolder_ << " could not be created as a directory. Error: " << ec.message();
    return failed(FailureCause::ofFileError(ec));
  }
  // The new version is built beside the folder, on the same filesystem.
  std::error_code aboveError;
  const auto here = fs_.symlink_details(folder_, ec);
  const auto above = fs_.symlink_details(folder_.parent_path(), aboveError);
  // Differing device numbers mean that folder_ is itself a mount point. When either lookup failed,
  // the comparison is skipped and the update goes on.
  if (!ec && !aboveError && here.device != above.device) {
    REPORT_CRUMB(Update, Error) << targetFolder_
                                << " is where a filesystem is mounted, so no new version can be built beside it.";
    return false;
  }
  current_ = tessel::release::fromInspectedFolder(fs_, folder_, ec);
  if (!current_.valid) {
    REPORT_CRUMB(Update, Error) << "Inspection of " << targetFolder_ << " failed. Error: " << ec.message();
    return failed(FailureCause::ofFileError(ec));
  }
  // The version file is written with the files, not taken from the release.
  if (recordVersion_) current_.files.erase(path::fromAbstractPath(versionFileName));

  REPORT_CRUMB(Update, Info) << "Staging path: " << requestedStaging_;
  const auto staging = privateStagingFolder(fs_, requestedStaging_, ec);
  if (!staging) {
    REPORT_CRUMB(Update, Error) << requestedStaging_ << " could not be created as a directory. Error: " << ec.message();
    return failed(FailureCause::ofFileError(ec));
  }
  // What privateStagingFolder returned is used from here on, not the path that was asked for.
  // Until this assignment staging_ is empty, which tells discard() that there is no staging folder
  // to remove.
  staging_ = *staging;
  solution_ = tessel::computeUpdateSolution(staging_, current_, target_);
  // The kept entries are what current_ and target_ share; apply() carries them into the new tree,
  // and treeBytes() counts the bytes their copying takes.
  if (!nothingToDo()) kept_ = KeptEntries::of(fs_, current_, target_, folder_);
  return true;
}

// Takes the state of one download and publishes the sum over all of them, mapped to 5 through 85
// of the progress scale: 50 of 100 expected bytes give 5 + 80 * 0.5 = 45.
void UpdateExecutor::reportDownload(int index, long long received, long long total) {
  tally_->report(static_cast<std::size_t>(index), received, total);
  const long long expected = tally_->expected();
  // With nothing expected there is no share to compute, and the division would be by zero.
  if (expected > 0) progress_(5.0 + 80.0 * static_cast<double>(tally_->received()) / static_cast<double>(expected));
  if (transferred_) transferred_(tally_->received(), expected);
}

// Constructs the requests, checks the space, creates the new tree with its folders, and only then
// queues anything: raw contents are written straight into the tree, so their folders must exist
// first.
bool UpdateExecutor::download() {
  exchange_.emplace(fs_, folder_);
  staged_.emplace(fs_, solution_, exchange_->tree());
  tally_ = std::make_unique<DownloadTally>(solution_.downloads);
  auto report = [this](int index, long long received, long long total) { reportDownload(index, received, total); };
  std::vector<std::shared_ptr<NetRequest>> requests;
  for (std::size_t i = 0; i < solution_.downloads.size(); ++i) {
    // A copy, because the destination is replaced by the one staged_ chose while solution_ keeps
    // its own.
    tessel::download_operation download = solution_.downloads[i];
    download.destination = staged_->destinationOf(i);
    auto request = make_download_operation(fs_, download, static_cast<int>(i), report, false);
    if (!request) {
      REPORT_CRUMB(Update, Error) << "Could not construct download object for " << download.url;
      return false;
    }
    requests.push_back(std::move(request));
  }

  if (!nothingToDo()) {
    // Checked before the tree is created, with everything still to be written: the whole tree and
    // the LZMA streams in staging.
    if (!fits(false)) return failed(FailureCause::of(FailureCause::Kind::DiskFull));
    std::error_code ec;
    if (!exchange_->create(ec)) {
      REPORT_CRUMB(Update, Error) << exchange_->tree() << " could not be created as a directory. Error: " << ec.message();
      return failed(FailureCause::ofFileError(ec));
    }
    // Receives the folder that could not be made, for the log line.
    path folder;
    if (!KeptEntries::makeFolders(fs_, target_, exchange_->tree(), folder, ec)) {
      REPORT_CRUMB(Update, Error) << "Update failed for: " << folder << ", Error: " << ec.message();
      return failed(FailureCause::ofFileError(ec));
    }
  }

  status_("Downloading update files...");
  // The largest LZMA contents go first: their decoding, which cannot be split, then starts
  // while the rest download.
  std::vector<std::size_t> order(requests.size());
  // Indices are sorted rather than the requests, since requests, staged_ and tally_ are all
  // addressed by a download's original position.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // LZMA comes before raw, and larger before smaller among LZMA. Two raw downloads compare as
  // equal, and the stable sort leaves them in their original order. For raw of 10 bytes, LZMA of 3
  // and LZMA of 8 at indices 0, 1 and 2, the order becomes 2, 1, 0.
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    const tessel::download_operation& x = solution_.downloads[a];
    const tessel::download_operation& y = solution_.downloads[b];
    const bool xLzma = x.compression == tessel::CompressionType::Lzma;
    const bool yLzma = y.compression == tessel::CompressionType::Lzma;
    return xLzma != yLzma ? xLzma : xLzma && x.size > y.size;
  });
  // The raw fallback is tried only once every download has succeeded; a failed transfer ends the
  // update without it.
  return runAll(requests, order) && downloadRawForUndecodable();
}

// Queues the requests named in `order` and waits for each of them, even after one has failed. On
// failure run() goes on to discard(), which takes down staged_ and the staging folder, so no
// request may still be writing there. Slots of `requests` that `order` does not name may be null.
bool UpdateExecutor::runAll(std::vector<std::shared_ptr<NetRequest>>& requests, const std::vector<std::size_t>& order) {
  std::vector<std::future<void>> done(requests.size());
  for (const std::size_t i : order) {
    // The future is taken before the request is queued, because the request may complete as soon
    // as the queue has it.
    done[i] = requests[i]->completion.get_future();
    queue_.queue_action(requests[i]);
  }
  // The LZMA contents lead the order and start decoding as each arrives; the raw ones are
  // waited for from the last queued, so that thousands of them do not wake this thread
  // one by one.
  std::optional<FailureCause> firstFailure;
  // Finishes one download. The status is read only after the wait. Once a failure is recorded,
  // later successes are no longer handed to staged_, so no decoding is started for an update that
  // will be discarded.
  auto collect = [&](std::size_t i) {
    done[i].wait();
    if (requests[i]->status != NetRequest::Succeeded) {
      REPORT_CRUMB(Update, Error) << "Download of " << requests[i]->url << " failed.";
      // The first failure in the order of collection decides the reported cause; later ones are
      // only logged.
      if (!firstFailure) firstFailure = causeOfDownload(*requests[i]);
    } else if (!firstFailure) {
      staged_->downloaded(i);
    }
    // Releases each request as soon as it is dealt with, instead of holding thousands until the
    // end.
    requests[i].reset();
  };
  const auto firstRaw = std::find_if(order.begin(), order.end(), [this](std::size_t i) { return !staged_->lzma(i); });
  std::for_each(order.begin(), firstRaw, collect);
  // This wait is only a shortcut: the last queued need not be the last to finish, so collect()
  // still waits on each one.
  if (firstRaw != order.end()) done[order.back()].wait();
  std::for_each(firstRaw, order.end(), collect);
  if (firstFailure) {
    REPORT_EVENT << "Some downloads failed, update will not proceed.";
    return failed(*firstFailure);
  }
  return true;
}

// Second chance for LZMA copies that arrived but could not be decoded: each is fetched again from
// the raw source of the same content. One content without a raw source fails the update before any
// of the replacements is queued.
bool UpdateExecutor::downloadRawForUndecodable() {
  const auto broken = staged_->undecodable();
  if (broken.empty()) return true;
  auto report = [this](int index, long long received, long long total) { reportDownload(index, received, total); };
  // One request per download, at the download's own index, so that progress and the
  // contents' records stay as they are.
  std::vector<std::shared_ptr<NetRequest>> requests(solution_.downloads.size());
  std::vector<std::size_t> order;
  for (const auto& [d, error] : broken) {
    const tessel::download_operation& download = solution_.downloads[d];
    const tessel::source_entry* raw = nullptr;
    // Sources are looked up by the hash of the content, so whatever is found stands for the same
    // bytes as the refused copy. The first raw download in the list is taken.
    if (const auto sources = target_.sources.find(download.sha1); sources != target_.sources.end()) {
      for (const tessel::source_entry& source : sources->second) {
        if (source.kind == tessel::source_entry::download && source.compression == tessel::CompressionType::Raw) {
          raw = &source;
          break;
        }
      }
    }
    if (raw == nullptr) {
      REPORT_CRUMB(Update, Error) << "The LZMA copy " << download.url << " was refused (" << error.message()
                                  << ") and the release offers no raw copy of it.";
      return failed(FailureCause::of(FailureCause::Kind::DamagedFile));
    }
    REPORT_CRUMB(Update, Warning) << "The LZMA copy " << download.url << " was refused (" << error.message()
                                  << "); the raw copy " << raw->url << " is downloaded instead.";
    const tessel::file_entry content{download.sha1, false, download.content_size};
    // The new request writes where takeRaw() says, not to the place of the LZMA stream.
    const tessel::download_operation op(content, *raw, staged_->takeRaw(d));
    requests[d] = make_download_operation(fs_, op, static_cast<int>(d), report, false);
    order.push_back(d);
  }
  return runAll(requests, order);
}

// Carries out one operation inside the new tree. False means only that the type is not handled; a
// failure of the operation itself is left in ec with a result of true, so the caller has to look
// at both.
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
      // Reads from the installed folder and writes to the tree, so the installed file keeps its
      // permissions if the update fails later.
      fs_.copy_into_new_file(folder_ / op.destination, tree / op.destination, op.executable, ec);
      return true;
  }
  return false;
}

// Completes the new tree and swaps it in: kept entries first, then the operations in the order of
// the solution, then the version file, then the commit.
bool UpdateExecutor::apply() {
  status_("Updating...");
  if (nothingToDo()) {
    if (recordVersion_) {
      std::string installed;
      readComponentVersionFile(folder_ / versionFileName, installed);
      // `installed` stays empty when the version file is absent or unreadable, so the file is then
      // written afresh. When it already names this version, it is left untouched.
      if (installed != entry_.versionName) {
        REPORT_CRUMB(Update, Info) << "Tessel update succeeded, writing version file to: " << targetFolder_ / versionFileName
                                   << " !";
        if (!writeComponentVersionFile(fs_, folder_, entry_.versionName)) return false;
      }
    }
    std::cout << "OK\n" << std::flush;
    return true;
  }
  // Asked again because the downloads have used space since the first check; this time the files
  // already in their place in the tree are not counted.
  if (!fits(true)) return failed(FailureCause::of(FailureCause::Kind::DiskFull));

  const path& tree = exchange_->tree();
  std::error_code ec;
  path entry;
  if (!kept_.carry(fs_, folder_, tree, entry, ec)) {
    REPORT_CRUMB(Update, Error) << "Update failed for: " << entry << ", Error: " << ec.message();
    return failed(FailureCause::ofFileError(ec));
  }
  const std::size_t n = solution_.operations.size();
  for (std::size_t i = 0; i < n; ++i) {
    const update_operation& op = solution_.operations[i];
    // One error code serves all operations, and some of them, such as DeleteFile, do not set it.
    // An old value would be taken for theirs.
    ec.clear();
    logging::log(LSeverity::Info, __FILE__, __LINE__) << describe(op, targetFolder_);
    if (!perform(i, ec)) {
      REPORT_CRUMB(Update, Error) << "Unhandled update operation: " << static_cast<int>(op.type) << ". This is a bug!";
      return false;
    }
    if (ec) {
      REPORT_CRUMB(Update, Error) << "Update failed for: " << op.destination << ", Error: " << ec.message();
      return failed(FailureCause::ofFileError(ec));
    }
    // Counts the operations before this one, so it starts at 0 and stays below 1: with four
    // operations it is 0, 0.25, 0.5 and 0.75.
    const double fraction = static_cast<double>(i) / static_cast<double>(n);
    progress_(85.0 + 0.15 * (fraction + 100.0 * fraction));
  }
  if (recordVersion_) {
    REPORT_CRUMB(Update, Info) << "Tessel update succeeded, writing version file to: " << targetFolder_ / versionFileName
                               << " !";
    // Written into the tree before the commit, so that the version and the files it names appear
    // in one swap.
    if (!writeComponentVersionFile(fs_, tree, entry_.versionName)) return false;
  }
  if (!exchange_->commit(ec)) {
    REPORT_CRUMB(Update, Error) << targetFolder_ << " could not be replaced by its new version. Error: " << ec.message();
    return failed(FailureCause::ofFileError(ec));
  }
  std::cout << "OK\n" << std::flush;
  return true;
}

// Undoes a failed run, whichever step it ended in. Resetting an optional that was never filled
// does nothing, so an early failure needs no special case.
void UpdateExecutor::discard() {
  // The decoders write into the new tree and the staging folder: they stop first.
  staged_.reset();
  exchange_.reset();
  if (staging_.empty()) return;
  std::error_code ec;
  if (!fs_.recursive_remove(staging_, ec)) {
    REPORT_CRUMB(Update, Info) << "Failed to clean up the staging folder after the failed update. Error: " << ec.message();
  }
}

// Runs only after a successful update. Its failures are logged and do not change the result of
// run().
void UpdateExecutor::cleanUp() {
  status_("Cleaning up...");
  progress_(-1);
  std::error_code ec;
  if (exchange_ && !exchange_->removeOld(ec)) {
    REPORT_CRUMB(Update, Info) << "Failed to remove the previous version of " << targetFolder_
                               << "; the next update removes it. Error: " << ec.message();
  }
  if (!fs_.recursive_remove(staging_, ec)) {
    REPORT_CRUMB(Update, Info) << "Failed to clean up the staging folder... we will proceed anyway, because this is not critical.";
  }
}

// Estimates the bytes still to be written into the new tree: copies of kept entries, its
// directories, and one file for each copy, decompression or permission change. Each such
// destination must be listed in target_.files, since at() throws otherwise.
std::uint64_t UpdateExecutor::treeBytes(bool afterDownloads) const {
  const tessel::download_links& links = staged_->links();
  std::uint64_t bytes = kept_.copiedBytes;
  // Each directory is charged like a file of one byte. After the downloads they have already been
  // made.
  if (!afterDownloads) bytes += onDisk(1) * target_.directories.size();
  for (std::size_t i = 0; i < solution_.operations.size(); ++i) {
    const update_operation& op = solution_.operations[i];
    if (op.type == update_operation::SetPermissions) {
      // A permission change costs the full size of the file, because perform() makes a new copy of
      // it.
      bytes += onDisk(target_.files.at(op.destination).size);
      continue;
    }
    if (op.type != update_operation::CopyFile && op.type != update_operation::Decompress) continue;
    const std::size_t d = links.download_of[i];
    // Only the first operation that uses a download can have its file in place already. If
    // operations 2 and 5 share a download, first_use is 2, and operation 5 still needs a copy of
    // its own.
    const bool home = d != tessel::download_links::none && links.first_use[d] == i;
    if (afterDownloads && home && staged_->atHome(d)) continue;
    bytes += onDisk(target_.files.at(op.destination).size);
  }
  return bytes;
}

// Asks whether the rest of the update fits on the disk, before the downloads (false) or after them
// (true). The tree grows beside folder_, so its parent is the place that is measured.
bool UpdateExecutor::fits(bool afterDownloads) const {
  std::uint64_t needed = treeBytes(afterDownloads);
  const path where = folder_.parent_path();
  if (!afterDownloads) {
    // Only LZMA streams are staged; raw contents are downloaded into the new tree.
    std::uint64_t staged = 0;
    for (const tessel::download_operation& d : solution_.downloads) {
      if (d.compression == tessel::CompressionType::Lzma) staged += onDisk(d.size);
    }
    std::error_code ec;
    std::error_code stagingError;
    const auto a = fs_.symlink_details(where, ec);
    const auto b = fs_.symlink_details(staging_, stagingError);
    // On one device both needs draw on the same free space and have to be added. With 300 MB for
    // the tree, 100 MB staged and 350 MB free, separate checks would both pass although 400 MB are
    // needed. If either lookup fails, the two places are checked separately.
    if (!ec && !stagingError && a.device == b.device) {
      needed += staged;
    } else if (!enoughSpace(fs_, staging_, staged, targetFolder_)) {
      return false;
    }
  }
  return enoughSpace(fs_, where, needed, targetFolder_);
}
