// What a distribution tree holds and what of it is in use: every product manifest found in
// the tree, the release manifests they list and the contents those name. Whatever lies in
// blobs/ or manifests/ and nothing listed uses is an orphan (a chunked copy and its index
// are used when their content is; a patch or a zstd copy that a listed release's hints
// offer, while its base and its target are in use), as is a temporary left by a run that
// was killed. Problems are what would make a listed release fail to install:
// product or release manifests that are missing, unreadable or invalid, and URLs that do
// not point into the tree. Reading only; the contents themselves are not read here.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dist_tree.h"
#include "ledger.h"
#include "tessel/manifests.h"

namespace publisher {

struct ProductFile {
  fs::path relative;  // its place in the tree, the path of its URL
  tessel::ProductManifest manifest;
};

// One thing a listed manifest says about a file of the tree.
struct Reference {
  std::string treeFile;  // "blobs/<name>" or "manifests/<name>"
  std::string sha1;
  std::uint64_t size = 0;
  std::string what;  // who names it, for messages
  // For an LZMA copy: the content it must decode to.
  bool lzma = false;
  std::string rawSha1;
  std::uint64_t rawSize = 0;
};

// A chunked copy with its index, of a content that a listed release uses.
struct ChunkedCopy {
  std::string index;   // "blobs/<sha1>.zchunks.index"
  std::string object;  // "blobs/<sha1>.zchunks", when the tree has it
  std::string sha1;
  std::uint64_t size = 0;
  std::string what;
};

// A patch or a zstd copy that the hints of a listed release offer, with what it must give.
struct OfferedForm {
  std::string treeFile;    // the patch or copy
  std::string base;        // the tree file a patch applies to; empty for a zstd copy
  std::string target;      // the tree file it must give
  std::string sha1;        // of the target
  std::uint64_t size = 0;  // of the patch or copy, as the hints say
  std::string what;
};

struct TreeIndex {
  std::vector<ProductFile> products;
  std::map<std::string, tessel::ReleaseManifest> releases;  // listed ones that could be read, by tree file
  std::set<std::string> files;                              // every file of blobs/ and manifests/
  std::set<std::string> used;                               // the tree files that listed releases use
  std::vector<std::string> orphans;
  std::vector<Reference> references;
  std::vector<ChunkedCopy> chunked;  // each content once
  std::vector<OfferedForm> offered;  // each once, those whose ends are both in use
  std::vector<std::string> problems;
};

// `kept`: release manifests (tree files) that no product manifest lists now but that are
// kept all the same, with everything they use; those that are gone are not missed.
TreeIndex indexTree(const fs::base_filesystem& filesystem, const fs::path& dist,
                    const std::set<std::string>& kept = {});

// Manifests are small; anything larger than this is not one.
inline constexpr std::uint64_t manifestLimit = 256ull << 20;

}  // namespace publisher
