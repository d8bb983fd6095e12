/*
 * Looks up each chunk of the index by hash among the installed file's chunks, notes where it is
 * held, and gathers the missing ones into ranges in index order.
 */
#include "chunks/delta_plan.h"

#include <unordered_map>

namespace chunks {

DeltaPlan planDelta(const ChunkIndex& index, const std::vector<LocalChunk>& installed, std::uint64_t gap) {
  std::unordered_map<ChunkHash, const LocalChunk*, ChunkHashHasher> have;
  have.reserve(installed.size());
  // Of chunks with the same hash the first is kept; the pointers refer into `installed`.
  for (const LocalChunk& c : installed) have.emplace(c.hash, &c);

  DeltaPlan plan;
  plan.local.resize(index.chunks.size());
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const IndexedChunk& chunk = index.chunks[i];
    const auto found = have.find(chunk.hash);
    if (found != have.end() && found->second->length == chunk.length) {
      plan.local[i] = found->second->offset;
      continue;
    }
    if (!plan.ranges.empty()) {
      FetchRange& previous = plan.ranges.back();
      // With a gap of 2048, a range ending at 1000 takes in a missing chunk at 2500; the 1500
      // bytes between are fetched too and count in fetchBytes.
      if (chunk.packedOffset - previous.end <= gap) {
        previous.last = i;
        previous.end = chunk.packedOffset + chunk.packedLength;
        continue;
      }
    }
    plan.ranges.push_back({i, i, chunk.packedOffset, chunk.packedOffset + chunk.packedLength});
  }
  for (const FetchRange& r : plan.ranges) plan.fetchBytes += r.end - r.begin;
  return plan;
}

}  // namespace chunks
