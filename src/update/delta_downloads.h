// The downloads of an update that may go by chunks: for a large content whose chunk index
// the tree offers (beside its raw copy, blobs/<sha1>.zchunks.index), the file it replaces is
// cut into chunks, and the content is rebuilt from them and the chunks it lacks when that
// costs fewer bytes than the download the update would make. Whatever stands in the way (no
// index, a damaged one) leaves the content to its whole download, with a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/filesystem.h"
#include "net/net_queue.h"
#include "tessel/release.h"
#include "tessel/update_solution.h"
#include "update/transfer_engine.h"

struct DeltaCandidate {
  std::size_t download = 0;
  std::string rawUrl;      // of the content's raw copy
  std::uint64_t size = 0;  // of the content
  brelin::filesystem::path installed;  // the file it replaces, or empty
  std::uint64_t installedSize = 0;
};

// The contents that could go by chunks, chosen while both versions are known: large ones
// with a raw copy. Without an installed file to take chunks from, the whole chunked copy
// can beat only a raw download.
std::vector<DeltaCandidate> deltaCandidates(const tessel::release& current, const tessel::release& target,
                                            const brelin::filesystem::path& installed,
                                            const tessel::update_solution& solution);

// Fetches the indexes of the candidates not `skipped`, cuts the installed files while they
// arrive, and gives per download the chunked copy to rebuild it from, or null where it is
// downloaded whole. Blocks.
std::vector<std::shared_ptr<const ChunkedCopy>> planChunkedCopies(const brelin::filesystem::base_filesystem& fs,
                                                                  brelin::net::NetQueue& queue,
                                                                  const std::vector<DeltaCandidate>& candidates,
                                                                  const tessel::update_solution& solution,
                                                                  const std::vector<bool>& skipped);
