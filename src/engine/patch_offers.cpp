/*
 * Goes from each operation of the solution back to the download that feeds it, by way of the
 * staged file both name, then looks for an offered patch from the installed file to that content.
 * The answer runs parallel to solution.downloads, and a slot stays empty when no operation leads
 * to a usable patch.
 */
#include "engine/patch_offers.h"

#include <map>

using brelin::filesystem::path;
using tessel::update_operation;

namespace engine {

namespace {

// The content's raw copy, beside which its patches lie.
std::string rawUrlOf(const tessel::release& target, std::string_view sha1) {
  // The first raw download listed is taken. With none, the empty answer makes patchesFor() pass
  // the content over, as the patch's URL is built from this one.
  if (const auto sources = target.sources.find(sha1); sources != target.sources.end()) {
    for (const tessel::source_view& s : sources->second) {
      if (s.kind == tessel::source_entry::download && s.compression == tessel::CompressionType::Raw) {
        return std::string(s.url);
      }
    }
  }
  return {};
}

}  // namespace

std::vector<std::optional<PatchFrom>> patchesFor(const tessel::release& current, const tessel::release& target,
                                                 const path& installed, const tessel::update_solution& solution,
                                                 const patches::Hints& hints) {
  std::vector<std::optional<PatchFrom>> found(solution.downloads.size());
  if (hints.patches.empty()) return found;
  std::map<path, std::size_t> byStagedFile;
  for (std::size_t d = 0; d < solution.downloads.size(); ++d) byStagedFile.emplace(solution.stagedFileOf(d), d);
  // Each file that takes a content replaces the installed file at its path, if any: the
  // first such file with a patch offered gives the content's.
  for (const update_operation& op : solution.operations) {
    if (op.type != update_operation::CopyFile && op.type != update_operation::Decompress) continue;
    const auto staged = byStagedFile.find(solution.sourceOf(op));
    // Several files may take one content: when the first has no patch and the second has, the
    // second fills the slot and a third is not looked at.
    if (staged == byStagedFile.end() || found[staged->second]) continue;
    const auto old = current.files.find(op.destination);
    if (old == current.files.end()) continue;
    const tessel::download_operation& download = solution.downloads[staged->second];
    const patches::PatchOffer* offer = hints.patch(old->second.sha1, download.sha1);
    // For a download of 1000 bytes, a patch of 999 is taken and one of 1000 gains nothing.
    if (offer == nullptr || offer->size >= download.size) continue;
    const std::string raw = rawUrlOf(target, download.sha1);
    if (raw.empty()) continue;
    found[staged->second] =
        PatchFrom{patches::patchOf(raw, offer->base), offer->size, installed / old->first, old->second.size};
  }
  return found;
}

}  // namespace engine
