// Binary patches in the tree's blobs folder: blobs/<target>.from-<base>.zpatch, a patch from
// a content of an earlier release to the content that replaced it at the same path
// (patches/patch_codec.h). A patch is made from the base's raw copy in the tree and the
// target's file in the release folder, both mapped, within the publisher's memory budget,
// and checked by applying it before it is written; one already in the tree is checked the
// same way and kept. Whether a patch is worth offering is decided once the other forms of
// its target are known (worthKeeping). Any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "content_store.h"
#include "dist_tree.h"
#include "earlier_releases.h"
#include "folder_scan.h"
#include "patches/patch_hints.h"
#include "threadpool/byte_budget.h"
#include "threadpool/executer.h"
#include "tree_index.h"

namespace publisher {

// How many earlier releases of a component patches are made from, unless told otherwise.
inline constexpr std::size_t defaultPatchReleases = 3;

struct PatchCandidate {
  Content base;
  Content target;
  fs::path source;    // the target's file: in the release folder, or where a followed link leads
  fs::path relative;  // its path in the release
};

// For each path of the release whose content differs from the one an earlier release has
// there, the pair (that content, the new one), each pair once, largest targets first.
// Only bases whose raw copy is in the tree count.
std::vector<PatchCandidate> patchCandidates(const fs::base_filesystem& filesystem, const fs::path& blobs,
                                            const FolderScan& scan, const std::vector<EarlierRelease>& earlier);

struct MadePatch {
  patches::PatchOffer offer;  // size 0: no patch smaller than the raw copy
  bool wrote = false;         // made in this run (false: it was in the tree)
  std::string error;
};

MadePatch storePatch(const fs::base_filesystem& filesystem, const fs::path& blobs, const PatchCandidate& candidate,
                     threadpool::ByteBudget& budget);

// The fewest bytes a player who has the base would fetch without the patch: the raw copy,
// the LZMA copy (`lzmaSize`, 0 when none) or the chunks its chunked copy lacks against the
// base (with the index). A patch is offered only when it is smaller.
std::uint64_t cheapestOtherForm(const fs::base_filesystem& filesystem, const fs::path& blobs,
                                const PatchCandidate& candidate, std::uint64_t lzmaSize);

// The patches of one run, made on a pool of their own while the other copies are stored.
class PatchMaker {
 public:
  PatchMaker(const fs::base_filesystem& filesystem, fs::path blobs, std::vector<PatchCandidate> candidates,
             threadpool::ByteBudget& budget, unsigned threads);
  ~PatchMaker();
  PatchMaker(const PatchMaker&) = delete;
  PatchMaker& operator=(const PatchMaker&) = delete;

  struct Kept {
    std::vector<patches::PatchOffer> offers;
    std::size_t made = 0;     // patches made in this run (the others were in the tree)
    std::uint64_t bytes = 0;  // of the patches kept
    std::vector<std::string> problems;
  };
  // Waits for every patch, keeps those smaller than every other form of their target
  // (`lzmaSize` gives a content's LZMA copy size, 0 for none) and removes the others made
  // in this run.
  Kept finish(const std::function<std::uint64_t(const std::string& sha1)>& lzmaSize);

 private:
  const fs::base_filesystem& filesystem_;
  fs::path blobs_;
  std::vector<PatchCandidate> candidates_;
  std::vector<std::future<MadePatch>> made_;
  std::unique_ptr<threadpool::Executer> pool_;
};

// The patches of a release manifest from the earlier ones and its zstd copy, where smaller
// than the manifest, then its hints (patches/patch_hints.h) listing those and the
// `contentPatches`. Hints already there that still have their patch are kept, so a
// republish writes the same bytes. `manifestFile` is the manifest's tree file.
bool storeManifestForms(const fs::base_filesystem& filesystem, const fs::path& dist, const std::string& manifestFile,
                        const std::string& text, const std::vector<EarlierRelease>& earlier,
                        std::vector<patches::PatchOffer> contentPatches, std::string& error);

// Checks an offered patch or zstd copy as a launcher applies it: its size is the one its
// hints say, and it gives its target's bytes. Empty when sound, else the problem.
std::string verifyOffered(const fs::base_filesystem& filesystem, const fs::path& dist, const OfferedForm& form,
                          threadpool::ByteBudget& budget);

}  // namespace publisher
