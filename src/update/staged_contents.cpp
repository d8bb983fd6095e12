/*
 * Gets downloaded contents to the places in the update tree that the file operations name. Each
 * content's home is the destination of the first operation that uses it: raw downloads below the
 * resumable size belong there directly, larger ones are linked or copied there on arrival, and
 * LZMA ones are decoded there. Arrivals are reported through downloaded() or placedAtHome();
 * place() then runs per operation, waits for decoding where needed, and copies from the home at
 * later uses.
 */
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
    contents_[d].lzma = download.compression == tessel::CompressionType::Lzma;
    contents_[d].resumable = download.size >= resumableSize;
    anyLzma = anyLzma || contents_[d].lzma;
  }
  // Each use of the decoder is behind a content's lzma flag, which is never set after this
  // constructor, so the optional is filled whenever it is dereferenced.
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

// Where downloaded() and place() expect the fetched bytes. placedAtHome() clears both flags, so
// for a content in use the answer is its home from then on.
path StagedContents::destinationOf(std::size_t download) const {
  // A content no operation takes (there is none in a solution) stays in the staging folder.
  const Content& content = contents_.at(download);
  if (content.lzma || content.resumable || links_.first_use[download] == tessel::download_links::none) {
    return solution_.downloads[download].destination;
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
    // The old file goes first, because a hard link cannot be made over an existing name.
    fs_.remove(home, ec);
    if (!fs_.hard_link(destinationOf(download), home, ec)) {
      fs_.copy_into_new_file(destinationOf(download), home, false, ec);
    }
    // Kept for place(), which returns it at the next operation on a raw content, whichever
    // download it came from.
    if (ec) placeError_ = ec;
  }
  content.arrived = true;
  // A valid future means decoding was already started, so it is not started twice.
  if (content.lzma && !content.decoded.valid() && links_.first_use[download] != tessel::download_links::none) {
    content.decoded = decoder_->decode(destinationOf(download), solution_.downloads[download].size, homeOf(download),
                                       homeExecutable(download));
  }
}

void StagedContents::placedAtHome(std::size_t download) {
  Content& content = contents_.at(download);
  content.lzma = false;
  content.resumable = false;
  content.arrived = true;
}

// Does not block: the zero wait only polls, and get() is reached once the result is ready. A
// decoding that ended in an error counts as not at home.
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
      content.decoded = decoder_->decode(destinationOf(index), ~std::uint64_t{0}, homeOf(index), homeExecutable(index));
    }
    ec = content.decoded.get();
    if (ec) return;
  }
  if (!content.lzma && placeError_) {
    ec = placeError_;
    return;
  }
  // If operations 3, 7 and 9 use one content, 3 finds the file already in place, while 7 and 9
  // copy it from there, so the home must still hold it by then.
  if (operation == links_.first_use[index]) {
    // A raw download was written as a plain file: the execute bits come now, on our own inode.
    if (!content.lzma && op.executable) fs_.set_executable(destination, true, ec);
    return;
  }
  fs_.copy_into_new_file(homeOf(index), destination, op.executable, ec);
}
