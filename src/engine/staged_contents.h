// The contents an update downloads, placed as the file operations take them. Every content
// has a home: the file of the first operation that takes it, in the tree being built. A
// content is made at its home (a small raw one downloaded there, an LZMA stream decoded there
// as it arrives, a rebuild from chunks), except a large raw one, which is downloaded into the
// staging folder and then linked (or copied) home. What a large download leaves in the
// staging folder (the raw bytes, or the LZMA stream as it came) is what the next run takes
// again when this one fails or is killed. The other operations that take a content copy its
// home. Called from one thread.
#pragma once

#include <cstdint>
#include <system_error>
#include <vector>

#include "fs/filesystem.h"
#include "tessel/download_links.h"
#include "tessel/update_solution.h"

namespace engine {

class StagedContents {
 public:
  // Downloads from this size on are kept in the staging folder and resumed.
  static constexpr std::uint64_t resumableSize = 1u << 20;

  // `tree` is the folder the operations' destinations are relative to.
  StagedContents(const brelin::filesystem::base_filesystem& fs, const tessel::update_solution& solution,
                 const brelin::filesystem::path& tree);
  StagedContents(const StagedContents&) = delete;
  StagedContents& operator=(const StagedContents&) = delete;

  const tessel::download_links& links() const { return links_; }
  // In the tree: the file the content of that download goes to first (empty for a content
  // no operation takes), and its mode.
  brelin::filesystem::path homeOf(std::size_t download) const;
  bool homeExecutable(std::size_t download) const;
  // Whether the download of that index is kept in the staging folder until the update is
  // done, so that a run that fails or is killed leaves it to the next.
  bool resumable(std::size_t download) const { return contents_.at(download).resumable; }
  bool lzma(std::size_t download) const { return contents_.at(download).lzma; }
  // The staging folder's file of that download (named by the content's SHA-1), verified.
  brelin::filesystem::path stagedFileOf(std::size_t download) const;
  // The raw content of that index, verified at stagedFileOf: linked or copied home.
  void downloaded(std::size_t download);
  // The content of that download was made whole at its home.
  void placedAtHome(std::size_t download);
  bool atHome(std::size_t download) const { return contents_.at(download).arrived; }
  // Applies the CopyFile or Decompress operation of that index: its file, whole, in the tree.
  void place(std::size_t operation, std::error_code& ec);

 private:
  // Worked out when asked for, not kept: an update may have many contents.
  struct Content {
    bool lzma = false;
    bool resumable = false;
    bool arrived = false;
    bool linked = false;  // from the staging folder: its mode is set when placed
  };

  const brelin::filesystem::base_filesystem& fs_;
  const tessel::update_solution& solution_;
  const brelin::filesystem::path tree_;
  const tessel::download_links links_;
  std::vector<Content> contents_;  // one per download
  std::error_code placeError_;     // a kept content that could not be placed at its home
};

// The part a download in progress is kept in, beside what it becomes.
brelin::filesystem::path partOf(const brelin::filesystem::path& file);
// The part a patch to that content is kept in while it downloads.
brelin::filesystem::path patchPartOf(const brelin::filesystem::path& file);
// The part a rebuild of that content from its chunked copy is made in, when nothing of it is
// installed: a later run rebuilds it again from the chunks this one made.
brelin::filesystem::path chunksPartOf(const brelin::filesystem::path& file);

// Removes from the staging folder what an earlier run left that `solution` cannot take
// again: only its resumable downloads (and their parts) stay, to be verified.
void keepOnlyResumable(brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& staging,
                       const tessel::update_solution& solution);

}  // namespace engine
