// The contents an update downloads, placed as the file operations take them. Every content
// has a home: the file of the first operation that takes it, in the tree being built. A raw
// content is downloaded straight to its home; an LZMA stream is downloaded into the staging
// folder and decoded to its home as soon as its download is complete, and so is a large raw
// content, linked (or copied) to its home: what stays in the staging folder is reused by
// the next run when this one fails or is killed. The other operations that take a content
// copy its home. Called from one thread.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "fs/filesystem.h"
#include "tessel/download_links.h"
#include "tessel/update_solution.h"
#include "engine/content_decoder.h"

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
  // Where the download of that index is to be written.
  brelin::filesystem::path destinationOf(std::size_t download) const;
  // The download of that index has completed and been verified.
  void downloaded(std::size_t download);
  // The content of that download was made whole at its home by other means (its chunks):
  // nothing is downloaded or decoded for it.
  void placedAtHome(std::size_t download);
  // Whether the content of that download is whole at its home.
  bool atHome(std::size_t download) const;
  // Waits for every LZMA content to be decoded, and gives the downloads whose stream could
  // not be decoded into their file (refused, or not the file the release states), with why.
  std::vector<std::pair<std::size_t, std::error_code>> undecodable();
  // That content is to be downloaded raw after all: its stream is removed, and the raw copy
  // goes to the returned place, its home.
  brelin::filesystem::path takeRaw(std::size_t download);
  // Applies the CopyFile or Decompress operation of that index: its file, whole, in the tree.
  void place(std::size_t operation, std::error_code& ec);

 private:
  // Paths are worked out when asked for, not kept: an update may have many contents.
  struct Content {
    bool lzma = false;
    bool arrived = false;
    bool resumable = false;
    std::shared_future<std::error_code> decoded;
  };
  // What the content of that download must decode to.
  ExpectedContent expectedOf(std::size_t download) const;

  const brelin::filesystem::base_filesystem& fs_;
  const tessel::update_solution& solution_;
  const brelin::filesystem::path tree_;
  const tessel::download_links links_;
  std::vector<Content> contents_;  // one per download
  std::optional<ContentDecoder> decoder_;
  std::error_code placeError_;  // a kept content that could not be placed at its home
};

}  // namespace engine
