// Secret keys and the served tree. A web server hands out every file it reaches below the
// tree's folder, following links, so a key is served when its path lies in the tree (as
// written or with links resolved), when a link in the tree leads to it or to a folder above
// it, or when a file of the tree holds the same bytes (a copy, a hard link). Main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dist_tree.h"

namespace publisher {

// The distribution tree that holds the folder `file` is (to be) made in, found by walking
// up its path as written and with links resolved: a folder with a tree's lock file, or
// with both blobs/ and manifests/. Empty when there is none.
std::optional<fs::path> treeHolding(const fs::base_filesystem& filesystem, const fs::path& file);

// Where in the tree `dist` the key file `file`, whose bytes are `bytes`, is served (a path
// relative to the tree), or empty when it is not.
std::optional<std::string> whereServed(const fs::base_filesystem& filesystem, const fs::path& dist,
                                       const fs::path& file, const std::string& bytes);

// The files served from the tree that hold a secret key, of tessel or of
// blockvale-logdecrypt, as paths relative to the tree.
std::vector<std::string> secretKeysServed(const fs::base_filesystem& filesystem, const fs::path& dist);

}  // namespace publisher
