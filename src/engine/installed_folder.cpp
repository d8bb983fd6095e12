#include "engine/installed_folder.h"

#include <chrono>

#include "codec/sha1.h"

#include "engine/folder_exchange.h"
#include "report/streams.h"
#include "tessel/sha1_cacher.h"

using brelin::filesystem::file_type;
using brelin::filesystem::path;

namespace engine {

namespace {

// Where the SHA-1 cache of a component folder is kept: beside it, hidden.
path hashCacheOf(const path& folder) {
  return folder.parent_path() / path::fromAbstractPath("." + folder.components.back() + ".sha1");
}

}  // namespace

InstalledFolder::InstalledFolder(brelin::filesystem::base_filesystem& fs, const path& targetFolder,
                                 bool verifyEverything)
    : fs_(fs), targetFolder_(targetFolder), verifyEverything_(verifyEverything) {}

bool InstalledFolder::read(const std::vector<path>& record, FailureCause& cause) {
  REPORT_CRUMB(Update, Info) << "Target path: " << targetFolder_;
  std::error_code ec;
  const auto replaced = FolderExchange::replacedFolder(fs_, targetFolder_, ec);
  if (!replaced) {
    REPORT_CRUMB(Update, Error) << targetFolder_
                                << " is a link that does not lead to a folder, so it cannot be updated."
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
  found_ = fs_.symlink_status(folder_, ec).type == file_type::directory && !ec;
  return !found_ || inspect(record, cause);
}

bool InstalledFolder::make(const std::vector<path>& record, FailureCause& cause) {
  std::error_code ec;
  if (!fs_.recursive_mkdir(folder_, ec)) {
    REPORT_CRUMB(Update, Error) << targetFolder_ << " could not be created as a directory. Error: " << ec.message();
    cause = FailureCause::ofFileError(ec);
    return false;
  }
  return inspect(record, cause);
}

bool InstalledFolder::inspect(const std::vector<path>& record, FailureCause& cause) {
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
  if (verifyEverything_) {
    release_ = tessel::release::fromInspectedFolder(fs_, folder_, ec);
  } else {
    release_ = tessel::release::fromInspectedFolderWithPersistentCache(fs_, folder_, hashCache_, ec);
  }
  if (!release_.valid) {
    REPORT_CRUMB(Update, Error) << "Inspection of " << targetFolder_ << " failed. Error: " << ec.message();
    cause = FailureCause::ofFileError(ec);
    return false;
  }
  // The record is written with the files, not taken from the release.
  for (const path& file : record) release_.files.erase(file);
  return true;
}

void InstalledFolder::rememberHashes(const tessel::release& installed, const InstallRecord& record) {
  std::error_code ec;
  const auto cached = fs_.symlink_details(hashCache_, ec);
  if (ec || (cached.type != file_type::not_found && cached.type != file_type::regular)) return;
  // Entries of files that are gone go with the old file.
  fs_.remove(hashCache_, ec);
  Sha1Cacher cache(fs_, hashCache_);
  for (const auto& [relative, file] : installed.files) {
    const auto details = fs_.symlink_details(folder_ / relative, ec);
    if (ec || details.type != file_type::regular || details.size != file.size) continue;
    cache.remember(relative, file.sha1, details);
  }
  for (std::size_t i = 0; i < record.files.size() && i < record.contents.size(); ++i) {
    const std::string& text = record.contents[i];
    const auto details = fs_.symlink_details(folder_ / record.files[i], ec);
    if (!text.empty() && !ec && details.type == file_type::regular && details.size == text.size()) {
      cache.remember(record.files[i], sha1(text), details);
    }
  }
}

}  // namespace engine
