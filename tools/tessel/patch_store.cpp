/*
 * Finds which earlier contents can be patched to new ones, makes the patches on a thread pool,
 * drops those that save nothing, and writes the hints that offer the rest. Pairs run from
 * patchCandidates through PatchMaker, whose tasks call storePatch, to finish, which weighs each
 * result against cheapestOtherForm. That comparison reads chunk indexes from the tree, so finish
 * belongs after the other forms of the targets are stored. storeManifestForms then does the like
 * for the manifest's own text and writes the hints last. The same check, applying a patch and
 * comparing the SHA-1, guards both making patches here and verifyOffered.
 */
#include "patch_store.h"

#include <zstd.h>

#include <algorithm>
#include <map>
#include <set>

#include "chunks/chunk_index.h"
#include "chunks/delta_plan.h"
#include "chunks/file_chunks.h"
#include "codec/sha1.h"
#include "patches/patch_codec.h"
#include "patches/patch_decoder.h"

namespace publisher {
namespace {

constexpr std::uint64_t noLimit = ~std::uint64_t{0};

// Takes the base first, while patchOf takes the target first. Both are plain strings, so a swapped
// call compiles and names another file.
fs::path patchFile(const fs::path& blobs, const std::string& base, const std::string& target) {
  return blobs / patches::patchOf(target, base);
}

// Whether `patch` applied to `base` gives the content `target`.
bool gives(std::string_view base, std::string_view patch, const Content& target) {
  SHA1 hash;
  // The output goes straight into the hash, so the target is never held whole here. A patch passes
  // only if writing, finishing and the SHA-1 all succeed.
  patches::PatchDecoder decoder(base, target.size, [&](std::string_view bytes) {
    hash.update(bytes.data(), bytes.size());
    return true;
  });
  return decoder.write(patch) && decoder.finish() && hash.final() == target.sha1;
}

// The chunks of an installed copy of `content`, as a launcher would find them: from its
// index in the tree when it has one, else by cutting its raw copy.
std::optional<std::vector<chunks::LocalChunk>> baseChunks(const fs::base_filesystem& filesystem, const fs::path& blobs,
                                                          const Content& content) {
  std::string error;
  const fs::path index = blobs / chunks::indexOf(content.sha1);
  // An index that is absent, too large or does not parse is no error: the raw copy is cut instead.
  if (const auto bytes = readBounded(filesystem, index, chunks::indexSizeLimit(content.size), error)) {
    if (const auto parsed = chunks::parseIndex(*bytes, error, content.sha1, content.size)) {
      std::vector<chunks::LocalChunk> out;
      for (const chunks::IndexedChunk& c : parsed->chunks) out.push_back({c.offset, c.length, c.hash});
      return out;
    }
  }
  std::error_code ec;
  return chunks::chunkFile(filesystem, blobs / content.sha1, chunks::defaultParameters, content.size, ec);
}

}  // namespace

// The map is keyed by (base, target), so a file that moved through the same two contents at
// several paths gives one candidate, with the source and path of the first one scanned. Paths that
// an earlier release lacks, or has as something other than a file, give none.
std::vector<PatchCandidate> patchCandidates(const fs::base_filesystem& filesystem, const fs::path& blobs,
                                            const FolderScan& scan, const std::vector<EarlierRelease>& earlier) {
  std::map<std::pair<std::string, std::string>, PatchCandidate> pairs;
  for (const ScannedFile& f : scan.files) {
    const std::string path = f.relative.toUnixyPath();
    for (const EarlierRelease& release : earlier) {
      const auto entry = release.manifest.files.find(path);
      if (entry == release.manifest.files.end() || entry->second.type != tessel::SourceType::File) continue;
      const auto raw = entry->second.downloads.find("raw");
      if (raw == entry->second.downloads.end() || raw->second.sha1 == f.sha1) continue;
      const tessel::Downloadable& base = raw->second;
      std::error_code ec;
      // The hash comes from a manifest and becomes a file name under the blobs folder, so anything
      // but 40 lowercase hex digits is passed over before a path is built from it. The size must
      // match as well, or the raw copy is not the content the manifest describes.
      if (base.sha1.size() != 40 || base.sha1.find_first_not_of("0123456789abcdef") != std::string::npos ||
          filesystem.file_size(blobs / base.sha1, ec) != base.size || ec) {
        continue;
      }
      pairs.try_emplace({base.sha1, f.sha1},
                        PatchCandidate{{base.sha1, base.size}, {f.sha1, f.size}, scan.sourceOf(f), f.relative});
    }
  }
  std::vector<PatchCandidate> out;
  for (auto& [key, candidate] : pairs) out.push_back(std::move(candidate));
  // The map yields pairs in hash order and the sort is stable, so targets of equal size keep that
  // order and the result does not vary between runs.
  std::stable_sort(out.begin(), out.end(),
                   [](const PatchCandidate& a, const PatchCandidate& b) { return a.target.size > b.target.size; });
  return out;
}

// Ends in one of three ways: an error; no error and an offer of size 0, meaning no useful patch;
// or a size above 0 with the patch in the tree, where wrote tells whether this call put it there.
MadePatch storePatch(const fs::base_filesystem& filesystem, const fs::path& blobs, const PatchCandidate& candidate,
                     threadpool::ByteBudget& budget) {
  MadePatch made;
  made.offer = {candidate.base.sha1, candidate.target.sha1, 0};
  std::error_code ec;
  const auto base = filesystem.map_file(blobs / candidate.base.sha1, candidate.base.size, ec);
  if (!base || base->bytes().size() != candidate.base.size) {
    made.error = "cannot read its earlier version " + candidate.base.sha1 + (ec ? ": " + ec.message() : std::string());
    return made;
  }
  const fs::path file = patchFile(blobs, candidate.base.sha1, candidate.target.sha1);
  std::string error;
  // A patch already there is applied before it is trusted, which spares compressing again. If it
  // fails, control falls through and a new one is made under the same name.
  if (const auto there = readBounded(filesystem, file, candidate.target.size, error)) {
    if (gives(base->bytes(), *there, candidate.target)) {
      made.offer.size = there->size();
      return made;
    }
  }
  const auto target = filesystem.map_file(candidate.source, candidate.target.size, ec);
  if (!target) {
    made.error = "cannot be read: " + ec.message();
    return made;
  }
  patches::Patch patch;
  {
    // The share is taken before compressing and ends with this block, so checking and writing the
    // patch do not keep other threads waiting for budget.
    const threadpool::BudgetShare share(budget, patches::compressorMemory(candidate.base.size, candidate.target.size));
    patch = patches::makePatch(base->bytes(), target->bytes(), candidate.target.size);
  }
  if (patch.result == patches::MakeResult::OutOfMemory) {
    made.error = "cannot be patched: out of memory";
    return made;
  }
  if (patch.result != patches::MakeResult::Made) return made;
  // The target's hash dates from the folder scan, but the source was mapped just now. If the file
  // was edited in between, the patch yields other bytes, and writing it would put a wrong patch
  // under the target's name.
  if (!gives(base->bytes(), patch.bytes, candidate.target)) {
    made.error = "changed while it was being published";
    return made;
  }
  if (!writeAtomically(filesystem, file, patch.bytes, made.error)) return made;
  made.offer.size = patch.bytes.size();
  made.wrote = true;
  return made;
}

// Starts from the raw size and lowers it with each form that exists. With a raw size of 1000, an
// LZMA copy of 400, an index of 50 and missing chunks of 200, the answer is 250. A chunked form
// whose index or base chunks cannot be had is left out of the comparison.
std::uint64_t cheapestOtherForm(const fs::base_filesystem& filesystem, const fs::path& blobs,
                                const PatchCandidate& candidate, std::uint64_t lzmaSize) {
  std::uint64_t cheapest = candidate.target.size;
  if (lzmaSize != 0) cheapest = std::min(cheapest, lzmaSize);
  std::string error;
  const fs::path indexFile = blobs / chunks::indexOf(candidate.target.sha1);
  const auto bytes = readBounded(filesystem, indexFile, chunks::indexSizeLimit(candidate.target.size), error);
  const auto index =
      bytes ? chunks::parseIndex(*bytes, error, candidate.target.sha1, candidate.target.size) : std::nullopt;
  if (!index) return cheapest;
  const auto installed = baseChunks(filesystem, blobs, candidate.base);
  if (!installed) return cheapest;
  return std::min(cheapest, bytes->size() + chunks::planDelta(*index, *installed).fetchBytes);
}

PatchMaker::PatchMaker(const fs::base_filesystem& filesystem, fs::path blobs, std::vector<PatchCandidate> candidates,
                       threadpool::ByteBudget& budget, unsigned threads)
    : filesystem_(filesystem), blobs_(std::move(blobs)), candidates_(std::move(candidates)) {
  // Without candidates no pool is made; finish then loops over nothing and returns an empty Kept.
  if (candidates_.empty()) return;
  pool_ = std::make_unique<threadpool::Executer>("tessel_patch", static_cast<int>(threads));
  for (const PatchCandidate& c : candidates_) {
    // Each task holds references to this object, to its element of candidates_ and to the caller's
    // budget. So candidates_ must not change after this point, and the budget must outlive the
    // tasks. The size is cast before it is negated, since negating an unsigned value would wrap to
    // a huge positive priority.
    made_.push_back(pool_->addTask([this, &c, &budget] { return storePatch(filesystem_, blobs_, c, budget); },
                                   -static_cast<long long>(c.target.size)));
  }
}

// Waits for tasks finish did not collect, as they still use the members and the budget. Futures
// already read by get are no longer valid and are skipped.
PatchMaker::~PatchMaker() {
  for (auto& m : made_) {
    if (m.valid()) m.wait();
  }
}

// Can be called once, because get empties each future. A failed patch becomes a line in problems
// and does not stop the others.
PatchMaker::Kept PatchMaker::finish(const std::function<std::uint64_t(const std::string& sha1)>& lzmaSize) {
  Kept kept;
  for (std::size_t i = 0; i < made_.size(); ++i) {
    const PatchCandidate& c = candidates_[i];
    MadePatch m = made_[i].get();
    if (!m.error.empty()) {
      kept.problems.push_back(c.relative.toUnixyPath() + " " + m.error);
      continue;
    }
    if (m.offer.size == 0) continue;
    // Counted before the patch is weighed, so made includes patches removed just below.
    kept.made += m.wrote ? 1 : 0;
    // A tie goes to the other form: against a cheapest of 250, a patch of 249 is kept and one of
    // 250 is not.
    if (m.offer.size < cheapestOtherForm(filesystem_, blobs_, c, lzmaSize(c.target.sha1))) {
      kept.bytes += m.offer.size;
      kept.offers.push_back(m.offer);
    } else if (m.wrote) {
      // One that was in the tree may be offered by another release's hints: it stays.
      std::error_code ignored;
      filesystem_.remove(patchFile(blobs_, c.base.sha1, c.target.sha1), ignored);
    }
  }
  return kept;
}

// Each form is written before the hints that name it, and a failed write returns early, leaving
// the old hints in place. An earlier release that yields no working patch is skipped without an
// error.
bool storeManifestForms(const fs::base_filesystem& filesystem, const fs::path& dist, const std::string& manifestFile,
                        const std::string& text, const std::vector<EarlierRelease>& earlier,
                        std::vector<patches::PatchOffer> contentPatches, std::string& error) {
  const std::string target = sha1(text);
  patches::Hints hints;
  hints.patches = std::move(contentPatches);
  // The zstd copy: what a player without an earlier manifest fetches.
  std::uint64_t cheapest = text.size();
  std::string packed(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), patches::patchLevel);
  if (!ZSTD_isError(n) && n < text.size()) {
    packed.resize(n);
    if (!writeAtomically(filesystem, dist / fs::path::fromUnixyPath(patches::zstdCopyOf(manifestFile)), packed,
                         error)) {
      return false;
    }
    hints.zstdCopies.push_back({target, n});
    // From here patches compete with the zstd copy: for a text of 1000 bytes that packs to 300,
    // makePatch is given 300 as its bound, not 1000.
    cheapest = n;
  }
  for (const EarlierRelease& release : earlier) {
    // Publishing the same text again would otherwise patch the manifest from itself.
    if (release.sha1 == target) continue;
    const patches::Patch patch = patches::makePatch(release.text, text, cheapest);
    if (patch.result != patches::MakeResult::Made || !gives(release.text, patch.bytes, {target, text.size()})) continue;
    const fs::path file = dist / fs::path::fromUnixyPath(patches::patchOf(manifestFile, release.sha1));
    if (!writeAtomically(filesystem, file, patch.bytes, error)) return false;
    hints.patches.push_back({release.sha1, target, patch.bytes.size()});
  }

