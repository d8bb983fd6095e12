#include "engine/update_executor.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "codec/sha1.h"
#include "log/log_stream.h"
#include "platform/output_line.h"
#include "platform/platform.h"
#include "report/streams.h"
#include "tessel/sha1_cacher.h"
#include "engine/disk_space.h"
#include "engine/delta_downloads.h"
#include "engine/download_pipeline.h"
#include "engine/private_staging.h"
#include "engine/transfer_engine.h"

using brelin::filesystem::file_type;
using brelin::filesystem::path;
using brelin::net::NetRequest;
using tessel::update_operation;
using LSeverity = logging::Severity;

namespace engine {

namespace {

// Whether a download kept in the staging folder by an earlier run is whole and right: its
// size, then its SHA-1, read again.
bool keptDownload(const brelin::filesystem::base_filesystem& fs, const path& file,
                  const tessel::download_operation& download) {
  std::error_code ec;
  const auto details = fs.symlink_details(file, ec);
  if (ec || details.type != file_type::regular || fs.file_size(file, ec) != download.size || ec) return false;
  SHA1 hash;
  auto in = fs.open_file(file, "rb", ec);
  std::string piece;
  while (!ec && fs.read_file(in, piece, 1u << 20, ec) && !piece.empty()) hash.update(piece.data(), piece.size());
  std::error_code ignored;
  fs.close_file(in, ignored);
  if (!ec && hash.final() == download.download_sha1) return true;
  fs.remove(file, ignored);
  return false;
}

// How many bytes of a download an earlier run left in its part: a regular file of ours,
// shorter than the download; anything else is removed.
std::uint64_t keptPart(const brelin::filesystem::base_filesystem& fs, const path& part, std::uint64_t size) {
  std::error_code ec;
  const auto details = fs.symlink_details(part, ec);
  if (ec || details.type == file_type::not_found) return 0;
  const std::uint64_t have = details.type == file_type::regular && details.owner == brelin::platform::effectiveUserId()
                                 ? fs.file_size(part, ec)
                                 : 0;
  if (!ec && have > 0 && have < size) return have;
  fs.remove(part, ec);
  return 0;
}

// Whether a transfer ended because the network failed, not because its bytes were refused.
bool cutOff(const FetchResult& result) {
  using brelin::net::TransferProblem;
  switch (result.problem) {
    case TransferProblem::HostNotFound:
    case TransferProblem::ConnectionRefused:
    case TransferProblem::NoRoute:
    case TransferProblem::TimedOut:
    case TransferProblem::ConnectionLost: return true;
    default: return false;
  }
}

path partOf(const path& destination) {
  path part = destination;
  part.components.back() += ".part";
  return part;
}

// Why a content's download failed: the error of making or writing its file, else the
// transfer that failed it.
FailureCause causeOf(const std::string& url, const FetchResult& result) {
  if (result.fileError) return FailureCause::ofFileError(result.fileError);
  NetRequest transfer(url);
  transfer.status = result.status;
  transfer.httpCode = result.httpCode;
  transfer.problem = result.problem;
  return FailureCause::ofTransfer(transfer);
}

// Where the SHA-1 cache of a component folder is kept: beside it, hidden.
path hashCacheOf(const path& folder) {
  return folder.parent_path() / path::fromAbstractPath("." + folder.components.back() + ".sha1");
}

// Contents on their way at once: enough to keep the net queue's transfers busy.
constexpr std::size_t downloadWindow = 512;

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
      status_(status ? std::move(status) : [](const std::string&) {}) {}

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

bool UpdateExecutor::run() {
  // The installed folder is read while its release manifest is on the way: neither needs the
  // other. A failed fetch stands before anything the reading found.
  bool fetched = false;
  bool read = false;
  {
    const std::jthread reading([&] { read = readFolder(); });
    fetched = fetch();
  }
  if (fetched && !read) failure_ = folderFailure_;
  const bool done = fetched && read && !cancelled_ && inspect() && !cancelled_ && download() && apply();
  if (done) {
    // The plan is carried out: it goes before the hashes of every file are gathered.
    staged_.reset();
    solution_ = {};
    rememberHashes();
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

void UpdateExecutor::cancel() {
  cancelled_ = true;
  queue_.abortAll();
}

bool UpdateExecutor::fetch() {
  status_("Downloading manifest...");
  std::string body;
  FailureCause cause;
  const bool fetched = fetchReleaseManifest(
      queue_, entry_, body,
      [this](long long received, long long total) {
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

bool UpdateExecutor::readFolder() {
  REPORT_CRUMB(Update, Info) << "Target path: " << targetFolder_;
  std::error_code ec;
  // A folder the player replaced by a link (to keep it on another disk, say) stays a link:
  // the folder it leads to is updated.
  const auto replaced = FolderExchange::replacedFolder(fs_, targetFolder_, ec);
  if (!replaced) {
    REPORT_CRUMB(Update, Error) << targetFolder_ << " is a link that does not lead to a folder, so it cannot be updated."
                                << (ec ? " Error: " + ec.message() : std::string());
    return false;
  }
  folder_ = *replaced;
  if (folder_ != targetFolder_) {
    REPORT_CRUMB(Update, Info) << targetFolder_ << " is a link; the folder it leads to is updated: " << folder_;
  }
  if (folder_.components.empty()) {
    REPORT_CRUMB(Update, Error) << targetFolder_ << " names no folder that can be replaced, so it cannot be updated.";
    return false;
  }
  FolderExchange::removeLeftovers(fs_, folder_);
  // A folder that is not there yet (or is no folder) is made, or refused, once the release
  // is known.
  folderRead_ = fs_.symlink_status(folder_, ec).type == file_type::directory && !ec;
  return !folderRead_ || inspectFolder(folderFailure_);
}

bool UpdateExecutor::inspectFolder(FailureCause& cause) {
  std::error_code ec;
  // The new version is built beside the folder, on the same filesystem.
  std::error_code aboveError;
  const auto here = fs_.symlink_details(folder_, ec);
  const auto above = fs_.symlink_details(folder_.parent_path(), aboveError);
  if (!ec && !aboveError && here.device != above.device) {
    REPORT_CRUMB(Update, Error) << targetFolder_
                                << " is where a filesystem is mounted, so no new version can be built beside it.";
    return false;
  }
  // Files whose time and size are those the cache recorded are not hashed again, unless
  // this is a repair. Only a cache file of our own is read (the cache refuses any other,
  // saying why).
  hashCache_ = hashCacheOf(folder_);
  if (entry_.verifyEverything) {
    current_ = tessel::release::fromInspectedFolder(fs_, folder_, ec);
  } else {
    current_ = tessel::release::fromInspectedFolderWithPersistentCache(fs_, folder_, hashCache_, ec);
  }
  if (!current_.valid) {
    REPORT_CRUMB(Update, Error) << "Inspection of " << targetFolder_ << " failed. Error: " << ec.message();
    cause = FailureCause::ofFileError(ec);
    return false;
  }
  // The record is written with the files, not taken from the release.
  for (const path& file : record_.files) current_.files.erase(file);
  return true;
}

bool UpdateExecutor::inspect() {
  status_("Inspecting current version and preparing for update...");
  progress_(-1);
  std::error_code ec;
  if (!folderRead_) {
    if (!fs_.recursive_mkdir(folder_, ec)) {
      REPORT_CRUMB(Update, Error) << targetFolder_ << " could not be created as a directory. Error: " << ec.message();
      return failed(FailureCause::ofFileError(ec));
    }
    FailureCause cause;
    if (!inspectFolder(cause)) return failed(cause);
  }

  REPORT_CRUMB(Update, Info) << "Staging path: " << requestedStaging_;
  std::string refusal;
  const auto staging = privateStagingFolder(fs_, requestedStaging_, ec, &refusal);
  if (!staging) {
    REPORT_CRUMB(Update, Error) << requestedStaging_ << " could not be created as a directory. Error: " << ec.message();
    return failed(refusal.empty() ? FailureCause::ofFileError(ec) : FailureCause::unsafeFolder(refusal));
  }
  staging_ = *staging;
  solution_ = tessel::computeUpdateSolution(staging_, current_, target_);
  if (!nothingToDo()) kept_ = KeptEntries::of(fs_, current_, target_, folder_);
  rememberRawCopies();
  // The contents that may be rebuilt from chunks, and the installed files they replace.
  if (!nothingToDo()) deltaCandidates_ = deltaCandidates(current_, target_, folder_, solution_);
  // The plan holds what the rest needs (its downloads are views into the target release): the
  // folder as found goes now rather than stay for the downloads.
  current_ = tessel::release{};
  return true;
}

void UpdateExecutor::rememberRawCopies() {
  rawCopies_.clear();
  for (std::size_t d = 0; d < solution_.downloads.size(); ++d) {
    const tessel::download_operation& download = solution_.downloads[d];
    if (download.compression != tessel::CompressionType::Lzma) continue;
    const auto sources = target_.sources.find(download.sha1);
    if (sources == target_.sources.end()) continue;
    for (const tessel::source_view source : sources->second) {
      if (source.kind == tessel::source_entry::download && source.compression == tessel::CompressionType::Raw) {
        rawCopies_.push_back(RawCopy{d, std::string(source.url), source.size});
        break;
      }
    }
  }
}

void UpdateExecutor::reportDownload(std::size_t index, long long received, long long total) {
  tally_->report(index, received, total);
  const long long expected = tally_->expected();
  if (expected > 0) progress_(5.0 + 80.0 * static_cast<double>(tally_->received()) / static_cast<double>(expected));
  if (transferred_) transferred_(tally_->received(), expected);
}

bool UpdateExecutor::download() {
  exchange_.emplace(fs_, folder_);
  staged_.emplace(fs_, solution_, exchange_->tree());
  tally_ = std::make_unique<DownloadTally>(solution_.downloads);
  for (const tessel::download_operation& download : solution_.downloads) {
    if (download.compression != tessel::CompressionType::Raw && download.compression != tessel::CompressionType::Lzma) {
      REPORT_CRUMB(Update, Error) << "Could not construct download object for " << download.url;
      return false;
    }
  }

  if (FailureCause shortfall; !nothingToDo() && !fits(false, shortfall)) return failed(shortfall);
  const std::size_t count = solution_.downloads.size();
  // What an earlier run downloaded and verified is taken again once verified again; what it
  // left unfinished is continued; anything else it left goes.
  keepOnlyResumable();
  std::vector<bool> reused(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    reused[i] = staged_->resumable(i) && keptDownload(fs_, staged_->destinationOf(i), solution_.downloads[i]);
  }
  // Large contents whose chunk index the tree offers go by the chunks the installed files
  // lack: the indexes are on their way while the new tree is prepared and the other
  // contents download.
  ChunkPlanning planning(fs_, queue_, std::move(deltaCandidates_), solution_, reused);
  deltaCandidates_ = {};

  if (!nothingToDo()) {
    std::error_code ec;
    if (!exchange_->create(ec)) {
      REPORT_CRUMB(Update, Error) << exchange_->tree() << " could not be created as a directory. Error: " << ec.message();
      return failed(FailureCause::ofFileError(ec));
    }
    path folder;
    if (!KeptEntries::makeFolders(fs_, target_, exchange_->tree(), folder, ec)) {
      REPORT_CRUMB(Update, Error) << "Update failed for: " << folder << ", Error: " << ec.message();
      return failed(FailureCause::ofFileError(ec));
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!reused[i]) continue;
    const tessel::download_operation& download = solution_.downloads[i];
    REPORT_CRUMB(Update, Info) << "Reusing " << download.url << ", downloaded and verified by an earlier run.";
    staged_->downloaded(i);
    tally_->report(i, static_cast<long long>(download.size), static_cast<long long>(download.size));
  }

  status_("Downloading update files...");
  // The largest contents start first and the small ones fill the gaps behind them; a large
  // LZMA stream then also starts decoding early, while the rest download.
  std::vector<bool> planned(count, false);
  for (const std::size_t d : planning.downloads()) planned[d] = true;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < count; ++i) {
    if (!reused[i] && !planned[i]) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return solution_.downloads[a].size > solution_.downloads[b].size;
  });
  const auto contentOf = [&](std::size_t i, bool whole) {
    const tessel::download_operation& download = solution_.downloads[i];
    const std::shared_ptr<const ChunkedCopy> chunked = planned[i] && !whole ? planning.copyOf(i) : nullptr;
    if (chunked) {
      ContentToFetch content{chunked->url, std::string(download.sha1), chunked->index.contentSize, staged_->homeOf(i)};
      content.chunked = chunked;
      return content;
    }
    const bool lzma = download.compression == tessel::CompressionType::Lzma;
    ContentToFetch content{std::string(download.url), std::string(lzma ? download.download_sha1 : download.sha1),
                           download.size, staged_->destinationOf(i)};
    if (staged_->resumable(i)) {
      content.destination = partOf(content.destination);
      content.kept = keptPart(fs_, content.destination, download.size);
    }
    return content;
  };
  // What stays as it was goes into the new tree while the contents download: other paths
  // than theirs.
  std::error_code carryError;
  path notCarried;
  bool carried = true;
  std::jthread carrying;
  if (!nothingToDo()) {
    carrying = std::jthread([&] { carried = kept_.carry(fs_, folder_, exchange_->tree(), notCarried, carryError); });
  }
  const bool fetched = fetchAll(order, contentOf, &planning);
  if (carrying.joinable()) carrying.join();
  if (!fetched) return false;
  if (!carried) {
    REPORT_CRUMB(Update, Error) << "Update failed for: " << notCarried << ", Error: " << carryError.message();
    return failed(FailureCause::ofFileError(carryError));
  }
  return downloadRawForUndecodable();
}

bool UpdateExecutor::fetchAll(const std::vector<std::size_t>& firstOrder,
                              const std::function<ContentToFetch(std::size_t, bool)>& contentOf,
                              ChunkPlanning* planning) {
  // Contents are started a window at a time, so that requests exist only for what is about
  // to run; each ended content comes back here, where its decoding may start.
  std::mutex mutex;
  std::condition_variable changed;
  struct Ended {
    std::size_t index;
    FetchResult result;
    std::string url;  // of a failed fetch
    bool byChunks;
    path part;        // of a resumable download, named for what it holds once verified
  };
  std::vector<Ended> ended;
  std::optional<FailureCause> firstFailure;
  std::vector<std::size_t> order = firstOrder;
  bool planned = planning == nullptr;  // guarded by the mutex
  bool waiting = planning != nullptr;  // for the planning's downloads to join the order
  if (planning != nullptr) {
    planning->whenPlanned([&] {
      std::lock_guard lock(mutex);
      planned = true;
      changed.notify_one();
    });
  }
  {
    TransferEngine engine(fs_, queue_);
    auto start = [&](std::size_t i, bool whole) {
      ContentToFetch content = contentOf(i, whole);
      const bool byChunks = content.chunked != nullptr;
      path part = !byChunks && staged_->resumable(i) ? content.destination : path();
      std::string url = content.url;
      engine.fetch(std::move(content),
                   [this, i](long long received, long long total) { reportDownload(i, received, total); },
                   [&, i, byChunks, url = std::move(url), part = std::move(part)](const FetchResult& result) {
                     std::lock_guard lock(mutex);
                     ended.push_back({i, result, result.verified ? std::string() : url, byChunks, part});
                     changed.notify_one();
                   });
    };
    std::size_t next = 0;
    std::size_t running = 0;
    while ((next < order.size() && !cancelled_) || running > 0 || waiting) {
      for (; next < order.size() && running < downloadWindow && !cancelled_; ++next, ++running) {
        start(order[next], false);
      }
      std::vector<Ended> batch;
      bool nowPlanned = false;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !ended.empty() || (waiting && planned); });
        batch.swap(ended);
        nowPlanned = waiting && planned;
      }
      // What was queued as the update was cancelled stops too.
      if (cancelled_) queue_.abortAll();
      if (nowPlanned) {
        // They are all large: they go before what has not started yet.
        waiting = false;
        std::vector<std::size_t> late = planning->downloads();
        std::stable_sort(late.begin(), late.end(), [this](std::size_t a, std::size_t b) {
          return solution_.downloads[a].size > solution_.downloads[b].size;
        });
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(next), late.begin(), late.end());
      }
      for (const auto& [i, result, url, byChunks, part] : batch) {
        if (byChunks && !result.verified && !firstFailure && !cancelled_) {
          // What could not be rebuilt from its chunks is downloaded whole, once.
          REPORT_CRUMB(Update, Warning) << "Updating " << url << " by chunks failed ("
                                        << (result.reason.empty() ? "a transfer failed" : result.reason)
                                        << "); it is downloaded whole.";
          start(i, true);
          continue;
        }
        --running;
        std::error_code ec;
        if (result.verified && !part.empty() && !fs_.rename(part, staged_->destinationOf(i), ec)) {
          if (!firstFailure) firstFailure = FailureCause::ofFileError(ec);
        } else if (!result.verified) {
          // A part is kept for the next run only when the network or a cancel cut it off:
          // bytes that were refused go.
          const bool stopped =
              cancelled_ && result.problem == brelin::net::TransferProblem::Aborted && !result.fileError;
          if (!part.empty() && !cutOff(result) && !stopped) fs_.remove(part, ec);
          REPORT_CRUMB(Update, Error) << "Download of " << url << " failed.";
          if (!firstFailure) firstFailure = causeOf(url, result);
        } else if (!firstFailure) {
          if (byChunks) {
            staged_->placedAtHome(i);
          } else {
            staged_->downloaded(i);
          }
        }
      }
    }
  }
  if (cancelled_) return false;  // run() tells why
  if (firstFailure) {
    REPORT_EVENT << "Some downloads failed, update will not proceed.";
    return failed(*firstFailure);
  }
  return true;
}

bool UpdateExecutor::downloadRawForUndecodable() {
  const auto broken = staged_->undecodable();
  if (broken.empty()) return true;
  std::vector<std::size_t> order;
  std::map<std::size_t, ContentToFetch> contents;
  for (const auto& [d, error] : broken) {
    const tessel::download_operation& download = solution_.downloads[d];
    const auto raw = std::lower_bound(rawCopies_.begin(), rawCopies_.end(), d,
                                      [](const RawCopy& copy, std::size_t index) { return copy.download < index; });
    if (raw == rawCopies_.end() || raw->download != d) {
      REPORT_CRUMB(Update, Error) << "The LZMA copy " << download.url << " was refused (" << error.message()
                                  << ") and the release offers no raw copy of it.";
      return failed(FailureCause::of(FailureCause::Kind::DamagedFile));
    }
    REPORT_CRUMB(Update, Warning) << "The LZMA copy " << download.url << " was refused (" << error.message()
                                  << "); the raw copy " << raw->url << " is downloaded instead.";
    // At the download's own index, so that progress and the contents' records stay as they are.
    contents[d] = ContentToFetch{raw->url, std::string(download.sha1), raw->size, staged_->takeRaw(d)};
    order.push_back(d);
  }
  return fetchAll(order, [&contents](std::size_t i, bool) { return std::move(contents.at(i)); });
}

void UpdateExecutor::keepOnlyResumable() {
  std::set<std::string> wanted;
  for (const tessel::download_operation& download : solution_.downloads) {
    if (download.size < StagedContents::resumableSize) continue;
    const std::string name(download.sha1);  // the staged file's name
    wanted.insert(name);
    wanted.insert(name + ".part");
  }
  std::error_code ec;
  const auto listing = fs_.open_directory(staging_, ec);
  if (!listing) return;
  std::vector<path> unwanted;
  std::string name;
  while (listing->advance(ec, name)) {
    if (wanted.count(name) == 0) unwanted.push_back(staging_ / path::fromAbstractPath(name));
  }
  for (const path& entry : unwanted) fs_.recursive_remove(entry, ec);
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
      fs_.copy_into_new_file(folder_ / op.destination, tree / op.destination, op.executable, ec);
      return true;
  }
  return false;
}

