#include "engine/staged_contents.h"

using brelin::filesystem::path;
using tessel::update_operation;

namespace engine {

StagedContents::StagedContents(const brelin::filesystem::base_filesystem& fs, const tessel::update_solution& solution,
                               const path& tree)
    : fs_(fs), solution_(solution), tree_(tree), links_(tessel::linkDownloads(solution)) {
  contents_.resize(solution.downloads.size());
  bool anyLzma = false;
  for (std::size_t d = 0; d < contents_.size(); ++d) {
    const tessel::download_operation& download = solution.downloads[d];
    contents_[d].lzma = download.compression == tessel::CompressionType::Lzma;
    contents_[d].resumable = download.size >= resumableSize;
    anyLzma = anyLzma || contents_[d].lzma;
  }
  if (anyLzma) decoder_.emplace(fs_);
}

path StagedContents::homeOf(std::size_t download) const {
  const std::size_t first = links_.first_use.at(download);
  return first == tessel::download_links::none ? path() : tree_ / solution_.operations[first].destination;
}

bool StagedContents::homeExecutable(std::size_t download) const {
  const std::size_t first = links_.first_use.at(download);
  return first != tessel::download_links::none && solution_.operations[first].executable;
}

ExpectedContent StagedContents::expectedOf(std::size_t download) const {
  const tessel::download_operation& op = solution_.downloads.at(download);
  return ExpectedContent{std::string(op.sha1), op.content_size};
}

path StagedContents::destinationOf(std::size_t download) const {
  // A content no operation takes (there is none in a solution) stays in the staging folder.
  const Content& content = contents_.at(download);
  if (content.lzma || content.resumable || links_.first_use[download] == tessel::download_links::none) {
    return solution_.stagedFileOf(download);
  }
  return homeOf(download);
}

void StagedContents::downloaded(std::size_t download) {
  Content& content = contents_.at(download);
  if (!content.lzma && content.resumable && links_.first_use[download] != tessel::download_links::none) {
    // A raw content kept in the staging folder: a second name in the tree when both are on
    // one filesystem, a copy otherwise.
    std::error_code ec;
    const path home = homeOf(download);
    fs_.remove(home, ec);
    if (!fs_.hard_link(destinationOf(download), home, ec)) {
      fs_.copy_into_new_file(destinationOf(download), home, false, ec);
    }
    if (ec) placeError_ = ec;
  }
  content.arrived = true;
  if (content.lzma && !content.decoded.valid() && links_.first_use[download] != tessel::download_links::none) {
    content.decoded = decoder_->decode(destinationOf(download), solution_.downloads[download].size, homeOf(download),
                                       expectedOf(download), homeExecutable(download));
  }
}

void StagedContents::placedAtHome(std::size_t download) {
  Content& content = contents_.at(download);
  content.lzma = false;
  content.resumable = false;
  content.arrived = true;
}

std::vector<std::pair<std::size_t, std::error_code>> StagedContents::undecodable() {
  std::vector<std::pair<std::size_t, std::error_code>> broken;
  for (std::size_t d = 0; d < contents_.size(); ++d) {
    Content& content = contents_[d];
    if (!content.lzma || links_.first_use[d] == tessel::download_links::none) continue;
    if (!content.decoded.valid()) {
      content.decoded = decoder_->decode(destinationOf(d), solution_.downloads[d].size, homeOf(d), expectedOf(d),
                                         homeExecutable(d));
    }
    // A stream that matched its SHA-1 as it arrived and still cannot be decoded is the
    // server's; a disk that is full is ours, and fails the update where the file is placed.
    const std::error_code ec = content.decoded.get();
    if (ec.category() == contentCategory() || ec == std::errc::no_message_available) broken.emplace_back(d, ec);
  }
  return broken;
}

path StagedContents::takeRaw(std::size_t download) {
  Content& content = contents_.at(download);
  std::error_code ignored;
  fs_.remove(destinationOf(download), ignored);
  content.lzma = false;
  content.resumable = false;
  content.arrived = false;
  content.decoded = {};
  return destinationOf(download);
}

bool StagedContents::atHome(std::size_t download) const {
  const Content& content = contents_.at(download);
  if (!content.lzma) return content.arrived;
  return content.decoded.valid() &&
         content.decoded.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !content.decoded.get();
}

void StagedContents::place(std::size_t operation, std::error_code& ec) {
  const update_operation& op = solution_.operations.at(operation);
  const bool decompress = op.type == update_operation::Decompress;
  const path destination = tree_ / op.destination;
  const std::size_t index = links_.download_of.at(operation);
  if (index == tessel::download_links::none) {  // not downloaded by this update: taken as it is
    if (decompress) {
      // The staged file is named by the content's SHA-1.
      const ExpectedContent expected{op.source.components.empty() ? std::string() : op.source.components.back()};
      ec = decompressFile(fs_, op.source, destination, expected, op.executable);
    } else {
      fs_.copy_into_new_file(op.source, destination, op.executable, ec);
    }
    return;
  }
  Content& content = contents_[index];
  if (content.lzma) {
    // Not started by its download: decoded now, ahead of the queue.
    if (!content.decoded.valid()) {
      content.decoded = decoder_->decode(destinationOf(index), ~std::uint64_t{0}, homeOf(index), expectedOf(index),
                                         homeExecutable(index));
    }
    ec = content.decoded.get();
    if (ec) return;
  }
  if (!content.lzma && placeError_) {
    ec = placeError_;
    return;
  }
  if (operation == links_.first_use[index]) {
    // A raw download was written as a plain file: the execute bits come now, on our own inode.
    if (!content.lzma && op.executable) fs_.set_executable(destination, true, ec);
    return;
  }
  fs_.copy_into_new_file(homeOf(index), destination, op.executable, ec);
}

}  // namespace engine
