// The downloads of an update that go by chunks: for a large content whose chunk index the
// tree offers (beside its raw copy, blobs/<sha1>.zchunks.index), the file it replaces is
// cut into chunks and only the chunks it lacks are fetched, when that costs fewer bytes
// than the download the update would make. Whatever fails (no index, a damaged one, a
// server that ignores Range, a bad chunk, a rebuilt file of the wrong SHA-1) leaves that
// content to its whole download, with a log line. Called from one thread; requests run on
// the net queue.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "fs/filesystem.h"
#include "net/net_queue.h"
#include "tessel/release.h"
#include "tessel/update_solution.h"
#include "update/chunked_fetch.h"
#include "update/staged_contents.h"

class DeltaDownloads {
 public:
  using Progress = std::function<void(std::size_t download, long long received, long long total)>;

  // `installed` is the folder of `current`.
  DeltaDownloads(const brelin::filesystem::base_filesystem& fs, brelin::net::NetQueue& queue,
                 const tessel::release& current, const tessel::release& target,
                 const brelin::filesystem::path& installed, const tessel::update_solution& solution,
                 StagedContents& staged, Progress progress);
  ~DeltaDownloads();

  // Fetches the indexes that may help, cuts the installed files, and chooses, for every
  // download not `skipped`. Blocks.
  void plan(const std::vector<bool>& skipped);
  bool byChunks(std::size_t download) const { return fetches_[download] != nullptr; }
  // The Range requests of every content that goes by chunks, not yet queued.
  std::vector<std::shared_ptr<brelin::net::NetRequest>> requests();
  // Once every request has finished: rebuilds and verifies each content at its home. A
  // content rebuilt is placed (StagedContents::placedAtHome); the others are returned, to
  // be downloaded whole.
  std::vector<std::size_t> complete();

 private:
  struct Candidate;

  const brelin::filesystem::base_filesystem& fs_;
  brelin::net::NetQueue& queue_;
  const tessel::release& current_;
  const tessel::release& target_;
  const brelin::filesystem::path installed_;
  const tessel::update_solution& solution_;
  StagedContents& staged_;
  Progress progress_;
  std::vector<std::unique_ptr<ChunkedFetch>> fetches_;  // per download; null: downloaded whole
};
