// Chunked copies in the tree's blobs folder: for a content of at least the chunking
// threshold, blobs/<sha1>.zchunks (its content-defined chunks, one Zstandard frame each,
// back to back) and blobs/<sha1>.zchunks.index (chunks/chunk_index.h). A chunk that a copy
// already in the tree holds is taken from there, checked by decoding it, instead of being
// compressed again, so a republish compresses only the chunks that changed. The copy is
// written before its index, each under a temporary name: a reader that finds an index finds
// its copy. The chunks of one content are compressed on the caller's pool.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "chunks/chunk_hash.h"
#include "chunks/chunk_index.h"
#include "content_store.h"
#include "dist_tree.h"
#include "threadpool/executer.h"

namespace publisher {

// The chunks of every chunked copy in the tree, by hash. Built once per run from the
// indexes in blobs/ (each read with a bound); an index that does not parse is skipped.
class ChunkCache {
 public:
  struct Location {
    std::string object;  // file name in blobs/
    std::uint64_t packedOffset = 0;
    std::uint32_t packedLength = 0;
    std::uint32_t length = 0;
  };

  static ChunkCache load(const fs::base_filesystem& filesystem, const fs::path& blobs);

  // Where a chunk of this hash and length is stored, or null.
  const Location* find(const chunks::ChunkHash& hash, std::uint32_t length) const;
  void add(const std::string& object, const chunks::ChunkIndex& index);
  std::size_t size() const { return chunks_.size(); }

 private:
  std::unordered_map<chunks::ChunkHash, Location, chunks::ChunkHashHasher> chunks_;
};

struct ChunkedStored {
  bool wrote = false;  // a new copy was made (false: one was there)
  std::size_t chunks = 0;
  std::size_t compressed = 0;  // chunks compressed in this run; the others came from the cache
  std::uint64_t objectSize = 0;
  std::string error;
};

// Makes the chunked copy and index of `source` unless the tree has them. Reads the source
// once; its bytes must be the content's (`content`), or nothing is written.
ChunkedStored storeChunked(const fs::base_filesystem& filesystem, const fs::path& source, const Content& content,
                           const fs::path& blobs, ChunkCache& cache, threadpool::Executer& pool,
                           const ProgressSink& progress);

// Checks a chunked copy as the launcher reads it: its index parses and describes the
// content, the copy has the size the index says, every frame decodes to its chunk's hash,
// and the chunks together are the content. Empty when sound, else the problem.
std::string verifyChunked(const fs::base_filesystem& filesystem, const fs::path& indexFile, const fs::path& objectFile,
                          const Content& content);

// Whether a content gets a chunked copy.
inline bool chunkable(std::uint64_t size) { return size >= chunks::chunkedThreshold; }

}  // namespace publisher
