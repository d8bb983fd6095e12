/*
 * Replaces a folder by a new version built beside it, and clears what interrupted replacements
 * left. The order is create(), filling tree(), commit(), then removeOld(). tree_ names the new
 * version before the commit and the old one after it; created_ and committed_ tell the destructor
 * and removeOld() which of the two they would be deleting.
 */
#include "update/folder_exchange.h"

#include <string>
#include <vector>

#include "log/log_stream.h"
#include "platform/platform.h"
#include "report/streams.h"
#include "util/random.h"

using brelin::filesystem::file_type;
using brelin::filesystem::path;

namespace {

constexpr const char* newTreeMark = ".new-";
constexpr const char* setAsideMark = ".old-";

// The name stays in the same parent, so a rename or exchange need not cross filesystems. `folder`
// must have at least one component.
path sibling(const path& folder, const char* mark) {
  path p = folder;
  p.components.back() += mark + util::generateHex(6);
  return p;
}

// Links are not followed: a link, a file or another user's folder that merely has a matching name
// is left alone.
bool isOurFolder(const brelin::filesystem::base_filesystem& fs, const path& p) {
  std::error_code ec;
  const auto d = fs.symlink_details(p, ec);
  return !ec && d.type == file_type::directory && d.owner == brelin::platform::effectiveUserId();
}

}  // namespace

void FolderExchange::removeLeftovers(const brelin::filesystem::base_filesystem& fs, const path& folder) {
  if (folder.components.empty()) return;
  const path parent = folder.parent_path();
  const std::string& name = folder.components.back();
  std::vector<std::string> newTrees;
  std::vector<std::string> setAside;
  {
    std::error_code ec;
    auto directory = fs.open_directory(parent, ec);
    std::string entry;
    while (!ec && directory && !directory->finished()) {
      if (!directory->advance(ec, entry)) continue;
      if (entry.rfind(name + newTreeMark, 0) == 0) newTrees.push_back(entry);
      if (entry.rfind(name + setAsideMark, 0) == 0) setAside.push_back(entry);
    }
  }
  // A run killed between its two renames left the old version whole, the new one unknown,
  // and no folder (or an empty one that a start made since) in its place.
  std::error_code ec;
  bool folderMissing = fs.symlink_status(folder, ec).type == file_type::not_found && !ec;
  if (!folderMissing && !setAside.empty() && isOurFolder(fs, folder)) {
    // rmdir fails on a folder with entries, so only an empty one makes way for the version set
    // aside.
    std::error_code notEmpty;
    folderMissing = fs.rmdir(folder, notEmpty);
  }
  for (const std::string& entry : setAside) {
    const path p = parent / path::fromAbstractPath(entry);
    if (!isOurFolder(fs, p)) continue;
    if (folderMissing && fs.rename(p, folder, ec)) {
      REPORT_CRUMB(Update, Info) << "Put back the previous version of " << folder << " that an interrupted update had set aside.";
      // With the folder back in place, a second version set aside is removed below instead.
      folderMissing = false;
      continue;
    }
    newTrees.push_back(entry);
  }
  for (const std::string& entry : newTrees) {
    const path p = parent / path::fromAbstractPath(entry);
    if (!isOurFolder(fs, p)) continue;
    REPORT_CRUMB(Update, Info) << "Removing " << p << ", left by an earlier update.";
    if (!fs.recursive_remove(p, ec)) {
      REPORT_CRUMB(Update, Warning) << "Could not remove " << p << ": " << ec.message();
    }
  }
}

std::optional<path> FolderExchange::replacedFolder(const brelin::filesystem::base_filesystem& fs, const path& folder,
                                                   std::error_code& ec) {
  // Exchanging a link would replace the link itself, so its target is returned. Callers must test
  // the result: a link to something other than a directory gives none, possibly with `ec` clear.
  if (fs.symlink_details(folder, ec).type != file_type::symlink || ec) {
    ec.clear();
    return folder;
  }
  path real = fs.absolute_path(folder, ec);
  if (ec || fs.status(real, ec).type != file_type::directory || ec) return std::nullopt;
  return real;
}

FolderExchange::FolderExchange(const brelin::filesystem::base_filesystem& fs, const path& folder)
    : fs_(fs), folder_(folder), tree_(sibling(folder, newTreeMark)) {}

FolderExchange::~FolderExchange() {
  // After a commit tree_ names the old version, which is left to removeOld().
  if (!created_ || committed_) return;
  std::error_code ignored;
  fs_.recursive_remove(tree_, ignored);
}

bool FolderExchange::create(std::error_code& ec) {
  created_ = fs_.create_directory(tree_, brelin::filesystem::private_directory_mode, ec);
  return created_;
}

bool FolderExchange::commit(std::error_code& ec) {
  // The mode is widened before the exchange, so the folder never appears under its real name with
  // the private mode.
  if (!fs_.set_mode(tree_, brelin::filesystem::directory_mode(), ec)) return false;
  if (fs_.exchange(tree_, folder_, ec)) {
    committed_ = true;
    return true;
  }
  // Only a missing exchange operation leads to the two renames; other errors leave the folder as
  // it was.
  if (ec != std::errc::operation_not_supported) return false;
  const path aside = sibling(folder_, setAsideMark);
  if (!fs_.rename(folder_, aside, ec)) return false;
  if (!fs_.rename(tree_, folder_, ec)) {
    // A separate error code keeps the reason of the failed rename in `ec`.
    std::error_code ignored;
    fs_.rename(aside, folder_, ignored);
    return false;
  }
  committed_ = true;
  // Under the new tree's name the old version is a leftover to remove, never one to put back.
  std::error_code renamed;
  // If this rename fails, tree_ follows the old version, so that removeOld() still finds it.
  if (!fs_.rename(aside, tree_, renamed)) tree_ = aside;
  return true;
}

bool FolderExchange::removeOld(std::error_code& ec) { return !committed_ || fs_.recursive_remove(tree_, ec); }