bool UpdateExecutor::apply() {
  status_("Updating...");
  if (nothingToDo()) {
    if (record_.write && !record_.current(folder_)) {
      REPORT_CRUMB(Update, Info) << "Tessel update succeeded, writing version file to: " << targetFolder_ / record_.files.front()
                                 << " !";
      if (!record_.write(fs_, folder_)) return false;
    }
    brelin::platform::printLine(brelin::platform::Stream::Output, "OK");
    return true;
  }
  if (FailureCause shortfall; !fits(true, shortfall)) return failed(shortfall);

  const path& tree = exchange_->tree();
  std::error_code ec;
  const std::size_t n = solution_.operations.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (cancelled_) return false;  // the new tree goes; the installed version is untouched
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
    REPORT_CRUMB(Update, Info) << "Tessel update succeeded, writing version file to: " << targetFolder_ / record_.files.front()
                               << " !";
    if (!record_.write(fs_, tree)) return false;
  }
  if (cancelled_) return false;
  if (!exchange_->commit(ec)) {
    REPORT_CRUMB(Update, Error) << targetFolder_ << " could not be replaced by its new version. Error: " << ec.message();
    return failed(FailureCause::ofFileError(ec));
  }
  brelin::platform::printLine(brelin::platform::Stream::Output, "OK");
  return true;
}

