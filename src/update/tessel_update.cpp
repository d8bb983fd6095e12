/*
 * Carries out one component update on the calling thread, stage by stage, and stops with false at
 * the first stage that fails. The manifest gives the target release and the inspected folder the
 * current one; the solution computed from both lists the downloads and the file operations.
 * Download results pass through the staged contents object, which the copy and decompress
 * operations later draw on by operation index. Progress callbacks work on local counters, so the
 * function does not return while a download is still pending.
 */
#include "update/tessel_update.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <vector>

#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "report/streams.h"
#include "tessel/release.h"
#include "tessel/update_solution.h"
#include "update/download_pipeline.h"
#include "update/staged_contents.h"

using brelin::filesystem::path;
using brelin::net::NetRequest;
using SSeverity = sentry::details::Severity;
using LSeverity = logging::Severity;
using tessel::update_operation;

namespace {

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

// Applies one operation; false for a kind that does not exist.
bool apply(const brelin::filesystem::posix_filesystem& fs, StagedContents& staged, std::size_t index,
           const update_operation& op, const path& folder, std::error_code& ec) {
  // Not used for Mklink, which joins the folder to the operation's source and passes its
  // destination as it stands.
  const path destination = folder / op.destination;
  switch (op.type) {
    case update_operation::CopyFile:
    case update_operation::Decompress: staged.place(index, destination, ec); return true;
    case update_operation::DeleteFile: fs.remove(destination, ec); return true;
    case update_operation::Mklink: fs.symlink(folder / op.source, op.destination, ec); return true;
    case update_operation::Mkdir: fs.mkdir(destination, ec); return true;
    case update_operation::Rmdir: fs.rmdir(destination, ec); return true;
    case update_operation::SetPermissions: fs.set_executable(destination, op.executable, ec); return true;
  }
  // Reached only for a value outside the cases above. A known operation that fails still returns
  // true and leaves its error in ec, so the caller has to test both.
  return false;
}

}  // namespace

