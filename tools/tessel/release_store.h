// The byte work of tessel release: hashing the files a scan found, then storing each content
// once (largest first, LZMA encoders within one memory budget) and, for large ones, its
// chunked copy. Progress counts files while hashing and contents while storing, each
// content's size once however many times storing reads it. Main thread; the work runs on
// pools of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chunked_store.h"
#include "content_store.h"
#include "folder_scan.h"
#include "progress.h"
#include "threadpool/byte_budget.h"

namespace publisher {

enum class ChunkMode { Beside, Instead, Never };

// What the encoders of one run may hold at once (LZMA's and the patches'): with every core
// busy the process's own memory stays below 256 MiB.
inline constexpr std::uint64_t encoderBudget = 208ull << 20;

struct StorePlan {
  fs::path dist;
  LzmaMode lzma = LzmaMode::Auto;
  ChunkMode chunks = ChunkMode::Beside;

  // The LZMA copy a content gets: none for a large one whose chunked copy takes its place.
  LzmaMode lzmaFor(std::uint64_t size) const {
    return chunks == ChunkMode::Instead && chunkable(size) ? LzmaMode::Never : lzma;
  }
  bool chunked(std::uint64_t size) const { return chunks != ChunkMode::Never && chunkable(size); }
};

// Fills in every file's SHA-1; read failures become problems of the scan.
void hashFiles(const fs::base_filesystem& filesystem, FolderScan& scan, Progress& progress);

struct StoreOutcome {
  std::map<std::string, Stored> stored;  // by content SHA-1
  std::uint64_t contentBytes = 0;        // each content once
  std::size_t chunkedCopies = 0;
  std::size_t chunksCompressed = 0;
  std::vector<std::string> problems;
};

// REQUIRES: every file of `scan` is hashed, and the tree's folders exist.
// The encoders take their memory from `budget`.
StoreOutcome storeContents(const fs::base_filesystem& filesystem, const StorePlan& plan, const FolderScan& scan,
                           Progress& progress, threadpool::ByteBudget& budget);

}  // namespace publisher
