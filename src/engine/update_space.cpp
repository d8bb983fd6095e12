#include "engine/update_space.h"

#include "engine/disk_space.h"

using brelin::filesystem::path;
using tessel::update_operation;

namespace engine {

std::uint64_t UpdateSpace::treeBytes(bool afterDownloads) const {
  const tessel::download_links& links = staged.links();
  std::uint64_t bytes = copiedBytes;
  if (!afterDownloads) bytes += onDisk(1) * target.directories.size();
  for (std::size_t i = 0; i < solution.operations.size(); ++i) {
    const update_operation& op = solution.operations[i];
    if (op.type == update_operation::SetPermissions) {
      bytes += onDisk(target.files.at(op.destination).size);
      continue;
    }
    if (op.type != update_operation::CopyFile && op.type != update_operation::Decompress) continue;
    const std::size_t d = links.download_of[i];
    if (d == tessel::download_links::none) {
      bytes += onDisk(target.files.at(op.destination).size);
      continue;
    }
    if (afterDownloads && links.first_use[d] == i && staged.atHome(d)) continue;
    // Every file of a content holds its bytes: its size is the download's, without a lookup
    // in the release's map for each of many files.
    bytes += onDisk(solution.downloads[d].content_size);
  }
  return bytes;
}

bool UpdateSpace::fits(bool afterDownloads, FailureCause& cause) const {
  std::uint64_t needed = treeBytes(afterDownloads);
  const path where = folder.parent_path();
  if (!afterDownloads) {
    // LZMA streams are staged; so are large raw contents, which on the same filesystem are
    // then linked into the new tree and cost nothing more. Small raw contents are downloaded
    // into the new tree.
    std::uint64_t stagedBytes = 0;
    std::uint64_t stagedRaw = 0;
    for (std::size_t i = 0; i < solution.downloads.size(); ++i) {
      const tessel::download_operation& d = solution.downloads[i];
      if (d.compression == tessel::CompressionType::Lzma) {
        stagedBytes += onDisk(d.size);
      } else if (staged.resumable(i)) {
        stagedRaw += onDisk(d.size);
      }
    }
    std::error_code ec;
    std::error_code stagingError;
    const auto a = fs.symlink_details(where, ec);
    const auto b = fs.symlink_details(staging, stagingError);
    if (!ec && !stagingError && a.device == b.device) {
      needed += stagedBytes;
    } else if (std::uint64_t available = 0; !enoughSpace(fs, staging, stagedBytes + stagedRaw, shown, &available)) {
      cause = FailureCause::diskFull(stagedBytes + stagedRaw, available);
      return false;
    }
  }
  std::uint64_t available = 0;
  if (enoughSpace(fs, where, needed, shown, &available)) return true;
  cause = FailureCause::diskFull(needed, available);
  return false;
}

}  // namespace engine