  const fs::path hintsFile = dist / fs::path::fromUnixyPath(patches::hintsOf(manifestFile));
  std::string ignored;
  if (const auto old = readBounded(filesystem, hintsFile, patches::hintsLimit, ignored)) {
    if (const auto parsed = patches::parseHints(*old, ignored)) {
      const fs::path blobs = dist / std::string(blobsFolder);
      for (const patches::PatchOffer& p : parsed->patches) {
        // Patches to the current manifest text lie beside the manifest, all others among the
        // blobs. An old hint whose file is not found in its place is dropped.
        const fs::path file = p.target == target
                                  ? dist / fs::path::fromUnixyPath(patches::patchOf(manifestFile, p.base))
                                  : patchFile(blobs, p.base, p.target);
        std::error_code ec;
        // Compares sizes without applying the patch; verifyOffered does the full check.
        if (filesystem.file_size(file, ec) == p.size && !ec) hints.patches.push_back(p);
      }
    }
  }
  const std::string written = patches::serializeHints(std::move(hints));
  // Hints that come out unchanged are not written again, so the file stays untouched.
  if (const auto old = readBounded(filesystem, hintsFile, patches::hintsLimit, ignored); old && *old == written)
    return true;
  return writeAtomically(filesystem, hintsFile, written, error);
}

