// The publisher's ledger of a tree, DIST/.tessel-ledger: when each release manifest was
// last listed by a product manifest tessel wrote (or made by 'tessel release'), and which
// channels were published. An edge serves a product manifest for a while after it was
// replaced, and a release may be made some time before it is published, so 'tessel gc'
// keeps every release that was listed within its grace period, with all it uses. The
// channels tell which product manifests of the tree belong to a product URL. Like the tree
// lock it is a dotfile that is never served. Read and written under the tree lock only.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dist_tree.h"
#include "signing/utc_time.h"
#include "tessel/manifests.h"

namespace publisher {

inline constexpr std::string_view ledgerName = ".tessel-ledger";

struct Ledger {
  std::map<std::string, signing::UtcTime> listed;  // release manifest tree file -> last listed
  std::set<std::string> channels;                  // every channel published but "release"
  bool found = false;                              // false: the tree has no ledger yet

  // Records `treeFile` (a release manifest) as listed at `at`.
  void list(const std::string& treeFile, signing::UtcTime at);
  // Records every release manifest in the tree that `product` lists.
  void list(const tessel::ProductManifest& product, signing::UtcTime at);
  // The release manifests listed after `since`.
  std::set<std::string> listedAfter(signing::UtcTime since) const;
};

// The tree's ledger. When there is none yet (found false), every release manifest of the
// tree counts as listed now. Empty with `error` set when it cannot be read or is not a ledger.
std::optional<Ledger> readLedger(const fs::base_filesystem& filesystem, const fs::path& dist, std::string& error);
bool writeLedger(const fs::base_filesystem& filesystem, const fs::path& dist, const Ledger& ledger, std::string& error);

// The product manifests of one family, as paths in the tree: the manifest at
// `productRelative` (a product URL's path) when it exists, first, then those of the
// channels in the ledger, each at the path the launchers derive from that URL for it, where
// they exist. A channel's manifest is shared by every product URL with the same folder
// above its own and the same file name. The second form reads the tree's ledger (no
// channels when it cannot be read).
std::vector<fs::path> familyFiles(const fs::base_filesystem& filesystem, const fs::path& dist,
                                  const fs::path& productRelative, const Ledger& ledger);
std::vector<fs::path> familyFiles(const fs::base_filesystem& filesystem, const fs::path& dist,
                                  const fs::path& productRelative);

// "7d", "12h", "0": how long 'tessel gc' keeps what was listed.
std::optional<std::chrono::seconds> parseGracePeriod(std::string_view text);

signing::UtcTime utcNow();

}  // namespace publisher