bool tesselUpdate(brelin::net::NetQueue& queue, const UpdateEntry& entry, const path& targetFolder,
                  const path& stagingFolder, std::function<void(double)> progress,
                  std::function<void(const std::string&)> status) {
  // Calling an empty std::function throws, so missing callbacks become ones that do nothing.
  if (!progress) progress = [](double) {};
  if (!status) status = [](const std::string&) {};
  brelin::filesystem::posix_filesystem fs;
  std::error_code ec;

  status("Downloading manifest...");
  std::string body;
  const bool fetched = fetchReleaseManifest(queue, entry, body, [&progress](long long received, long long total) {
    // 500 of 2000 bytes gives 1.25; while the total is unknown the bar stays at 0.
    progress(total > 0 ? 5.0 * static_cast<double>(received) / static_cast<double>(total) : 0.0);
  });
  if (!fetched) {
    REPORT_CRUMB(Update, Error) << "Could not get manifest from tessel backend.";
    return false;
  }
  const tessel::release target = tessel::release::fromTesselManifestContents(body);
  if (!target.valid) {
    REPORT_CRUMB(Update, Error) << "Specified file is not a valid manifest or there was an error while reading the file.";
    return false;
  }

  status("Inspecting current version and preparing for update...");
  progress(-1);
  REPORT_CRUMB(Update, Info) << "Target path: " << targetFolder;
  if (!fs.recursive_mkdir(targetFolder, ec)) {
    REPORT_CRUMB(Update, Error) << targetFolder << " could not be created as a directory. Error: " << ec.message();
    return false;
  }
  // Runs after the folder has been created, so a first install has a directory to inspect.
  const tessel::release current = tessel::release::fromInspectedFolder(fs, targetFolder, ec);
  if (!current.valid) {
    REPORT_CRUMB(Update, Error) << "Inspection of " << targetFolder << " failed. Error: " << ec.message();
    return false;
  }
  REPORT_CRUMB(Update, Info) << "Staging path: " << stagingFolder;
  if (!fs.recursive_mkdir(stagingFolder, ec)) {
    REPORT_CRUMB(Update, Error) << stagingFolder << " could not be created as a directory. Error: " << ec.message();
    return false;
  }
  const tessel::update_solution solution = tessel::computeUpdateSolution(stagingFolder, current, target);

  // Byte counts per download, touched only on the net queue's worker thread.
  struct Share {
    long long received = 0;
    long long expected = 0;
  };
  // Starts from the sizes in the solution, so the bar is weighted by all downloads before any of
  // them reports a total.
  std::vector<Share> shares(solution.downloads.size());
  long long receivedSum = 0;
  long long expectedSum = 0;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    shares[i].expected = static_cast<long long>(solution.downloads[i].size);
    expectedSum += shares[i].expected;
  }
  // Adds only the change since this download's last report, so the sums need no rescan, and a
  // download that starts over lowers them again. With downloads of 1000 and 3000 bytes, 500
  // received of the first gives 5 + 80 * 500 / 4000 = 15.
  auto downloadProgress = [&](int index, long long received, long long total) {
    // Raised to zero first, because std::clamp needs an upper bound no lower than its lower one.
    total = std::max(total, 0LL);
    received = std::clamp(received, 0LL, total);
    Share& s = shares[static_cast<std::size_t>(index)];
    receivedSum += received - s.received;
    expectedSum += total - s.expected;
    s.received = received;
    s.expected = total;
    if (expectedSum > 0) progress(5.0 + 80.0 * static_cast<double>(receivedSum) / static_cast<double>(expectedSum));
  };
  // All requests are built before the first is queued, so the return below leaves nothing in
  // flight.
  std::vector<std::shared_ptr<NetRequest>> requests;
  for (std::size_t i = 0; i < solution.downloads.size(); ++i) {
    auto request = make_download_operation(solution.downloads[i], static_cast<int>(i), downloadProgress, false);
    if (!request) {
      REPORT_CRUMB(Update, Error) << "Could not construct download object for " << solution.downloads[i].url;
      return false;
    }
    requests.push_back(std::move(request));
  }

  // Declared before the downloads start, so that it outlives them on every return.
  StagedContents staged(fs, solution);
  status("Downloading update files...");
  // The largest LZMA contents go first: their decoding, which cannot be split, then starts
  // while the rest download.
  std::vector<std::size_t> order(requests.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // LZMA of 5 MB, raw of 9 MB and LZMA of 8 MB come out as 8, 5, 9. Raw contents compare equal
  // whatever their size, and the stable sort leaves them in the solution's order.
  std::stable_sort(order.begin(), order.end(), [&solution](std::size_t a, std::size_t b) {
    const tessel::download_operation& x = solution.downloads[a];
    const tessel::download_operation& y = solution.downloads[b];
    const bool xLzma = x.compression == tessel::CompressionType::Lzma;
    const bool yLzma = y.compression == tessel::CompressionType::Lzma;
    return xLzma != yLzma ? xLzma : xLzma && x.size > y.size;
  });
  std::vector<std::future<void>> done(requests.size());
  for (const std::size_t i : order) {
    // The future is taken before queueing, since the worker may complete the request at once. It
    // is stored by download index, not by position in the order.
    done[i] = requests[i]->completion.get_future();
    queue.queue_action(requests[i]);
  }
  // The LZMA contents lead the order and start decoding as each arrives; the raw ones are
  // waited for from the last queued, so that thousands of them do not wake this thread
  // one by one.
  bool failed = false;
  // Called for every download even after a failure, because the requests' callbacks refer to
  // locals of this function. Once one has failed, later arrivals are no longer handed on, so no
  // further decoding is started for an update that will not proceed.
  auto collect = [&](std::size_t i) {
    done[i].wait();
    if (requests[i]->status != NetRequest::Succeeded) {
      REPORT_CRUMB(Update, Error) << "Download of " << requests[i]->url << " failed.";
      failed = true;
    } else if (!failed) {
      staged.downloaded(i);
    }
  };
  // The sort has put all LZMA contents in front, so this one position divides the two kinds. It is
  // the end when there is no raw content, or no download at all.
  const auto firstRaw = std::find_if(order.begin(), order.end(), [&solution](std::size_t i) {
    return solution.downloads[i].compression != tessel::CompressionType::Lzma;
  });
  std::for_each(order.begin(), firstRaw, collect);
  // The test also keeps back() from being called on an empty order.
  if (firstRaw != order.end()) done[order.back()].wait();
  std::for_each(firstRaw, order.end(), collect);
  if (failed) {
    REPORT_EVENT << "Some downloads failed, update will not proceed.";
    return false;
  }

  status("Updating...");
  const std::size_t n = solution.operations.size();
  for (std::size_t i = 0; i < n; ++i) {
    const update_operation& op = solution.operations[i];
    // An error left by an earlier call must not be taken for this operation's.
    ec.clear();
    logging::log(LSeverity::Info, __FILE__, __LINE__) << describe(op, targetFolder);
    if (!apply(fs, staged, i, op, targetFolder, ec)) {
      REPORT_CRUMB(Update, Error) << "Unhandled update operation: " << static_cast<int>(op.type) << ". This is a bug!";
      return false;
    }
    if (ec) {
      REPORT_CRUMB(Update, Error) << "Update failed for: " << op.destination << ", Error: " << ec.message();
      return false;
    }
    // Counts the operations before this one: at i = 2 of n = 4 the fraction is 0.5, and the bar
    // shows 85 + 0.15 * 50.5 = 92.575.
    const double fraction = static_cast<double>(i) / static_cast<double>(n);
    progress(85.0 + 0.15 * (fraction + 100.0 * fraction));
  }

  // All operations have been applied by now; the cleanup that follows cannot change the result.
  std::cout << "OK\n" << std::flush;
  status("Cleaning up...");
  progress(-1);
  if (!fs.recursive_remove(stagingFolder, ec)) {
    REPORT_CRUMB(Update, Info) << "Failed to clean up the staging folder... we will proceed anyway, because this is not critical.";
  }
  return true;
}
