#include "update/staged_contents.h"

using brelin::filesystem::path;
using tessel::update_operation;

StagedContents::StagedContents(const brelin::filesystem::base_filesystem& fs, const tessel::update_solution& solution,
                               const path& tree)
    : fs_(fs), solution_(solution), tree_(tree), links_(tessel::linkDownloads(solution)) {
  contents_.resize(solution.downloads.size());
  bool anyLzma = false;
  for (std::size_t d = 0; d < contents_.size(); ++d) {
    const tessel::download_operation& download = solution.downloads[d];
    Content& content = contents_[d];
    content.size = download.size;
    content.lzma = download.compression == tessel::CompressionType::Lzma;
    anyLzma = anyLzma || content.lzma;
    if (const std::size_t first = links_.first_use[d]; first != tessel::download_links::none) {
      content.home = tree_ / solution.operations[first].destination;
      content.homeExecutable = solution.operations[first].executable;
    }
    // A content no operation takes (there is none in a solution) stays in the staging folder.
    content.received = content.lzma || content.home.empty() ? download.destination : content.home;
  }
  if (anyLzma) decoder_.emplace(fs_);
}

void StagedContents::downloaded(std::size_t download) {
  Content& content = contents_.at(download);
  content.arrived = true;
  if (content.lzma && !content.decoded.valid() && !content.home.empty()) {
    content.decoded = decoder_->decode(content.received, content.size, content.home, content.homeExecutable);
  }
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
      ec = decompressFile(fs_, op.source, destination, op.executable);
    } else {
      fs_.copy_into_new_file(op.source, destination, op.executable, ec);
    }
    return;
  }
  Content& content = contents_[index];
  if (content.lzma) {
    // Not started by its download: decoded now, ahead of the queue.
    if (!content.decoded.valid()) {
      content.decoded = decoder_->decode(content.received, ~std::uint64_t{0}, content.home, content.homeExecutable);
    }
    ec = content.decoded.get();
    if (ec) return;
  }
  if (operation == links_.first_use[index]) {
    // A raw download was written as a plain file: the execute bits come now, on our own inode.
    if (!content.lzma && op.executable) fs_.set_executable(destination, true, ec);
    return;
  }
  fs_.copy_into_new_file(content.home, destination, op.executable, ec);
}
