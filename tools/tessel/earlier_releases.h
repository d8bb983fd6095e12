// The releases of one component that a distribution tree already offers, newest first:
// every product manifest of a family (every channel) lists them; each release manifest is
// read once from the tree, with a bound. What the publisher makes patches from.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dist_tree.h"
#include "tessel/manifests.h"

namespace publisher {

struct EarlierRelease {
  std::string version;
  std::string released;
  std::string sha1;      // of its release manifest
  std::string treeFile;  // "manifests/<sha1>.json"
  std::string text;      // the release manifest as published
  tessel::ReleaseManifest manifest;
};

// At most `count` releases of `component`, the most recently released first, each once
// (by its manifest's SHA-1). Product manifests or release manifests that cannot be read
// are skipped: patches are an offer, and a tree with problems only offers fewer.
std::vector<EarlierRelease> earlierReleases(const fs::base_filesystem& filesystem, const fs::path& dist,
                                            const fs::path& productRelative, const std::string& component,
                                            std::size_t count);

}  // namespace publisher