void UpdateExecutor::discard() {
  // The decoders write into the new tree and the staging folder: they stop first.
  staged_.reset();
  exchange_.reset();
  if (staging_.empty()) return;
  keepOnlyResumable();
  std::error_code ec;
  fs_.rmdir(staging_, ec);  // when nothing stays
}

void UpdateExecutor::rememberHashes() {
  std::error_code ec;
  const auto cached = fs_.symlink_details(hashCache_, ec);
  if (ec || (cached.type != file_type::not_found && cached.type != file_type::regular)) return;
  // Entries of files that are gone go with the old file.
  fs_.remove(hashCache_, ec);
  Sha1Cacher cache(fs_, hashCache_);
  for (const auto& [relative, file] : target_.files) {
    const auto details = fs_.symlink_details(folder_ / relative, ec);
    if (ec || details.type != file_type::regular || details.size != file.size) continue;
    cache.remember(relative, file.sha1, std::chrono::time_point_cast<std::chrono::microseconds>(details.modified),
                   details.size);
  }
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
    REPORT_CRUMB(Update, Info) << "Failed to clean up the staging folder... we will proceed anyway, because this is not critical.";
  }
}

std::uint64_t UpdateExecutor::treeBytes(bool afterDownloads) const {
  const tessel::download_links& links = staged_->links();
  std::uint64_t bytes = kept_.copiedBytes;
  if (!afterDownloads) bytes += onDisk(1) * target_.directories.size();
  for (std::size_t i = 0; i < solution_.operations.size(); ++i) {
    const update_operation& op = solution_.operations[i];
    if (op.type == update_operation::SetPermissions) {
      bytes += onDisk(target_.files.at(op.destination).size);
      continue;
    }
    if (op.type != update_operation::CopyFile && op.type != update_operation::Decompress) continue;
    const std::size_t d = links.download_of[i];
    if (d == tessel::download_links::none) {
      bytes += onDisk(target_.files.at(op.destination).size);
      continue;
    }
    if (afterDownloads && links.first_use[d] == i && staged_->atHome(d)) continue;
    // Every file of a content holds its bytes: its size is the download's, without a lookup
    // in the release's map for each of many files.
    bytes += onDisk(solution_.downloads[d].content_size);
  }
  return bytes;
}

