// Hashing and storing contents in the tree's blobs folder, in pieces of a fixed size: no
// content is ever held whole in memory. Every read is checked, and a content is stored only
// when the bytes read again are the bytes that were hashed. Any thread may call; the LZMA
// encoders share one memory budget.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dist_tree.h"
#include "threadpool/byte_budget.h"

namespace publisher {

enum class LzmaMode { Auto, Always, Never };

// Called with the number of bytes read since the last call.
using ProgressSink = std::function<void(std::uint64_t bytes)>;

struct Digest {
  std::string sha1;  // empty when `error` is set
  std::uint64_t size = 0;
  std::string error;  // the reason, for example "cannot read: Permission denied"
};

Digest hashFile(const fs::base_filesystem& filesystem, const fs::path& file, const ProgressSink& progress);

struct Content {
  std::string sha1;
  std::uint64_t size = 0;
};

struct StoreOptions {
  LzmaMode lzma = LzmaMode::Auto;
  std::uint32_t largestDictionary = 8u << 20;
  threadpool::ByteBudget* budget = nullptr;  // REQUIRES: set when lzma is not Never
};

struct Stored {
  std::string lzmaSha1;  // empty: no LZMA copy is offered
  std::uint64_t lzmaSize = 0;
  bool wroteRaw = false;
  bool wroteLzma = false;
  std::string error;
};

// What storing will read: the content once for a missing raw copy, once for a missing
// LZMA copy, and an existing LZMA copy once to learn its SHA-1.
std::uint64_t bytesToStore(const fs::base_filesystem& filesystem, const fs::path& blobs, const Content& content,
                           LzmaMode lzma);

// Stores blobs/<sha1> (a copy of `source`) and, as the mode says, blobs/<sha1>.lzma. A blob
// of the right size already there is kept.
Stored storeContent(const fs::base_filesystem& filesystem, const fs::path& source, const Content& content,
                    const fs::path& blobs, const StoreOptions& options, const ProgressSink& progress);

}  // namespace publisher