// An empty base marks a zstd copy, which is decoded by itself; otherwise the form is a patch and
// is applied to its base.
std::string verifyOffered(const fs::base_filesystem& filesystem, const fs::path& dist, const OfferedForm& form,
                          threadpool::ByteBudget& budget) {
  std::error_code ec;
  const std::uint64_t targetSize = filesystem.file_size(dist / fs::path::fromUnixyPath(form.target), ec);
  if (ec) return "cannot read its target " + form.target + ": " + ec.message();
  std::string error;
  const auto bytes = readBounded(filesystem, dist / fs::path::fromUnixyPath(form.treeFile), form.size, error);
  if (!bytes) return "cannot be read whole: " + error;
  if (bytes->size() != form.size)
    return "has " + std::to_string(bytes->size()) + " bytes, not " + std::to_string(form.size);
  if (form.base.empty()) {
    // zstd reports an unknown size or a broken frame as huge values, which this comparison rejects
    // too. The buffer below is therefore sized by the target file in the tree, not by a number the
    // frame claims.
    const unsigned long long stated = ZSTD_getFrameContentSize(bytes->data(), bytes->size());
    if (stated != targetSize) return "does not state its target's size";
    std::string decoded(targetSize, '\0');
    const std::size_t n = ZSTD_decompress(decoded.data(), decoded.size(), bytes->data(), bytes->size());
    return !ZSTD_isError(n) && n == targetSize && sha1(decoded) == form.sha1 ? std::string()
                                                                             : "does not decode to " + form.target;
  }
  const auto base = filesystem.map_file(dist / fs::path::fromUnixyPath(form.base), manifestLimit << 4, ec);
  if (!base) return "cannot read its base " + form.base + ": " + ec.message();
  // Held until the return, so the decoder's memory counts against the budget for the whole check.
  const threadpool::BudgetShare share(budget, patches::PatchDecoder::memoryFor(base->bytes().size(), targetSize));
  return gives(base->bytes(), *bytes, {form.sha1, targetSize})
             ? std::string()
             : "applied to " + form.base + " does not give " + form.target;
}

}  // namespace publisher