bool UpdateExecutor::fits(bool afterDownloads, FailureCause& cause) const {
  std::uint64_t needed = treeBytes(afterDownloads);
  const path where = folder_.parent_path();
  if (!afterDownloads) {
    // LZMA streams are staged; so are large raw contents, which on the same filesystem are
    // then linked into the new tree and cost nothing more. Small raw contents are downloaded
    // into the new tree.
    std::uint64_t staged = 0;
    std::uint64_t stagedRaw = 0;
    for (std::size_t i = 0; i < solution_.downloads.size(); ++i) {
      const tessel::download_operation& d = solution_.downloads[i];
      if (d.compression == tessel::CompressionType::Lzma) {
        staged += onDisk(d.size);
      } else if (staged_->resumable(i)) {
        stagedRaw += onDisk(d.size);
      }
    }
    std::error_code ec;
    std::error_code stagingError;
    const auto a = fs_.symlink_details(where, ec);
    const auto b = fs_.symlink_details(staging_, stagingError);
    if (!ec && !stagingError && a.device == b.device) {
      needed += staged;
    } else if (std::uint64_t available = 0; !enoughSpace(fs_, staging_, staged + stagedRaw, targetFolder_, &available)) {
      cause = FailureCause::diskFull(staged + stagedRaw, available);
      return false;
    }
  }
  std::uint64_t available = 0;
  if (enoughSpace(fs_, where, needed, targetFolder_, &available)) return true;
  cause = FailureCause::diskFull(needed, available);
  return false;
}

}  // namespace engine
