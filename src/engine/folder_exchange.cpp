#include "engine/folder_exchange.h"

#include <string>
#include <string_view>
#include <vector>

#include "engine/durable_tree.h"
#include "log/log_stream.h"
#include "platform/platform.h"
#include "report/streams.h"
#include "util/random.h"

using brelin::filesystem::file_type;
using brelin::filesystem::path;

namespace engine {

namespace {

constexpr std::string_view newTreeMark = ".new-";
constexpr std::string_view setAsideMark = ".old-";
constexpr unsigned idBytes = 6;  // twelve hexadecimal digits

path sibling(const path& folder, std::string_view mark) {
  path p = folder;
  p.components.back() += std::string(mark) + util::generateHex(idBytes);
  return p;
}

// Exactly a name sibling() makes: `name`, the mark and twelve lower-case hexadecimal digits.
// A player's "launcher.old-mybackup" is not one.
bool isSiblingName(std::string_view entry, std::string_view name, std::string_view mark) {
  if (entry.size() != name.size() + mark.size() + 2 * idBytes) return false;
  if (entry.substr(0, name.size()) != name || entry.substr(name.size(), mark.size()) != mark) return false;
  return entry.substr(name.size() + mark.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A folder an update of this user made in the folder `where` describes: ours, on the same
// filesystem and mount, neither a mount point nor a link.
bool isOurFolder(const brelin::filesystem::base_filesystem& fs, const path& p,
                 const brelin::filesystem::file_details& where) {
  std::error_code ec;
  const auto d = fs.symlink_details(p, ec);
  return !ec && d.type == file_type::directory && d.owner == brelin::platform::effectiveUserId() &&
         d.device == where.device && !d.mount_root && (d.mount_id == 0 || d.mount_id == where.mount_id);
}

}  // namespace

void FolderExchange::removeLeftovers(const brelin::filesystem::base_filesystem& fs, const path& folder) {
  if (folder.components.empty()) return;
  const std::string& name = folder.components.back();
  // The folder the leftovers are in, as it is (its name may be a link): what they must share.
  std::error_code ec;
  const path parent = fs.absolute_path(folder.parent_path(), ec);
  const auto where = ec ? brelin::filesystem::file_details{} : fs.symlink_details(parent, ec);
  if (ec || where.type != file_type::directory) return;
  std::vector<std::string> newTrees;
  std::vector<std::string> setAside;
  {
    auto directory = fs.open_directory(parent, ec);
    std::string entry;
    while (!ec && directory && !directory->finished()) {
      if (!directory->advance(ec, entry)) continue;
      if (isSiblingName(entry, name, newTreeMark)) newTrees.push_back(entry);
      if (isSiblingName(entry, name, setAsideMark)) setAside.push_back(entry);
    }
  }
  const path at = parent / path::fromAbstractPath(name);
  // A run killed between its two renames left the old version whole, the new one unknown,
  // and no folder (or an empty one that a start made since) in its place.
  bool folderMissing = fs.symlink_status(at, ec).type == file_type::not_found && !ec;
  if (!folderMissing && !setAside.empty() && isOurFolder(fs, at, where)) {
    std::error_code notEmpty;
    folderMissing = fs.rmdir(at, notEmpty);
  }
  for (const std::string& entry : setAside) {
    const path p = parent / path::fromAbstractPath(entry);
    if (!isOurFolder(fs, p, where)) continue;
    if (folderMissing && fs.rename(p, at, ec)) {
      REPORT_CRUMB(Update, Info) << "Put back the previous version of " << folder
                                 << " that an interrupted update had set aside.";
      folderMissing = false;
      continue;
    }
    newTrees.push_back(entry);
  }
  for (const std::string& entry : newTrees) {
    const path p = parent / path::fromAbstractPath(entry);
    if (!isOurFolder(fs, p, where)) continue;
    REPORT_CRUMB(Update, Info) << "Removing " << p << ", left by an earlier update.";
    // What is mounted inside it is not the update's.
    if (!fs.recursive_remove_within_mount(p, ec)) {
      REPORT_CRUMB(Update, Warning) << "Could not remove all of " << p << ": " << ec.message();
    }
  }
}

std::optional<path> FolderExchange::replacedFolder(const brelin::filesystem::base_filesystem& fs, const path& folder,
                                                   std::error_code& ec) {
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
  if (!created_ || committed_) return;
  std::error_code ignored;
  fs_.recursive_remove(tree_, ignored);
}

bool FolderExchange::create(std::error_code& ec) {
  created_ = fs_.create_directory(tree_, brelin::filesystem::private_directory_mode, ec);
  return created_;
}

bool FolderExchange::commit(std::error_code& ec) {
  if (!fs_.set_mode(tree_, brelin::filesystem::directory_mode(), ec)) return false;
  // The new version is on the disk before anything names it as the folder.
  if (!syncTree(fs_, tree_, ec)) return false;
  // A step that may not survive a power cut is taken back: a failed commit leaves the old
  // version in place, whenever it can.
  std::error_code undone;
  if (fs_.exchange(tree_, folder_, ec)) {
    committed_ = true;
    if (syncAround(ec)) return true;
    committed_ = !fs_.exchange(tree_, folder_, undone);
    if (!committed_) {
      REPORT_CRUMB(Update, Warning) << "The new version of " << folder_
                                    << " could not be written to the disk; the previous version is back in its place.";
    }
    return false;
  }
  if (ec != std::errc::operation_not_supported) return false;
  const path aside = sibling(folder_, setAsideMark);
  if (!fs_.rename(folder_, aside, ec)) return false;
  if (!fs_.rename(tree_, folder_, ec)) {
    fs_.rename(aside, folder_, undone);
    return false;
  }
  if (!syncAround(ec)) {
    committed_ = !fs_.rename(folder_, tree_, undone) || !fs_.rename(aside, folder_, undone);
    if (!committed_) {
      REPORT_CRUMB(Update, Warning) << "The new version of " << folder_
                                    << " could not be written to the disk; the previous version is back in its place.";
    }
    return false;
  }
  committed_ = true;
  // Under the new tree's name the old version is a leftover to remove, never one to put back.
  std::error_code renamed;
  if (!fs_.rename(aside, tree_, renamed)) tree_ = aside;
  return true;
}

bool FolderExchange::syncAround(std::error_code& ec) { return fs_.sync(folder_.parent_path(), ec); }

bool FolderExchange::removeOld(std::error_code& ec) {
  return !committed_ || fs_.recursive_remove_within_mount(tree_, ec);
}

}  // namespace engine
