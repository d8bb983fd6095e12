#include "engine/staged_contents.h"

#include <set>
#include <string>

#include "engine/lzma_stage.h"

using brelin::filesystem::path;
using tessel::update_operation;

namespace engine {

path partOf(const path& file) {
  path part = file;
  part.components.back() += ".part";
  return part;
}

path patchPartOf(const path& file) {
  path part = file;
  part.components.back() += ".zpatch.part";
  return part;
}

path chunksPartOf(const path& file) {
  path part = file;
  part.components.back() += ".chunks.part";
  return part;
}

void keepOnlyResumable(brelin::filesystem::base_filesystem& fs, const path& staging,
                       const tessel::update_solution& solution) {
  std::set<std::string> wanted;
  for (const tessel::download_operation& download : solution.downloads) {
    if (download.size < StagedContents::resumableSize) continue;
    const std::string name(download.sha1);  // the staged file's name
    wanted.insert(name);
    wanted.insert(name + ".part");
    wanted.insert(name + ".zpatch.part");
    wanted.insert(name + ".chunks.part");
  }
  std::error_code ec;
  const auto listing = fs.open_directory(staging, ec);
  if (!listing) return;
  std::vector<path> unwanted;
  std::string name;
  while (listing->advance(ec, name)) {
    if (wanted.count(name) == 0) unwanted.push_back(staging / path::fromAbstractPath(name));
  }
  for (const path& entry : unwanted) fs.recursive_remove(entry, ec);
}

StagedContents::StagedContents(const brelin::filesystem::base_filesystem& fs, const tessel::update_solution& solution,
                               const path& tree)
    : fs_(fs), solution_(solution), tree_(tree), links_(tessel::linkDownloads(solution)) {
  contents_.resize(solution.downloads.size());
  for (std::size_t d = 0; d < contents_.size(); ++d) {
    const tessel::download_operation& download = solution.downloads[d];
    contents_[d].lzma = download.compression == tessel::CompressionType::Lzma;
    contents_[d].resumable = download.size >= resumableSize;
  }
}

path StagedContents::homeOf(std::size_t download) const {
  const std::size_t first = links_.first_use.at(download);
  return first == tessel::download_links::none ? path() : tree_ / solution_.operations[first].destination;
}

bool StagedContents::homeExecutable(std::size_t download) const {
  const std::size_t first = links_.first_use.at(download);
  return first != tessel::download_links::none && solution_.operations[first].executable;
}

path StagedContents::stagedFileOf(std::size_t download) const { return solution_.stagedFileOf(download); }

void StagedContents::downloaded(std::size_t download) {
  Content& content = contents_.at(download);
  content.arrived = true;
  if (links_.first_use[download] == tessel::download_links::none) return;
  // A second name in the tree when both are on one filesystem, a copy otherwise.
  std::error_code ec;
  const path home = homeOf(download);
  fs_.remove(home, ec);
  if (!fs_.hard_link(stagedFileOf(download), home, ec)) fs_.copy_into_new_file(stagedFileOf(download), home, false, ec);
  if (ec) placeError_ = ec;
  content.linked = true;
}

void StagedContents::placedAtHome(std::size_t download) { contents_.at(download).arrived = true; }

void StagedContents::place(std::size_t operation, std::error_code& ec) {
  const update_operation& op = solution_.operations.at(operation);
  const path destination = tree_ / op.destination;
  const std::size_t index = links_.download_of.at(operation);
  if (index == tessel::download_links::none) {  // not downloaded by this update: taken as it is
    if (op.type == update_operation::Decompress) {
      // The staged file is named by the content's SHA-1.
      const ExpectedContent expected{op.source.components.empty() ? std::string() : op.source.components.back()};
      ec = decompressFile(fs_, op.source, destination, expected, op.executable);
    } else {
      fs_.copy_into_new_file(op.source, destination, op.executable, ec);
    }
    return;
  }
  const Content& content = contents_[index];
  if (content.linked && placeError_) {
    ec = placeError_;
    return;
  }
  if (!content.arrived) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return;
  }
  if (operation == links_.first_use[index]) {
    // A content linked from the staging folder was written as a plain file: the execute bits
    // come now, on our own inode. One made at home has its mode already.
    if (content.linked && op.executable) fs_.set_executable(destination, true, ec);
    return;
  }
  fs_.copy_into_new_file(homeOf(index), destination, op.executable, ec);
}

}  // namespace engine
